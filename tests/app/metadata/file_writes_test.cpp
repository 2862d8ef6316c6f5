/*
 * Runs keyword edits and whole-packet writes on small generated files and follows the traces they
 * leave: the file itself, the photo's row, the journal, the window events and the list of owed
 * writes. The fixture supplies the catalogs, the files and readers for those traces. Many tests
 * record the row as a scan would, write, and compare; the recording has to come first, because a
 * write moves the row only when it still describes the file as it was. The later tests add
 * deferred edits, several threads on one file, groups that commit their database work together,
 * and the replay that repairs what a failed commit left owed.
 */
#include "app/metadata/file_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/metadata/file_sync.h"
#include "app/metadata/file_target.h"
#include "app/runtime/events.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "core/decode/image_source/fixtures.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/keyword_editors.h"
#include "core/metadata/xmp/packet.h"
#include "core/store/file_sync_pending.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace srv = quillo_tauri::server;
namespace ms = quillo_core::metadata_sync;
namespace xmp = quillo_core::xmp;
namespace fs = std::filesystem;
using srv::KeywordWrite;
using quillo_test::xmp_util::read_bytes;
using quillo_test::xmp_util::write_text;

const std::vector<std::string> kRobin{"Root", "Aves", "Turdidae", "Robin"};
const std::vector<std::string> kWren{"Root", "Aves", "Troglodytidae", "Wren"};
const std::string kRobinPath = "Root|Aves|Turdidae|Robin";
const std::string kWrenPath = "Root|Aves|Troglodytidae|Wren";

// write_text takes a string, which can hold zero bytes, so image data passes through it unchanged.
void write_bytes(const fs::path& p, const fixtures::Bytes& b) { write_text(p, std::string(b.begin(), b.end())); }

// Whole seconds, as the row stores them. Two writes within one second therefore differ here by
// size or inode.
struct Stat {
    std::int64_t mtime = 0, size = 0, ino = 0;
    bool operator==(const Stat&) const = default;
};
Stat lstat_of(const fs::path& p) {
    struct ::stat st {};
    // A failed lstat is reported but does not stop the caller, which then gets zeros because st
    // starts out zeroed.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_mtim.tv_sec, st.st_size, static_cast<std::int64_t>(st.st_ino)};
}
// The form in which the row keeps a sidecar: 512 bytes modified at second 1700000000 give
// "1700000000:512".
std::string sig_of(const fs::path& p) {
    const Stat s = lstat_of(p);
    return std::to_string(s.mtime) + ":" + std::to_string(s.size);
}

// The lineages of a packet, or none when the container holds none.
std::vector<std::string> lineages_in(const std::optional<std::string>& packet) {
    return packet ? xmp::bag_items(*packet, "lr:hierarchicalSubject") : std::vector<std::string>{};
}

struct FileWrites : ::testing::Test {
    // The next three members depend on each other in this order: the context is built over the
    // state, and the receiver subscribes through the context. The subscription thus exists before
    // SetUp and the test body run.
    quillo_test::MetadataState s;
    srv::MetadataContext ctx{*s.state};
    srv::EventReceiver rx = ctx.events->subscribe();

    void SetUp() override {
        s.add_catalog("F", "folder");
        s.add_catalog("V", "vantor");
        s.add_catalog("I", "independent");
        s.add_catalog("L", "");
        s.add_catalog("A", "apple");
    }
    fs::path jpeg(const std::string& name) {
        const fs::path p = s.tmp / name;
        write_bytes(p, fixtures::encode_jpeg_solid(16, 16));
        return p;
    }
    // The bytes don't depend on the name, so .psd and .psb files made here differ by extension
    // alone.
    fs::path psd(const std::string& name) {
        fixtures::PsdSpec spec;
        spec.planes = fixtures::rgb_planes(fixtures::solid(4, 4, {1, 2, 3, 255}));
        const fs::path p = s.tmp / name;
        write_bytes(p, fixtures::build_psd(spec));
        return p;
    }
    // The recorded stat of a photo, as a scan leaves it.
    void record_stat(const std::string& lr_id, const Stat& st) {
        s.exec("UPDATE images SET file_mtime = ?, file_size = ?, file_ino = ? WHERE lr_id = ?",
               quillo_core::db::params(st.mtime, st.size, st.ino, lr_id));
    }
    Stat recorded_stat(const std::string& lr_id) {
        auto w = ctx.writer->lock();
        // Columns that were not recorded yet read as 0, the same value the tests use for an
        // unknown inode.
        auto row = w->query_row("SELECT COALESCE(file_mtime, 0), COALESCE(file_size, 0), COALESCE(file_ino, 0) "
                                "FROM images WHERE lr_id = ?",
                                quillo_core::db::params(lr_id));
        EXPECT_TRUE(row && *row);
        return {(*row)->i64(0), (*row)->i64(1), (*row)->i64(2)};
    }
    // nullopt becomes SQL NULL, which means the sidecar was not read yet. That is different from
    // "absent", which says that somebody looked and found none.
    void record_sig(const std::string& lr_id, const std::optional<std::string>& sig) {
        s.exec("UPDATE images SET sidecar_sig = ? WHERE lr_id = ?", quillo_core::db::params(sig, lr_id));
    }
    std::optional<std::string> recorded_sig(const std::string& lr_id) {
        auto w = ctx.writer->lock();
        auto row = w->query_row("SELECT sidecar_sig FROM images WHERE lr_id = ?", quillo_core::db::params(lr_id));
        EXPECT_TRUE(row && *row);
        // NULL is kept apart from a text so that a test can tell "not read yet" from a signature.
        if ((*row)->is_null(0)) return std::nullopt;
        return (*row)->str(0);
    }
    std::vector<srv::journal::Change> journal() {
        auto w = ctx.writer->lock();
        return srv::journal::read_since(*w, 0, 1000);
    }
    // The lr_ids of the files-written events posted so far.
    std::vector<std::string> files_written_events() {
        std::vector<std::string> out;
        // Reading takes the events out of the receiver, so each call returns what was posted since
        // the last one. Events of other kinds are dropped on the way.
        for (auto r = rx.try_recv(); r.status == srv::Received::Status::Event; r = rx.try_recv())
            if (auto* fw = std::get_if<srv::UIEvent::FilesWritten>(&r.event->value)) out.push_back(fw->lr_id);
        return out;
    }
    void switches(bool auto_write, bool jpeg, bool psd) {
        ctx.mirrors->auto_write_keywords.set(auto_write);
        ctx.mirrors->auto_write_keywords_jpeg.set(jpeg);
        ctx.mirrors->auto_write_keywords_psd.set(psd);
    }
};

TEST_F(FileWrites, DestinationConsentAndMissingFiles) {
    enum class Where { none, sidecar, photo };
    struct Case {
        const char* name;
        const char* catalog;
        const char* kind;
        std::string file;  // created unless `missing`
        // `explicit_write` stands for an edit the user asked for, which goes ahead with automatic
        // writing off. `missing` keeps the file from being created.
        bool auto_write, jpeg, psd, explicit_write, missing;
        KeywordWrite want;
        Where where;
        bool pending;
    };
    // Without JPEG consent a folder photo is left alone, while a companion photo falls back to a
    // sidecar. A missing file also parts the kinds: the folder photo goes on the list as Pending,
    // the Lightroom Classic one is skipped and not listed.
    const Case cases[] = {
        {"raw of a folder gets its sidecar", "F", "folder", "shot.CR3", true, false, false, false, false,
         KeywordWrite::Written, Where::sidecar, false},
        {"folder jpeg without consent is left alone", "F", "folder", "a.JPG", true, false, true, false, false,
         KeywordWrite::Skipped, Where::none, false},
        {"folder jpeg with consent is written itself", "F", "folder", "b.jpeg", true, true, false, false, false,
         KeywordWrite::Written, Where::photo, false},
        {"companion jpeg without consent falls back to its sidecar", "V", "vantor", "c.jpg", true, false, false,
         false, false, KeywordWrite::Written, Where::sidecar, false},
        {"independent psb with consent is written itself", "I", "independent", "poster.psb", true, false, true,
         false, false, KeywordWrite::Written, Where::photo, false},
        {"independent psd without consent is left alone", "I", "independent", "d.psd", true, true, false, false,
         false, KeywordWrite::Skipped, Where::none, false},
        {"automatic writing off", "F", "folder", "e.CR3", false, false, false, false, false, KeywordWrite::Skipped,
         Where::none, false},
        {"an explicit edit writes with automatic writing off", "F", "folder", "f.CR3", false, false, false, true,
         false, KeywordWrite::Written, Where::sidecar, false},
        {"missing folder photo owes the write", "F", "folder", "g.CR3", true, false, false, false, true,
         KeywordWrite::Pending, Where::none, true},
        {"missing Lightroom Classic photo is not listed", "L", "lightroom", "h.CR3", true, false, false, false, true,
         KeywordWrite::Skipped, Where::none, false},
        {"Lightroom Classic photo handed over gets its sidecar", "L", "lightroom", "i.dng", true, false, false,
         false, false, KeywordWrite::Written, Where::sidecar, false},
        {"Photos library photo has no file destination", "A", "apple", "j.heic", true, true, true, false, false,
         KeywordWrite::Skipped, Where::none, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for every case, since the mirrors keep the values of the case before.
        switches(c.auto_write, c.jpeg, c.psd);
        const std::string lr_id = "x:" + std::to_string(n++);
        // The file names have different stems, so no case finds a sidecar left by another.
        const fs::path photo = s.tmp / c.file;
        const std::string ext = photo.extension().string();
        if (!c.missing) {
            // Files that may be written themselves need a real container to take a packet. For the
            // others it is enough that the path exists, because an edit goes to a sidecar or
            // nowhere.
            if (ext == ".JPG" || ext == ".jpeg" || ext == ".jpg") jpeg(c.file);
            else if (ext == ".psb" || ext == ".psd") psd(c.file);
            else s.touch(c.file);
        }
        s.add_photo(lr_id, c.catalog, photo.string());
        // Kept so that the cases which must not touch the photo can compare it byte for byte.
        const auto photo_before = c.missing ? fixtures::Bytes{} : read_bytes(photo);

        EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, c.kind, photo.string(), false, kRobin, "",
                                                c.explicit_write),
                  c.want);
        const fs::path sidecar = xmp::sidecar_path(photo);
        // Checked in both directions: a photo written itself, skipped or missing must not get a
        // sidecar either.
        EXPECT_EQ(fs::exists(sidecar), c.where == Where::sidecar);
        if (c.where == Where::sidecar) {
            EXPECT_EQ(lineages_in(xmp::read_sidecar_text(sidecar)), std::vector{kRobinPath});
        }
        if (c.where == Where::photo) {
            // Two cases write into the photo, b.jpeg and poster.psb, so one extension is enough to
            // choose the reader.
            const auto packet = ext == ".psb" ? xmp::psd_packet(photo) : xmp::read_packet_jpeg(photo);
            EXPECT_EQ(lineages_in(packet), std::vector{kRobinPath});
        } else if (!c.missing) {
            EXPECT_EQ(read_bytes(photo), photo_before) << "the photo file itself is untouched";
        }
        EXPECT_EQ(srv::file_sync_is_pending(ctx, lr_id), c.pending);
    }
}

TEST_F(FileWrites, AnUnreadablePacketIsKeptAndThePhotoOwesTheWrite) {
    switches(true, true, false);
    const fs::path raw = s.tmp / "r.CR3";
    s.touch("r.CR3");
    s.add_photo("fp:r", "F", raw.string());
    const fs::path sidecar = xmp::sidecar_path(raw);
    // The bytes 0xff and 0xfe can't occur in UTF-8, so the packet can't be read as text. Writing a
    // new one over it would lose whatever it held.
    write_text(sidecar, "<x:xmpmeta>\xff\xfe not text</x:xmpmeta>");
    const auto sidecar_before = read_bytes(sidecar);

    // A JPEG whose XMP segment is not UTF-8.
    const fs::path jpg = s.tmp / "bad.jpg";
    // The XMP identifier has to open the segment; without it the payload would not count as an XMP
    // packet, and the JPEG would simply look as if it had none.
    std::string payload(xmp::kJpegXmpId);
    payload += "<x:xmpmeta>\xff</x:xmpmeta>";
    write_bytes(jpg, fixtures::with_segment(fixtures::encode_jpeg_solid(16, 16), 0xE1,
                                            fixtures::Bytes(payload.begin(), payload.end())));
    s.add_photo("fp:bad", "F", jpg.string());
    const auto jpg_before = read_bytes(jpg);

    EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:r", "folder", raw.string(), false, kRobin, "", false),
              KeywordWrite::Pending);
    EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:bad", "folder", jpg.string(), false, kRobin, "", false),
              KeywordWrite::Pending);
    // The same sidecar handed over for a Lightroom Classic photo.
    s.add_photo("lr:r", "L", raw.string());
    // The same unreadable sidecar gives Failed here and not Pending, and the photo stays off the
    // list, because owed writes are kept for the file kinds and not for Lightroom photos.
    EXPECT_EQ(srv::write_keywords_into_file(ctx, "lr:r", "lightroom", raw.string(), false, kRobin, "", false),
              KeywordWrite::Failed);
    // The old bytes must survive in full; a write that stopped halfway would show here.
    EXPECT_EQ(read_bytes(sidecar), sidecar_before);
    EXPECT_EQ(read_bytes(jpg), jpg_before);
    EXPECT_TRUE(srv::file_sync_is_pending(ctx, "fp:r"));
    EXPECT_TRUE(srv::file_sync_is_pending(ctx, "fp:bad"));
    EXPECT_FALSE(srv::file_sync_is_pending(ctx, "lr:r"));
    // None of the three attempts changed a file, so the journal has nothing to tell.
    EXPECT_TRUE(journal().empty());
}

TEST_F(FileWrites, SidecarSignatureMovesOnlyFromWhatTheRowHeld) {
    struct Case {
        const char* name;
        bool sidecar_first;                     // the sidecar holds the robin before the edit
        bool remove;                            // the edit removes the robin (else adds it)
        std::optional<std::string> row_sig;     // "" = the sidecar's real signature before
        bool moves;                             // the row takes the new signature
        bool deleted;                           // the removal leaves no sidecar
    };
    // The row moves from the old signature to the new one just when it held the old one. With
    // "1:1" in the row the sidecar had been changed by someone else before this edit; taking the
    // new signature would hide that change, so the row stays and the next scan still sees a
    // difference.
    const Case cases[] = {
        {"a new sidecar moves the row from absent", false, false, "absent", true, false},
        {"a never-read signature stays never read", false, false, std::nullopt, false, false},
        {"an outside edit the row had not seen stays visible", true, false, "1:1", false, false},
        {"an edit of a known sidecar moves the row", true, false, "", true, false},
        {"a removal that empties the sidecar deletes it and records absent", true, true, "", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lr_id = "fp:s" + std::to_string(n);
        const fs::path raw = s.tmp / ("s" + std::to_string(n++) + ".NEF");
        s.touch(raw.filename().string());
        s.add_photo(lr_id, "F", raw.string());
        const fs::path sidecar = xmp::sidecar_path(raw);
        if (c.sidecar_first) {
            // Written directly and not through the server function, so this preparation leaves no
            // journal entry, event or signature behind.
            ASSERT_TRUE(xmp::add_keywords(sidecar, kRobin));
            // An older second keeps the next write's signature apart.
            fs::last_write_time(sidecar, fs::last_write_time(sidecar) - std::chrono::hours(1));
        }
        const std::string before = c.sidecar_first ? sig_of(sidecar) : "absent";
        // The sidecar's real signature is not known when the table is written, so it is filled in
        // here. A missing value stays missing and "1:1" is taken as it stands.
        record_sig(lr_id, c.row_sig && c.row_sig->empty() ? std::optional(before) : c.row_sig);
        const auto journal_before = journal().size();

        // A removal names the leaf, an addition the whole lineage. The conditional gives a
        // temporary, which the const reference keeps alive until the end of the iteration.
        const auto& lineage = c.remove ? std::vector<std::string>{"Robin"} : kWren;
        EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, "folder", raw.string(), c.remove, lineage, "Root", false),
                  KeywordWrite::Written);
        EXPECT_EQ(fs::exists(sidecar), !c.deleted);
        const std::string after = c.deleted ? "absent" : sig_of(sidecar);
        // If both were the same, the check of the row could not tell a signature that moved from
        // one that stayed.
        ASSERT_NE(after, before);
        const auto want = c.moves ? std::optional(after)
                                  : (c.row_sig && c.row_sig->empty() ? std::optional(before) : c.row_sig);
        EXPECT_EQ(recorded_sig(lr_id), want);
        // The journal and the window hear of the write whatever the row held,
        // except for a deleted sidecar, which cannot be stat-ed any more.
        const auto entries = journal();
        EXPECT_EQ(entries.size(), journal_before + (c.deleted ? 0 : 1));
        // Holds for the deleted sidecar too: the window hears of the removal although the journal
        // gets no entry. The call empties the receiver, so the next case starts without old
        // events.
        EXPECT_EQ(files_written_events(), std::vector{lr_id});
    }
}

TEST_F(FileWrites, PhotoStatMovesOnlyFromWhatTheRowHeld) {
    switches(true, true, true);
    struct Case {
        const char* name;
        bool jpeg;
        // What the row claims about the file before the write; the switch from this number to a
        // stat is made below.
        int row;  // 0: the stat before the write; 1: another time; 2: before's time and size, inode unknown;
                  // 3: before's time and size, another inode
        bool moves;
    };
    // The row has to match in time, size and inode, except that a recorded inode of 0 counts as
    // unknown and matches. An inode that is known and different means that another file stands at
    // the path, even with the same time and size.
    const Case cases[] = {
        {"the row held the file as it was", true, 0, true},
        {"the file changed elsewhere since the last scan", true, 1, false},
        {"an unknown inode does not block the re-stamp", true, 2, true},
        {"another inode is another file", true, 3, false},
        {"a Photoshop file likewise", false, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lr_id = "fp:p" + std::to_string(n);
        // Just one branch of the conditional is evaluated, so n moves on by one per case.
        const fs::path photo = c.jpeg ? jpeg("p" + std::to_string(n++) + ".jpg") : psd("p" + std::to_string(n++) + ".psd");
        s.add_photo(lr_id, "F", photo.string());
        const Stat before = lstat_of(photo);
        Stat row = before;
        // Only the inode is changed in this and the next variant, so time and size still match and
        // the inode alone decides.
        if (c.row == 1) row.mtime -= 100;
        if (c.row == 2) row.ino = 0;
        if (c.row == 3) row.ino += 1;
        record_stat(lr_id, row);
        const auto journal_before = journal().size();

        EXPECT_EQ(srv::write_keywords_into_file(ctx, lr_id, "folder", photo.string(), false, kRobin, "", false),
                  KeywordWrite::Written);
        const Stat after = lstat_of(photo);
        // The write may fall into the same second as the creation, but then the size or the inode
        // has to differ. Without a difference the next check would prove nothing.
        ASSERT_NE(after, before);
        // A row that did not match keeps its old stat, so the next scan still finds the file
        // changed and reads it.
        EXPECT_EQ(recorded_stat(lr_id), c.moves ? after : row);
        const auto entries = journal();
        ASSERT_EQ(entries.size(), journal_before + 1) << "the journal hears of the write whatever the row held";
        // One entry was added, so the last one is the entry of this write.
        const auto& e = entries.back();
        EXPECT_EQ(e.kind, "metadata_written");
        EXPECT_EQ(e.photo_id, lr_id);
        ASSERT_TRUE(e.payload.contains("files"));
        ASSERT_EQ(e.payload["files"].size(), 1u);
        const auto& f = e.payload["files"][0];
        EXPECT_EQ(f["path"], photo.string());
        EXPECT_EQ(f["role"], "master");
        // Size and time describe the file after the write, not the one that was replaced.
        EXPECT_EQ(f["size"], after.size);
        EXPECT_EQ(f["mtime"], after.mtime);
        // mtimeMs is in milliseconds and the integer division drops the fraction: 1700000000123
        // becomes 1700000000, the second lstat reports.
        EXPECT_EQ(f["mtimeMs"].get<std::int64_t>() / 1000, after.mtime);
        EXPECT_TRUE(files_written_events().empty()) << "a write into the photo itself posts no window event";
    }
}

TEST_F(FileWrites, AWriteThatChangesNothingIsNeitherStampedNorAnnounced) {
    switches(true, true, false);
    const fs::path photo = jpeg("same.jpg");
    s.add_photo("fp:same", "F", photo.string());
    const fs::path raw = s.tmp / "same.ORF";
    s.touch("same.ORF");
    s.add_photo("fp:raw", "F", raw.string());
    // These two writes prepare the files; what follows repeats them and must find nothing left to
    // do.
    ASSERT_EQ(srv::write_keywords_into_file(ctx, "fp:same", "folder", photo.string(), false, kRobin, "", false),
              KeywordWrite::Written);
    ASSERT_EQ(srv::write_keywords_into_file(ctx, "fp:raw", "folder", raw.string(), false, kRobin, "", false),
              KeywordWrite::Written);
    (void)files_written_events();
    // Journal length and both file stats are taken after the preparation, so a trace found later
    // can come from the repeated writes alone.
    const auto journal_before = journal().size();
    const Stat photo_st = lstat_of(photo);
    const auto sidecar_st = lstat_of(xmp::sidecar_path(raw));
    // Neither value fits the files, so it is easy to see below that the rows were left as planted.
    record_stat("fp:same", {1, 2, 3});
    record_sig("fp:raw", "old");

    // The same lineage again, then the file's own packet again.
    EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:same", "folder", photo.string(), false, kRobin, "", false),
              KeywordWrite::Written);
    EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:raw", "folder", raw.string(), false, kRobin, "", false),
              KeywordWrite::Written);
    // The whole-packet route is fed the packet just read from the file, so there is nothing to
    // change. It still answers true: the file holds what was asked for.
    const ms::MetaTarget jt{ms::MetaTarget::Kind::Jpeg, photo};
    EXPECT_TRUE(srv::restamp_after_own_write(ctx, "fp:same", photo, jt, *xmp::read_packet_jpeg(photo)));
    const fs::path sidecar = xmp::sidecar_path(raw);
    const ms::MetaTarget st{ms::MetaTarget::Kind::Sidecar, sidecar};
    EXPECT_TRUE(srv::restamp_sidecar_after_own_write(ctx, "fp:raw", sidecar, st, *xmp::read_sidecar_text(sidecar)));

    // The comparison includes the inode, so replacing the file with an identical copy would be
    // noticed as well.
    EXPECT_EQ(lstat_of(photo), photo_st);
    EXPECT_EQ(lstat_of(sidecar), sidecar_st);
    EXPECT_EQ(recorded_stat("fp:same"), (Stat{1, 2, 3}));
    EXPECT_EQ(recorded_sig("fp:raw"), "old");
    EXPECT_EQ(journal().size(), journal_before);
    EXPECT_TRUE(files_written_events().empty());
}

TEST_F(FileWrites, WholePacketWritesRestampAndFailuresLeaveTheRow) {
    const fs::path photo = jpeg("w.jpg");
    s.add_photo("fp:w", "F", photo.string());
    const Stat before = lstat_of(photo);
    // The row must describe the present file before the write, or the new stat would not be taken
    // over.
    record_stat("fp:w", before);
    // A packet built from an empty one, with nothing but the title. It is written as a whole,
    // unlike a keyword edit, which changes the packet the file already has.
    std::string packet = xmp::set_lang_alt_in_packet(xmp::empty_packet(), "dc:title", xmp::kDeclDc, "x-default",
                                                     std::string("Robin at dawn"));
    const ms::MetaTarget jt{ms::MetaTarget::Kind::Jpeg, photo};
    ASSERT_TRUE(srv::restamp_after_own_write(ctx, "fp:w", photo, jt, packet));
    EXPECT_EQ(recorded_stat("fp:w"), lstat_of(photo));
    EXPECT_EQ(xmp::read_lang_alt_in_packet(*xmp::read_packet_jpeg(photo), "dc:title", "x-default"), "Robin at dawn");

    const fs::path raw = s.tmp / "w.CR2";
    s.touch("w.CR2");
    s.add_photo("fp:wr", "F", raw.string());
    // "absent" is true at this point, so the row may move to the signature of the sidecar about to
    // be created.
    record_sig("fp:wr", "absent");
    const fs::path sidecar = xmp::sidecar_path(raw);
    const ms::MetaTarget st{ms::MetaTarget::Kind::Sidecar, sidecar};
    ASSERT_TRUE(srv::restamp_sidecar_after_own_write(ctx, "fp:wr", sidecar, st, packet));
    EXPECT_EQ(recorded_sig("fp:wr"), sig_of(sidecar));
    // One event for two writes: the sidecar write posts it, the write into the JPEG before it does
    // not.
    EXPECT_EQ(files_written_events(), std::vector<std::string>{"fp:wr"});

    // A file that is not a JPEG any more: the write fails, the row stays.
    write_text(photo, "not a jpeg");
    // The row is set to the broken file's own stat, so it would match and is no reason to hold a
    // re-stamp back. What has to leave row and journal alone is the failed write.
    const Stat broken = lstat_of(photo);
    record_stat("fp:w", broken);
    const auto journal_before = journal().size();
    EXPECT_FALSE(srv::restamp_after_own_write(ctx, "fp:w", photo, jt, packet));
    EXPECT_EQ(recorded_stat("fp:w"), broken);
    EXPECT_EQ(journal().size(), journal_before);
}

TEST_F(FileWrites, ADeferringThreadRecordsJpegEditsAndWritesThemLater) {
    switches(true, true, false);
    const fs::path photo = jpeg("batch.jpg");
    s.add_photo("fp:b", "F", photo.string());
    const fs::path raw = s.tmp / "batch.CR3";
    s.touch("batch.CR3");
    s.add_photo("fp:braw", "F", raw.string());
    const auto photo_before = read_bytes(photo);

    // The batch worker's photo, on a thread of its own as the workers run.
    std::vector<ms::DeferredLineage> entries, left;
    std::jthread([&] {
        // From here on this thread's edits of the JPEG are recorded and not written, so the file
        // can be rewritten for all of them later.
        ms::start_deferring();
        EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:b", "folder", photo.string(), false, kRobin, "", false),
                  KeywordWrite::Deferred);
        EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:b", "folder", photo.string(), false, kWren, "", false),
                  KeywordWrite::Deferred);
        EXPECT_EQ(
            srv::write_keywords_into_file(ctx, "fp:b", "folder", photo.string(), true, {"Robin"}, "Root", false),
            KeywordWrite::Deferred);
        // A sidecar is not part of the photo's one rewrite: it is written at once.
        EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:braw", "folder", raw.string(), false, kRobin, "", false),
                  KeywordWrite::Written);
        // Taken before deferring stops, because stop_deferring hands back whatever is still
        // recorded. `left` being empty then also shows that the sidecar edit was not recorded.
        entries = ms::take_deferred(photo);
        left = ms::stop_deferring();
        // The worker is done with the photo: the next edit is written at once.
        EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:braw", "folder", raw.string(), false, kWren, "", false),
                  KeywordWrite::Written);
    }).join();
    EXPECT_EQ(read_bytes(photo), photo_before) << "nothing written while deferring";
    EXPECT_TRUE(left.empty());
    ASSERT_EQ(entries.size(), 3u);
    // The last field is true for an addition and false for a removal, the reverse of the `remove`
    // argument in the calls above.
    EXPECT_EQ(entries[0], (ms::DeferredLineage{photo, kRobin, "", true}));
    EXPECT_EQ(entries[2], (ms::DeferredLineage{photo, {"Robin"}, "Root", false}));

    // A missing file among the entries lists the photo and the rest goes on.
    entries.insert(entries.begin() + 1, ms::DeferredLineage{s.tmp / "gone.jpg", kWren, "", true});
    const auto journal_before = journal().size();
    // False because one of the four entries failed, although the other three were written.
    // Stopping at the missing file would have left the robin in place.
    EXPECT_FALSE(srv::write_lineage_now(ctx, "fp:b", entries));
    // Adding robin and wren and then removing the robin leaves the wren; in another order the
    // removal could come before the addition and the robin would stay.
    EXPECT_EQ(lineages_in(xmp::read_packet_jpeg(photo)), std::vector{kWrenPath}) << "added, added, removed in order";
    EXPECT_TRUE(srv::file_sync_is_pending(ctx, "fp:b"));
    EXPECT_EQ(journal().size(), journal_before + 3) << "each entry is its own rewrite";
}

TEST_F(FileWrites, ConcurrentWritersOfOneFileLoseNoEditAndLeaveTheRowCurrent) {
    switches(true, true, false);
    const fs::path photo = jpeg("shared.jpg");
    s.add_photo("fp:c", "F", photo.string());
    // The chain needs a true starting point. If the row did not match the file before the first
    // write, that write would leave the row alone, and so would those after it.
    record_stat("fp:c", lstat_of(photo));
    // Four threads with eight lineages each make 32, and no two are the same: they run from
    // Root|T0|L0 to Root|T3|L7.
    constexpr int kThreads = 4, kEach = 8;
    {
        // The jthreads join when the vector is destroyed at the end of this block, so the checks
        // below see the work of every writer finished.
        std::vector<std::jthread> threads;
        // The thread number is captured by value, because the loop changes t while the threads are
        // running.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::vector<std::string> lineage{"Root", "T" + std::to_string(t), "L" + std::to_string(i)};
                    EXPECT_EQ(srv::write_keywords_into_file(ctx, "fp:c", "folder", photo.string(), false, lineage,
                                                            "", false),
                              KeywordWrite::Written);
                }
            });
    }
    // Each write reads the packet, adds a lineage and puts the file back. Two writers working from
    // the same old packet would lose a lineage and leave fewer than 32.
    EXPECT_EQ(lineages_in(xmp::read_packet_jpeg(photo)).size(), std::size_t{kThreads * kEach});
    // Each write's before-stat is the previous write's after-stat, so the
    // chain of guarded updates ends at the file as it is.
    EXPECT_EQ(recorded_stat("fp:c"), lstat_of(photo));
}

}  // namespace

namespace {

// A group whose files are renamed but whose database work cannot commit:
// nothing is reported committed, the photos stay owed (their marks are not
// taken off), and the replay brings them up to date and off the list.
TEST_F(FileWrites, AGroupThatCannotCommitLeavesItsPhotosOwedAndTheReplayRepairsThem) {
    switches(true, true, false);
    std::vector<std::string> ids;
    std::vector<fs::path> photos;
    std::vector<quillo_core::store::PendingMark> seen;
    for (int i = 0; i < 2; ++i) {
        ids.push_back("fg:" + std::to_string(i));
        photos.push_back(jpeg("g" + std::to_string(i) + ".jpg"));
        s.add_photo(ids.back(), "F", photos.back().string());
        record_stat(ids.back(), lstat_of(photos.back()));
    }
    {
        // The photos are listed before any file is touched, so a failure at any later point finds
        // them already owed. The block gives the lock back before the writes start.
        auto w = ctx.writer->lock();
        const std::vector<std::string> kinds{"folder", "folder"};
        auto marked = quillo_core::store::mark_file_sync_pending_new(*w, ids, kinds);
        ASSERT_TRUE(marked && marked->size() == 2);
        // The mark as seen now is what the group later compares with, so a marking made by another
        // writer in between would stay.
        for (const auto& m : *marked) seen.push_back(m.seen());
    }
    {
        // The writes below are not handed the group; while it exists they rename their files at
        // once and leave their database work for the commit.
        srv::OwnWriteGroup group(ctx);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(srv::write_keywords_into_file(ctx, ids[i], "folder", photos[i].string(), false, kRobin, "", false),
                      KeywordWrite::Written);
            // Only noted here; the mark comes off together with the rest of the group's database
            // work, or not at all.
            group.clear_mark_on_commit(ids[i], seen[i]);
        }
        EXPECT_EQ(group.pending(), 2u);
        // The files are in place before the group commits.
        for (const auto& p : photos) EXPECT_EQ(lineages_in(xmp::read_packet_jpeg(p)), std::vector<std::string>{kRobinPath});
        // Without the changes table the group's database work can't go through. The files are not
        // affected, which gives the state this test needs: new files and an old database.
        s.exec("ALTER TABLE changes RENAME TO changes_away");
        EXPECT_FALSE(group.commit());
        s.exec("ALTER TABLE changes_away RENAME TO changes");
        // A failed commit also empties the group, so nothing is left for its destructor to try
        // again. The repair is up to the list of owed photos.
        EXPECT_EQ(group.pending(), 0u);
    }
    for (const auto& id : ids) EXPECT_TRUE(srv::file_sync_is_pending(ctx, id)) << id;

    // The files already hold the lineage, yet both photos count, because their rows still have to
    // be brought up to date.
    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(srv::file_sync_is_pending(ctx, ids[i])) << ids[i];
        // The rows kept the stat from before the writes until now; the replay makes them agree
        // with the files.
        EXPECT_EQ(recorded_stat(ids[i]), lstat_of(photos[i])) << ids[i];
        EXPECT_EQ(lineages_in(xmp::read_packet_jpeg(photos[i])), std::vector<std::string>{kRobinPath}) << ids[i];
    }
}

// The group flushes the folders of its renames once before it commits.
// When a folder cannot be flushed (here it was moved away in between), the
// renames are not known to last: the group reports failure, the rows follow
// the files as they are, the photos stay owed, and the replay takes them
// off once their files hold the lineage.
TEST_F(FileWrites, AGroupWhoseFolderCannotBeFlushedLeavesItsPhotosOwed) {
    switches(true, true, false);
    // A folder of its own can be moved away without disturbing the rest of the temporary
    // directory.
    fs::create_directories(s.tmp / "moving");
    std::vector<std::string> ids;
    std::vector<fs::path> photos;
    std::vector<quillo_core::store::PendingMark> seen;
    for (int i = 0; i < 2; ++i) {
        ids.push_back("ff:" + std::to_string(i));
        photos.push_back(jpeg("moving/f" + std::to_string(i) + ".jpg"));
        s.add_photo(ids.back(), "F", photos.back().string());
        record_stat(ids.back(), lstat_of(photos.back()));
    }
    {
        auto w = ctx.writer->lock();
        const std::vector<std::string> kinds{"folder", "folder"};
        auto marked = quillo_core::store::mark_file_sync_pending_new(*w, ids, kinds);
        ASSERT_TRUE(marked && marked->size() == 2);
        for (const auto& m : *marked) seen.push_back(m.seen());
    }
    {
        srv::OwnWriteGroup group(ctx);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(srv::write_keywords_into_file(ctx, ids[i], "folder", photos[i].string(), false, kRobin, "", false),
                      KeywordWrite::Written);
            group.clear_mark_on_commit(ids[i], seen[i]);
        }
        // The move falls between the renames of the files and the commit, which then can't find
        // the folder it has to flush.
        fs::rename(s.tmp / "moving", s.tmp / "moved");
        EXPECT_FALSE(group.commit());
        // Moved back before the stats are compared and the replay runs, since both use the
        // recorded paths.
        fs::rename(s.tmp / "moved", s.tmp / "moving");
        EXPECT_EQ(group.pending(), 0u);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(srv::file_sync_is_pending(ctx, ids[i])) << ids[i];
        // Unlike after the commit that failed in the database, the rows are already current here.
        // What the failed flush holds back is taking off the marks.
        EXPECT_EQ(recorded_stat(ids[i]), lstat_of(photos[i])) << ids[i];
    }
    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(srv::file_sync_is_pending(ctx, ids[i])) << ids[i];
        EXPECT_EQ(lineages_in(xmp::read_packet_jpeg(photos[i])), std::vector<std::string>{kRobinPath}) << ids[i];
    }
}

}  // namespace

namespace {

// The replay takes a photo's mark off in the transaction of its re-stamps
// and journal rows: work that cannot commit reports no photo brought up to
// date and leaves every one owed, and the next replay repairs them.
TEST_F(FileWrites, AReplayThatCannotCommitCountsNothingAndLeavesItsPhotosOwed) {
    switches(true, true, false);
    std::vector<std::string> ids;
    std::vector<fs::path> photos;
    for (int i = 0; i < 3; ++i) {
        ids.push_back("fr:" + std::to_string(i));
        photos.push_back(jpeg("r" + std::to_string(i) + ".jpg"));
        s.add_photo(ids.back(), "F", photos.back().string());
        record_stat(ids.back(), lstat_of(photos.back()));
        // No keyword is written beforehand, unlike in the group tests; being listed is enough for
        // the replay to take the photo up.
        ASSERT_TRUE(srv::mark_file_sync_pending(ctx, ids.back()));
    }
    s.exec("ALTER TABLE changes RENAME TO changes_away");
    // 0 and not 3: a photo counts once its database work is committed, however far its file got.
    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 0u);
    s.exec("ALTER TABLE changes_away RENAME TO changes");
    for (const auto& id : ids) EXPECT_TRUE(srv::file_sync_is_pending(ctx, id)) << id;

    // The same call succeeds once the table is back, with no new marking needed in between.
    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(srv::file_sync_is_pending(ctx, ids[i])) << ids[i];
        // The row has to match the file as it is after the replay, whether or not the failed run
        // had already changed it.
        EXPECT_EQ(recorded_stat(ids[i]), lstat_of(photos[i])) << ids[i];
    }
}

}  // namespace
