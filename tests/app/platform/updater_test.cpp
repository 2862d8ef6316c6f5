/*
 * Checks the updater from manifest to installed folder: parsing an offer, downloading the archive,
 * checking its minisign signature and swapping the install folder. Verification and version rules
 * are tested on their own with tables of cases, the transfer against a local server that can cut
 * or alter responses, and the swap on real folders. Version trees carry their version in each
 * part, so a mix of two versions can be recognised. The kill loop runs this same test binary as a
 * child and kills it during installs.
 */
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/launcher.h"
#include "app/platform/updater.h"
#include "core/text/base64.h"
#include "tests/support/crash_child.h"
#include "tests/support/file_server.h"
#include "tests/support/second_volume.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::platform {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(QUILLO_SOURCE_DIR) / "tests/data/shell/update" / name; }

std::string slurp(const fs::path& p) {
    // Archives are binary, so the bytes are copied unformatted. A missing file gives an empty
    // string, which is why the signature test first checks that the archive isn't empty.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The key line of a minisign public-key file.
std::string key_line(const std::string& file) {
    const std::string text = slurp(fixture(file));
    // The first line of the file is a comment and the second the key. For "c\nKEY\n" the newlines
    // are at 1 and 5, so 5 - 1 - 1 = 3 characters are taken from position 2. Without a final
    // newline the count becomes huge and substr stops at the end of the text.
    const auto nl = text.find('\n');
    return text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
}

std::string base64(std::string_view bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Writing i + 2 < size avoids size - 2, which would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
        // neighbours. Three bytes make 24 bits, read as four groups of six: "Man" becomes "TWFu".
        // The top group needs no mask, as nothing lies above it.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One byte is left: it gives two characters and two padding signs, so "M" becomes "TQ==".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes are left: they give three characters and one padding sign, so "Ma" becomes
        // "TWE=".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(MinisignVerify, SignaturesMadeByTheToolAndTheirForgeries) {
    const std::string archive = slurp(fixture("quillo-2.0.0.tar.gz"));
    const std::string sig = slurp(fixture("quillo-2.0.0.tar.gz.minisig"));
    const std::string legacy = slurp(fixture("legacy.tar.gz.minisig"));
    const std::string other_sig = slurp(fixture("other-key.minisig"));
    const std::string key = key_line("quillo-test.pub");
    ASSERT_FALSE(archive.empty());
    // 56 characters of base64 are 42 bytes: two for the algorithm, eight for the key id and 32 for
    // the Ed25519 key.
    ASSERT_EQ(key.size(), 56u);

    std::string flipped = archive;
    // One bit changes and the length stays the same, so a length check alone would not notice.
    flipped[flipped.size() / 2] ^= 0x01;
    std::string comment_changed = sig;
    // The replacement is as long as the original, so the signature file keeps its layout. The
    // archive's own signature still holds here; it is the second signature, over the trusted
    // comment, that must fail. If the text were not found, replace would throw.
    comment_changed.replace(comment_changed.find("quillo 2.0.0"), 12, "quillo 9.9.9");

    struct Case {
        const char* name;
        std::string bytes, signature, key;
        const char* error;  // nullptr: verifies
    };
    // The error texts tell the causes apart: a signature made with a different key is reported as
    // such, not as changed bytes. The signature and the key are each accepted as plain text or
    // wrapped in base64, and the key also as its bare line.
    const Case cases[] = {
        {"prehashed", archive, sig, key, nullptr},
        {"legacy", archive, legacy, key, nullptr},
        {"signature in base64", archive, base64(sig), key, nullptr},
        {"whole key file in base64", archive, sig, base64(slurp(fixture("quillo-test.pub"))), nullptr},
        {"whole key file", archive, sig, slurp(fixture("quillo-test.pub")), nullptr},
        {"another key", archive, other_sig, key, "another key"},
        {"checked with the other key", archive, sig, key_line("other.pub"), "another key"},
        {"flipped byte", flipped, sig, key, "does not match"},
        {"flipped byte, legacy", flipped, legacy, key, "does not match"},
        {"cut archive", archive.substr(0, archive.size() - 100), sig, key, "does not match"},
        {"changed trusted comment", archive, comment_changed, key, "trusted comment"},
        {"no signature", archive, "", key, "not a minisign signature"},
        {"garbage key", archive, sig, "RWQnotakey", "public key"},
    };
    for (const auto& c : cases) {
        auto r = verify_minisign(c.bytes, c.signature, c.key);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
    // The 152-character form of the key setting is the whole file in base64.
    EXPECT_EQ(base64(slurp(fixture("quillo-test.pub"))).size(), 152u);
}

TEST(UpdateManifest, OffersOnlyNewerVersionsWithAllTheirFields) {
    const std::string sig = base64(slurp(fixture("quillo-2.0.0.tar.gz.minisig")));
    // The signature is a real one because the parser already refuses text that isn't minisign.
    // Cases about a missing or bad signature therefore write their JSON by hand.
    auto manifest = [&](std::string version, std::string url = "https://updates.example/q.tar.gz") {
        return nlohmann::json{{"version", version}, {"notes", " notes "}, {"url", url}, {"signature", sig}}.dump();
    };
    struct Case {
        const char* name;
        std::string body;
        int want;  // 1 offer, 0 none, -1 error
        // An empty text is found in any message, so a case that expects an error has to name a
        // part of it.
        const char* error = "";
    };
    // The running version is 1.0.1 throughout. The same version is no offer, while an older one is
    // an error, and 1.0.1-beta.1 counts as older because a pre-release comes before its release.
    // Plain http passes for the loopback address and is refused elsewhere, however the scheme is
    // capitalised.
    const Case cases[] = {
        {"newer", manifest("2.0.0"), 1},
        {"newer with v", manifest("v1.0.2"), 1},
        {"same", manifest("1.0.1"), 0},
        {"older is a downgrade", manifest("1.0.0"), -1, "older"},
        {"pre-release of the running version", manifest("1.0.1-beta.1"), -1, "older"},
        {"loopback http", manifest("2.0.0", "http://127.0.0.1:9/q.tar.gz"), 1},
        // A scheme is case-insensitive: the transfer reads it as https.
        {"https in capitals", manifest("2.0.0", "HttpS://updates.example/q.tar.gz"), 1},
        {"plain http in capitals elsewhere", manifest("2.0.0", "HTTP://updates.example/q.tar.gz"), -1, "https"},
        {"plain http elsewhere", manifest("2.0.0", "http://updates.example/q.tar.gz"), -1, "https"},
        {"file url", manifest("2.0.0", "file:///etc/passwd"), -1, "address"},
        {"no signature", R"({"version":"2.0.0","url":"https://u.example/a"})", -1, "signature"},
        {"signature not minisign", R"({"version":"2.0.0","url":"https://u.example/a","signature":"abc"})", -1,
         "minisign"},
        {"version not text", R"({"version":2,"url":"https://u.example/a","signature":"x"})", -1, "version"},
        {"unreadable version", manifest("two"), -1, "unreadable"},
        {"not an object", "[1]", -1, "object"},
        {"not json", "<html>", -1, "object"},
    };
    for (const auto& c : cases) {
        auto r = parse_update_manifest(c.body, "1.0.1");
        if (c.want < 0) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        // There are two layers: the outer value says that the manifest was usable, the inner one
        // whether it holds an offer.
        EXPECT_EQ(r->has_value(), c.want == 1) << c.name;
    }
    auto offer = parse_update_manifest(manifest("2.0.0"), "1.0.1");
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->version, "2.0.0");
    // The notes are passed on as they came, with the blanks around them.
    EXPECT_EQ((*offer)->notes, " notes ");
}

TEST(CompareVersions, NumericPartsThenPreReleases) {
    struct Case {
        const char *a, *b;
        std::optional<int> want;
    };
    // Parts compare as numbers, so 1.0.10 is above 1.0.9, and a missing part counts as zero, so
    // 1.0 equals 1.0.0. A leading v is ignored. An empty or non-numeric part gives no answer at
    // all, not an order.
    const Case cases[] = {
        {"1.0.10", "1.0.9", 1}, {"1.0", "1.0.0", 0},     {"v2.0.0", "2.0.0", 0}, {"1.2.0-rc.1", "1.2.0", -1},
        {"1.2.0-rc.2", "1.2.0-rc.1", 1}, {"0.9", "1.0", -1}, {"1..2", "1.2", std::nullopt}, {"", "1", std::nullopt},
        {"1.2.x", "1.2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// A folder holding the files of one version: VERSION and FILES name it
// and its parts, every part carries the version in its bytes.
void make_version_tree(const fs::path& root, const std::string& version, int parts) {
    fs::create_directories(root / "share/quillo");
    std::string files;
    for (int i = 0; i < parts; ++i) {
        const std::string name = "share/quillo/part-" + std::to_string(i) + ".bin";
        // The version stands at the very end, so a part that was cut short loses it. The filler
        // letter repeats after 26 parts and only makes neighbouring parts differ.
        spit(root / name, std::string(8192, static_cast<char>('a' + i % 26)) + version);
        // FILES lists the parts alone, not itself or VERSION. The archive fixture's list is
        // different and includes both.
        files += "./" + name + "\n";
    }
    spit(root / "share/quillo/VERSION", version + "\n");
    spit(root / "share/quillo/FILES", files);
}

fs::path make_archive(const fs::path& tree, const fs::path& out) {
    // With -C and the final dot the archive holds the contents of the tree, without a folder
    // around them. The check is an EXPECT because ASSERT can't be used in a function that returns
    // a value.
    auto made = quillo_test::command_output({"tar", "-C", tree.string(), "-czf", out.string(), "."});
    EXPECT_TRUE(made.has_value());
    return out;
}

// The install folder is one whole version: its VERSION, and every listed
// part carries that version.
std::optional<std::string> whole_version(const fs::path& dir) {
    std::ifstream v(dir / "share/quillo/VERSION");
    std::string version;
    // getline drops the newline that make_version_tree writes, so the text compares directly with
    // the ends of the parts.
    if (!std::getline(v, version) || version.empty()) return std::nullopt;
    std::ifstream files(dir / "share/quillo/FILES");
    int n = 0;
    for (std::string line; std::getline(files, line); ++n) {
        const std::string body = slurp(dir / line);
        // The size is compared first because the subtraction would wrap for a body shorter than
        // the version. A missing part reads as empty and fails here too. With VERSION 1.0.1, a
        // single part ending in 2.0.0 makes the whole folder count as torn.
        if (body.size() < version.size() || body.substr(body.size() - version.size()) != version) return std::nullopt;
    }
    // Without this, a missing or empty FILES would pass, since the loop would have had nothing to
    // reject.
    if (n == 0) return std::nullopt;
    return version;
}

TEST(InstallArchive, SwapsTheFolderAndLeavesNothingInStaging) {
    quillo_test::TempDir dir;
    const fs::path install = dir / "quillo";
    make_version_tree(install, "1.0.1", 3);
    // This file is in no archive. It would survive if the new version were unpacked over the old
    // folder instead of replacing it.
    spit(install / "only-in-old.txt", "x");
    const fs::path staging = dir / "staging";
    fs::create_directories(staging);

    auto r = install_archive(fixture("quillo-2.0.0.tar.gz"), install, staging);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(slurp(install / "share/quillo/VERSION"), "2.0.0\n");
    EXPECT_FALSE(fs::exists(install / "only-in-old.txt"));
    std::ifstream files(install / "share/quillo/FILES");
    int n = 0;
    for (std::string line; std::getline(files, line); ++n) EXPECT_TRUE(fs::is_regular_file(install / line)) << line;
    EXPECT_EQ(n, 23);  // the twenty parts, the program, VERSION and FILES itself
    struct stat st {};
    // The program must come out of the archive still executable by its owner.
    ASSERT_EQ(::stat((install / "bin/quillo").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // Neither the unpacked copy nor the replaced old folder may remain here.
    EXPECT_TRUE(fs::is_empty(staging));
}

TEST(InstallArchive, AnArchiveThatDoesNotUnpackLeavesTheOldFolder) {
    quillo_test::TempDir dir;
    const fs::path install = dir / "quillo";
    make_version_tree(install, "1.0.1", 3);
    const fs::path staging = dir / "staging";
    fs::create_directories(staging);
    const std::string whole = slurp(fixture("quillo-2.0.0.tar.gz"));
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"cut", whole.substr(0, whole.size() / 2)}, {"not an archive", "hello"}, {"empty", ""}}) {
        // The three inputs break in different ways: a valid start that ends too soon, bytes that
        // are no archive, and no bytes. The same install and staging folders serve all three, so
        // leftovers of one would show in the next.
        spit(dir / "bad.tar.gz", bytes);
        auto r = install_archive(dir / "bad.tar.gz", install, staging);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_NE(r.error().find("failed to unpack"), std::string::npos) << name << ": " << r.error();
        EXPECT_EQ(whole_version(install), "1.0.1") << name;
        EXPECT_TRUE(fs::is_empty(staging)) << name;
    }
}

TEST(InstallArchive, StagingOnAnotherVolumeIsACrossDeviceError) {
    quillo_test::TempDir dir;
    const quillo_test::SecondVolume volume(dir.path());
    QUILLO_NEED_FIXTURES(volume.missing());
    const fs::path install = dir / "quillo";
    make_version_tree(install, "1.0.1", 2);
    const fs::path staging = volume.path() / "staging";
    fs::create_directories(staging);
    auto r = install_archive(fixture("quillo-2.0.0.tar.gz"), install, staging);
    std::error_code ec;
    // Staging lies outside the temporary folder, so it is examined and removed before the first
    // ASSERT, which could leave the test early. On an error is_empty answers false, so a staging
    // folder that has vanished fails the check below.
    const bool staging_empty = fs::is_empty(staging, ec);
    fs::remove_all(staging, ec);
    ASSERT_FALSE(r.has_value());
    // Error 18 on Linux is EXDEV: a rename can't move a folder from one volume to another. The old
    // version must still be in place afterwards.
    EXPECT_NE(r.error().find("os error 18"), std::string::npos) << r.error();
    EXPECT_EQ(whole_version(install), "1.0.1");
    EXPECT_TRUE(staging_empty);
}

// The child half of the kill loop: installs the two archives in turn,
// telling the parent each time one is in place.
TEST(InstallKillLoop, ChildInstallsForever) {
    const char* dir = std::getenv("QUILLO_TEST_INSTALL_LOOP");
    // In an ordinary run the variable isn't set and this half is skipped. The parent test sets it
    // when it starts the child.
    if (dir == nullptr) GTEST_SKIP() << "child half of InstallKillLoop";
    const fs::path root = dir;
    quillo_test::tell_parent("ready");
    // The loop has no end of its own; the parent's kill stops it.
    for (int i = 0;; ++i) {
        // Even turns install 2.0.0 and odd ones 1.0.1, so successive installs within a child swap
        // between two different versions.
        const fs::path archive = root / (i % 2 == 0 ? "v2.tar.gz" : "v1.tar.gz");
        if (!install_archive(archive, root / "quillo", root / "staging")) quillo_test::tell_parent("error");
        else quillo_test::tell_parent("installed");
    }
}

TEST(InstallKillLoop, SigkillDuringInstallsLeavesOneWholeVersion) {
    quillo_test::TempDir dir;
    make_version_tree(dir / "tree1", "1.0.1", 60);
    make_version_tree(dir / "tree2", "2.0.0", 60);
    make_archive(dir / "tree1", dir / "v1.tar.gz");
    make_archive(dir / "tree2", dir / "v2.tar.gz");
    make_version_tree(dir / "quillo", "1.0.1", 60);
    fs::create_directories(dir / "staging");
    // The fixed seed makes the numbers of awaited installs the same in each run. Where exactly the
    // kill lands still depends on timing.
    std::mt19937 rng(68);
    std::set<std::string> seen;
    for (int round = 0; round < 10; ++round) {
        // The install and staging folders are not reset between rounds. Each child has to start
        // from what the killed one left behind, and an "error" line from it fails the round below.
        quillo_test::CrashChild child("InstallKillLoop.ChildInstallsForever",
                                      {{"QUILLO_TEST_INSTALL_LOOP", dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        // Let a varying number of installs complete, then kill mid-way
        // through the next one.
        const int wanted = static_cast<int>(rng() % 3) + 1;
        ASSERT_TRUE(child.read_until([&](const std::vector<std::string>& lines) {
            return std::count(lines.begin(), lines.end(), "installed") >= wanted;
        }));
        child.kill();
        EXPECT_EQ(std::count(child.lines().begin(), child.lines().end(), "error"), 0) << "round " << round;
        auto version = whole_version(dir / "quillo");
        ASSERT_TRUE(version.has_value()) << "torn install folder after round " << round;
        seen.insert(*version);
    }
    // Which version a kill leaves depends on timing, so the test doesn't ask for both to turn up.
    EXPECT_FALSE(seen.empty());
}

TEST(LinuxUpdater, ChecksDownloadsAndVerifiesFromTheLoopbackServer) {
    quillo_test::FileServer server;
    server.serve_file("quillo-2.0.0.tar.gz", fixture("quillo-2.0.0.tar.gz"));
    // The address of the archive is built from the server's own base, which is plain http and
    // accepted because it is loopback. The signature goes in as plain text here, where the
    // manifest test uses its base64 form.
    server.serve_bytes("latest.json", nlohmann::json{{"version", "2.0.0"},
                                                     {"notes", "Faster."},
                                                     {"url", server.base() + "quillo-2.0.0.tar.gz"},
                                                     {"signature", slurp(fixture("quillo-2.0.0.tar.gz.minisig"))}}
                                          .dump());
    auto updater = make_updater({.endpoint = server.base() + "latest.json",
                                 .public_key = key_line("quillo-test.pub"),
                                 .current_version = "1.0.1",
                                 .install_dir = {}});
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto offer = (*updater)->check();
    ASSERT_TRUE(offer.has_value()) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->notes, "Faster.");
    std::uint64_t got = 0;
    std::optional<std::uint64_t> total;
    auto bytes = (*updater)->download(**offer, [&](std::size_t n, std::optional<std::uint64_t> t) {
        // The callback gets the size of each piece, not a running total, so the pieces must add up
        // to the length of the archive. The second value is the full length as the server
        // announced it.
        got += n;
        total = t;
    });
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->bytes(), slurp(fixture("quillo-2.0.0.tar.gz")));
    EXPECT_EQ(got, bytes->bytes().size());
    EXPECT_EQ(total, bytes->bytes().size());
    // Downloading doesn't judge the bytes; verify is a separate step that needs both the offer and
    // the archive.
    EXPECT_TRUE((*updater)->verify(**offer, *bytes).has_value());

    // Without an install folder nothing is installed, and the error says so.
    auto installed = (*updater)->install(bytes->bytes());
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find("install folder"), std::string::npos);

    // A cut transfer reads as one.
    server.queue(quillo_test::Fault::drop(0.4));
    auto cut = (*updater)->download(**offer, [](std::size_t, std::optional<std::uint64_t>) {});
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().find("error decoding response body"), std::string::npos) << cut.error();
}

// Python's BLAKE2b-512 of a file, in hex.
std::optional<std::string> python_blake2b(const fs::path& file) {
    // The path is passed as an argument and not pasted into the program text, so its characters
    // need no quoting. Python serves as a second, independent implementation of the hash.
    auto out = quillo_test::command_output(
        {"python3", "-c", "import hashlib,sys; print(hashlib.blake2b(open(sys.argv[1],'rb').read()).hexdigest())",
         file.string()});
    // If the output were nothing but newlines, find_last_not_of would give npos, and npos + 1 is
    // 0, so the whole text would be erased.
    if (out) out->erase(out->find_last_not_of('\n') + 1);
    return out;
}

std::string hex(const Blake2b512& d) {
    std::string out;
    // Two digits with a leading zero are needed to match Python's form: the byte 0x0a must give
    // "0a", not "a".
    for (std::uint8_t b : d) out += fmt::format("{:02x}", b);
    return out;
}

// A prehashed signature is checked against the digest taken while the
// archive arrived: the verdict must be that of the bytes received, through
// a flipped byte, a cut archive, a body without a length (the buffer grows
// while it is hashed) and a cut attempt followed by a fresh one.
TEST(LinuxUpdater, TheDigestTakenWhileDownloadingGivesTheVerdict) {
    QUILLO_NEED_FIXTURES(find_program("minisign") ? std::nullopt
                                                  : std::optional<std::string>("minisign is not installed"));
    quillo_test::TempDir dir;
    // Some megabytes of random bytes of an odd length, so the digest spans
    // many of the hasher's slices and ends inside one.
    const fs::path good = dir / "quillo-2.0.0.tar.gz";
    {
        std::mt19937_64 rng(68);
        // That is 9437184 + 12345 = 9449529 bytes.
        std::string bytes((9u << 20) + 12345, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        spit(good, bytes);
        std::string flipped = bytes;
        // The changed byte lies 3000 bytes before the end, so a digest that missed the tail would
        // still match the good file and the case would fail.
        flipped[flipped.size() - 3000] ^= 0x20;
        spit(dir / "flipped.tar.gz", flipped);
        spit(dir / "cut.tar.gz", bytes.substr(0, bytes.size() - 4096));
    }
    const fs::path pub = dir / "k.pub", key = dir / "k.key";
    // The option -W makes a key without a password, so the tool doesn't stop to ask for one.
    ASSERT_TRUE(quillo_test::command_output({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}));
    ASSERT_TRUE(quillo_test::command_output(
        {"minisign", "-S", "-s", key.string(), "-m", good.string(), "-t", "quillo 2.0.0"}));
    const std::string prehashed = slurp(good.string() + ".minisig");
    // The legacy form signs the file itself instead of its BLAKE2b-512 digest. It is written to a
    // path of its own, because the default name already holds the prehashed signature of the same
    // file.
    ASSERT_TRUE(quillo_test::command_output({"minisign", "-S", "-l", "-s", key.string(), "-m", good.string(),
                                             "-x", (dir / "legacy.minisig").string(), "-t", "quillo 2.0.0"}));
    const std::string legacy = slurp(dir / "legacy.minisig");
    std::map<std::string, std::string> digests;  // Python's, by file
    for (const char* name : {"quillo-2.0.0.tar.gz", "flipped.tar.gz", "cut.tar.gz"}) {
        auto d = python_blake2b(dir / name);
        ASSERT_TRUE(d.has_value()) << name;
        digests[name] = *d;
    }
    const std::string& want_digest = digests["quillo-2.0.0.tar.gz"];
    const std::string pub_text = slurp(pub);
    const std::string key_text = pub_text.substr(pub_text.find('\n') + 1, 56);

    quillo_test::FileServer server;
    for (const char* name : {"quillo-2.0.0.tar.gz", "flipped.tar.gz", "cut.tar.gz"})
        server.serve_file(name, dir / name);
    auto updater = make_updater(
        {.endpoint = server.base() + "latest.json", .public_key = key_text, .current_version = "1.0.1", .install_dir = {}});
    ASSERT_TRUE(updater.has_value()) << updater.error();

    using quillo_test::Fault;
    struct Case {
        const char* name;
        const char* file;
        // This refers to one of the two signature strings above, which outlive the table.
        const std::string& signature;
        std::vector<Fault> faults;  // one per attempt; the last attempt is whole
        bool prehash;               // a digest is taken on the way
        const char* error;          // nullptr: verifies
    };
    // The retry cases matter for the hasher's state: if bytes of a broken attempt stayed in the
    // digest, the good archive would fail to verify on the whole attempt that follows.
    const Case cases[] = {
        {"whole", "quillo-2.0.0.tar.gz", prehashed, {Fault{}}, true, nullptr},
        {"no length", "quillo-2.0.0.tar.gz", prehashed, {Fault::of(Fault::no_content_length)}, true, nullptr},
        {"flipped byte", "flipped.tar.gz", prehashed, {Fault{}}, true, "does not match"},
        {"flipped byte, no length", "flipped.tar.gz", prehashed, {Fault::of(Fault::no_content_length)}, true,
         "does not match"},
        {"cut archive", "cut.tar.gz", prehashed, {Fault{}}, true, "does not match"},
        {"cut, then from zero", "quillo-2.0.0.tar.gz", prehashed, {Fault::drop(0.5), Fault{}}, true, nullptr},
        {"cut twice, then from zero", "quillo-2.0.0.tar.gz", prehashed,
         {Fault::drop(0.9), Fault::drop(0.1), Fault::of(Fault::no_content_length)}, true, nullptr},
        {"legacy", "quillo-2.0.0.tar.gz", legacy, {Fault{}}, false, nullptr},
        {"legacy, flipped byte", "flipped.tar.gz", legacy, {Fault{}}, false, "does not match"},
    };
    for (const auto& c : cases) {
        const UpdateOffer offer{
            .version = "2.0.0", .notes = "", .url = server.base() + c.file, .signature = c.signature};
        // The faults of all attempts are queued before the first request and used in order. For
        // "cut twice" that makes three downloads, of which the first two must fail and the third
        // succeed.
        for (const Fault& f : c.faults) server.queue(f);
        std::expected<UpdateArchive, std::string> got;
        for (std::size_t attempt = 0; attempt < c.faults.size(); ++attempt) {
            got = (*updater)->download(offer, [](std::size_t, std::optional<std::uint64_t>) {});
            const bool last = attempt + 1 == c.faults.size();
            // An early attempt that succeeds is as wrong as a last one that fails, since the
            // faults left over would shift into the next case.
            ASSERT_EQ(got.has_value(), last) << c.name << " attempt " << attempt << ": "
                                             << (got ? "downloaded" : got.error());
        }
        EXPECT_EQ(got->bytes(), slurp(dir / c.file)) << c.name;
        // The offer's signature decides whether a digest is taken: with a legacy one there is
        // none, and verify has to work from the bytes.
        ASSERT_EQ(got->prehash().has_value(), c.prehash) << c.name;
        if (c.prehash) {
            EXPECT_EQ(hex(*got->prehash()), digests[c.file]) << c.name;
            // This checks the table itself: a prehashed case may expect success exactly when its
            // file has the digest of the signed one.
            EXPECT_EQ(digests[c.file] == want_digest, c.error == nullptr) << c.name;
        }
        auto verdict = (*updater)->verify(offer, *got);
        if (c.error == nullptr) {
            EXPECT_TRUE(verdict.has_value()) << c.name << ": " << verdict.error();
        } else {
            ASSERT_FALSE(verdict.has_value()) << c.name;
            EXPECT_NE(verdict.error().find(c.error), std::string::npos) << c.name << ": " << verdict.error();
        }
        // The verdict of the same bytes checked in one pass.
        EXPECT_EQ(verify_minisign(got->bytes(), c.signature, key_text).has_value(), c.error == nullptr) << c.name;
    }
}

TEST(LinuxUpdater, NoEndpointOrKeyMeansNoUpdater) {
    quillo_test::ScopedEnv endpoint("QUILLO_UPDATE_ENDPOINT", nullptr);
    // With a key in place, the missing endpoint is the one thing left to complain about.
    quillo_test::ScopedEnv key("QUILLO_UPDATE_PUBLIC_KEY", "RWSbXyRsx7oR9PReSki2dU9wiV59r0SZM+FxSemEi9RdLDeQlUYnIsXE");
    auto none = updater_config_from_environment("1.0.1");
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find("QUILLO_UPDATE_ENDPOINT"), std::string::npos);
    // This second setting covers the first until the end of the test.
    quillo_test::ScopedEnv plain("QUILLO_UPDATE_ENDPOINT", "http://updates.example/latest.json");
    auto cfg = updater_config_from_environment("1.0.1");
    ASSERT_TRUE(cfg.has_value());
    // Reading the environment accepts the plain http address; the rule about https is applied when
    // the updater is made.
    auto refused = make_updater(*cfg);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("https"), std::string::npos);
}

}  // namespace
}  // namespace quillo_tauri::platform
