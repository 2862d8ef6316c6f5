// The installed resource packs are listed whole, sorted by name, or not at all.
#include "core/models/resource_packs.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/core/models/archive_fixture.h"

using namespace quillo_core::models;
using namespace models_test;
namespace fs = std::filesystem;

namespace {

// count goes in unquoted, so a caller can pass text that is not a valid count, such as -1, 1.5 or
// a quoted "12". The key "extra" is one that the listing has to ignore.
std::string manifest(const std::string& name, const std::string& count = "12") {
    return fmt::format(R"({{"name": "{}", "version": "1.0", "animal_class": "bird", "species_count": {}, "extra": 1}})",
                       name, count);
}

TEST(ResourcePacks, PathsFollowTheHomeFolder) {
    quillo_test::IsolatedHome home;
    auto pm = PackManager::default_paths();
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->packs_dir(), home.path() / ".quillo/packs");
    EXPECT_EQ(pm->global_index_path(), home.path() / ".quillo/global.usearch");
    // No .quillo folder at all: no packs, and nothing created.
    auto listed = pm->list_installed();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(fs::exists(home.path() / ".quillo"));

    // A null value removes HOME from here to the end of the test. pm resolved its paths earlier,
    // so a fresh default_paths call is what meets the missing variable.
    quillo_test::ScopedEnv no_home("HOME", nullptr);
    auto none = PackManager::default_paths();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "cannot determine home directory");
}

TEST(ResourcePacks, ListsPacksSortedByNameSkippingWhatIsNoPack) {
    quillo_test::TempDir dir;
    const PackManager pm(dir / "packs", dir.path());
    write_file(dir / "packs/p1/manifest.json", manifest("b"));
    write_file(dir / "packs/p2/manifest.json", manifest("a", "0"));
    write_file(dir / "packs/p3/manifest.json", manifest("b", "7"));  // same name: listing order kept
    write_file(dir / "packs/loose-file.json", manifest("loose"));
    // A folder without manifest.json is skipped, unlike one whose manifest is broken, which fails
    // the listing.
    fs::create_directories(dir / "packs/no-manifest");
    write_file(dir / "packs/no-manifest/other.json", manifest("x"));
    auto listed = pm.list_installed();
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0], (PackManifest{"a", "1.0", "bird", 0}));
    // p1 and p3 share the name b. Their order follows the directory iteration, which is
    // unspecified, so the counts 12 and 7 are not checked.
    EXPECT_EQ((*listed)[1].name, "b");
    EXPECT_EQ((*listed)[2].name, "b");
    EXPECT_EQ((*listed)[0].to_json().dump(),
              R"({"name":"a","version":"1.0","animal_class":"bird","species_count":0})");
}

TEST(ResourcePacks, OneBrokenManifestFailsTheWholeListing) {
    const std::pair<const char*, std::string> cases[] = {
        {"no count", R"({"name": "a", "version": "1", "animal_class": "bird"})"},
        {"negative count", manifest("a", "-1")},
        {"count as text", manifest("a", "\"12\"")},
        {"fractional count", manifest("a", "1.5")},
        {"name not a string", R"({"name": 1, "version": "1", "animal_class": "bird", "species_count": 1})"},
        {"not JSON", "{"},
        {"an array", "[]"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        quillo_test::TempDir dir;
        // A valid pack sits beside the broken one, so the failure shows that no partial list is
        // returned.
        write_file(dir / "packs/good/manifest.json", manifest("good"));
        write_file(dir / "packs/bad/manifest.json", text);
        auto listed = PackManager(dir / "packs", dir.path()).list_installed();
        ASSERT_FALSE(listed);
        // The message must carry the path of the broken manifest, since the caller gets no list to
        // search for it.
        EXPECT_NE(listed.error().to_string().find((dir / "packs/bad/manifest.json").string()), std::string::npos);
    }
    // An unreadable manifest (a folder in its place) fails it too.
    quillo_test::TempDir dir;
    // manifest.json exists here but cannot be read as a file, so it is not taken for a folder
    // without a manifest.
    fs::create_directories(dir / "packs/odd/manifest.json");
    EXPECT_FALSE(PackManager(dir / "packs", dir.path()).list_installed());
}

}  // namespace
