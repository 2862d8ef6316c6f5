// The Lightroom Classic controller of a system where it cannot run: every
// request answers the failure its caller acts on, with the reason.
#include "app/platform/lightroom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/lightroom/registry.h"
#include "core/support/applog.h"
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

// Every action not queued leaves its durable line, whether pushed alone or
// with others: a run of actions logs the same lines, in order.
TEST(UnavailableLightroom, ARunOfActionsLogsTheLineEachWouldAlone) {
    quillo_test::IsolatedHome home;
    UnavailableLightroom lr(quillo_tauri::lrcat::catalogue_lrcat_valide);
    const json one = {{"type", "write_keywords"}, {"lr_id", "a"}, {"keywords", {"Aves", "Pica pica"}}};
    const json two = {{"type", "remove_keywords"}, {"lr_id", "b"}, {"keywords", {"Pica pica"}}, {"root", "R"}};
    const auto log = *quillo_core::applog::log_path();
    auto lines_of = [&] {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(" [quillo] ")));
        return out;
    };
    EXPECT_EQ(lr.push_action(one), kReason);
    EXPECT_EQ(lr.push_action(two), kReason);
    const auto alone = lines_of();
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_NE(alone[0].find(kReason), std::string::npos);
    std::filesystem::remove(log);

    lr.push_actions({one, two});
    EXPECT_EQ(lines_of(), alone);
}

}  // namespace
