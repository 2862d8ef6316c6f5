#include "support/migrated_db.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"

namespace quillo_test {

namespace db = quillo_core::db;
namespace fs = std::filesystem;
using quillo_core::Result;

namespace {

// The template file, migrated on first use and removed at exit. Only the
// process that made it removes it: a forked child that exits normally must
// not take it away from its parent.
struct Template {
    pid_t owner = ::getpid();
    fs::path dir;
    fs::path path;
    Result<> made;

    Template() : made(make()) {}
    ~Template() {
        std::error_code ec;
        if (::getpid() == owner && !dir.empty()) fs::remove_all(dir, ec);
    }

    Result<> make() {
        std::string pattern = (fs::temp_directory_path() / "quillo-migrated-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return quillo_core::fail("create the template folder {}", pattern);
        dir = pattern;
        path = dir / "migrated.duckdb";
        // Migrating a file commits every step to disk; migrating in memory
        // and writing the result once is several times faster.
        auto database = TRY(db::Database::open(":memory:"));
        auto conn = TRY(db::Connection::open(database));
        TRY(quillo_core::database_migrations::run_migrations(conn));
        auto source = TRY(conn.query_str("SELECT current_database()"));
        if (!source) return quillo_core::fail("no current database");
        TRY(conn.exec("ATTACH " + db::quote_literal(path.string()) + " AS quillo_migrated_template"));
        auto copied = conn.exec("COPY FROM DATABASE " + db::quote_ident(*source) + " TO quillo_migrated_template");
        auto detached = conn.exec("DETACH quillo_migrated_template");
        TRY(copied);
        return detached;
    }
};

const Template& migrated_template() {
    static const Template t;
    return t;
}

}  // namespace

Result<> copy_migrated_schema(db::Connection& conn) {
    const Template& t = migrated_template();
    if (!t.made) return std::unexpected(t.made.error());
    auto target = TRY(conn.query_str("SELECT current_database()"));
    if (!target) return quillo_core::fail("no current database");
    TRY(conn.exec("ATTACH " + db::quote_literal(t.path.string()) + " AS quillo_migrated_template (READ_ONLY)"));
    auto copied = conn.exec("COPY FROM DATABASE quillo_migrated_template TO " + db::quote_ident(*target));
    auto detached = conn.exec("DETACH quillo_migrated_template");
    TRY(copied);
    return detached;
}

MigratedDb::MigratedDb() {
    auto database = db::Database::open(":memory:");
    if (!database) {
        ADD_FAILURE() << database.error().to_string();
        return;
    }
    this->database = std::move(*database);
    auto conn = db::Connection::open(this->database);
    if (!conn) {
        ADD_FAILURE() << conn.error().to_string();
        return;
    }
    c = std::move(*conn);
    auto r = copy_migrated_schema(c);
    if (!r) ADD_FAILURE() << "copy the migrated database: " << r.error().to_string();
}

}  // namespace quillo_test
