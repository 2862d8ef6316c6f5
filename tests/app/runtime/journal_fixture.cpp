/*
 * Gives the journal tests their tables by copying the migrated schema.
 */
#include "journal_fixture.h"

#include "support/migrated_db.h"

namespace quillo_test {

quillo_core::Result<> create_journal_schema(quillo_core::db::Connection& conn) {
    return copy_migrated_schema(conn);
}

}  // namespace quillo_test
