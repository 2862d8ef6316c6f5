// Keyword writes into real photos that a photographer already described
// with exiftool: darknet JPEGs with JPEG consent, the Canon CR2 with and
// without a sidecar, Tigers.psd with PSD consent. exiftool and exiv2 read
// the result back; a second run of the same edits leaves every file and its
// modification time alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/metadata/file_target.h"
#include "app/metadata/file_writes.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "core/metadata/xmp/container.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace srv = quillo_tauri::server;
namespace xmp = quillo_core::xmp;
namespace fs = std::filesystem;
using nlohmann::json;
using quillo_test::xmp_util::exiftool_json;
using quillo_test::xmp_util::exiftool_write;
using quillo_test::xmp_util::quote;
using quillo_test::xmp_util::run;

// Edits take a lineage as a vector from the root down; the files hold it joined with "|", which is
// the form the read-back is compared with. Removals name the leaf and pass the root separately.
const std::string kRoot = "Quillo Tree Of Life";
const std::vector<std::string> kEagle{kRoot, "Aves", "Accipitridae", "Haliaeetus leucocephalus"};
const std::vector<std::string> kTiger{kRoot, "Mammalia", "Felidae", "Panthera tigris"};
const std::string kEaglePath = "Quillo Tree Of Life|Aves|Accipitridae|Haliaeetus leucocephalus";
const std::string kTigerPath = "Quillo Tree Of Life|Mammalia|Felidae|Panthera tigris";

// exiftool's JSON gives a list tag with one value as a plain value, and a keyword that looks like
// a number as a number. Everything becomes a list of texts here: "a" gives {"a"}, 2020 gives
// {"2020"}, and a tag that isn't there gives an empty list.
std::vector<std::string> texts(const json& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
        for (const auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
    } else if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (!v.is_null()) {
        out.push_back(v.dump());
    }
    return out;
}
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Nanoseconds and inode are included so that a rewrite within the same second that keeps the size
// still shows, also when the file was replaced by a new one.
struct Stamp {
    std::int64_t sec = 0, nsec = 0, size = 0, ino = 0;
    bool operator==(const Stamp&) const = default;
};
// Two files that are not there compare equal as nullopt, so a sidecar that should stay absent can
// be checked with the same comparison. lstat looks at the path itself and doesn't follow a link.
std::optional<Stamp> stamp_of(const fs::path& p) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, static_cast<std::int64_t>(st.st_ino)};
}

enum class Dest { sidecar, photo };

struct Case {
    std::string name;
    fs::path source;
    std::string kind;
    // The file the edits are expected to change; the other one must stay as it was or not exist.
    Dest dest;
    bool sidecar_first = false;  // the photographer's values live in a sidecar exiftool made
    bool iim = false;            // the photographer's values are also in an IIM block
};

}  // namespace

TEST(KeywordWritesReal, PhotographersValuesStayAndASecondRunChangesNothing) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path eagle = fx / "darknet" / "eagle.jpg", kite = fx / "darknet" / "kite.jpg";
    const fs::path cr2 = fx / "files" / "IMG_5952.CR2", tigers = fx / "files" / "Tigers.psd";
    QUILLO_NEED_FIXTURES(
        quillo_test::missing_fixture({eagle, kite, cr2, tigers, "/usr/bin/exiftool", "/usr/bin/exiv2", "/usr/bin/xmllint"}));
    const std::vector<Case> cases{
        {"eagle.jpg with JPEG consent", eagle, "folder", Dest::photo, false, true},
        {"kite.jpg, Lightroom XMP and IIM keywords", kite, "independent", Dest::photo, false, true},
        {"CR2 without a sidecar", cr2, "folder", Dest::sidecar},
        {"CR2 with the photographer's sidecar", cr2, "folder", Dest::sidecar, true},
        {"Tigers.psd with PSD consent", tigers, "independent", Dest::photo, false, true},
    };
    quillo_test::MetadataState s;
    const srv::MetadataContext ctx{*s.state};
    // Both consents stay on for the whole loop, so the CR2 cases also show that consent for JPEG
    // and PSD leaves a raw with its sidecar.
    ctx.mirrors->auto_write_keywords_jpeg.set(true);
    ctx.mirrors->auto_write_keywords_psd.set(true);
    s.add_catalog("F", "folder");
    s.add_catalog("I", "independent");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both CR2 cases copy a file of the same name, so they need folders of their own or the
        // second would find the first one's sidecar.
        const fs::path dir = s.tmp / ("c" + std::to_string(n));
        fs::create_directories(dir);
        const fs::path photo = dir / c.source.filename();
        // The edits go to a copy, so the fixtures stay the same from run to run.
        fs::copy_file(c.source, photo);
        const fs::path sidecar = xmp::sidecar_path(photo);
        // The file that receives the photographer's values. For the CR2 without a sidecar this is
        // the raw by default, but described_here is then false and nothing is put into it.
        const fs::path described = c.dest == Dest::sidecar && c.sidecar_first ? sidecar : photo;
        if (described == sidecar) {
            // exiftool makes the sidecar from the raw's own metadata, so it holds more than the
            // keywords added below and must outlive their removal.
            ASSERT_EQ(std::system(("exiftool -q -o " + quote(sidecar.string()) + " " + quote(photo.string()) +
                                   " >/dev/null 2>&1").c_str()),
                      0);
        }
        const bool described_here = c.dest == Dest::photo || c.sidecar_first;
        if (described_here) {
            // "+=" adds to a list and "=" replaces the value, so keywords the fixture already
            // carries stay next to "Field trip".
            std::vector<std::string> values{"-XMP-dc:Title=Shore at dusk", "-XMP-dc:Description=Taken from the hide",
                                            "-XMP-dc:Subject+=Field trip"};
            if (c.iim) values.insert(values.end(), {"-IPTC:Keywords+=Field trip", "-IPTC:ObjectName=Shore at dusk"});
            ASSERT_TRUE(exiftool_write(described, values));
        }
        // The number moves on here, after the folder name used it, so folder and photo id of a
        // case carry the same one.
        const std::string lr_id = "x:" + std::to_string(n++);
        s.add_photo(lr_id, c.kind == "folder" ? "F" : "I", photo.string());
        // The row as a folder scan leaves it.
        const auto scanned = stamp_of(photo);
        ASSERT_TRUE(scanned);
        const auto sidecar_scanned = stamp_of(sidecar);
        // The signature is the modification second and the size joined by a colon: 812 bytes
        // written at second 1700000000 give "1700000000:812". A sidecar that is not there is
        // recorded as "absent".
        const std::string sig0 = sidecar_scanned ? fmt::format("{}:{}", sidecar_scanned->sec, sidecar_scanned->size)
                                                 : "absent";
        // The stamps were taken after exiftool had finished. A row describing the file before that
        // would not match what the edits find, and the check of the re-stamped row below would
        // fail.
        s.exec("UPDATE images SET file_mtime = ?, file_size = ?, file_ino = ?, sidecar_sig = ? WHERE lr_id = ?",
               quillo_core::db::params(scanned->sec, scanned->size, scanned->ino, sig0, lr_id));
        const fs::path written = c.dest == Dest::sidecar ? sidecar : photo;
        // Taken with the photographer's values in place and before the first edit, which is the
        // state the last removal has to lead back to. "-a" makes exiftool report duplicate tags
        // too.
        const json before = fs::exists(written) ? exiftool_json(written, "-a") : json::object();

        // Adds the eagle, adds the tiger, then removes the eagle, so a correct result holds the
        // tiger's lineage alone. The removal has to find the eagle by its leaf name under the
        // root.
        auto edits = [&] {
            EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, c.kind, photo.string(), false, kEagle, "", false),
                      srv::KeywordWrite::Written);
            EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, c.kind, photo.string(), false, kTiger, "", false),
                      srv::KeywordWrite::Written);
            EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, c.kind, photo.string(), true,
                                                    {"Haliaeetus leucocephalus"}, kRoot, false),
                      srv::KeywordWrite::Written);
        };
        edits();

        const json after = exiftool_json(written, "-a");
        ASSERT_FALSE(after.is_null());
        const auto paths = texts(after["XMP-lr:HierarchicalSubject"]);
        EXPECT_TRUE(has(paths, kTigerPath));
        EXPECT_FALSE(has(paths, kEaglePath)) << "the removed lineage is gone";
        const auto subjects = texts(after["XMP-dc:Subject"]);
        // The leaf name is also kept as a flat keyword, so both forms must follow an edit.
        EXPECT_TRUE(has(subjects, "Panthera tigris"));
        EXPECT_FALSE(has(subjects, "Haliaeetus leucocephalus"));
        if (described_here) {
            EXPECT_TRUE(has(subjects, "Field trip")) << "the photographer's keyword stays";
            EXPECT_EQ(texts(after["XMP-dc:Title"]), std::vector<std::string>{"Shore at dusk"});
            EXPECT_EQ(texts(after["XMP-dc:Description"]), std::vector<std::string>{"Taken from the hide"});
        }
        if (c.iim && c.source.extension() == ".psd") {
            // A Photoshop file's IIM block follows its packet's keywords.
            const auto iim = texts(after["IPTC:Keywords"]);
            EXPECT_TRUE(has(iim, "Field trip"));
            EXPECT_TRUE(has(iim, "Panthera tigris"));
            EXPECT_EQ(texts(after["IPTC:ObjectName"]), std::vector<std::string>{"Shore at dusk"});
        } else if (c.iim) {
            // A JPEG keyword edit touches only the XMP segment.
            EXPECT_EQ(texts(after["IPTC:Keywords"]), texts(before["IPTC:Keywords"]));
            EXPECT_EQ(texts(after["IPTC:ObjectName"]), std::vector<std::string>{"Shore at dusk"});
        }
        if (c.dest == Dest::photo) {
            EXPECT_FALSE(fs::exists(sidecar)) << "a photo written itself gets no sidecar";
        } else {
            // xmllint exits with 0 when the sidecar is well-formed XML.
            EXPECT_EQ(std::system(("xmllint --noout " + quote(sidecar.string()) + " 2>/dev/null").c_str()), 0);
            EXPECT_EQ(stamp_of(photo), scanned) << "the raw itself is never written";
        }
        // A second reader confirms that the packet isn't readable to exiftool alone. The search
        // for "Haliaeetus" covers the whole listing, so a remnant in another tag exiv2 prints
        // would be found as well.
        const std::string exiv2 = run("exiv2 -pa " + quote(written.string()) + " 2>/dev/null");
        EXPECT_NE(exiv2.find("Xmp.lr.hierarchicalSubject"), std::string::npos);
        EXPECT_NE(exiv2.find(kTigerPath), std::string::npos);
        EXPECT_EQ(exiv2.find("Haliaeetus"), std::string::npos);
        if (described_here) {
            EXPECT_NE(exiv2.find("Shore at dusk"), std::string::npos);
        }

        // The row now describes the files as written, so the next scan
        // sees nothing new.
        {
            // Taken afresh, because a photo written itself now has another time, size or inode
            // than `scanned`.
            const auto st = stamp_of(photo);
            auto w = ctx.writer->lock();
            auto row = w->query_row("SELECT file_mtime, file_size, file_ino, sidecar_sig FROM images WHERE lr_id = ?",
                                    quillo_core::db::params(lr_id));
            ASSERT_TRUE(row && *row);
            EXPECT_EQ((*row)->i64(0), st->sec);
            EXPECT_EQ((*row)->i64(1), st->size);
            EXPECT_EQ((*row)->i64(2), st->ino);
            const auto sc = stamp_of(sidecar);
            // For a photo written itself no sidecar exists, so the row must still say "absent".
            EXPECT_EQ((*row)->str(3), sc ? fmt::format("{}:{}", sc->sec, sc->size) : "absent");
        }

        // The photo's keywords delivered again (a batch run a second time):
        // nothing to write, no mtime moves, nothing journalled.
        const auto photo_then = stamp_of(photo), sidecar_then = stamp_of(sidecar);
        std::size_t journal_then = 0;
        {
            // The block gives the writer lock back before the writes below need the database.
            auto w = ctx.writer->lock();
            journal_then = srv::journal::read_since(*w, 0, 10000).size();
        }
        // The result is Written even when the file already holds the edit, so the return value
        // can't tell a rewrite from none; the stamps and the journal count below do. Adding the
        // eagle is not repeated, since that would change the file.
        EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, c.kind, photo.string(), false, kTiger, "", false),
                  srv::KeywordWrite::Written);
        EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, c.kind, photo.string(), true,
                                                {"Haliaeetus leucocephalus"}, kRoot, false),
                  srv::KeywordWrite::Written);
        EXPECT_EQ(stamp_of(photo), photo_then);
        EXPECT_EQ(stamp_of(sidecar), sidecar_then);
        {
            auto w = ctx.writer->lock();
            EXPECT_EQ(srv::journal::read_since(*w, 0, 10000).size(), journal_then);
        }

        // Taking the last lineage out: a sidecar that held only the
        // program's keywords goes; the photographer's values stay.
        EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, c.kind, photo.string(), true, {"Panthera tigris"}, kRoot,
                                                false),
                  srv::KeywordWrite::Written);
        // True for just one case, the CR2 without a sidecar: its sidecar was created by the edits
        // and has nothing left to hold.
        if (!described_here) {
            EXPECT_FALSE(fs::exists(sidecar));
        } else {
            const json last = exiftool_json(written, "-a");
            for (const char* key : {"XMP-lr:HierarchicalSubject", "XMP-dc:Subject", "XMP-dc:Title",
                                    "XMP-dc:Description", "IPTC:Keywords", "IPTC:ObjectName"}) {
                // A key missing on both sides gives two empty lists and passes, so the same six
                // keys serve a sidecar without IIM and a photo with it.
                EXPECT_EQ(texts(last.value(key, json())), texts(before.value(key, json()))) << key;
            }
        }
        // Every write reached its file, so the photo must not be left on the list of owed writes.
        EXPECT_FALSE(srv::file_sync_is_pending(ctx, lr_id));
    }
}
