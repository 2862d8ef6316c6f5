// The Photos library stand-ins: the refusing library a Linux system runs with, and
// the fake the tests script.
#include "app/platform/photos_library.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using quillo_tauri::platform::FakePhotosLibrary;
using quillo_tauri::platform::KeywordEdit;
using quillo_tauri::platform::PhotosCall;
using quillo_tauri::platform::UnavailablePhotosLibrary;
using Kind = PhotosCall::Kind;
using Names = std::vector<std::string>;
using Albums = std::set<std::string>;

TEST(UnavailablePhotosLibrary, RefusesEveryRequestWithItsReason) {
    UnavailablePhotosLibrary lib;
    const Names albums = {"Mallard", "Grey Heron"};
    // Each edit holds the asset id, the keywords to add, then the keywords to remove.
    const std::vector<KeywordEdit> batch = {{"A1", {"Mallard"}, {"Gadwall"}}, {"A2", {}, {"Heron"}}};
    struct Case {
        const char* name;
        quillo_core::Result<> answer;
        const char* error;
    };
    // The requests run while this array is being built; the loop below only examines the stored
    // answers. Reveal has its own message because it reports a failed osascript start.
    const Case cases[] = {
        {"add to albums", lib.add_to_species_albums("A1", albums),
         "the Photos library is not available on this platform"},
        {"remove from albums", lib.remove_from_species_albums("A1", Names{"Gadwall"}),
         "the Photos library is not available on this platform"},
        {"keyword batch", lib.apply_keyword_edits(batch), "the Photos library is not available on this platform"},
        {"reveal", lib.reveal_in_photos("A1"), "osascript spawn: osascript is not available on this platform"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.answer) << c.name;
        EXPECT_EQ(c.answer.error().to_string(), c.error) << c.name;
    }
}

TEST(FakePhotosLibrary, AlbumEditsKeepMembershipAndAFailedRequestChangesNothing) {
    FakePhotosLibrary lib;
    lib.set_albums("A", {"Robin"});

    // Adding to an album that already holds the asset is no error and creates no duplicate.
    EXPECT_TRUE(lib.add_to_species_albums("A", Names{"Robin", "Blackbird"}));  // Robin already holds it
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird", "Robin"}));
    EXPECT_TRUE(lib.remove_from_species_albums("A", Names{"Great Tit", "Robin"}));  // not in Great Tit
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird"}));

    // The last argument limits the failure to one request, so the same addition succeeds on the
    // second try.
    lib.fail(Kind::add_to_albums, "Photos refused", 1);
    auto refused = lib.add_to_species_albums("A", Names{"Heron"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Photos refused");
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird"}));
    EXPECT_TRUE(lib.add_to_species_albums("A", Names{"Heron"})) << "the failure was scripted once";
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird", "Heron"}));

    // Without a count the failure persists, hence two refusals in a row, until std::nullopt clears
    // it.
    lib.fail(Kind::remove_from_albums, "gone");
    EXPECT_FALSE(lib.remove_from_species_albums("A", Names{"Heron"}));
    EXPECT_FALSE(lib.remove_from_species_albums("A", Names{"Heron"}));
    lib.fail(Kind::remove_from_albums, std::nullopt);
    EXPECT_TRUE(lib.remove_from_species_albums("A", Names{"Heron"}));
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird"}));
    // Three additions and four removals make seven, three of them refused. Setting up albums,
    // scripting failures and reading membership are not recorded as calls.
    EXPECT_EQ(lib.calls().size(), 7u) << "failed calls are recorded too";
}

TEST(FakePhotosLibrary, AKeywordBatchAppliesEveryEditOrNone) {
    FakePhotosLibrary lib;
    lib.set_keywords("A", {"Mallard", "Pond"});
    // For "A", Mallard goes, Pond is already there and Gadwall is new; "B" starts with no keywords
    // at all.
    const std::vector<KeywordEdit> batch = {{"A", {"Gadwall", "Pond"}, {"Mallard"}}, {"B", {"Heron"}, {}}};

    // The refusal covers the whole batch, so both assets are checked for being unchanged.
    lib.fail(Kind::keyword_batch, "script error", 1);
    EXPECT_FALSE(lib.apply_keyword_edits(batch));
    EXPECT_EQ(lib.keywords_of("A"), (Names{"Mallard", "Pond"}));
    EXPECT_EQ(lib.keywords_of("B"), Names{});

    EXPECT_TRUE(lib.apply_keyword_edits(batch));
    // Names is a vector, so order counts, unlike in the album sets: Pond keeps its place without
    // being repeated, and Gadwall is appended after it.
    EXPECT_EQ(lib.keywords_of("A"), (Names{"Pond", "Gadwall"}));
    EXPECT_EQ(lib.keywords_of("B"), (Names{"Heron"}));
    // A batch is one call however many edits it holds: one refused and one applied make two.
    EXPECT_EQ(lib.calls_of(Kind::keyword_batch).size(), 2u);
}

}  // namespace
