// Burst stacks on the real program: twelve copies of Debian's darknet eagle,
// given capture times 400 ms apart, two camera bodies (model and serial) and
// one frame without a serial by exiftool, are scanned as a folder source
// through the local API of a freshly started quillo. The stacks the program
// lists are the two runs of frames; a frame pulled out and a chosen cover
// show in the listing; the middle frame's species, once validated, is
// carried to the other frames of its stack and exiftool reads it in each of
// their files, and in no other file.
//
// Needs the sample photos, the stand-in models installed by
// scripts/bootstrap, the built taxonomy and exiftool; without them the test
// skips (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <algorithm>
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
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2024-05-01 07:30:12 read as UTC, in milliseconds since 1970 (python's
// calendar.timegm).
constexpr std::int64_t kFirstMs = 1714548612000;
constexpr const char* kSpecies = "Haliaeetus leucocephalus";

struct Frame {
    std::string file;
    std::string model;
    std::string serial;  // empty: the frame carries none
    int step;            // capture time: kFirstMs + step * 400 ms
};

// Body A: six frames of one Canon. Body B: a Nikon shooting at the same
// moments; its frame at step 2 has no serial and joins it only as the single
// body seen for that model (without it body B would break into two runs,
// 800 ms apart).
std::vector<Frame> frames() {
    std::vector<Frame> out;
    for (int k = 0; k < 6; ++k)
        out.push_back({fmt::format("eagle_a{}.jpg", k + 1), "Canon EOS R5", "031021000111", k});
    for (int k = 0; k < 6; ++k)
        out.push_back({fmt::format("eagle_b{}.jpg", k + 1), "NIKON Z 9", k == 2 ? "" : "6012345", k});
    return out;
}

std::set<std::string> hierarchical_subjects(const fs::path& file) {
    const json tags = quillo_test::xmp_util::exiftool_json(file, "-XMP-lr:HierarchicalSubject");
    std::set<std::string> out;
    if (!tags.is_object()) return out;
    const json v = tags.value("XMP-lr:HierarchicalSubject", json());
    if (v.is_string()) out.insert(v.get<std::string>());
    if (v.is_array())
        for (const auto& e : v) out.insert(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

bool names_species(const std::set<std::string>& paths, const std::string& species) {
    return std::ranges::any_of(paths, [&](const std::string& p) {
        return ("|" + p + "|").find("|" + species + "|") != std::string::npos;
    });
}

}  // namespace

TEST(StacksEndToEnd, BurstsOfTwoBodiesListExcludeCoverAndCarryADecision) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const fs::path taxonomy = quillo_test::real_taxonomy_file();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(
        {resources / "models" / "01ef96.pak", resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx", taxonomy,
         fx / "darknet" / "eagle.jpg", "/usr/bin/exiftool"}));

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(taxonomy, home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path photos = home / "Burst";
    fs::create_directories(photos);
    const auto all_frames = frames();
    for (const auto& f : all_frames) {
        fs::copy_file(fx / "darknet" / "eagle.jpg", photos / f.file);
        const std::int64_t ms = kFirstMs + f.step * 400;
        const std::int64_t secs = ms / 1000;
        std::vector<std::string> tags{
            fmt::format("-EXIF:DateTimeOriginal=2024:05:01 07:30:{:02}", secs - kFirstMs / 1000 + 12),
            fmt::format("-EXIF:SubSecTimeOriginal={:03}", ms % 1000), "-EXIF:Model=" + f.model,
            "-EXIF:Make=" + f.model.substr(0, f.model.find(' '))};
        if (!f.serial.empty()) tags.push_back("-EXIF:SerialNumber=" + f.serial);
        ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(photos / f.file, tags)) << f.file;
    }
    {
        // The samples are below the size floor of a scan; decisions go into
        // the JPEGs themselves, as full lineages.
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0'), "
                            "('auto_write_keywords_jpeg', '1'), ('auto_write_hierarchical', '1')"));
    }

    quillo_test::Program p(home.path(), "stacks");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto post = [&](const std::string& path, const json& body) {
        auto r = c.request("POST", path, json_body, body.dump());
        return std::make_pair(r.status, json::parse(r.body, nullptr, false));
    };
    auto get = [&](const std::string& path) {
        auto r = c.get(path, {p.auth});
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };

    auto added = post("/source/add", {{"path", photos.string()}});
    ASSERT_EQ(added.first, 200) << added.second.dump();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        const json batch = get("/batch");
        if (batch.value("kind", "") == "folder" && !batch.value("active", true)) {
            ASSERT_EQ(batch["status"], "done") << batch.dump();
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << batch.dump() << quillo_test::slurp(p.proc.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Every box by id; the photos' lr_id by file name.
    auto listing = [&] {
        std::map<std::int64_t, json> by_id;
        const json reply = get("/detections?catalog=Burst&min_conf=0");
        if (reply.is_object() && reply.contains("detections"))
            for (const auto& d : reply["detections"]) by_id[d["id"].get<std::int64_t>()] = d;
        return by_id;
    };
    std::map<std::string, std::string> lr_of, file_of;
    for (const auto& [id, d] : listing()) {
        lr_of[d["filename"]] = d["lrId"];
        file_of[d["lrId"]] = d["filename"];
    }
    ASSERT_EQ(lr_of.size(), all_frames.size()) << "every frame has boxes";
    auto lrs = [&](std::initializer_list<const char*> files) {
        std::vector<std::string> out;
        for (const char* f : files) out.push_back(lr_of.at(f));
        return out;
    };
    // The stack whose members include `lr_id`, or null.
    auto stack_holding = [&](const json& listed, const std::string& lr_id) {
        for (const auto& s : listed["stacks"])
            if (std::ranges::find(s["members"], json(lr_id)) != s["members"].end()) return s;
        return json();
    };
    const std::vector<std::int64_t> six_times{kFirstMs,        kFirstMs + 400,  kFirstMs + 800,
                                              kFirstMs + 1200, kFirstMs + 1600, kFirstMs + 2000};

    // After the scan: one time stack per body, each of its six frames in
    // capture order, the serialless Nikon frame among them.
    {
        const json listed = get("/stacks");
        SCOPED_TRACE(listed.dump());
        EXPECT_EQ(listed["enabled"], true);
        EXPECT_EQ(listed["gapMs"], 500);
        EXPECT_EQ(listed["photos"], 12);
        EXPECT_EQ(listed["stackCount"], 2);
        EXPECT_EQ(listed["inStacks"], 12);
        EXPECT_EQ(listed["cards"], 2);
        EXPECT_EQ(listed["natives"], 0);
        const json a = stack_holding(listed, lr_of.at("eagle_a1.jpg"));
        const json b = stack_holding(listed, lr_of.at("eagle_b1.jpg"));
        ASSERT_TRUE(a.is_object() && b.is_object());
        EXPECT_EQ(a["members"], json(lrs({"eagle_a1.jpg", "eagle_a2.jpg", "eagle_a3.jpg", "eagle_a4.jpg",
                                          "eagle_a5.jpg", "eagle_a6.jpg"})));
        EXPECT_EQ(b["members"], json(lrs({"eagle_b1.jpg", "eagle_b2.jpg", "eagle_b3.jpg", "eagle_b4.jpg",
                                          "eagle_b5.jpg", "eagle_b6.jpg"})));
        for (const json& s : {a, b}) {
            EXPECT_EQ(s["native"], false);
            EXPECT_EQ(s["timesMs"], json(six_times));
            // The capture time goes through DuckDB's TIMESTAMP, whose text
            // has no fraction on a whole second: those frames show none.
            EXPECT_EQ(s["timesSubsec"], json({false, true, true, true, true, false}));
            EXPECT_EQ(s["span"], 2000);
            // "t:" + the first member + ":" + its animal count, the same for
            // identical copies.
            EXPECT_TRUE(s["key"].get<std::string>().starts_with("t:" + s["members"][0].get<std::string>() + ":"))
                << s["key"];
        }
        EXPECT_EQ(a["key"].get<std::string>().substr(a["key"].get<std::string>().rfind(':')),
                  b["key"].get<std::string>().substr(b["key"].get<std::string>().rfind(':')));
    }

    // The last Canon frame pulled out, twice: it leaves its stack once.
    auto [status, reply] = post("/stacks/exclude", {{"lr_ids", {lr_of.at("eagle_a6.jpg")}}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply, (json{{"changed", 1}, {"ok", true}}));
    std::tie(status, reply) = post("/stacks/exclude", {{"lr_ids", {lr_of.at("eagle_a6.jpg")}}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply, (json{{"changed", 0}, {"ok", true}}));
    // The pulled-out frame is in no stack, so it cannot be a cover.
    std::tie(status, reply) = post("/stacks/cover", {{"lr_id", lr_of.at("eagle_a6.jpg")}});
    EXPECT_EQ(status, 400) << reply.dump();
    EXPECT_EQ(reply, (json{{"error", "not_in_a_stack"}}));
    // Frame a4 chosen, then a2: the second choice replaces the first.
    for (const char* chosen : {"eagle_a4.jpg", "eagle_a2.jpg"}) {
        std::tie(status, reply) = post("/stacks/cover", {{"lr_id", lr_of.at(chosen)}});
        ASSERT_EQ(status, 200) << reply.dump();
        EXPECT_EQ(reply, (json{{"ok", true}}));
    }
    {
        const json listed = get("/stacks");
        SCOPED_TRACE(listed.dump());
        EXPECT_EQ(listed["inStacks"], 11);
        EXPECT_EQ(listed["cards"], 3);
        const json a = stack_holding(listed, lr_of.at("eagle_a1.jpg"));
        ASSERT_TRUE(a.is_object());
        EXPECT_EQ(a["members"], json(lrs({"eagle_a1.jpg", "eagle_a2.jpg", "eagle_a3.jpg", "eagle_a4.jpg",
                                          "eagle_a5.jpg"})));
        EXPECT_EQ(a["cover"], lr_of.at("eagle_a2.jpg"));
        EXPECT_EQ(a["span"], 1600);
        EXPECT_TRUE(stack_holding(listed, lr_of.at("eagle_a6.jpg")).is_null());
    }

    // The middle frame of the Canon stack validated as the bald eagle.
    auto eagle_box_of = [&](const std::map<std::int64_t, json>& all, const std::string& file) {
        json best;
        for (const auto& [id, d] : all)
            if (d["filename"] == file && !d["candidates"].empty() &&
                d["candidates"][0].value("label", "").starts_with(kSpecies) &&
                (best.is_null() || d["rtdetrConfidence"].get<double>() > best["rtdetrConfidence"].get<double>()))
                best = d;
        return best;
    };
    const auto before = listing();
    const json middle = eagle_box_of(before, "eagle_a3.jpg");
    ASSERT_TRUE(middle.is_object()) << "the scan named the eagle";
    std::tie(status, reply) =
        post(fmt::format("/detections/{}/validate", middle["id"].get<std::int64_t>()), {{"species", kSpecies}});
    ASSERT_EQ(status, 200) << reply.dump();
    ASSERT_EQ(reply["ok"], true) << reply.dump();

    std::tie(status, reply) = post("/stacks/apply", {{"lr_id", lr_of.at("eagle_a3.jpg")}});
    ASSERT_EQ(status, 200) << reply.dump();
    SCOPED_TRACE(reply.dump());
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["frames"], 4);
    EXPECT_EQ(reply["validated"], 4);
    EXPECT_EQ(reply["skipped"], 0);
    ASSERT_TRUE(reply["applied"].is_array() && reply["applied"].size() == 1u);
    EXPECT_EQ(reply["applied"][0]["species"], kSpecies);
    EXPECT_EQ(reply["applied"][0]["ids"], reply["affected"]);

    const std::set<std::string> followers{"eagle_a1.jpg", "eagle_a2.jpg", "eagle_a4.jpg", "eagle_a5.jpg"};
    const auto after = listing();
    std::set<std::string> affected_files;
    for (const auto& id : reply["affected"]) affected_files.insert(after.at(id.get<std::int64_t>())["filename"]);
    EXPECT_EQ(affected_files, followers);
    for (const auto& f : all_frames) {
        SCOPED_TRACE(f.file);
        const bool decided = followers.contains(f.file) || f.file == "eagle_a3.jpg";
        const json box = eagle_box_of(after, f.file);
        ASSERT_TRUE(box.is_object());
        EXPECT_EQ(box["state"], decided ? "validated" : "to_review");
        if (decided) {
            EXPECT_EQ(box["validatedSpecies"], kSpecies);
        }
        // The file says what the listing says.
        EXPECT_EQ(names_species(hierarchical_subjects(photos / f.file), kSpecies), decided);
    }
}
