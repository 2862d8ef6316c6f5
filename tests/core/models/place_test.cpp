// A new version takes the old one's place in one step, and what still needs
// installing is read from the folders and the revision record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "core/models/install.h"
#include "support/test_support.h"
#include "tests/core/models/archive_fixture.h"

using namespace quillo_core::models;
using namespace models_test;
namespace fs = std::filesystem;

namespace {

// Directory order is unspecified, hence the sort. Names starting with a dot are listed too, so a
// forgotten staging entry shows up in the comparisons.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

enum class Kind { none, file, folder };

void make(const fs::path& p, Kind k, const std::string& tag) {
    if (k == Kind::file) write_file(p, tag);
    if (k == Kind::folder) write_file(p / "inner.bin", tag);
}

std::string content(const fs::path& p) {
    return fs::is_directory(p) ? "folder:" + read_file(p / "inner.bin") : "file:" + read_file(p);
}

TEST(Place, TheNewVersionTakesTheOldOnesPlaceWhole) {
    struct Case {
        const char* name;
        Kind source, dest;
        bool stale_pending;
    };
    const Case cases[] = {
        {"file into nothing", Kind::file, Kind::none, false},
        {"folder into nothing", Kind::folder, Kind::none, false},
        {"file over a file", Kind::file, Kind::file, true},
        {"folder over a folder", Kind::folder, Kind::folder, false},
        {"file over a folder", Kind::file, Kind::folder, true},
        {"folder over a file", Kind::folder, Kind::file, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::IsolatedHome home;
        quillo_test::TempDir dir;
        const fs::path src = dir / ".staging-x", dest = dir / "model";
        make(src, c.source, "new");
        make(dest, c.dest, "old");
        // An older deferred version must go when a newer one lands; otherwise a later
        // apply_pending would move it over the newer model.
        if (c.stale_pending) write_file(pending_path(dest), "older deferred");
        auto got = place(src, dest);
        ASSERT_TRUE(got) << got.error().to_string();
        // place has three outcomes: an error, false when dest now holds the new version, and true
        // when the new version waits under the pending name.
        EXPECT_FALSE(*got);
        EXPECT_EQ(content(dest), (c.source == Kind::folder ? "folder:" : "file:") + std::string("new"));
        // Neither the staged source, the old version nor a stale pending file stays.
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"model"});
    }
}

TEST(Place, AFileThatCannotBeReplacedWaitsUnderThePendingName) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path src = dir / ".staging-det", dest = dir / "01ef96.pak";
    write_file(src, "new");
    write_file(dest, "old, in use");
    // An immutable file stands for one the system will not let go of.
    if (!run("chattr +i " + quoted(dest) + " 2>/dev/null")) GTEST_SKIP() << "chattr +i needs CAP_LINUX_IMMUTABLE";
    // Clears the flag on the way out, also after a failed ASSERT that returns early. Being
    // declared after dir it is destroyed first, while the folder still exists and before an
    // immutable file could hinder its removal.
    struct Unlock {
        fs::path p;
        ~Unlock() { (void)run("chattr -i " + quoted(p)); }
    } unlock{dest};

    auto got = place(src, dest);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got);
    EXPECT_EQ(read_file(dest), "old, in use");
    EXPECT_EQ(read_file(pending_path(dest)), "new");
    EXPECT_EQ(apply_pending(dir.path()), 0u);  // still held

    // Through the installer: the revision is recorded and the destination
    // returned, though the new version waits.
    write_file(dir / "det.part", "newer");
    ResourceSpec r;
    r.id = "detector-onnx";
    r.file = "packs/01ef96.pak";
    r.install_as = "01ef96.pak";
    r.version = "4";
    r.role = Role::Detector;
    // Five is the length of "newer", the bytes in det.part. They are no archive: r.file ends in
    // .pak, and the expected pending file holds them unchanged.
    r.size = 5;
    auto installed = install_zip(dir / "det.part", r, dir.path());
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(*installed, dest);
    // This install replaces the "new" left waiting by the direct call above: there is one pending
    // name per destination, and the last version wins.
    EXPECT_EQ(read_file(pending_path(dest)), "newer");
    // From here the record says "4" while dest still holds the old bytes, so the record alone does
    // not tell which version is in place until apply_pending has run.
    EXPECT_EQ(InstalledState::load(dir.path()).version_of("detector-onnx"), "4");

    ASSERT_TRUE(run("chattr -i " + quoted(dest)));
    EXPECT_EQ(apply_pending(dir.path()), 1u);
    EXPECT_EQ(read_file(dest), "newer");
    // The test deletes its own download so that the listing shows what the installer left: no
    // pending file and no staging entry beside the model and the record.
    fs::remove(dir / "det.part");
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"01ef96.pak", "installed.json"}));
}

TEST(Place, AMissingSourceLeavesTheOldVersion) {
    quillo_test::TempDir dir;
    make(dir / "model", Kind::folder, "old");
    // The source does not exist, so the call must fail without touching the old folder; the caller
    // gets an error and the old version is still complete.
    auto got = place(dir / "gone", dir / "model");
    ASSERT_FALSE(got);
    EXPECT_EQ(content(dir / "model"), "folder:old");
}

ResourceSpec res(std::string id, Role role, std::string install_as, std::string version, std::uint64_t size = 0) {
    ResourceSpec r;
    r.id = std::move(id);
    r.role = role;
    r.install_as = std::move(install_as);
    r.file = "packs/" + r.install_as + ".zip";
    r.version = std::move(version);
    r.size = size;
    return r;
}

TEST(NeedsIn, FoldersAndTheRecordTellWhatIsMissingOrOutdated) {
    const ResourceSpec det = res("detector-onnx", Role::Detector, "01ef96.pak", "3", 100);
    const ResourceSpec shard = res("index-rest", Role::Index, "f30b72.usearch", "1", 20);
    const ResourceSpec gate = res("gate-insect", Role::Gate, "d4a1f8.onnx", "2", 3);
    struct Case {
        const char* name;
        std::vector<std::string> models_files;  // present in the models folder
        std::string record;                     // installed.json, or empty for none
        // A copy here needs no revision, and another name of the role can do: 238bfa.mlmodelc
        // answers for detector-onnx and species.usearch for index-rest. c1d9a4.usearch does not,
        // although it too is an index file.
        std::vector<std::string> search_files;  // present in the search folder
        std::vector<Need> want;
    };
    // A file in the models folder is checked against the record: detector-onnx recorded as "2"
    // while the spec says "3" is Outdated, and so is a file with no readable revision. Without the
    // file the record does not help, and the need is Missing.
    const Case cases[] = {
        {"nothing anywhere", {}, "", {}, {{det, NeedKind::Missing}, {shard, NeedKind::Missing}, {gate, NeedKind::Missing}}},
        {"present without a record", {"01ef96.pak", "f30b72.usearch", "d4a1f8.onnx"}, "", {},
         {{det, NeedKind::Outdated}, {shard, NeedKind::Outdated}, {gate, NeedKind::Outdated}}},
        {"present with matching revisions", {"01ef96.pak", "f30b72.usearch", "d4a1f8.onnx"},
         R"({"detector-onnx":"3","index-rest":"1","gate-insect":"2"})", {}, {}},
        {"an older revision", {"01ef96.pak", "f30b72.usearch", "d4a1f8.onnx"},
         R"({"detector-onnx":"2","index-rest":"1","gate-insect":"2"})", {}, {{det, NeedKind::Outdated}}},
        {"recorded but absent", {}, R"({"detector-onnx":"3","index-rest":"1","gate-insect":"2"})", {},
         {{det, NeedKind::Missing}, {shard, NeedKind::Missing}, {gate, NeedKind::Missing}}},
        {"a malformed record", {"d4a1f8.onnx"}, "{", {},
         {{det, NeedKind::Missing}, {shard, NeedKind::Missing}, {gate, NeedKind::Outdated}}},
        {"copies under names of their roles", {}, "", {"238bfa.mlmodelc", "species.usearch", "d4a1f8.onnx"}, {}},
        {"a copy under another role's name", {}, "", {"9c4e27.onnx", "c1d9a4.usearch"},
         {{det, NeedKind::Missing}, {shard, NeedKind::Missing}, {gate, NeedKind::Missing}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::TempDir dir;
        const fs::path models = dir / "models", search = dir / "search";
        fs::create_directories(models);
        fs::create_directories(search);
        for (const auto& f : c.models_files) write_file(models / f, "x");
        for (const auto& f : c.search_files) write_file(search / f, "x");
        if (!c.record.empty()) write_file(installed_json_path(models), c.record);
        // The first search folder does not exist and has to be passed over without an error.
        const auto needs = needs_in({det, shard, gate}, models, {dir / "absent", search});
        EXPECT_EQ(needs, c.want);
        // The models folder given again as a search folder (the data folder's
        // models when no resources folder is configured) is no other place.
        EXPECT_EQ(needs_in({det, shard, gate}, models, {dir / "models/", search}), c.want);
    }
}

TEST(NeedsIn, SpecsOfAKindAndTheirTotalSize) {
    const ResourceSpec a = res("a", Role::Gate, "a", "1", 5), b = res("b", Role::Breed, "b", "1", 7),
                       d = res("d", Role::GateFp, "d", "1", 11);
    const std::vector<Need> needs = {{a, NeedKind::Missing}, {b, NeedKind::Outdated}, {d, NeedKind::Missing}};
    EXPECT_EQ(specs_of(needs, NeedKind::Missing), (std::vector<ResourceSpec>{a, d}));
    EXPECT_EQ(specs_of(needs, NeedKind::Outdated), (std::vector<ResourceSpec>{b}));
    // 5 + 11 = 16; b with its 7 is outdated and left out.
    EXPECT_EQ(total_size(specs_of(needs, NeedKind::Missing)), 16u);
    EXPECT_EQ(total_size({}), 0u);
}

TEST(Sha256, DigestsAgreeWithSha256sum) {
    quillo_test::TempDir dir;
    for (const std::string& bytes : {std::string(), std::string("abc"), noise(3'000'000, 7)}) {
        write_file(dir / "f", bytes);
        // The expected digest comes from the external sha256sum, so an error shared by sha256_hex
        // and sha256_file would still show.
        EXPECT_EQ(sha256_hex(bytes), sha256sum(dir / "f"));
        EXPECT_EQ(sha256_file(dir / "f"), sha256sum(dir / "f"));
    }
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that is not there gives no digest, which must not be confused with the valid digest
    // of an empty file.
    EXPECT_FALSE(sha256_file(dir / "absent"));
}

TEST(InstalledStateSave, WritesSortedPrettyJsonAndNothingElse) {
    quillo_test::TempDir dir;
    InstalledState st;
    st.versions = {{"index-rest", "1"}, {"breed", "3"}, {"Z", "é"}};
    ASSERT_TRUE(st.save(dir / "new/models"));
    // Keys are sorted by byte value, which puts "Z" before "breed", and é is written as its two
    // UTF-8 bytes and not as an escape.
    EXPECT_EQ(read_file(installed_json_path(dir / "new/models")),
              "{\n  \"Z\": \"\xC3\xA9\",\n  \"breed\": \"3\",\n  \"index-rest\": \"1\"\n}");
    EXPECT_EQ(InstalledState::load(dir / "new/models"), st);
    EXPECT_EQ(entries_of(dir / "new/models"), std::vector<std::string>{"installed.json"});
    // Saving an empty state overwrites the record with {}; the earlier revisions are not merged
    // in.
    ASSERT_TRUE(InstalledState{}.save(dir / "new/models"));
    EXPECT_EQ(read_file(installed_json_path(dir / "new/models")), "{}");
}

}  // namespace

namespace {

// A save killed midway leaves its temporary sibling; the next save removes
// those of writers that are gone and leaves a live writer's alone.
TEST(InstalledStateSave, ClearsTheTemporaryFilesOfKilledWriters) {
    quillo_test::TempDir dir;
    const fs::path models = dir / "models";
    fs::create_directories(models);
    const std::string mine = fmt::format(".installed.json.tmp-{}-0-ab", ::getpid());
    // The number after tmp- is a process id. 999999999 is beyond the Linux limit, so no such
    // process lives and that file goes; process 1 and this test are alive. A suffix without a
    // number and a temporary file of another name are left alone.
    for (const std::string name : {std::string(".installed.json.tmp-999999999-0-1f"), std::string(".installed.json.tmp-1-3-2e"),
                                   mine, std::string(".installed.json.tmp-x"), std::string("notes.tmp-999999999")})
        std::ofstream(models / name) << "partial";
    InstalledState st;
    st.versions["encoder"] = "2";
    ASSERT_TRUE(st.save(models));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    auto want = std::vector<std::string>{".installed.json.tmp-1-3-2e", ".installed.json.tmp-x", mine, "installed.json",
                                         "notes.tmp-999999999"};
    // Where mine sorts depends on the process id, so the wanted list has to be sorted as well.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

}  // namespace
