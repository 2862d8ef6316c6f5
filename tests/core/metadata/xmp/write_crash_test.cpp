// Crash safety of the XMP writers: a child process edits the keywords of
// JPEGs, Photoshop files and sidecars, up to 300 edits, and is killed at a
// random point, ten times; each new child goes on where the files say the
// last one stopped. After each kill every file must be whole (it decodes,
// exiftool reads it) and hold exactly the keywords of the edits before the
// kill, with the interrupted edit either fully there or not at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/decode/psd.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/metadata/xmp/file_write.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "support/test_child.h"
#include "support/test_support.h"

namespace xmp = quillo_core::xmp;
namespace fs = std::filesystem;
using quillo_test::xmp_util::quote;
using quillo_test::xmp_util::read_bytes;
using quillo_test::xmp_util::run;

namespace {

constexpr const char* kDirEnv = "QUILLO_XMP_CRASH_DIR";
constexpr const char* kStartEnv = "QUILLO_XMP_CRASH_START";
constexpr int kEditsPerChild = 300;

enum class Kind { jpeg_edit, jpeg_whole, psd, sidecar };
struct Target {
    const char* name;
    Kind kind;
};
// Edit i goes to target i % 8.
const std::vector<Target> kTargets{{"a.jpg", Kind::jpeg_edit},  {"b.jpg", Kind::jpeg_whole},
                                   {"kite.jpg", Kind::jpeg_whole}, {"c.jpg", Kind::jpeg_edit},
                                   {"a.psd", Kind::psd},        {"b.psd", Kind::psd},
                                   {"a.xmp", Kind::sidecar},    {"b.xmp", Kind::sidecar}};

std::string keyword(int i) { return "k" + std::to_string(i); }

std::optional<std::string> with_keyword(const std::optional<std::string>& current, const std::string& kw) {
    std::string p = current ? *current : xmp::empty_packet();
    auto items = xmp::bag_items(p, "dc:subject");
    items.push_back(kw);
    p = xmp::set_dc_subject_in_packet(p, items);
    auto paths = xmp::bag_items(p, "lr:hierarchicalSubject");
    paths.push_back("Root|" + kw);
    return xmp::set_tag_in_packet(p, "lr:hierarchicalSubject", xmp::kDeclLr, xmp::hierarchical_subject_block(paths));
}

quillo_core::Result<> apply(const fs::path& dir, int i) {
    const Target& t = kTargets[static_cast<std::size_t>(i) % kTargets.size()];
    const fs::path p = dir / t.name;
    const std::string kw = keyword(i);
    auto edit = [&](const std::optional<std::string>& cur) { return with_keyword(cur, kw); };
    switch (t.kind) {
        case Kind::jpeg_edit: return xmp::edit_jpeg_packet(p, edit);
        case Kind::jpeg_whole: {
            xmp::FileEditLock lock(p);
            return xmp::write_packet_jpeg(p, *with_keyword(xmp::read_packet_jpeg(p), kw));
        }
        case Kind::psd: return xmp::edit_psd_packet(p, edit);
        case Kind::sidecar: return xmp::edit_sidecar_packet(p, edit);
    }
    return {};
}

std::optional<std::string> packet_of(const fs::path& dir, const Target& t) {
    const fs::path p = dir / t.name;
    switch (t.kind) {
        case Kind::jpeg_edit:
        case Kind::jpeg_whole: return xmp::read_packet_jpeg(p);
        case Kind::psd: return xmp::psd_packet(p);
        case Kind::sidecar: return xmp::read_sidecar_text(p);
    }
    return std::nullopt;
}

// The keywords the test itself added, in order.
std::vector<std::string> own_keywords(const std::optional<std::string>& packet) {
    std::vector<std::string> out;
    if (!packet) return out;
    for (const std::string& k : xmp::bag_items(*packet, "dc:subject"))
        if (k.size() > 1 && k[0] == 'k' && std::isdigit(static_cast<unsigned char>(k[1]))) out.push_back(k);
    return out;
}

bool jpeg_decodes(const fs::path& p) {
    const auto b = read_bytes(p);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = tjDecompressHeader3(tj, b.data(), b.size(), &w, &h, &sub, &cs) == 0;
    if (ok) {
        std::vector<unsigned char> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        ok = tjDecompress2(tj, b.data(), b.size(), px.data(), w, 0, h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

quillo_test::TestChild spawn_child(const fs::path& dir, int start) {
    return quillo_test::spawn_test_child("XmpWriteCrashChild.Run",
                                         {{kDirEnv, dir.string()}, {kStartEnv, std::to_string(start)}});
}

// Reads "done" lines until `want` were seen or the child ended.
int wait_for_edits(int fd, int want) {
    int seen = 0;
    std::string buf;
    char chunk[256];
    while (seen < want) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t pos; (pos = buf.find('\n')) != std::string::npos; buf.erase(0, pos + 1))
            if (buf.compare(0, 5, "done ") == 0) ++seen;
    }
    return seen;
}

}  // namespace

TEST(XmpWriteCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    const int start = std::atoi(std::getenv(kStartEnv));
    for (int i = start; i < start + kEditsPerChild; ++i) {
        if (!apply(dir, i)) ::_exit(3);
        const std::string line = "done " + std::to_string(i) + "\n";
        (void)!::write(1, line.data(), line.size());
    }
}

TEST(XmpWriteCrash, KilledAtRandomPointsEveryFileIsWholeWithOldOrNewKeywords) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path eagle = fx / "darknet" / "eagle.jpg", kite = fx / "darknet" / "kite.jpg";
    const fs::path tigers = fx / "files" / "Tigers.psd";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle, kite, tigers, "/usr/bin/exiftool"}));
    quillo_test::TempDir dir;
    for (const Target& t : kTargets) {
        if (t.kind == Kind::sidecar) continue;
        const fs::path src = std::string(t.name) == "kite.jpg" ? kite : t.kind == Kind::psd ? tigers : eagle;
        fs::copy_file(src, dir / t.name);
    }

    std::mt19937 rng(20261219);
    int applied = 0;  // edits 0 .. applied-1 are in the files
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto child = spawn_child(dir.path(), applied);
        const int done = wait_for_edits(child.out, 1 + static_cast<int>(rng() % 30));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.out);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
        ASSERT_GT(done, 0);

        // Edits reported done are in; the next one may or may not be. The
        // reader does not see the lines written after the last read, so
        // take the files' word for how far the child got, then hold every
        // file to exactly that prefix of the edit sequence.
        int reached = applied;
        for (std::size_t f = 0; f < kTargets.size(); ++f) {
            const auto own = own_keywords(packet_of(dir.path(), kTargets[f]));
            if (!own.empty()) reached = std::max(reached, std::stoi(own.back().substr(1)) + 1);
        }
        ASSERT_GE(reached, applied + done);
        for (std::size_t f = 0; f < kTargets.size(); ++f) {
            const Target& t = kTargets[f];
            std::vector<std::string> want;
            for (int i = static_cast<int>(f); i < reached; i += static_cast<int>(kTargets.size()))
                want.push_back(keyword(i));
            EXPECT_EQ(own_keywords(packet_of(dir.path(), t)), want) << t.name;
            const fs::path p = dir / t.name;
            if (t.kind == Kind::sidecar) {
                if (want.empty()) continue;
                EXPECT_EQ(std::system(("xmllint --noout " + quote(p.string()) + " 2>/dev/null").c_str()), 0) << t.name;
            } else if (t.kind == Kind::psd) {
                EXPECT_TRUE(quillo_core::psd::decode_psd(read_bytes(p))) << t.name;
            } else {
                EXPECT_TRUE(jpeg_decodes(p)) << t.name;
            }
            const std::string exif = run("exiftool -q -j -G1 -Error " + quote(p.string()) + " 2>&1");
            EXPECT_FALSE(exif.empty()) << t.name;
            EXPECT_EQ(exif.find("Error"), std::string::npos) << t.name << ": " << exif;
        }
        applied = reached;
    }
}
