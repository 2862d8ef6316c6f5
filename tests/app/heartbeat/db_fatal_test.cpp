// A database that DuckDB invalidates is reported by GET /heartbeat, noted
// once in the durable log and leaves the repair marker for the next start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/runtime/db_fatal.h"
#include "core/migrations/db_fatal.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

namespace fs = std::filesystem;

using DbFatalHeartbeat = ingest_test::StateFixture;

bool heartbeat_db_fatal(quillo_test::Client& client) {
    auto r = client.get("/heartbeat");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).at("dbFatal").get<bool>();
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(DbFatalHeartbeat, InvalidatedDatabaseAnswersDbFatalAndIsNotedOnce) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    EXPECT_FALSE(heartbeat_db_fatal(client));

    // A checkpoint that aborts midway makes DuckDB invalidate the instance,
    // as a failed write of the database file does.
    exec("CREATE TABLE doomed(i INT); INSERT INTO doomed VALUES (1)");
    exec("SET debug_checkpoint_abort = 'before_header'");
    {
        auto w = state.writer->lock();
        ASSERT_FALSE(w->exec("CHECKPOINT"));
    }
    EXPECT_TRUE(heartbeat_db_fatal(client));

    // Every later statement fails as well; the flag, the log line and the
    // marker stay as the first failure left them.
    {
        auto r = state.read_pool->lock();
        EXPECT_FALSE(r->query_i64("SELECT 1"));
    }
    EXPECT_TRUE(heartbeat_db_fatal(client));
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_EQ(count_of(log, "instance DuckDB invalidée"), 1u) << log;
    EXPECT_NE(log.find("Checkpoint aborted"), std::string::npos) << log;
    const auto marker = quillo_core::database_migrations::repair_marker_path(tmp.path());
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_NE(quillo_core::read_file(marker).value_or("").find("database"), std::string::npos);
}

// Each server's flag has one first caller: it alone writes the marker, and a
// flag already set leaves whatever marker there is untouched.
TEST(DbFatalFlag, OnlyTheFirstNoteOfAFlagWritesTheMarker) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const auto marker = quillo_core::database_migrations::repair_marker_path(dir.path());
    std::atomic<bool> flag{false};

    EXPECT_TRUE(quillo_tauri::server::note_db_fatal_once(flag, dir.path(), "first"));
    EXPECT_TRUE(flag.load());
    EXPECT_NE(quillo_core::read_file(marker).value_or("").find("first"), std::string::npos);

    fs::remove(marker);
    EXPECT_FALSE(quillo_tauri::server::note_db_fatal_once(flag, dir.path(), "second"));
    EXPECT_TRUE(flag.load());
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
