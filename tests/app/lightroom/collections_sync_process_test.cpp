// POST /collections/sync against the running program at full size: 2,000
// collections with 1,500,000 member ids (about 60 MB) are stored with the
// counts Python reads from the same body; a body over 64 MiB is refused and
// changes nothing. The rows are read through DuckDB after a clean stop.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2,000 collections of 750 ids each; every tenth collection repeats an id,
// and collections overlap (a photo sits in several).
std::string big_body(const std::string& catalog) {
    std::string b = "{\"catalog\":" + json(catalog).dump() + ",\"collections\":[";
    for (int c = 0; c < 2000; ++c) {
        if (c) b += ',';
        b += fmt::format(R"({{"lr_local_id":"{}","name":"Collection {}","set_path":"Sets/{}","kind":"{}","lr_ids":[)", c,
                         c, c % 7, c % 3 ? "manual" : "smart");
        for (int i = 0; i < 750; ++i) {
            const int photo = (c * 500 + (c % 10 == 0 && i == 749 ? 0 : i)) % 1'200'000;
            b += fmt::format(R"({}"{:08x}-0000-4000-8000-{:012x}")", i ? "," : "", photo, photo * 7);
        }
        b += "]}";
    }
    return b + "]}";
}

TEST(CollectionsSyncProcess, AFullSizeUploadIsStoredAndAnOversizedOneRefused) {
    QUILLO_NEED_FIXTURES(quillo_test::command_output({"python3", "-c", "print(1)"})
                             ? std::nullopt
                             : std::optional<std::string>("python3 is needed as the counting peer"));
    quillo_test::TempDir home;
    const std::string body = big_body("Big");
    ASSERT_GT(body.size(), 55'000'000u);
    ASSERT_LT(body.size(), 67'108'864u);
    const fs::path file = home / "body.json";
    std::ofstream(file, std::ios::binary) << body;
    const auto counted = quillo_test::command_output(
        {"python3", "-c",
         "import json,sys; d=json.load(open(sys.argv[1])); c=d['collections'];"
         "print(len(c), sum(len(x['lr_ids']) for x in c), sum(len(set(x['lr_ids'])) for x in c))",
         file.string()});
    ASSERT_TRUE(counted);
    std::uint64_t py_collections = 0, py_members = 0, py_rows = 0;
    std::istringstream(*counted) >> py_collections >> py_members >> py_rows;
    ASSERT_EQ(py_collections, 2000u);

    quillo_test::Program p(home.path(), "collsync");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> headers{p.auth, "Content-Type: application/json", "Expect:"};
    auto r = c.request("POST", "/collections/sync", headers, body, 600000);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"collections", py_collections}, {"members", py_members}, {"ok", true}}));

    // Over the limit: refused before anything is read into the mirror.
    std::string over = R"({"catalog":"Big","collections":[],"pad":")";
    over += std::string(67'108'864 - over.size() + 10, 'x') + "\"}";
    auto refused = c.request("POST", "/collections/sync", headers, over, 600000);
    EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 200);
    auto missing = c.request("POST", "/collections/sync", headers, R"({"collections":[]})");
    EXPECT_EQ(json::parse(missing.body), (json{{"error", "missing catalog"}, {"ok", false}}));
    ASSERT_EQ(p.stop(), 0);

    auto database = quillo_core::db::Database::open((home / "data" / "quillo.duckdb").string());
    ASSERT_TRUE(database) << database.error().to_string();
    auto conn = quillo_core::db::Connection::open(*database);
    ASSERT_TRUE(conn);
    EXPECT_EQ(**conn->query_i64("SELECT count(*) FROM lr_collections WHERE catalog = 'Big'"),
              static_cast<std::int64_t>(py_collections));
    EXPECT_EQ(**conn->query_i64("SELECT sum(photo_count) FROM lr_collections WHERE catalog = 'Big'"),
              static_cast<std::int64_t>(py_members));
    EXPECT_EQ(**conn->query_i64("SELECT count(*) FROM lr_collection_members"), static_cast<std::int64_t>(py_rows));
}

}  // namespace
