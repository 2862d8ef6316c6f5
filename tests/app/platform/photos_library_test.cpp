// The Photos library stand-ins: the recorder a Linux system runs with, and
// the fake the tests script.
#include "app/platform/photos_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/support/applog.h"
#include "tests/support/test_support.h"

namespace {

using quillo_tauri::platform::FakePhotosLibrary;
using quillo_tauri::platform::KeywordEdit;
using quillo_tauri::platform::PhotosCall;
using quillo_tauri::platform::RecordingPhotosLibrary;
using Kind = PhotosCall::Kind;
using Names = std::vector<std::string>;
using Albums = std::set<std::string>;

std::string log_text() {
    auto path = quillo_core::applog::log_path();
    if (!path) return {};
    std::ifstream in(*path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(RecordingPhotosLibrary, AnswersSuccessAndKeepsEveryCallInMemoryAndInTheLog) {
    quillo_test::IsolatedHome home;
    RecordingPhotosLibrary lib;
    const Names albums = {"Mallard", "Grey Heron"};
    const std::vector<KeywordEdit> batch = {{"A1", {"Mallard"}, {"Gadwall"}}, {"A2", {}, {"Heron"}}};

    EXPECT_TRUE(lib.add_to_species_albums("A1", albums));
    EXPECT_TRUE(lib.remove_from_species_albums("A1", Names{"Gadwall"}));
    EXPECT_TRUE(lib.apply_keyword_edits(batch));

    const std::vector<PhotosCall> want = {{Kind::add_to_albums, "A1", albums, {}},
                                          {Kind::remove_from_albums, "A1", {"Gadwall"}, {}},
                                          {Kind::keyword_batch, {}, {}, batch}};
    EXPECT_EQ(lib.calls(), want);
    auto text = log_text();
    for (const char* line : {R"(add "A1" to species albums ["Mallard","Grey Heron"])",
                             R"(remove "A1" from species albums ["Gadwall"])",
                             R"(keywords of "A1" +["Mallard"] -["Gadwall"])",
                             R"(keywords of "A2" +[] -["Heron"])"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(FakePhotosLibrary, AlbumEditsKeepMembershipAndAFailedRequestChangesNothing) {
    FakePhotosLibrary lib;
    lib.set_albums("A", {"Robin"});

    EXPECT_TRUE(lib.add_to_species_albums("A", Names{"Robin", "Blackbird"}));  // Robin already holds it
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird", "Robin"}));
    EXPECT_TRUE(lib.remove_from_species_albums("A", Names{"Great Tit", "Robin"}));  // not in Great Tit
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird"}));

    lib.fail(Kind::add_to_albums, "Photos refused", 1);
    auto refused = lib.add_to_species_albums("A", Names{"Heron"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Photos refused");
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird"}));
    EXPECT_TRUE(lib.add_to_species_albums("A", Names{"Heron"})) << "the failure was scripted once";
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird", "Heron"}));

    lib.fail(Kind::remove_from_albums, "gone");
    EXPECT_FALSE(lib.remove_from_species_albums("A", Names{"Heron"}));
    EXPECT_FALSE(lib.remove_from_species_albums("A", Names{"Heron"}));
    lib.fail(Kind::remove_from_albums, std::nullopt);
    EXPECT_TRUE(lib.remove_from_species_albums("A", Names{"Heron"}));
    EXPECT_EQ(lib.albums_of("A"), (Albums{"Blackbird"}));
    EXPECT_EQ(lib.calls().size(), 7u) << "failed calls are recorded too";
}

TEST(FakePhotosLibrary, AKeywordBatchAppliesEveryEditOrNone) {
    FakePhotosLibrary lib;
    lib.set_keywords("A", {"Mallard", "Pond"});
    const std::vector<KeywordEdit> batch = {{"A", {"Gadwall", "Pond"}, {"Mallard"}}, {"B", {"Heron"}, {}}};

    lib.fail(Kind::keyword_batch, "script error", 1);
    EXPECT_FALSE(lib.apply_keyword_edits(batch));
    EXPECT_EQ(lib.keywords_of("A"), (Names{"Mallard", "Pond"}));
    EXPECT_EQ(lib.keywords_of("B"), Names{});

    EXPECT_TRUE(lib.apply_keyword_edits(batch));
    EXPECT_EQ(lib.keywords_of("A"), (Names{"Pond", "Gadwall"}));
    EXPECT_EQ(lib.keywords_of("B"), (Names{"Heron"}));
    EXPECT_EQ(lib.calls_of(Kind::keyword_batch).size(), 2u);
}

}  // namespace
