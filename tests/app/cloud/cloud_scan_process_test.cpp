// The cloud source's scan through the running program: the account is
// connected through the browser, the source added through the local API,
// and Debian's darknet photos, scaled by Pillow to 640, 1280 and 2048 px,
// are served by the stand-in as the catalog's renditions. The animals must
// come back from GET /detections; edits, deletions and additions in the
// cloud are followed by a rescan that downloads only what changed.
//
// Needs the sample photos, the stand-in models installed by
// scripts/bootstrap, the taxonomy and Pillow; without them the test skips
// (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cloud/cloud_process_support.h"
#include "app/images/thumb_cache.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"

namespace {

namespace fs = std::filesystem;
using quillo_test::LrCloudStandIn;
using Reply = LrCloudStandIn::Reply;
using Json = nlohmann::json;

constexpr const char* kRedirect = "adobe+0123456789abcdef0123456789abcdef01234567://adobeid/standin-client";
// Also listed among the needed fixtures, so a machine without this interpreter is handled before
// any photo is scaled.
constexpr const char* kPython = "/usr/bin/python3";

// The photo scaled to `side` px on its longer side by Pillow; empty when
// Pillow could not make it.
std::string scaled(const fs::path& src, const fs::path& dir, int side) {
    // The size is part of the name, as in eagle-640.jpg and eagle-1280.jpg, so the three
    // renditions of a photo do not overwrite each other.
    const fs::path out = dir / fmt::format("{}-{}.jpg", src.stem().string(), side);
    // The factor is the wanted side divided by the longer side, applied to both dimensions. A 768
    // x 576 photo at 1280 gets 1280 / 768, about 1.667, and becomes 1280 x 960; smaller photos are
    // therefore enlarged.
    const std::string cmd = fmt::format(
        "{} -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB'); "
        "r = {} / max(im.size); im.resize((round(im.width * r), round(im.height * r)), Image.LANCZOS)"
        ".save(sys.argv[2], quality=90)\" '{}' '{}'",
        kPython, side, src.string(), out.string());
    // Any nonzero exit, such as a failed PIL import, turns into an empty string, which the test
    // reports as missing Pillow.
    if (std::system(cmd.c_str()) != 0) return {};
    return quillo_core::read_file(out).value_or("");
}

// Accepts the detections either as a bare array or as the first array found inside an object.
// Anything else becomes an empty array, so callers can loop over the result without checking its
// shape.
Json detection_list(const Json& reply) {
    if (reply.is_array()) return reply;
    if (reply.is_object())
        for (const auto& [key, value] : reply.items())
            if (value.is_array()) return value;
    return Json::array();
}

// Counts whole-string matches of the form "eagle/1280", the photo id and the size requested.
std::size_t count_of(const std::vector<std::string>& v, const std::string& x) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

}  // namespace

TEST(CloudScanProcess, DarknetRenditionsAreScannedAndRescansFollowTheCloud) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const std::vector<std::string> photos{"eagle", "giraffe", "horses", "dog", "kite"};
    std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                 resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx",
                                 fx / "taxonomy" / "taxonomy.duckdb", kPython};
    for (const auto& p : photos) needed.push_back(fx / "darknet" / (p + ".jpg"));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));

    quillo_test::TempDir home;
    // The data folder is filled before the program starts. The taxonomy is copied, so the run
    // works on its own file and not on the shared fixture.
    fs::create_directories(home / "data");
    fs::create_directories(home / "renditions");
    fs::copy_file(fx / "taxonomy" / "taxonomy.duckdb", home / "data" / "taxonomy.duckdb");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program is launched.
    std::ofstream(home / ".quillo-config.json") << Json{{"resources_dir", resources.string()}}.dump();

    LrCloudStandIn server;
    server.on("GET", "/v2/account",
              {Reply::ok(R"({"id":"u1","full_name":"Ada","email":"ada@example.org",
                             "entitlement":{"status":"subscriber"}})")});
    server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-1"})")});
    // No albums exist, so the photos can reach the scan only through the catalog's asset listing.
    server.on("GET", "/v2/catalogs/cat-1/albums", {Reply::ok(R"({"resources":[]})")});
    std::vector<LrCloudStandIn::CatalogAsset> assets;
    for (const auto& p : photos) {
        for (int side : {640, 1280, 2048}) {
            const std::string bytes = scaled(fx / "darknet" / (p + ".jpg"), home / "renditions", side);
            QUILLO_NEED_FIXTURES(bytes.empty() ? std::optional<std::string>("Pillow (python3-pil)") : std::nullopt);
            // The kite's renditions are registered too, although the first listing leaves it out;
            // they are ready when the rescan asks for them.
            server.set_rendition(p, std::to_string(side), bytes);
        }
        if (p == "kite") continue;  // added to the cloud later
        LrCloudStandIn::CatalogAsset a;
        a.id = p;
        a.updated = "2024-03-01T00:00:00Z";
        a.capture = "2024-02-01T09:00:00";
        a.file_name = p + ".jpg";
        // The develop settings are the baseline for the later edit, where the horses go from 0.0
        // to 0.5.
        a.develop = Json{{"Exposure2012", 0.0}};
        assets.push_back(a);
    }
    server.set_catalog("cat-1", assets, 2);

    const std::vector<std::string> env = {
        "QUILLO_ADOBE_IMS_URL=" + server.base(),
        "QUILLO_ADOBE_CLIENT_ID=standin-client",
        std::string("QUILLO_ADOBE_REDIRECT_URI=") + kRedirect,
        "QUILLO_LRCLOUD_API_URL=" + server.base() + "/v2",
        "QUILLO_ENABLE_LRCLOUD_IMPORT=1",
        "BROWSER=" + quillo_test::write_cloud_browser(home.path()).string(),
    };
    auto p = quillo_test::start_quillo(home.path(), "cloudscan", {}, env);
    // A failed assertion leaves no program running behind the test.
    struct StopOnExit {
        quillo_test::Proc& p;
        ~StopOnExit() {
            if (p.pid > 0) {
                kill(p.pid, SIGTERM);
                quillo_test::wait_exit(p.pid);
            }
        }
    } stop_on_exit{p};
    ASSERT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120)))
        << quillo_test::slurp(p.err);
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
    auto post = [&](const std::string& path, const Json& body) {
        auto r = c.request("POST", path, {auth, "Content-Type: application/json"}, body.dump(), 60000);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        // Parsing without exceptions returns a discarded value for a body that is not JSON, so the
        // parse itself does not throw.
        return Json::parse(r.body, nullptr, false);
    };
    // The scan of the source is over once its batch is no longer active.
    auto wait_scan = [&](const char* what) {
        Json batch;
        // Five minutes for each call, measured on the steady clock so that a change of the system
        // time cannot shorten or stretch it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (;;) {
            batch = Json::parse(c.get("/batch", {auth}).body);
            // Kind and name are compared as well, so an inactive batch of some other source does
            // not end the wait.
            if (batch["kind"] == "lrcloud" && batch["name"] == "Lightroom cloud" && batch["active"] == false)
                break;
            // EXPECT records the timeout but does not leave the loop; the next line does that.
            EXPECT_LT(std::chrono::steady_clock::now(), deadline) << what << ": " << batch.dump();
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(batch["status"], "done") << what << ": " << batch.dump() << "\n" << quillo_test::slurp(p.err);
        EXPECT_EQ(batch["halted"], "") << what;
        return batch;
    };
    // The boxes by photo id (cloud photos have no file path).
    auto by_file = [&] {
        auto listed = c.get("/detections?catalog=Lightroom%20cloud", {auth});
        EXPECT_EQ(listed.status, 200) << listed.body;
        std::map<std::string, std::vector<Json>> out;
        // Groups the boxes by `lrId`, for example "lc:eagle"; boxes without a text id are gathered
        // under the empty key instead of being dropped.
        for (const auto& d : detection_list(Json::parse(listed.body))) out[d["lrId"].is_string() ? d["lrId"].get<std::string>() : ""].push_back(d);
        return out;
    };

    ASSERT_EQ(post("/lrcloud/connect", Json::object())["ok"], true) << quillo_test::slurp(p.err);
    const Json added = post("/source/add", {{"kind", "lrcloud"}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    EXPECT_EQ(added["name"], "Lightroom cloud");
    Json batch = wait_scan("first scan");
    // Five photos were prepared and the kite was held back, which leaves four.
    EXPECT_EQ(batch["total"], 4) << batch.dump();
    EXPECT_EQ(batch["done"], 4) << batch.dump();

    auto boxes = by_file();
    const std::map<std::string, std::vector<const char*>> species{
        {"lc:eagle", {"Haliaeetus leucocephalus"}},
        {"lc:giraffe", {"Giraffa camelopardalis"}},
        {"lc:horses", {"Equus caballus"}},
        {"lc:dog", {"Canis familiaris"}},
    };
    for (const auto& [file, names] : species) {
        SCOPED_TRACE(file);
        ASSERT_FALSE(boxes[file].empty()) << c.get("/detections?catalog=Lightroom%20cloud", {auth}).body.substr(0, 3000)
                                          << "\n" << quillo_test::slurp(p.err);
        // Collects the top candidate of every box in the photo. A species passes if any box names
        // it first, so further boxes in the same picture do no harm, and searching the dumped JSON
        // avoids depending on the candidate's field names.
        std::string firsts;
        for (const auto& d : boxes[file])
            if (d["candidates"].is_array() && !d["candidates"].empty()) firsts += d["candidates"][0].dump();
        for (const char* n : names) EXPECT_NE(firsts.find(n), std::string::npos) << n << " in " << firsts;
    }
    // One 1280 download per photo; never the small one; 2048 at most once
    // more, for the refine of small animals.
    auto downloads = server.rendition_requests();
    for (const auto& ph : {"eagle", "giraffe", "horses", "dog"}) {
        SCOPED_TRACE(ph);
        EXPECT_EQ(count_of(downloads, std::string(ph) + "/1280"), 1u);
        EXPECT_EQ(count_of(downloads, std::string(ph) + "/640"), 0u);
        EXPECT_LE(count_of(downloads, std::string(ph) + "/2048"), 1u);
    }

    // Each photo's thumbnail is cached where the program keeps them.
    namespace images = quillo_tauri::server::images;
    // The last argument selects the thumbnail; the high-resolution display image is looked up with
    // true.
    auto thumb_of = [&](const char* lr_id) {
        return images::thumb_path_for(home / "data" / "thumbnails", images::cache_key(lr_id), false);
    };
    // Checked before the deletion, so that the file's absence after the rescan proves it was
    // removed and not that it was never made.
    ASSERT_TRUE(fs::exists(thumb_of("lc:dog")));
    ASSERT_TRUE(fs::exists(thumb_of("lc:eagle")));

    // In the cloud: the dog deleted, the horses edited, the kite added.
    assets[3].subtype = "deleted_image";
    // Each change gets a time later than the 2024-03-01 of the first listing, because a repeated
    // listing asks only for assets updated since the stored cursor.
    assets[3].updated = "2024-04-01T00:00:01Z";
    assets[2].develop = Json{{"Exposure2012", 0.5}};
    assets[2].updated = "2024-04-01T00:00:02Z";
    LrCloudStandIn::CatalogAsset kite;
    kite.id = "kite";
    kite.updated = "2024-04-01T00:00:03Z";
    kite.file_name = "kite.jpg";
    kite.develop = Json{{"Exposure2012", 0.0}};
    assets.push_back(kite);
    server.set_catalog("cat-1", assets, 2);
    // The request record keeps growing, so its present length marks where the rescan's downloads
    // begin.
    const std::size_t before = downloads.size();
    // Even a rescan of the whole source is expected to leave unchanged photos alone; the counts
    // below check this.
    ASSERT_EQ(post("/source/scan", {{"name", "Lightroom cloud"}, {"whole", true}})["ok"], true);
    wait_scan("rescan");
    downloads = server.rendition_requests();
    const std::vector<std::string> again(downloads.begin() + static_cast<std::ptrdiff_t>(before), downloads.end());
    EXPECT_EQ(count_of(again, "horses/1280"), 1u);
    EXPECT_EQ(count_of(again, "kite/1280"), 1u);
    for (const auto& ph : {"eagle", "giraffe", "dog"}) {
        EXPECT_EQ(count_of(again, std::string(ph) + "/1280"), 0u) << ph;
        EXPECT_EQ(count_of(again, std::string(ph) + "/2048"), 0u) << ph;
    }
    boxes = by_file();
    // Indexing the map creates an empty list for a missing key, so a photo without any boxes reads
    // as empty here.
    EXPECT_TRUE(boxes["lc:dog"].empty());
    EXPECT_FALSE(fs::exists(thumb_of("lc:dog"))) << "the deleted photo's cached thumbnail stayed";
    EXPECT_TRUE(fs::exists(thumb_of("lc:eagle")));
    EXPECT_FALSE(boxes["lc:eagle"].empty());
    EXPECT_FALSE(boxes["lc:horses"].empty());

    kill(p.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(p.pid), 0) << quillo_test::slurp(p.err);
    // The process has been waited for, and its number may be reused by the system, so the guard
    // must not signal it again.
    p.pid = -1;
}
