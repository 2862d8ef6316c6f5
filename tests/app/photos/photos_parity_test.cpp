// The detector parity route on Debian's darknet sample photos held by the
// manifest stand-in, with the stand-in detector loaded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/photos/photos_state.h"
#include "core/inference/detector_load.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/photos/photos_standin.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ap = quillo_tauri::server::apple_photos;

TEST(PhotosParity, BigAndSmallRenditionsOfDarknetPhotos) {
    const fs::path fixtures = quillo_test::fixtures_dir();
    const std::vector<std::string> photos{"eagle.jpg", "dog.jpg", "giraffe.jpg", "horses.jpg", "kite.jpg"};
    std::vector<fs::path> needed{fixtures / "detector" / "centernet-animals.onnx"};
    for (const auto& p : photos) needed.push_back(fixtures / "darknet" / p);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed, "run tools/fetch_detector_data"));

    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    auto state = quillo_test::open_ingest_state(tmp.path());
    auto model = quillo_core::inference::load_rtdetr_from_file(needed[0], false);
    ASSERT_TRUE(model) << model.error().to_string();
    {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*model));
    }
    state.mirrors->rtdetr_min_confidence.set(0.3f);

    // Photos on this machine, one only in the cloud (no rendition at either
    // side: not a pair), one whose local copy is too small for 800.
    json assets = json::array();
    for (const auto& p : photos) assets.push_back({{"id", p + "/L0/001"}, {"file", (fixtures / "darknet" / p).string()}});
    assets.push_back({{"id", "cloud/L0/001"}, {"file", (fixtures / "darknet" / "dog.jpg").string()}, {"cloud_only", true}});
    assets.push_back({{"id", "thumb/L0/001"}, {"file", (fixtures / "darknet" / "kite.jpg").string()}, {"local_side", 500}});
    auto kit = quillo_test::load_standin(tmp.path(), json{{"assets", assets}});
    ASSERT_TRUE(kit);
    state.photos->access = std::make_shared<ap::PhotoKitAccess>(kit);

    // The pairs expected: photos whose long side, as Pillow reads it, can
    // serve 800 (the stand-in never enlarges: 95% of the side at least) and 480.
    std::vector<std::string> args{"/usr/bin/python3", "-c",
                                  "import sys\nfrom PIL import Image\nprint(sum(1 for f in sys.argv[1:] if "
                                  "max(Image.open(f).size) >= 760))"};
    for (const auto& p : photos) args.push_back((fixtures / "darknet" / p).string());
    auto counted = quillo_test::command_output(args);
    QUILLO_NEED_FIXTURES(counted ? std::nullopt : std::optional<std::string>("python3 with Pillow (python3-pil)"));
    const int want_pairs = std::stoi(*counted);

    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    auto reply = client.request("POST", "/debug/apple-parity", {"Content-Type: application/json"},
                                R"({"n": 10, "big": 800, "small": 480})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json r = json::parse(reply.body);
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["pairs"], want_pairs) << r;
    EXPECT_GT(want_pairs, 0);
    EXPECT_DOUBLE_EQ(r["threshold"].get<double>(), 0.3f);
    // Animals are found in the large renditions of these photos.
    EXPECT_GT(r["boxes_big"].get<int>(), 0) << r;
    const int pairs = r["pairs"];
    for (const char* k : {"same_box_count", "same_top_class", "detected_only_at_big", "detected_only_at_small"})
        EXPECT_LE(r[k].get<int>(), pairs) << k;
    EXPECT_GE(r["boxes_big"].get<int>(), r["detected_only_at_big"].get<int>());
    EXPECT_GE(r["boxes_small"].get<int>(), r["detected_only_at_small"].get<int>());

    // The offset past the library: nothing to pair.
    auto none = client.request("POST", "/debug/apple-parity", {"Content-Type: application/json"}, R"({"offset": 50})");
    EXPECT_EQ(json::parse(none.body)["pairs"], 0);
}

}  // namespace
