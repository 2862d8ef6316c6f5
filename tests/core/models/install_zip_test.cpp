// A downloaded model becomes the file or folder it installs as, only when it
// is what the manifest says, and only with what lies inside its folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/models/install.h"
#include "core/support/applog.h"
#include "support/test_support.h"
#include "tests/core/models/archive_fixture.h"

using namespace quillo_core::models;
using namespace models_test;
namespace fs = std::filesystem;

namespace {

// The names a listing gives for what an archive installs: the entries under
// its one top-level entry, or all of them (Mac metadata aside).
std::set<std::string> expected_names(const std::set<std::string>& listing) {
    // Collects what stands before the first slash of each name. From {"m/", "m/a/", "m/d.bin"} the
    // one top entry is m, so "m/" is cut off and {"a/", "d.bin"} is left.
    std::set<std::string> top;
    for (const auto& n : listing) {
        const std::string head = n.substr(0, n.find('/'));
        if (head != "__MACOSX" && head != ".DS_Store") top.insert(head);
    }
    // Mac metadata is left out of the count only. With two real entries the listing is returned as
    // it is, "__MACOSX/" names included, because the tree is then installed without unwrapping.
    if (top.size() != 1) return listing;
    const std::string prefix = *top.begin() + "/";
    std::set<std::string> out;
    // The folder's own entry equals the prefix and is skipped; cutting it would leave an empty
    // name, which stands for a single file below.
    for (const auto& n : listing)
        if (n.starts_with(prefix) && n != prefix) out.insert(n.substr(prefix.size()));
    // A lone "a.onnx" has nothing under "a.onnx/", so the set is still empty here. The empty name
    // means the installed path itself, the same key the installed tree has for a plain file.
    if (out.empty()) out.insert("");  // a single file
    return out;
}

// With the folders the names imply, which an archive need not list.
std::set<std::string> with_parents(std::set<std::string> names) {
    // Walks a copy, so the folders added to names are not visited in their turn. "a/b/c.bin" adds
    // "a/b/" and then "a/".
    for (auto n : std::set<std::string>(names)) {
        // Without this, the first cut of "a/b/" would fall on its own last slash and only give the
        // same name again.
        if (n.ends_with('/')) n.pop_back();
        for (auto cut = n.rfind('/'); cut != std::string::npos; cut = n.rfind('/')) {
            n.resize(cut);
            names.insert(n + "/");
        }
    }
    return names;
}

std::set<std::string> names_of(const Tree& t) {
    std::set<std::string> out;
    for (const auto& [k, v] : t) out.insert(k);
    return out;
}

// Looks one level deep and includes names that start with a dot, so a staging folder left behind
// would show up. The iterator has no fixed order, hence the sort before comparing with a literal
// list. It throws when the folder does not exist.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Without a log path this gives an empty text, so a search for a message simply finds nothing.
std::string durable_log() {
    auto p = quillo_core::applog::log_path();
    return p ? read_file(*p) : "";
}

TEST(InstallZip, ArchivesInstallAsTheTreeZipinfoLists) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // under the source folder
        std::string entries;                       // given to zip
        // With -D the archive holds no entries for folders, so the installer has to make them from
        // the file names; -r descends into folders and -X leaves out extra file attributes.
        std::string flags;
    };
    const Case cases[] = {
        {"one folder", {{"enc.mlmodelc/model.bin", noise(300'000, 1)}, {"enc.mlmodelc/meta/info.json", "{}"}},
         "enc.mlmodelc", "-q -r -X"},
        {"one folder without folder entries", {{"m/a/b/c.bin", noise(1000, 2)}, {"m/d.bin", "d"}}, "m", "-q -r -X -D"},
        {"two files", {{"a.onnx", noise(5000, 3)}, {"b.json", "[]"}}, "a.onnx b.json", "-q -r -X"},
        {"two files and Mac metadata",
         {{"a.onnx", "a"}, {"b.onnx", "b"}, {"__MACOSX/._a.onnx", "x"}},
         "a.onnx b.onnx __MACOSX", "-q -r -X"},
        {"one file under another name", {{"weights-v2.onnx", noise(4096, 4)}}, "weights-v2.onnx", "-q -X"},
        {"one folder and Mac metadata", {{"f/x", "x"}, {".DS_Store", "ds"}}, "f .DS_Store", "-q -r -X"},
        {"empty file", {{"e/empty.bin", ""}}, "e", "-q -r -X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::IsolatedHome home;
        quillo_test::TempDir dir;
        const fs::path src = dir / "src", models = dir / "models", archive = dir / "pack.zip";
        for (const auto& [rel, bytes] : c.files) write_file(src / rel, bytes);
        ASSERT_TRUE(zip_entries(src, archive, c.entries, c.flags));
        const auto spec = resource_for(archive, "gate-insect", "d4a1f8.onnx", "2");

        auto got = install_zip(archive, spec, models);
        ASSERT_TRUE(got) << got.error().to_string();
        // The name comes from the manifest, not from the archive: weights-v2.onnx lands as
        // d4a1f8.onnx, and a folder takes that same name in spite of its extension.
        EXPECT_EQ(*got, models / "d4a1f8.onnx");
        const Tree installed = tree_of(*got);
        // The expectation comes from the archive's listing, not from the installer's own account.
        // The implied folders are added because the tree on disk has them even where the listing
        // does not.
        EXPECT_EQ(names_of(installed), with_parents(expected_names(zipinfo_names(archive))));
        // Every file is byte for byte its source.
        for (const auto& [rel, digest] : installed) {
            if (rel.ends_with('/')) continue;
            // Finds the source of an installed name. An empty name is the single file of its case;
            // otherwise the unwrapped folder has to be put back, so "a/b/c.bin" is found as
            // "m/a/b/c.bin".
            const fs::path from = rel.empty() ? src / c.files.begin()->first : [&] {
                // The slash in the suffix matters: "__MACOSX/._a.onnx" sorts before "a.onnx" and
                // also ends in "a.onnx", so a bare suffix test would compare the model with its
                // metadata.
                for (const auto& [f, bytes] : c.files)
                    if (f == rel || f.ends_with("/" + rel)) return src / f;
                return src / rel;
            }();
            EXPECT_EQ(digest, sha256sum(from)) << rel;
        }
        // The exact list also shows that no staging folder stays behind after a successful
        // install.
        EXPECT_EQ(entries_of(models), (std::vector<std::string>{"d4a1f8.onnx", "installed.json"}));
        EXPECT_EQ(InstalledState::load(models).version_of("gate-insect"), "2");
        EXPECT_TRUE(fs::exists(archive));  // the download is the caller's
    }
}

TEST(InstallZip, AnArchiveOfOnlyMacMetadataInstallsNothing) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path src = dir / "src", models = dir / "models", archive = dir / "mac.zip";
    write_file(src / "__MACOSX/._model.onnx", "resource fork");
    write_file(src / ".DS_Store", "finder");
    ASSERT_TRUE(zip_entries(src, archive, "__MACOSX .DS_Store"));
    auto got = install_zip(archive, resource_for(archive, "breed", "67ace5.onnx", "3"), models);
    // Both top entries are metadata, so nothing is left to install. That is an error, since an
    // empty model would otherwise be recorded as version 3.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "packs/mac.zip extracted to nothing");
    // The listing throws on a missing folder, so this asks for more than an absent model: the
    // models folder exists, and neither a staging folder nor a version record is left in it.
    EXPECT_TRUE(entries_of(models).empty());
}

TEST(InstallZip, HostileEntriesStayOutside) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path src = dir / "src", models = dir / "models", archive = dir / "hostile.zip";
    const fs::path absolute = dir / "abs-evil.txt";
    // Links as Debian's zip stores them (-y), then entries that climb out,
    // which only a hand-made archive carries.
    write_file(src / "model/weights.bin", noise(2000, 5));
    fs::create_symlink("/etc/passwd", src / "model/passwd-link");
    // Points at the temporary folder itself. If the link were recreated and followed,
    // "model/dir-link/through.txt" would land as through.txt right there, which the last check
    // looks for.
    fs::create_symlink(dir.path(), src / "model/dir-link");
    ASSERT_TRUE(zip_entries(src, archive, "model", "-q -r -X -y"));
    // Append mode keeps what zip wrote, links included, and adds four entries whose names are
    // stored as given. The absolute one points into the temporary folder, so a file written there
    // can be found and is removed with the folder.
    ASSERT_TRUE(run(fmt::format(
            "python3 -c \"import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1], 'a')\n"
            "for n in ['../evil.txt', 'model/../../evil2.txt', sys.argv[2], 'model/dir-link/through.txt']:\n"
            "    z.writestr(n, 'evil')\n"
            "z.close()\" {} {}",
            quoted(archive), quoted(absolute))));
    const auto listing = zipinfo_names(archive);
    // Checks the archive itself first. Without the climbing and link entries in it, the checks
    // below would pass merely because there was nothing to keep out.
    ASSERT_TRUE(listing.contains("../evil.txt") && listing.contains("model/passwd-link")) << listing.size();

    // The entries that climb out are dropped without failing the whole archive. They do not count
    // as top entries either: "model" is still unwrapped, so weights.bin sits at the root of the
    // install.
    auto got = install_zip(archive, resource_for(archive, "gate-fp", "9c4e27.onnx", "1"), models);
    ASSERT_TRUE(got) << got.error().to_string();
    // Only the regular file and the folder are there; "dir-link/through.txt"
    // became a plain folder inside, never a write through the link.
    const Tree t = tree_of(*got);
    EXPECT_EQ(names_of(t), (std::set<std::string>{"dir-link/", "dir-link/through.txt", "weights.bin"}));
    EXPECT_EQ(t.at("weights.bin"), sha256sum(src / "model/weights.bin"));
    // Covers the whole models folder, not just this model. The walk does not follow links to
    // folders, and is_symlink looks at the entry itself, so a link would be reported instead of
    // entered.
    for (const auto& e : fs::recursive_directory_iterator(models)) EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil2.txt"));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(dir / "through.txt"));
}

TEST(InstallZip, ABombIsRefusedBeforeAnythingIsWritten) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path models = dir / "models", archive = dir / "bomb.zip";
    // 100 MiB of zeros squeeze into about 100 KB, beyond any model's ratio.
    ASSERT_TRUE(run("truncate -s 104857600 " + quoted(dir / "zeros.bin")));
    ASSERT_TRUE(zip_entries(dir.path(), archive, "zeros.bin"));
    // Under 1 MiB packed, the 104857600 bytes declared are more than 100 times the archive's size.
    // The bound is worked out from that packed size, so a poorly compressed archive would not test
    // the same thing.
    ASSERT_LT(fs::file_size(archive), 1u << 20);
    auto got = install_zip(archive, resource_for(archive, "index-rest", "f30b72.usearch", "1", Role::Index), models);
    ASSERT_FALSE(got);
    // The message quotes the declared size, which shows that the refusal comes from the headers,
    // before the data is inflated.
    EXPECT_EQ(got.error().to_string(),
              fmt::format("extract packs/bomb.zip: archive declares 104857600 bytes unpacked, more than the {} allowed",
                          unpack_bound(fs::file_size(archive))));
    EXPECT_FALSE(fs::exists(models / "f30b72.usearch"));
    EXPECT_TRUE(tree_of(models / ".staging-index-rest").empty());
    // A refused archive must not leave a revision behind, or the record would name a version that
    // is not on disk.
    EXPECT_EQ(InstalledState::load(models).version_of("index-rest"), std::nullopt);
}

TEST(InstallZip, ABombThatLiesAboutItsSizeStopsAtTheBound) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path models = dir / "models", archive = dir / "liar.zip";
    ASSERT_TRUE(run("truncate -s 104857600 " + quoted(dir / "zeros.bin")));
    // One entry only, because the change below patches the first match of each signature. The
    // unpacked size is a four-byte little-endian number at offset 22 of the local header and
    // offset 24 of the central one.
    ASSERT_TRUE(zip_entries(dir.path(), archive, "zeros.bin"));
    // Both headers claim 1000 bytes unpacked; the data still inflates to 100 MiB.
    ASSERT_TRUE(run(fmt::format("python3 -c \"import struct, sys\n"
                                "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                                "for sig, off in ((b'PK\\\\x03\\\\x04', 22), (b'PK\\\\x01\\\\x02', 24)):\n"
                                "    i = b.find(sig)\n"
                                "    b[i + off:i + off + 4] = struct.pack('<I', 1000)\n"
                                "open(sys.argv[1], 'wb').write(b)\" {}",
                                quoted(archive))));
    // The claimed 1000 bytes pass the check on declared size, so it is the count of bytes really
    // unpacked that has to stop this one. The spec is built after the patch, so that it describes
    // the changed archive and the install gets as far as unpacking.
    auto got = install_zip(archive, resource_for(archive, "index-rest", "f30b72.usearch", "1", Role::Index), models);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "extract packs/liar.zip: archive unpacks to more than the bound of its size");
    EXPECT_FALSE(fs::exists(models / "f30b72.usearch"));
    // Here some data may have been written before the stop, unlike with an honest header. What is
    // left under models, staging included, is therefore held to the bound and not to zero.
    std::uintmax_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(models))
        if (e.is_regular_file()) written += e.file_size();
    EXPECT_LE(written, unpack_bound(fs::file_size(archive)));
}

TEST(InstallZip, OnlyWhatTheManifestDescribesIsInstalled) {
    struct Case {
        const char* name;
        // Applied to a spec that matches the download, so a refusal can only come from what the
        // case changes.
        std::function<void(ResourceSpec&)> change;
        std::string error;  // empty: installed
        std::string log;    // expected in the durable log
    };
    const std::string digest = sha256_hex("model bytes");
    // A digest is compared without regard to case but over its full length, so 63 right characters
    // are still a mismatch. A size of 0 means unknown: it is passed over when there is a digest
    // and refused when there is none. A size alone is enough to install, but leaves a line in the
    // log.
    const Case cases[] = {
        {"size and digest", [](ResourceSpec&) {}, "", ""},
        {"digest in upper case",
         [](ResourceSpec& r) { std::transform(r.sha256->begin(), r.sha256->end(), r.sha256->begin(), ::toupper); },
         "", ""},
        {"wrong digest", [](ResourceSpec& r) { r.sha256 = std::string(64, '0'); },
         fmt::format("sha256 mismatch for packs/01ef96.pak: expected {}, got {}", std::string(64, '0'), digest), ""},
        {"digest cut short", [](ResourceSpec& r) { r.sha256 = r.sha256->substr(0, 63); },
         fmt::format("sha256 mismatch for packs/01ef96.pak: expected {}, got {}", digest.substr(0, 63), digest), ""},
        {"wrong size", [](ResourceSpec& r) { r.size = 12; },
         "size mismatch for packs/01ef96.pak: expected 12, got 11", ""},
        {"no digest, right size", [](ResourceSpec& r) { r.sha256.reset(); }, "",
         fmt::format("[models] detector-onnx : sha256 unknown, checked by size only (11 bytes, sha256 {})", digest)},
        {"no digest, no size",
         [](ResourceSpec& r) {
             r.sha256.reset();
             r.size = 0;
         },
         "packs/01ef96.pak has neither a sha256 nor a size in the manifest: refused unchecked", ""},
        {"digest, no size", [](ResourceSpec& r) { r.size = 0; }, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::IsolatedHome home;
        quillo_test::TempDir dir;
        // The download's own name plays no part: errors name the manifest's file,
        // packs/01ef96.pak, and the installed file takes install_as. The content is not an
        // archive, so it is installed as it stands.
        const fs::path download = dir / "detector-onnx.part", models = dir / "models";
        write_file(download, "model bytes");
        ResourceSpec spec;
        spec.id = "detector-onnx";
        spec.file = "packs/01ef96.pak";
        spec.install_as = "01ef96.pak";
        spec.version = "3";
        spec.role = Role::Detector;
        // The length of "model bytes". With 12 instead, the install stops with "expected 12, got
        // 11".
        spec.size = 11;
        spec.sha256 = digest;
        c.change(spec);
        auto got = install_zip(download, spec, models);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(read_file(models / "01ef96.pak"), "model bytes");
            EXPECT_EQ(entries_of(models), (std::vector<std::string>{"01ef96.pak", "installed.json"}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.error);
            EXPECT_FALSE(fs::exists(models));  // refused before anything was written
        }
        if (!c.log.empty()) {
            EXPECT_NE(durable_log().find(c.log), std::string::npos) << durable_log();
        }
    }
}

TEST(InstallZip, NamesThatLeaveTheModelsFolderAreRefused) {
    struct Case {
        const char* name;
        // The id is held to a plain name as well because it becomes part of a path, as in
        // ".staging-index-rest". The install name must be a single component under models, while
        // file may contain folders, as "v2.5/" does, but may not climb or be absolute.
        std::string id, install_as, file;
        bool ok;
    };
    const Case cases[] = {
        {"plain", "index-rest", "f30b72.usearch", "v2.5/f30b72.usearch.zip", true},
        {"id climbs", "../x", "f30b72.usearch", "a.zip", false},
        {"id with a slash", "a/b", "f30b72.usearch", "a.zip", false},
        {"id is a dot", ".", "f30b72.usearch", "a.zip", false},
        {"id is two dots", "..", "f30b72.usearch", "a.zip", false},
        {"empty id", "", "f30b72.usearch", "a.zip", false},
        {"id with a space", "a b", "f30b72.usearch", "a.zip", false},
        {"absolute install name", "index-rest", "/tmp/f30b72.usearch", "a.zip", false},
        {"install name climbs", "index-rest", "..", "a.zip", false},
        {"install name in a folder", "index-rest", "sub/f.usearch", "a.zip", false},
        {"file climbs", "index-rest", "f30b72.usearch", "../a.zip", false},
        {"file climbs inside", "index-rest", "f30b72.usearch", "v2.5/../../a.zip", false},
        {"absolute file", "index-rest", "f30b72.usearch", "/a.zip", false},
        {"empty file", "index-rest", "f30b72.usearch", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceSpec r;
        r.id = c.id;
        r.install_as = c.install_as;
        r.file = c.file;
        EXPECT_EQ(check_resource_names(r).has_value(), c.ok);
        // The good row is checked by name only; the rest of the loop is for rows that must be
        // refused.
        if (c.ok) continue;
        quillo_test::TempDir dir;
        write_file(dir / "d.part", "x");
        // Matches the one byte written above. With a size of 0 and no digest the install would be
        // refused as unchecked, and the test would pass without the names being looked at.
        r.size = 1;
        EXPECT_FALSE(install_zip(dir / "d.part", r, dir / "m/models"));
        // Looks at the parent of the models folder: a refused name must not even cause folders to
        // be created.
        EXPECT_FALSE(fs::exists(dir / "m"));
    }
}

TEST(InstallZip, ANewVersionReplacesTheOldOneWhole) {
    struct Case {
        const char* name;
        // Puts the earlier version in place at dest. It runs before the record is written and
        // before the install.
        std::function<void(const fs::path& dest)> old_version;
    };
    const Case cases[] = {
        {"folder over a folder",
         [](const fs::path& d) {
             write_file(d / "old-only.bin", "old");
             write_file(d / "model.bin", "old");
         }},
        {"folder over a file", [](const fs::path& d) { write_file(d, "old file"); }},
        {"folder over a link",
         [](const fs::path& d) {
             // A link needs an existing parent, and there is no write_file here to create the
             // models folder.
             fs::create_directories(d.parent_path());
             // The target is a real folder, so a replacement that followed the link would act on
             // its contents. The check on /etc/passwd below would notice them gone.
             fs::create_symlink("/etc", d);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::IsolatedHome home;
        quillo_test::TempDir dir;
        const fs::path src = dir / "src", models = dir / "models", archive = dir / "enc.zip";
        const fs::path dest = models / "BioCLIP2ImageEncoder.mlmodelc";
        write_file(src / "enc/model.bin", "new");
        write_file(src / "enc/weights/w.bin", noise(1000, 9));
        ASSERT_TRUE(zip_entries(src, archive, "enc"));
        c.old_version(dest);
        // Holds an older revision of this model and one of another. The first must change and the
        // second must survive the rewrite.
        write_file(installed_json_path(models), R"({"encoder-coreml": "0", "gate-fp": "1"})");

        auto got = install_zip(archive, resource_for(archive, "encoder-coreml", dest.filename(), "1"), models);
        ASSERT_TRUE(got) << got.error().to_string();
        // old-only.bin must be gone: the new folder takes the old one's place and is not merged
        // into it.
        EXPECT_EQ(names_of(tree_of(dest)), (std::set<std::string>{"model.bin", "weights/", "weights/w.bin"}));
        EXPECT_EQ(read_file(dest / "model.bin"), "new");
        EXPECT_TRUE(fs::exists("/etc/passwd"));
        // The replaced version must not stay behind under some other name.
        EXPECT_EQ(entries_of(models), (std::vector<std::string>{"BioCLIP2ImageEncoder.mlmodelc", "installed.json"}));
        // The record is compared as text, which settles its form: two-space indent, keys in order
        // and no newline at the end, even though the file it replaces was on one line.
        EXPECT_EQ(read_file(installed_json_path(models)), "{\n  \"encoder-coreml\": \"1\",\n  \"gate-fp\": \"1\"\n}");
    }
}

TEST(InstallZip, TheRevisionRecordIsRewrittenOnlyWhenItCouldBeRead) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path models = dir / "models", download = dir / "g.part";
    write_file(download, "gate");
    ResourceSpec r;
    r.id = "gate-insect";
    r.file = "packs/d4a1f8.onnx";
    r.install_as = "d4a1f8.onnx";
    r.version = "2";
    r.role = Role::Gate;
    r.size = 4;

    // A malformed record holds nothing: it is rewritten whole.
    write_file(installed_json_path(models), "{\"index\": ");
    ASSERT_TRUE(install_zip(download, r, models));
    EXPECT_EQ(read_file(installed_json_path(models)), "{\n  \"gate-insect\": \"2\"\n}");

    // One that cannot be read may still hold revisions: the install fails
    // at the record, with the model already in place.
    fs::remove(installed_json_path(models));
    fs::create_directories(installed_json_path(models));
    // Four bytes again, so the spec's size of 4 still holds, but different ones, so the check on
    // the model can tell that this second install replaced the first.
    write_file(download, "new!");
    auto got = install_zip(download, r, models);
    ASSERT_FALSE(got);
    // Only the start of the message is compared, since the rest gives the cause of the failure.
    EXPECT_TRUE(got.error().to_string().starts_with("write installed.json: ")) << got.error().to_string();
    EXPECT_EQ(read_file(models / "d4a1f8.onnx"), "new!");
    EXPECT_TRUE(fs::is_directory(installed_json_path(models)));
}

TEST(InstallZip, AnIndexRetiresTheFormItReplaces) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path models = dir / "models", download = dir / "i.part";
    write_file(download, "index");
    // No digest is set, so the size of 5, the length of "index", is what lets the download pass.
    auto index = [](std::string id, std::string name) {
        ResourceSpec r;
        r.id = std::move(id);
        r.file = "v2.5/" + name;
        r.install_as = std::move(name);
        r.version = "1";
        r.role = Role::Index;
        r.size = 5;
        return r;
    };
    // Names close to an index that must stay. The first ends in another extension, and ".usearch"
    // is all file name: to std::filesystem a leading dot does not start an extension.
    const std::vector<std::string> bystanders = {"a.usearch.pending", ".usearch", "notes.txt"};
    for (const auto& b : bystanders) write_file(models / b, "keep");
    write_file(models / "species.usearch", "single");
    write_file(models / "f30b72.usearch", "shard");

    // Any shard, the insect one included, retires the single index.
    ASSERT_TRUE(install_zip(download, index("index-insect", "c1d9a4.usearch"), models));
    EXPECT_FALSE(fs::exists(models / "species.usearch"));
    // A new shard retires the single index but leaves the other shards alone, since they are used
    // side by side.
    EXPECT_TRUE(fs::exists(models / "f30b72.usearch"));

    // The single index retires every shard, whatever the case of its extension.
    write_file(models / "OLD.USEARCH", "shard");
    // The same download serves a second time without being rewritten, so installing a plain file
    // must leave the source in place, as it does for an archive.
    ASSERT_TRUE(install_zip(download, index("index", "species.usearch"), models));
    for (const auto& gone : {"c1d9a4.usearch", "f30b72.usearch", "OLD.USEARCH"})
        EXPECT_FALSE(fs::exists(models / gone)) << gone;
    // The new file has the very extension being cleared away, so the sweep has to spare it.
    EXPECT_EQ(read_file(models / "species.usearch"), "index");
    for (const auto& b : bystanders) EXPECT_TRUE(fs::exists(models / b)) << b;
    EXPECT_NE(durable_log().find("[models] fragment d'index retire (retour au fichier unique): " +
                                 (models / "f30b72.usearch").string()),
              std::string::npos);
}

TEST(InstallZip, StandInModelsInstallByteForByte) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path encoder = fx / "engine/encoder.onnx", shard = fx / "engine/index/f30b72.usearch";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({encoder, shard}));
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path src = dir / "src", models = dir / "models";
    // The encoder inside a folder, as a CoreML model is published; the shard
    // alone in its archive.
    fs::create_directories(src / "BioCLIP2ImageEncoder.mlmodelc");
    fs::copy_file(encoder, src / "BioCLIP2ImageEncoder.mlmodelc/model.onnx");
    fs::copy_file(shard, src / "f30b72.usearch");
    ASSERT_TRUE(zip_entries(src, dir / "enc.zip", "BioCLIP2ImageEncoder.mlmodelc"));
    ASSERT_TRUE(zip_entries(src, dir / "shard.zip", "f30b72.usearch"));

    auto enc = install_zip(dir / "enc.zip", resource_for(dir / "enc.zip", "encoder-coreml",
                                                         "BioCLIP2ImageEncoder.mlmodelc", "1"),
                           models);
    ASSERT_TRUE(enc) << enc.error().to_string();
    // The folder in the archive has the same name as the install, yet it is unwrapped, so
    // model.onnx sits directly inside and not one level further down.
    EXPECT_EQ(tree_of(*enc), (Tree{{"model.onnx", sha256sum(encoder)}}));
    EXPECT_EQ(names_of(tree_of(*enc)), expected_names(zipinfo_names(dir / "enc.zip")));

    auto idx = install_zip(dir / "shard.zip",
                           resource_for(dir / "shard.zip", "index-rest", "f30b72.usearch", "1", Role::Index), models);
    ASSERT_TRUE(idx) << idx.error().to_string();
    // The only file in its archive is installed as a file and not as a folder around it, so the
    // returned path can be hashed directly.
    EXPECT_EQ(sha256sum(*idx), sha256sum(shard));
    // Both installs went into one models folder, so the second must add its revision to the record
    // and keep the first.
    EXPECT_EQ(InstalledState::load(models).versions,
              (std::map<std::string, std::string, std::less<>>{{"encoder-coreml", "1"}, {"index-rest", "1"}}));
}

}  // namespace
