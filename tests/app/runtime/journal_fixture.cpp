#include "journal_fixture.h"

#include "core/migrations/migrations.h"

namespace quillo_test {

quillo_core::Result<> create_journal_schema(quillo_core::db::Connection& conn) {
    return quillo_core::database_migrations::run_migrations(conn);
}

}  // namespace quillo_test
