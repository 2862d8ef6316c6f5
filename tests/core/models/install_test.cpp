/*
 * Checks how the record of installed model versions is read back from a models folder. The strict
 * form, read, gives a state or an error whose code tells malformed content from a path that cannot
 * be read; load turns both into an empty state. A missing file counts as an empty record, not as
 * an error. The tests that touch the disk put their own file or folder in a temporary folder first
 * and then read it back.
 */
#include "core/models/install.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace quillo_core::models;
namespace fs = std::filesystem;

namespace {

using Versions = std::map<std::string, std::string, std::less<>>;

// Parent folders come first because an ofstream does not create them. Binary mode keeps line
// endings and invalid UTF-8 exactly as given, and the temporary stream is closed at the end of its
// statement, so the bytes are on file before the reader opens it.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(InstalledState, ReadsTheRecordOrRefusesAMalformedOne) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Versions> want;  // none: malformed
    };
    const Case cases[] = {
        {"empty object", "{}", Versions{}},
        {"pretty, two entries", "{\n  \"detector-onnx\": \"3\",\n  \"index\": \"2\"\n}\n",
         Versions{{"detector-onnx", "3"}, {"index", "2"}}},
        {"whitespace around", " \t\r\n{\"a\":\"1\"}\n\n", Versions{{"a", "1"}}},
        {"a repeated key keeps the last", "{\"a\":\"1\",\"a\":\"2\"}", Versions{{"a", "2"}}},
        {"unicode texts", "{\"gate\":\"v\\u00e9\"}", Versions{{"gate", "v\xC3\xA9"}}},
        {"no content", "", std::nullopt},
        {"only whitespace", "  \n", std::nullopt},
        {"array", "[\"a\"]", std::nullopt},
        {"text", "\"a\"", std::nullopt},
        {"number value", "{\"a\":1}", std::nullopt},
        {"null value", "{\"a\":null}", std::nullopt},
        {"object value", "{\"a\":{\"v\":\"1\"}}", std::nullopt},
        {"trailing content", "{\"a\":\"1\"} x", std::nullopt},
        {"two objects", "{}{}", std::nullopt},
        {"truncated", "{\"a\":\"1\",", std::nullopt},
        {"comment", "// note\n{}", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"invalid UTF-8", "{\"a\":\"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::TempDir dir;
        write_text(installed_json_path(dir.path()), c.text);
        auto st = InstalledState::read(dir.path());
        // This tests whether a result is wanted, not whether it is empty: "{}" wants an empty map
        // and must succeed, while an empty text wants nullopt and must fail.
        if (c.want) {
            ASSERT_TRUE(st) << st.error().to_string();
            EXPECT_EQ(st->versions, *c.want);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().code(), "malformed");
        }
        // The never-failing form reads a refused file as nothing recorded.
        EXPECT_EQ(InstalledState::load(dir.path()).versions, c.want.value_or(Versions{}));
    }
}

TEST(InstalledState, MissingIsEmptyButUnreadableIsAnError) {
    quillo_test::TempDir dir;
    // No file, and no models folder at all: nothing is recorded.
    for (const auto& folder : {dir.path(), dir.path() / "absent"}) {
        auto st = InstalledState::read(folder);
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->versions.empty());
    }
    // A models "folder" that is a file cannot be read: an error a writer can
    // act on, while readers see an empty state.
    write_text(dir / "models", "not a folder");
    auto st = InstalledState::read(dir / "models");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "unreadable");
    EXPECT_TRUE(InstalledState::load(dir / "models").versions.empty());

    // A folder sits where the record should be, so the path exists but cannot be read as a file.
    // That must not pass for the absent file above.
    fs::create_directories(installed_json_path(dir / "other"));
    st = InstalledState::read(dir / "other");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "unreadable");
}

TEST(InstalledState, VersionOf) {
    InstalledState st;
    st.versions = {{"index", "2"}, {"index-insect", ""}};
    EXPECT_EQ(st.version_of("index"), "2");
    // An empty version is still an entry: it comes back as "", distinct from the nullopt of an id
    // that is not recorded. The lookup also minds case, so INDEX does not find index.
    EXPECT_EQ(st.version_of("index-insect"), "");
    EXPECT_EQ(st.version_of("index-rest"), std::nullopt);
    EXPECT_EQ(st.version_of("INDEX"), std::nullopt);
    EXPECT_EQ(installed_json_path("/m"), fs::path("/m/installed.json"));
}

}  // namespace
