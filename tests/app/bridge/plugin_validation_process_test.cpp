// Validations through the running program and the stand-in plug-in: Debian's
// darknet photos sent to /identify from two catalogs while the plug-in has
// "Birds" open; the validated species of a "Birds" photo reach the plug-in
// with acknowledgement ids and, confirmed, are journalled; those of a
// "Mammals" photo wait in that catalog's backlog until the plug-in has
// "Mammals" open and the backlog is replayed; a write the plug-in never
// confirms comes back five times and then waits too. What the program
// stored is read through DuckDB once it has stopped.
//
// Needs the sample photos, the stand-in models installed by
// scripts/bootstrap and the built taxonomy; without them the test skips
// (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/fake_plugin.h"
#include "tests/app/quillo_process.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
using nlohmann::json;
using Fake = quillo_test::FakePlugin;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The photos the plug-in sends: lr_id, catalog, darknet file.
struct Sent {
    const char* lr_id;
    const char* catalog;
    const char* file;
};
const Sent kSent[] = {
    {"B-eagle", "Birds", "eagle.jpg"},
    {"B-giraffe", "Birds", "giraffe.jpg"},
    {"M-dog", "Mammals", "dog.jpg"},
};

std::size_t count_for(const std::vector<json>& got, const std::string& lr_id) {
    std::size_t n = 0;
    for (const auto& a : got) n += a.value("lr_id", "") == lr_id;
    return n;
}

}  // namespace

TEST(PluginValidationProcess, ValidatedSpeciesReachTheOpenCatalogAndWaitForAClosedOne) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const fs::path taxonomy = quillo_test::real_taxonomy_file();
    std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                 resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx", taxonomy};
    for (const Sent& s : kSent) needed.push_back(fx / "darknet" / s.file);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));

    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(taxonomy, home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path db_file = home / "data" / "quillo.duckdb";
    {
        auto gate = db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
    }

    quillo_test::Program p(home.path(), "run");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    const auto port = static_cast<std::uint16_t>(quillo_test::test_port());
    quillo_test::Client client = p.client();
    auto get = [&](const std::string& path) {
        auto r = client.get(path, {p.auth});
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };
    auto post = [&](const std::string& path, const json& body) {
        auto r = client.request("POST", path, {p.auth, "Content-Type: application/json"}, body.dump());
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };
    ASSERT_TRUE(Fake::wait_for(
        [&] {
            const json h = get("/heartbeat");
            return h.is_object() && h["modelReady"] == true && h["bioclipReady"] == true;
        },
        std::chrono::seconds(120)))
        << quillo_test::slurp(p.proc.err);

    Fake plugin(port, p.auth, "Birds", 5);
    plugin.answer_photo("B-giraffe", Fake::Answer::none);
    plugin.start();

    // The photos of both catalogs, each request naming its own.
    for (const Sent& s : kSent) {
        quillo_test::PluginForm form;
        form.field("lr_id", s.lr_id).field("catalog", s.catalog);
        form.image = read_file(fx / "darknet" / s.file);
        form.image_name = s.file;
        auto r = form.post(client, std::nullopt, p.auth);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The request from "Mammals" named it: the heartbeat says again what is open.
    plugin.open_catalog("Birds");

    // Each photo's first box, as the review listing shows it once stored.
    std::map<std::string, json> boxes;
    ASSERT_TRUE(Fake::wait_for(
        [&] {
            boxes.clear();
            const json listed = get("/detections?min_conf=0");
            if (!listed.is_object() || !listed.contains("detections")) return false;
            for (const auto& d : listed["detections"]) {
                const std::string id = d.value("lrId", "");
                if (!boxes.contains(id) && !d["candidates"].empty()) boxes[id] = d;
            }
            return boxes.size() == std::size(kSent);
        },
        std::chrono::seconds(120)))
        << quillo_test::slurp(p.proc.err);

    auto validate = [&](const std::string& lr_id) {
        const json& box = boxes.at(lr_id);
        const std::string species = box["candidates"][0].value("label", "");
        const json reply = post(fmt::format("/detections/{}/validate", box["id"].get<std::int64_t>()),
                                {{"species", species}});
        EXPECT_EQ(reply["ok"], true) << reply.dump();
    };

    // "Birds" is open: the eagle's writes reach the plug-in, numbered from 1.
    validate("B-eagle");
    ASSERT_TRUE(plugin.wait_until([](const auto& got) { return count_for(got, "B-eagle") >= 1; }))
        << quillo_test::slurp(p.proc.err);
    // "Mammals" is not: the dog's writes wait in its backlog.
    validate("M-dog");
    json pending;
    ASSERT_TRUE(Fake::wait_for(
        [&] {
            pending = get("/pending-keywords");
            for (const auto& c : pending.value("catalogs", json::array()))
                if (c["name"] == "Mammals") return true;
            return false;
        },
        std::chrono::seconds(30)))
        << pending.dump();
    // A write the plug-in leaves unconfirmed comes back five times, then waits.
    validate("B-giraffe");
    ASSERT_TRUE(plugin.wait_until([](const auto& got) {
        std::map<std::string, std::size_t> by_type;
        for (const auto& a : got)
            if (a.value("lr_id", "") == "B-giraffe") ++by_type[a.value("type", "")];
        if (by_type.empty()) return false;
        for (const auto& [type, n] : by_type)
            if (n < 5) return false;
        return true;
    })) << quillo_test::slurp(p.proc.err);
    ASSERT_TRUE(Fake::wait_for(
        [&] {
            pending = get("/pending-keywords");
            for (const auto& c : pending.value("catalogs", json::array()))
                if (c["name"] == "Birds") return true;
            return false;
        },
        std::chrono::seconds(30)))
        << pending.dump();

    // The eagle's writes came first, numbered 1, 2, ...; each write of the
    // giraffe (keywords, fields) was handed out five times, with a new id
    // each time.
    std::vector<json> got = plugin.received();
    std::vector<std::uint64_t> eagle_ids;
    std::map<std::string, std::set<std::uint64_t>> giraffe_ids;
    std::map<std::string, std::size_t> giraffe_deliveries;
    for (const auto& a : got) {
        EXPECT_NE(a.value("lr_id", ""), "M-dog") << "a write of a closed catalog was handed out: " << a.dump();
        if (a.value("lr_id", "") == "B-eagle") eagle_ids.push_back(a["ack_id"].get<std::uint64_t>());
        if (a.value("lr_id", "") == "B-giraffe") {
            giraffe_ids[a.value("type", "")].insert(a["ack_id"].get<std::uint64_t>());
            ++giraffe_deliveries[a.value("type", "")];
        }
    }
    ASSERT_FALSE(eagle_ids.empty());
    for (std::size_t i = 0; i < eagle_ids.size(); ++i) EXPECT_EQ(eagle_ids[i], i + 1) << "ack ids count from 1";
    ASSERT_FALSE(giraffe_ids.empty());
    for (const auto& [type, ids] : giraffe_ids) {
        EXPECT_EQ(giraffe_deliveries[type], 5u) << type;
        EXPECT_EQ(ids.size(), 5u) << type;
    }

    // "Mammals" opens: its backlog is replayed, confirmed and settled.
    plugin.open_catalog("Mammals");
    ASSERT_TRUE(Fake::wait_for([&] { return get("/heartbeat").is_object(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(Fake::wait_for(
        [&] {
            return json::parse(client.get("/catalogs", {p.auth}).body, nullptr, false)["active"] == "Mammals";
        },
        std::chrono::seconds(10)));
    const json flushed = post("/pending-keywords/flush", {{"catalog", "Mammals"}});
    EXPECT_EQ(flushed["ok"], true) << flushed.dump();
    EXPECT_GE(flushed.value("ops", 0), 1) << flushed.dump();
    ASSERT_TRUE(plugin.wait_until([](const auto& got) { return count_for(got, "M-dog") >= 1; }));
    json status;
    ASSERT_TRUE(Fake::wait_for(
        [&] {
            status = get("/pending-keywords/flush-status");
            return status.is_object() && status["settled"] == true;
        },
        std::chrono::seconds(30)))
        << status.dump();
    EXPECT_EQ(status["catalog"], "Mammals");
    EXPECT_EQ(status["missing"], 0);
    ASSERT_TRUE(Fake::wait_for(
        [&] {
            pending = get("/pending-keywords");
            for (const auto& c : pending.value("catalogs", json::array()))
                if (c["name"] == "Mammals") return false;
            return true;
        },
        std::chrono::seconds(30)))
        << pending.dump();
    EXPECT_TRUE(plugin.refusals().empty());
    plugin.stop();
    ASSERT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);

    // What the program stored, read through DuckDB.
    auto gate = db::DbGate::open(db_file.string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    auto ids_of = [&](const std::string& sql) {
        std::set<std::string> out;
        auto q = w->query(sql);
        EXPECT_TRUE(q) << sql;
        if (q)
            (void)q->for_each([&](const db::Row& row) {
                out.insert(row.str(0));
                return true;
            });
        return out;
    };
    EXPECT_EQ(ids_of("SELECT DISTINCT lr_id FROM changes WHERE kind = 'metadata_written'"),
              (std::set<std::string>{"B-eagle", "M-dog"}));
    EXPECT_EQ(ids_of("SELECT DISTINCT lr_id FROM lr_written_fields"), (std::set<std::string>{"B-eagle", "M-dog"}));
    EXPECT_EQ(ids_of("SELECT DISTINCT lr_id FROM pending_keywords"), (std::set<std::string>{"B-giraffe"}));
    EXPECT_EQ(ids_of("SELECT DISTINCT catalog FROM pending_keywords"), (std::set<std::string>{"Birds"}));
}
