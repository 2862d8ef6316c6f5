// A plug-in fixture served over HTTP, with catalogs written by the sqlite3
// command-line tool, for the catalog, orphan, keyword dump and audit routes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/bridge/plugin_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

namespace quillo_test {

struct BridgeHttp : PluginFixture {
    TestServer server;
    std::optional<Client> client;

    // Serves the routes once the test has put the state it needs in place.
    void serve() {
        server = serve_routes(*state);
        ASSERT_NE(server.port, 0);
        client.emplace(server.port);
    }
    std::pair<long, nlohmann::json> get(const std::string& path) {
        auto r = client->request("GET", path);
        return {r.status, nlohmann::json::parse(r.body, nullptr, false)};
    }
    std::pair<long, nlohmann::json> post(const std::string& path, const std::string& body) {
        auto r = client->request("POST", path, {"Content-Type: application/json"}, body);
        return {r.status, nlohmann::json::parse(r.body, nullptr, false)};
    }
    void exec(const std::string& sql) {
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec(sql)) << sql;
    }
    std::int64_t count(const std::string& sql) {
        auto w = state->writer->lock();
        auto n = w->query_i64(sql);
        return n && *n ? **n : -1;
    }
    std::string text(const std::string& sql) {
        auto w = state->writer->lock();
        auto s = w->query_str(sql);
        return s && *s ? **s : std::string("<none>");
    }
};

// Runs the sqlite3 tool on `db`; false when it failed.
inline bool sqlite(const std::filesystem::path& db, const std::string& sql) {
    return command_output({"sqlite3", db.string(), sql}).has_value();
}

// A catalog whose Adobe_images holds `n` photos with global ids
// `<prefix>1` … `<prefix>n`.
inline bool write_catalog(const std::filesystem::path& db, const std::string& prefix, int n) {
    std::string sql = "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT);";
    if (n > 0)
        sql += fmt::format(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
            "INSERT INTO Adobe_images (id_global) SELECT '{}' || x FROM c;",
            n, prefix);
    return sqlite(db, sql);
}

}  // namespace quillo_test
