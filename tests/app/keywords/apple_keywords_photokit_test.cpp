// Keywords of Photos photos through the PhotoKit library and its keyword
// script, over the manifest stand-in: a script that fails once is sent
// again by the next routing, and the library ends up holding the keywords.
#include "app/keywords/apple_keywords.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/photos/apple_library.h"
#include "core/keywords/forms_fixture.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/keywords/photos_keywords_fixture.h"
#include "tests/app/photos/photos_standin.h"
#include "tests/support/test_support.h"

namespace {

namespace ap = quillo_tauri::server::apple_photos;
namespace platform = quillo_tauri::platform;
using nlohmann::json;
using Names = std::vector<std::string>;

TEST(AppleKeywordsPhotoKit, AFailedScriptIsSentAgainByTheNextRoutingAndTheLibraryKeepsTheOwnKeywords) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    quillo_test::PhotosKeywordsState s{tmp.path()};
    ASSERT_TRUE(s.state);
    s.state->taxonomy->db = quillo_test::open_forms_taxonomy(tmp.path());

    auto kit = quillo_test::load_standin(
        tmp.path(), {{"scripts_fail", 1}, {"assets", {{{"id", "A"}, {"keywords", {"Camargue", "Mallard"}}}}}});
    ASSERT_TRUE(kit);
    auto scripts = std::make_shared<platform::ManifestScriptRunner>(kit);
    s.state->photos->library.set(
        std::make_shared<ap::PhotoKitPhotosLibrary>(std::make_shared<ap::PhotoKitAccess>(kit), scripts));

    ASSERT_TRUE(s.photo("ap:A", {"Ardea cinerea"}));
    ASSERT_TRUE(s.record("ap:A", R"(["Mallard"])"));
    auto saved = [&] {
        std::ifstream in(kit->state_path());
        return in ? json::parse(in, nullptr, false) : json::object();
    };

    s.run("ap:A");
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.recorded("ap:A"), R"(["Mallard"])") << "the failed script changed nothing";
    EXPECT_FALSE(saved().contains("keywords"));
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    // The batch may hold the settling edit too.
    EXPECT_NE(log.find("[quillo] apple keyword write-back ("), std::string::npos) << log;
    EXPECT_NE(log.find(" item(s)): osascript keyword batch failed: execution error: Photos is not responding. (-1712)"),
              std::string::npos)
        << log;

    s.run("ap:A");
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.recorded("ap:A"), R"(["Grey Heron"])");
    EXPECT_EQ(saved()["keywords"]["A"], json(Names{"Camargue", "Grey Heron"}));
    // Each routing wrote one script for the photo (and one for the settling edit).
    std::size_t for_a = 0;
    for (const auto& script : scripts->scripts())
        if (script.find("media item id \"A\"") != std::string::npos) ++for_a;
    EXPECT_EQ(for_a, 2u);
}

}  // namespace
