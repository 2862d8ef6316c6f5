// The year recap and the photos best worth sharing, as the running program
// answers them over HTTP after a folder of Debian's darknet photos is
// scanned, the eagle validated and the zebra overridden, against
// tools/share_stats_oracle.py reading the boxes DuckDB exports once the
// program has stopped; the versions of the top photos are their cached
// files' modification times.
//
// Needs the sample photos, the stand-in models installed by
// scripts/bootstrap and the built taxonomy; without them the test skips
// (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/share/travel_stats.h"
#include "core/support/config.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kPhotos[] = {"dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg", "person.jpg"};

// The modification time, in whole seconds, of the thumbnail the database
// names for each photo and of the display image at the same place under
// "display" beside it (0 for a file that is not there).
constexpr const char* kVersions = R"PY(
import csv, json, os, sys
out = {}
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for r in csv.DictReader(f):
        def mtime(p):
            return int(os.stat(p).st_mtime) if os.path.isfile(p) else 0
        t = r["thumb"]
        if t == "\\N":
            out[r["lr_id"]] = None
            continue
        parts = t.split(os.sep)
        display = os.sep.join(parts[:-3] + ["display"] + parts[-3:])
        out[r["lr_id"]] = {"thumb": mtime(t), "display": mtime(display)}
print(json.dumps(out))
)PY";

}  // namespace

TEST(ShareStatsProcess, RecapAndTopOfAScannedFolderMatchPython) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const fs::path taxonomy = quillo_test::real_taxonomy_file();
    std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                 resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx", taxonomy,
                                 "/usr/bin/python3"};
    for (const char* photo : kPhotos) needed.push_back(fx / "darknet" / photo);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(taxonomy, home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path photos = home / "Safari";
    fs::create_directories(photos);
    for (const char* photo : kPhotos) fs::copy_file(fx / "darknet" / photo, photos / photo);
    const fs::path db_file = home / "data" / "quillo.duckdb";
    {
        // The samples are below the size floor of a scan.
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0')"));
    }

    quillo_test::Program p(home.path(), "sharestats");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto post = [&](const std::string& path, const json& body) {
        auto r = c.request("POST", path, json_body, body.dump());
        return std::make_pair(r.status, json::parse(r.body, nullptr, false));
    };
    auto added = post("/source/add", {{"path", photos.string()}});
    ASSERT_EQ(added.first, 200) << added.second.dump();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        auto r = c.get("/batch", {p.auth});
        ASSERT_EQ(r.status, 200) << r.body;
        const json batch = json::parse(r.body);
        if (batch.value("kind", "") == "folder" && !batch.value("active", true)) {
            ASSERT_EQ(batch["status"], "done") << batch.dump();
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << batch.dump() << quillo_test::slurp(p.proc.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The box of `file` whose first candidate names `species`.
    auto box_named = [&](const std::string& file, const std::string& species) {
        auto r = c.get("/detections?catalog=Safari&min_conf=0", {p.auth});
        EXPECT_EQ(r.status, 200) << r.body;
        const json reply = json::parse(r.body, nullptr, false);
        if (reply.is_object() && reply.contains("detections"))
            for (const auto& d : reply["detections"])
                if (d["filename"] == file && !d["candidates"].empty() &&
                    d["candidates"][0].value("label", "").starts_with(species))
                    return d;
        return json();
    };
    const json eagle = box_named("eagle.jpg", "Haliaeetus leucocephalus");
    ASSERT_TRUE(eagle.is_object()) << "the scan named the eagle";
    auto [status, reply] = post(fmt::format("/detections/{}/validate", eagle["id"].get<std::int64_t>()),
                                {{"species", "Haliaeetus leucocephalus"}});
    ASSERT_EQ(status, 200) << reply.dump();
    const json zebra = box_named("giraffe.jpg", "Equus burchelli");
    ASSERT_TRUE(zebra.is_object()) << "the scan named the zebra";
    std::tie(status, reply) = post(fmt::format("/detections/{}/validate", zebra["id"].get<std::int64_t>()),
                                   {{"species", "Equus grevyi"}, {"state", "overridden"}});
    ASSERT_EQ(status, 200) << reply.dump();

    auto r = c.get("/recap?year=all", {p.auth});
    ASSERT_EQ(r.status, 200) << r.body;
    const json recap = json::parse(r.body);
    r = c.get("/share/top?limit=3", {p.auth});
    ASSERT_EQ(r.status, 200) << r.body;
    const json top = json::parse(r.body);
    EXPECT_EQ(p.stop(), 0) << quillo_test::slurp(p.proc.err);

    // The rows as DuckDB exports them, once the program has let go of the file.
    const fs::path csv = home / "boxes.csv";
    const fs::path thumbs_csv = home / "thumbs.csv";
    {
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(w->exec(fmt::format(
            "COPY (SELECT d.id AS did, d.image_id, i.lr_id, i.country, i.country_code AS cc, {} AS place, d.state, "
            "d.validated_species AS validated, d.candidates, d.focus_score AS focus, d.iucn_rarity_score AS iucn, "
            "CAST(i.captured_at AS VARCHAR) AS captured, CAST(i.lat AS DOUBLE) AS lat, CAST(i.lon AS DOUBLE) AS lon, "
            "d.rtdetr_confidence AS conf, i.shot_type AS shot FROM detections d JOIN images i ON d.image_id = i.id) "
            "TO '{}' (HEADER, NULLSTR '\\N')",
            quillo_core::share::place_label_sql(), csv.string())));
        ASSERT_TRUE(w->exec(fmt::format(
            "COPY (SELECT lr_id, thumbnail_path AS thumb FROM images) TO '{}' (HEADER, NULLSTR '\\N')",
            thumbs_csv.string())));
    }
    auto out = quillo_test::command_output({"/usr/bin/python3",
                                            std::string(QUILLO_SOURCE_DIR) + "/tools/share_stats_oracle.py",
                                            csv.string(), "0.5", "--top", "3"});
    ASSERT_TRUE(out);
    const json want = json::parse(*out);
    out = quillo_test::command_output({"/usr/bin/python3", "-c", kVersions, thumbs_csv.string()});
    ASSERT_TRUE(out);
    const json versions = json::parse(*out);

    // The recap: the species cards' numbers are the classifier's, not the rows'.
    const json& wr = want["recap"];
    ASSERT_TRUE(wr.is_object());
    const json& s = recap["stats"];
    ASSERT_TRUE(s.is_object()) << recap.dump();
    EXPECT_EQ(recap["year"], wr["year"]);
    for (const char* key : {"captures", "species", "countries", "categoryCounts", "topCategory", "favouriteSpot"})
        EXPECT_EQ(s[key], wr[key]) << key;
    for (const char* key : {"topSpecies", "rarestSpecies"}) {
        json got = s[key];
        if (got.is_object()) {
            EXPECT_TRUE(got["speciesNum"].is_null() || got["speciesNum"].is_number_unsigned()) << got.dump();
            got.erase("speciesNum");
        }
        EXPECT_EQ(got, wr[key]) << key;
    }
    // The two decisions are what both sides rank first.
    EXPECT_EQ(wr["species"], 2);

    // The top three.
    const json& wt = want["top"];
    ASSERT_EQ(wt.size(), 3u);
    // The two decisions lead; which of them comes first depends on the
    // scores the scan gave, which both sides read alike.
    EXPECT_EQ((std::set<std::string>{wt[0]["sci"], wt[1]["sci"]}),
              (std::set<std::string>{"Equus grevyi", "Haliaeetus leucocephalus"}));
    EXPECT_EQ(top["count"], 3);
    ASSERT_EQ(top["shots"].size(), wt.size()) << top.dump();
    for (std::size_t i = 0; i < wt.size(); ++i) {
        json got = top["shots"][i];
        SCOPED_TRACE(got.dump());
        const json num = got["speciesNum"];
        EXPECT_TRUE(num.is_null() || num.is_number_unsigned());
        const std::string id = got["lrId"];
        ASSERT_TRUE(versions.contains(id));
        const json& v = versions[id];
        ASSERT_TRUE(v.is_object()) << "the scan left a thumbnail";
        EXPECT_GT(v["thumb"].get<std::int64_t>(), 0);
        EXPECT_EQ(got["thumbVersion"], v["thumb"]);
        EXPECT_EQ(got["displayVersion"], v["display"]);
        for (const char* key : {"speciesNum", "thumbVersion", "displayVersion"}) got.erase(key);
        EXPECT_EQ(got, wt[i]);
    }
}
