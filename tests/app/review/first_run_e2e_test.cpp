// The main job on the real program, as a new user does it: quillo starts on
// a fresh data folder (no setting stored), the user gives the consent the
// interface asks for to write into JPEG files, adds a folder of real photos
// that carry the photographer's own keywords, and validates a box. exiftool
// then reads the species lineage in the JPEG, beside the photographer's
// keywords.
//
// Needs the sample photos, the stand-in models installed by
// scripts/bootstrap, the built taxonomy and exiftool; without them the test
// skips (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/support/config.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::set<std::string>;

Names texts(const json& v) {
    Names out;
    if (v.is_string()) out.insert(v.get<std::string>());
    if (v.is_array())
        for (const auto& e : v) out.insert(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

}  // namespace

TEST(FirstRunEndToEnd, AValidatedSpeciesLandsInTheJpegBesideThePhotographersKeywords) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const fs::path taxonomy = quillo_test::real_taxonomy_file();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(
        {resources / "models" / "01ef96.pak", resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx", taxonomy,
         "/usr/bin/exiftool", fx / "darknet" / "eagle.jpg"}));

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(taxonomy, home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path photos = home / "Alaska";
    fs::create_directories(photos);
    const fs::path eagle = photos / "eagle.jpg";
    fs::copy_file(fx / "darknet" / "eagle.jpg", eagle);
    // The sample carries no keywords of its own: the photographer's go in
    // first, flat and hierarchical, as their own tool writes them.
    ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(
        eagle, {"-XMP-dc:Subject+=Alaska 2026", "-XMP-dc:Subject+=Chilkat River",
                "-XMP-lr:HierarchicalSubject+=Trips|Alaska 2026"}));

    quillo_test::Program p(home.path(), "first-run");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto post = [&](const std::string& path, const json& body) {
        auto r = c.request("POST", path, json_body, body.dump());
        return std::make_pair(r.status, json::parse(r.body, nullptr, false));
    };

    // The consent to write into JPEG files; the sample is also below the
    // size a scan analyses by default, so the user lets small photos in.
    auto settings = post("/settings", {{"auto_write_keywords_jpeg", true}, {"skip_small_images", false}});
    ASSERT_EQ(settings.first, 200) << settings.second.dump();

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

    // The eagle's box, by the species its surest candidate names.
    auto r = c.get("/detections?catalog=Alaska&min_conf=0", {p.auth});
    ASSERT_EQ(r.status, 200) << r.body;
    const json listing = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(listing.is_object() && listing.contains("detections")) << r.body;
    json box;
    for (const auto& d : listing["detections"])
        if (!d["candidates"].empty() &&
            d["candidates"][0].value("label", "").starts_with("Haliaeetus leucocephalus"))
            box = d;
    ASSERT_TRUE(box.is_object()) << "the scan named the eagle: " << listing.dump();

    auto [status, reply] = post(fmt::format("/detections/{}/validate", box["id"].get<std::int64_t>()),
                                {{"species", "Haliaeetus leucocephalus"}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["fileSync"], (json{{"target", "image"}, {"status", "written"}})) << reply.dump();

    const json tags =
        quillo_test::xmp_util::exiftool_json(eagle, "-XMP-lr:HierarchicalSubject -XMP-dc:Subject");
    ASSERT_TRUE(tags.is_object());
    const Names paths = texts(tags.value("XMP-lr:HierarchicalSubject", json()));
    const Names subjects = texts(tags.value("XMP-dc:Subject", json()));
    EXPECT_TRUE(paths.contains("Trips|Alaska 2026")) << tags.dump();
    EXPECT_TRUE(subjects.contains("Alaska 2026")) << tags.dump();
    EXPECT_TRUE(subjects.contains("Chilkat River")) << tags.dump();
    // The lineage under the default root, down to the validated species.
    Names lineages;
    for (const auto& path : paths)
        if (path.starts_with("Quillo Tree Of Life|Animalia|")) lineages.insert(path);
    ASSERT_EQ(lineages.size(), 1u) << tags.dump();
    EXPECT_NE(lineages.begin()->find("|Aves|"), std::string::npos) << *lineages.begin();
    EXPECT_NE(lineages.begin()->find("|Haliaeetus leucocephalus"), std::string::npos) << *lineages.begin();
    EXPECT_EQ(paths.size(), 2u) << "nothing but the photographer's path and the lineage: " << tags.dump();
}
