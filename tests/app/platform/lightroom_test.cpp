// The Lightroom Classic controller of a system where it cannot run: every
// request answers the failure its caller acts on, with the reason.
#include "app/platform/lightroom.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/lightroom/registry.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using quillo_tauri::platform::UnavailableLightroom;

const std::string kReason = "Lightroom Classic is not available on this platform";

TEST(UnavailableLightroom, EveryRequestAnswersTheFailureWithTheReason) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    const std::string cat = (tmp / "Birds.lrcat").string();
    std::ofstream(cat) << "x";
    UnavailableLightroom lr(quillo_tauri::lrcat::catalogue_lrcat_valide);

    EXPECT_EQ(lr.launch_lightroom(std::nullopt), kReason);
    EXPECT_EQ(lr.launch_lightroom(cat), kReason);
    struct Case {
        const char* what;
        std::string path;
        json answer;
    };
    const Case cases[] = {
        {"a catalog file", cat,
         {{"detail", kReason}, {"error", "lr_launch_failed"}, {"ok", false}, {"path", cat}}},
        {"a moved catalog", (tmp / "Gone.lrcat").string(),
         {{"error", "not_a_catalog"}, {"ok", false}, {"path", (tmp / "Gone.lrcat").string()}}},
        {"a folder", tmp.path().string(), {{"error", "not_a_catalog"}, {"ok", false}, {"path", tmp.path().string()}}},
    };
    for (const auto& c : cases) EXPECT_EQ(lr.open_catalog_path_as(c.path), c.answer) << c.what;
    EXPECT_EQ(lr.push_action({{"type", "analyze_catalog"}, {"scope", "all"}}), kReason);
}

}  // namespace
