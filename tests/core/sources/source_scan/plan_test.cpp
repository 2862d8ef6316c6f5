/*
 * Checks how a walk of a source folder is compared with the stored photos and turned into a plan
 * of ingests, refreshes, moves and retirements, and the steps around such a plan. The planning
 * tests build both sides in memory with walked() and known(), whose defaults agree, so a test
 * spells out only the values that matter to it. Collapsing RAW and JPEG pairs shortens a walked
 * list, holding unreadable paths edits a plan's retire list, and adoption takes items out of an
 * ingest list while it rewrites database rows. Only the adoption tests need a database.
 */
#include "core/sources/source_scan/plan.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"
#include "core/sources/source.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace quillo_core;
using namespace quillo_core::source_scan;

namespace {

// The defaults of 100 and 10 equal those of known(), so two entries with the same inode look like
// one unedited file. An inode of 0 means that none is known. The relative folder is not derived
// from the path; a test that compares it must pass it.
ScannedFile walked(std::string path, std::uint64_t ino, std::uint64_t mtime = 100, std::uint64_t size = 10,
                   std::string rel_dir = "") {
    return ScannedFile{.sidecar = std::nullopt, .dop = std::nullopt, .path = std::move(path), .rel_dir = std::move(rel_dir), .mtime = mtime, .size = size, .ino = ino};
}

// Both signatures start empty, meaning nothing was recorded yet, which differs from a recorded
// "absent". dxo_pending is not set here, and the tests rely on it being false by default.
KnownFile known(std::string id, std::string path, std::uint64_t ino, std::uint64_t mtime = 100,
                std::uint64_t size = 10) {
    return KnownFile{.lr_id = std::move(id),
                     .path = std::move(path),
                     .sidecar_sig = std::nullopt,
                     .dop_sig = std::nullopt,
                     .mtime = mtime,
                     .size = size,
                     .ino = ino};
}

// Keeps the order of the items, so comparing the result also checks the order of the plan.
std::vector<std::string> paths_of(const std::vector<IngestItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
}

// The inode (77 here) does not enter the signature. A file with mtime 0 and size 0 gives "0:0",
// which stays distinct from a missing file.
TEST(SidecarSig, FormatsMtimeColonSizeOrAbsent) {
    EXPECT_EQ(sidecar_sig_of(std::optional<SidecarStat>(SidecarStat{1700000000, 5120})), "1700000000:5120");
    EXPECT_EQ(sidecar_sig_of(std::optional<FileStat>(FileStat{0, 0, 77})), "0:0");
    EXPECT_EQ(sidecar_sig_of(std::optional<SidecarStat>()), "absent");
    EXPECT_EQ(sidecar_sig_of(std::nullopt), "absent");
}

// The pending flag wins even over equal signatures. Without it, a photo with no stored signature
// counts as changed only if a file is there now; otherwise the two signature strings are compared.
TEST(DopChanged, PendingThenMissingSignatureThenComparison) {
    KnownFile k = known("fp:a", "/r/a.nef", 1);
    ScannedFile s = walked("/r/a.nef", 1);
    EXPECT_FALSE(dop_changed(k, s));  // never had one, still none
    s.dop = SidecarStat{5, 6};
    EXPECT_TRUE(dop_changed(k, s));  // one appeared
    k.dop_sig = "5:6";
    EXPECT_FALSE(dop_changed(k, s));
    k.dxo_pending = true;
    EXPECT_TRUE(dop_changed(k, s));  // an edit waits for its rendering
    k.dxo_pending = false;
    s.dop.reset();
    EXPECT_TRUE(dop_changed(k, s));  // "5:6" against "absent"
    // Once the loss is stored as "absent", the photo counts as unchanged again, so a removed file
    // is not reported on each scan.
    k.dop_sig = "absent";
    EXPECT_FALSE(dop_changed(k, s));
}

// A rename is recognised by inode, mtime and size together. In the first block all three agree (7,
// 100, 10) and the photo keeps its identifier; in the second the mtime is 200 instead of 100, so
// the same inode is not enough.
TEST(PlanScan, FollowsRenamesAndRetiresEditedRenames) {
    // Renamed only: a move with the old identifier.
    {
        const ScanPlan p = plan_scan({known("fp:a", "/r/a.jpg", 7)}, {walked("/r/sub/b.jpg", 7, 100, 10, "sub")});
        ASSERT_EQ(p.moves.size(), 1u);
        EXPECT_EQ(p.moves[0], (MoveItem{"fp:a", "/r/sub/b.jpg", "sub", 100, 10, 7}));
        EXPECT_TRUE(p.ingest.empty());
        EXPECT_TRUE(p.retire.empty());
    }
    // Renamed and edited: a new photo, the old one retired.
    {
        const ScanPlan p = plan_scan({known("fp:a", "/r/a.jpg", 7)}, {walked("/r/b.jpg", 7, 200)});
        EXPECT_TRUE(p.moves.empty());
        EXPECT_EQ(paths_of(p.ingest), std::vector<std::string>{"/r/b.jpg"});
        EXPECT_EQ(p.retire, std::vector<std::string>{"fp:a"});
        // The identifier comes from the walked path and stat, not from the retired row.
        EXPECT_EQ(p.ingest[0].lr_id, source::new_folder_lr_id("", "/r/b.jpg", 7, 200, 10));
    }
}

// The known path now holds inode 2, while inode 1, the photo itself, lies in the archive folder.
// If a path match were accepted as soon as it is seen, the walk that lists /r/a.jpg first would
// give "fp:old" to the new file. The move must win in both orders.
TEST(PlanScan, FileReplacedInPlaceWhileOldFileMovedDoesNotDependOnWalkOrder) {
    const std::vector<KnownFile> k = {known("fp:old", "/r/a.jpg", 1)};
    const ScannedFile at_old_path = walked("/r/a.jpg", 2, 300, 99);
    const ScannedFile moved = walked("/r/archive/a.jpg", 1, 100, 10, "archive");
    for (const auto& order : {std::vector<ScannedFile>{at_old_path, moved}, std::vector<ScannedFile>{moved, at_old_path}}) {
        const ScanPlan p = plan_scan(k, order);
        ASSERT_EQ(p.moves.size(), 1u);
        EXPECT_EQ(p.moves[0].lr_id, "fp:old");
        EXPECT_EQ(p.moves[0].path, "/r/archive/a.jpg");
        EXPECT_EQ(paths_of(p.ingest), std::vector<std::string>{"/r/a.jpg"});
        // The new file at the old path is no refresh of "fp:old", because the move has already
        // claimed that photo.
        EXPECT_TRUE(p.refresh.empty());
        EXPECT_TRUE(p.retire.empty());
    }
}

// Six known photos stay at their paths. Three need a refresh, each for a different reason, and
// three count as unchanged.
TEST(PlanScan, RefreshesOnFileOrSidecarChangesAndCountsTheRest) {
    KnownFile edited = known("fp:edited", "/r/edited.jpg", 1);
    KnownFile xmp = known("fp:xmp", "/r/xmp.jpg", 2);
    xmp.sidecar_sig = "50:5";
    KnownFile pending = known("fp:pending", "/r/pending.nef", 3);
    pending.dop_sig = "absent";
    // No .dop file exists on either side, so this flag alone causes the refresh.
    pending.dxo_pending = true;
    KnownFile plain = known("fp:plain", "/r/plain.jpg", 4);
    // Stored without an inode but walked with inode 5: the path identifies the photo, and the
    // inode is reported for storing.
    KnownFile no_ino = known("fp:noino", "/r/noino.jpg", 0);
    KnownFile xmp_same = known("fp:xmpsame", "/r/xmpsame.jpg", 6);
    xmp_same.sidecar_sig = "50:5";

    // Only the mtime differs, 101 against 100; the inode and size are the same.
    ScannedFile s_edited = walked("/r/edited.jpg", 1, 101);
    ScannedFile s_xmp = walked("/r/xmp.jpg", 2);
    s_xmp.sidecar = SidecarStat{60, 5};
    ScannedFile s_xmp_same = walked("/r/xmpsame.jpg", 6);
    s_xmp_same.sidecar = SidecarStat{50, 5};

    const ScanPlan p = plan_scan({edited, xmp, pending, plain, no_ino, xmp_same},
                                 {s_edited, s_xmp, walked("/r/pending.nef", 3), walked("/r/plain.jpg", 4),
                                  walked("/r/noino.jpg", 5), s_xmp_same});
    ASSERT_EQ(p.refresh.size(), 3u);
    EXPECT_EQ(p.refresh[0].lr_id, "fp:edited");
    EXPECT_TRUE(p.refresh[0].file_changed);
    EXPECT_EQ(p.refresh[0].mtime, 101u);
    EXPECT_EQ(p.refresh[1].lr_id, "fp:xmp");
    EXPECT_FALSE(p.refresh[1].file_changed);
    // The refresh carries the signatures of the walk, "60:5" here, and not the stored "50:5", so
    // that storing them settles the change.
    EXPECT_EQ(p.refresh[1].sidecar_sig, "60:5");
    EXPECT_EQ(p.refresh[1].dop_sig, "absent");
    EXPECT_EQ(p.refresh[2].lr_id, "fp:pending");
    EXPECT_TRUE(p.refresh[2].dop_changed);
    // These are plain, no_ino and xmp_same. A photo that only gains an inode still counts as
    // unchanged.
    EXPECT_EQ(p.unchanged, 3u);
    EXPECT_EQ(p.ino_backfill, (std::vector<std::pair<std::string, std::uint64_t>>{{"fp:noino", 5}}));
    EXPECT_TRUE(p.ingest.empty());
    EXPECT_TRUE(p.retire.empty());
}

// The mtime of 999 forces a refresh while the walk reports inode 0. Passing that 0 on would erase
// the stored 42, and a photo without an inode can no longer be followed through a rename.
TEST(PlanScan, RefreshKeepsKnownInodeWhenWalkHasNone) {
    const ScanPlan p = plan_scan({known("fp:a", "/r/a.jpg", 42)}, {walked("/r/a.jpg", 0, 999)});
    ASSERT_EQ(p.refresh.size(), 1u);
    EXPECT_EQ(p.refresh[0].ino, 42u);
}

// The link would pass as a move of "fp:a" by its inode, mtime and size. The file still at the
// known path claims the photo, so the link is left over and is ingested as a photo of its own.
TEST(PlanScan, OneKnownPhotoIsClaimedAtMostOnce) {
    // A hard link to an unchanged photo: same inode, mtime and size elsewhere.
    const ScanPlan p = plan_scan({known("fp:a", "/r/a.jpg", 9)}, {walked("/r/a.jpg", 9), walked("/r/link.jpg", 9)});
    EXPECT_EQ(p.unchanged, 1u);
    EXPECT_TRUE(p.moves.empty());
    EXPECT_EQ(paths_of(p.ingest), std::vector<std::string>{"/r/link.jpg"});
    // Two known rows at one path: the later wins the path, the earlier retires.
    const ScanPlan dup = plan_scan({known("fp:first", "/r/a.jpg", 0), known("fp:second", "/r/a.jpg", 0)},
                                   {walked("/r/a.jpg", 0)});
    EXPECT_EQ(dup.unchanged, 1u);
    EXPECT_EQ(dup.retire, std::vector<std::string>{"fp:first"});
}

// Inode 0 is no value to match on. The walked file agrees with "fp:3" and "fp:1" in inode 0, mtime
// 100 and size 10, yet it is ingested as new. The retire list keeps the order of the known list
// and is not sorted, as 3, 1, 2 shows.
TEST(PlanScan, RetireFollowsKnownOrderAndPhotosWithoutInodeNeverMove) {
    const ScanPlan p = plan_scan({known("fp:3", "/r/3.jpg", 0), known("fp:1", "/r/1.jpg", 0), known("fp:2", "/r/2.jpg", 5)},
                                 {walked("/r/elsewhere.jpg", 0)});
    EXPECT_EQ(p.retire, (std::vector<std::string>{"fp:3", "fp:1", "fp:2"}));
    EXPECT_EQ(p.ingest.size(), 1u);
}

// A full rescan puts each walked file in the ingest list, so the moves, refreshes and the
// unchanged count stay empty. Files still recognised by path or inode keep their identifier.
TEST(PlanRescanFull, KeepsEveryRecognisedIdentifier) {
    const std::vector<KnownFile> k = {known("fp:path", "/r/a.jpg", 1), known("fp:ino", "/r/old.jpg", 2),
                                      known("fp:gone", "/r/gone.jpg", 3)};
    const ScanPlan p = plan_rescan_full(k, {walked("/r/a.jpg", 1, 555, 1), walked("/r/new_name.jpg", 2, 777, 2),
                                            walked("/r/fresh.jpg", 4)});
    ASSERT_EQ(p.ingest.size(), 3u);
    EXPECT_EQ(p.ingest[0].lr_id, "fp:path");
    EXPECT_EQ(p.ingest[0].mtime, 555u);
    // Matched by inode 2 alone: the mtime is 777 instead of 100 and the size 2 instead of 10.
    // plan_scan would treat such an edited rename as a new photo.
    EXPECT_EQ(p.ingest[1].lr_id, "fp:ino");
    EXPECT_EQ(p.ingest[1].path, "/r/new_name.jpg");
    EXPECT_EQ(p.ingest[2].lr_id, source::new_folder_lr_id("", "/r/fresh.jpg", 4, 100, 10));
    EXPECT_EQ(p.retire, std::vector<std::string>{"fp:gone"});
    EXPECT_TRUE(p.moves.empty() && p.refresh.empty() && p.ino_backfill.empty());
    EXPECT_EQ(p.unchanged, 0u);
}

// Thousands of rows, so that the indexes grow and probe: the plan must be the
// one the small cases above describe.
TEST(PlanScan, LargeSourceMixOfUnchangedRenamedGoneAndNew) {
    std::vector<KnownFile> k;
    std::vector<ScannedFile> w;
    std::vector<std::string> gone;
    // Starts at 1 because inode 0 means unknown. The remainder by 4 splits the 4000 rows into four
    // groups of 1000. New files get inodes above 100000, out of reach of the known 1 to 4000, so
    // they cannot pass as moves.
    for (std::uint64_t i = 1; i <= 4000; ++i) {
        const std::string path = "/r/d" + std::to_string(i % 37) + "/IMG_" + std::to_string(i) + ".jpg";
        k.push_back(known("fp:" + std::to_string(i), path, i, 1000 + i, i));
        if (i % 4 == 0) w.push_back(walked(path, i, 1000 + i, i));                      // unchanged
        else if (i % 4 == 1) w.push_back(walked(path + ".renamed.jpg", i, 1000 + i, i));  // moved
        else if (i % 4 == 2) gone.push_back("fp:" + std::to_string(i));                   // gone
        else w.push_back(walked("/r/new/" + std::to_string(i) + ".jpg", 100000 + i));     // new
    }
    const ScanPlan p = plan_scan(k, w);
    EXPECT_EQ(p.unchanged, 1000u);
    EXPECT_EQ(p.moves.size(), 1000u);
    EXPECT_EQ(p.ingest.size(), 1000u);
    // Not retired: the known photos of the "new" rows are gone too.
    std::vector<std::string> want_retire;
    // Built in the order of the known list, which the plan must keep. The two groups give 2000
    // identifiers.
    for (std::uint64_t i = 1; i <= 4000; ++i)
        if (i % 4 == 2 || i % 4 == 3) want_retire.push_back("fp:" + std::to_string(i));
    EXPECT_EQ(p.retire, want_retire);
    for (const MoveItem& m : p.moves) EXPECT_TRUE(m.path.ends_with(".renamed.jpg")) << m.path;
}

// ------------------------------------------------------------ RAW + JPEG

std::vector<std::string> paths_of(const std::vector<ScannedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

// A pair needs the same folder and the same stem; the case of the extension does not matter. The
// two IMG_2 files lie in different folders and both stay.
TEST(CollapsePairs, NewPairsKeepTheRawAndRememberTheJpeg) {
    const std::vector<ScannedFile> w = {walked("/r/IMG_1.JPG", 1), walked("/r/IMG_1.CR3", 2), walked("/r/other.jpg", 3),
                                        walked("/r/d/IMG_2.nef", 4), walked("/r/e/IMG_2.jpg", 5)};
    const CollapsedWalk c = collapse_raw_jpeg_pairs({}, w);
    EXPECT_EQ(paths_of(c.files),
              (std::vector<std::string>{"/r/IMG_1.CR3", "/r/other.jpg", "/r/d/IMG_2.nef", "/r/e/IMG_2.jpg"}));
    ASSERT_EQ(c.fallbacks.size(), 1u);
    // The map is keyed by the path of the RAW, and its value is the whole walked entry of the
    // JPEG, including its stat.
    EXPECT_EQ(c.fallbacks.at("/r/IMG_1.CR3"), w[0]);
}

// One JPEG goes to one RAW only: IMG_1.NEF gets it, while IMG_1.cr3 stays in the list without a
// fallback. Folding only ASCII letters would match "IMG_1" with "img_1" but would keep "ÉTÉ" and
// "été" apart.
TEST(CollapsePairs, SeveralRawsPairTheSmallestPathsAndStemsFoldFullUnicode) {
    const std::vector<ScannedFile> w = {walked("/r/IMG_1.cr3", 1), walked("/r/IMG_1.NEF", 2), walked("/r/img_1.jpg", 3),
                                        walked("/r/ÉTÉ.NEF", 4), walked("/r/été.jpeg", 5)};
    const CollapsedWalk c = collapse_raw_jpeg_pairs({}, w);
    EXPECT_EQ(paths_of(c.files), (std::vector<std::string>{"/r/IMG_1.cr3", "/r/IMG_1.NEF", "/r/ÉTÉ.NEF"}));
    ASSERT_EQ(c.fallbacks.size(), 2u);
    EXPECT_EQ(c.fallbacks.at("/r/IMG_1.NEF").path, "/r/img_1.jpg");  // "N" sorts before "c"
    EXPECT_EQ(c.fallbacks.at("/r/ÉTÉ.NEF").path, "/r/été.jpeg");
}

TEST(CollapsePairs, PairsAmongThousandsOfFiles) {
    std::vector<ScannedFile> w;
    for (int i = 0; i < 3000; ++i) w.push_back(walked("/r/d" + std::to_string(i % 50) + "/DSC_" + std::to_string(i) + ".JPG", 1 + i));
    w.push_back(walked("/r/d7/pair.NEF", 9001));
    // Inserted in the middle, about 1500 entries before its RAW, so the pair must be found without
    // the two being neighbours.
    w.insert(w.begin() + 1500, walked("/r/d7/PAIR.jpg", 9002));
    w.push_back(walked("/r/d8/pair.jpg", 9003));  // another folder: no pair
    const CollapsedWalk c = collapse_raw_jpeg_pairs({}, w);
    // Of 3003 walked files, only the paired JPEG is set aside, which leaves 3002.
    EXPECT_EQ(c.files.size(), w.size() - 1);
    ASSERT_EQ(c.fallbacks.size(), 1u);
    EXPECT_EQ(c.fallbacks.at("/r/d7/pair.NEF").path, "/r/d7/PAIR.jpg");
}

// Being known outranks the preference for the RAW. If the known JPEG were set aside, a plan made
// from the shortened list would miss its path and retire "fp:j", so here the RAW is dropped
// instead and no fallback is recorded.
TEST(CollapsePairs, AKnownMemberStaysThePhoto) {
    // JPEG known by path, RAW newly copied beside it.
    {
        const CollapsedWalk c = collapse_raw_jpeg_pairs({known("fp:j", "/r/IMG_1.JPG", 1)},
                                                        {walked("/r/IMG_1.JPG", 1), walked("/r/IMG_1.NEF", 2)});
        EXPECT_EQ(paths_of(c.files), std::vector<std::string>{"/r/IMG_1.JPG"});
        EXPECT_TRUE(c.fallbacks.empty());
    }
    // RAW known by its stat only (it was renamed with its JPEG).
    {
        // The stored path is the old name; inode 7, mtime 100 and size 10 identify the RAW.
        const CollapsedWalk c = collapse_raw_jpeg_pairs({known("fp:r", "/r/old.NEF", 7, 100, 10)},
                                                        {walked("/r/new.jpg", 8), walked("/r/new.NEF", 7)});
        EXPECT_EQ(paths_of(c.files), std::vector<std::string>{"/r/new.NEF"});
    }
    // Nothing to set aside: the list is unchanged.
    {
        const std::vector<ScannedFile> w = {walked("/r/a.jpg", 1), walked("/r/b.NEF", 2)};
        const CollapsedWalk c = collapse_raw_jpeg_pairs({}, w);
        EXPECT_EQ(c.files, w);
        EXPECT_TRUE(c.fallbacks.empty());
    }
}

// ------------------------------------------------------------ unreadable

UnreadablePath unreadable(std::string path) {
    UnreadablePath u;
    u.path = std::move(path);
    return u;
}

// A folder that cannot be read yields no files, so its photos look gone; this step takes them off
// the retire list. The match ends at a separator: "/r/a/b/" covers "/r/a/b/x.jpg" and "/r/a/b"
// itself, but not "/r/a/bc/y.jpg". Backslash paths work the same way, and an empty stored path
// lies under nothing.
TEST(HoldUnreadable, KeepsPhotosUnderUnreadablePathsOnly) {
    const std::vector<KnownFile> k = {known("fp:ab", "/r/a/b/x.jpg", 1), known("fp:abc", "/r/a/bc/y.jpg", 2),
                                      known("fp:exact", "/r/a/b", 3), known("fp:empty", "", 4),
                                      known("fp:win", "C:\\r\\q\\z.jpg", 5)};
    ScanPlan p;
    // Filled by hand, as if the walk had found none of the five photos.
    p.retire = {"fp:ab", "fp:abc", "fp:exact", "fp:empty", "fp:win"};
    const std::size_t held =
        hold_unreadable_retires(p, k, {unreadable("/r/a/b/"), unreadable("C:\\r\\q\\")});
    // The result is the number of entries taken out: "fp:ab", "fp:exact" and "fp:win".
    EXPECT_EQ(held, 3u);
    EXPECT_EQ(p.retire, (std::vector<std::string>{"fp:abc", "fp:empty"}));
    EXPECT_EQ(hold_unreadable_retires(p, k, {}), 0u);
}

// ------------------------------------------------------------ adoption

class AdoptDropped : public ::testing::Test {
protected:
    void SetUp() override {
        // The database member is built before SetUp runs, so a failure recorded there stops the
        // test before the rows are inserted.
        ASSERT_FALSE(HasFailure());
        // Session 7 holds the dropped files and session 8 is the folder source that adopts. Image
        // 1 is the photo handed over in the tests; image 2 is a second dropped photo that no
        // ingest list names. Each has one box in session 7.
        ASSERT_TRUE(conn_.exec(
            "INSERT INTO sessions (id, catalog, source) VALUES (7, '__independent_files__', 'independent_drop'),"
            " (8, 'Birds', 'folder');"
            "INSERT INTO images (id, lr_id, session_id, catalog, lr_path, file_mtime, file_size, sidecar_sig)"
            " VALUES (1, 'if:drop', 7, '__independent_files__', '/r/sub/heron.jpg', 100, 10, '5:5'),"
            " (2, 'if:other', 7, '__independent_files__', '/tmp/other.jpg', 1, 1, NULL);"
            "INSERT INTO detections (image_id, session_id, state) VALUES (1, 7, 'validated'), (2, 7, 'to_review');"));
    }

    // Runs each step at once on the fixture's own connection, so the tests can query the result
    // directly afterwards. It opens no transaction itself. The function holds this and must not
    // outlive the fixture.
    WithWriter writer() {
        return [this](const std::function<void(db::Connection&)>& step) { step(conn_); };
    }

    // The table is keyed by path and its photo has no inode, so adoption has to go by path. The
    // default mtime of 100 equals that of the ingest items; another value makes the file count as
    // changed.
    std::unordered_map<std::string, KnownFile> independents(std::uint64_t mtime = 100) {
        KnownFile d = known("if:drop", "/r/sub/heron.jpg", 0, mtime, 10);
        d.sidecar_sig = "5:5";
        return {{d.path, d}};
    }

    // A query without a value gives -1, which equals none of the expected counts, times or session
    // ids.
    std::int64_t count(const std::string& sql) { return conn_.query_i64(sql)->value_or(-1); }

    quillo_test::MigratedDb mem_;
    // Must stay below mem_: members are initialised in the order of declaration, and this
    // reference binds to the connection inside mem_.
    db::Connection& conn_ = mem_.c;
};

// The second item has the path of a dropped photo, so that photo joins the source under its old
// identifier "if:drop" and "fp:new2" is not used. The first item matches nothing and stays for
// ingest.
TEST_F(AdoptDropped, HandsOverPhotoAndBoxesAndTheOldDropSessionNoLongerOwnsThem) {
    std::vector<IngestItem> ingest = {IngestItem{"fp:new1", "/r/a.jpg", "", 1, 2, 3},
                                      IngestItem{"fp:new2", "/r/sub/heron.jpg", "sub", 100, 10, 44}};
    std::uint64_t adopted = 0;
    std::vector<RefreshItem> refresh;
    adopt_dropped(ingest, independents(), writer(), "Birds", 8, adopted, refresh);

    EXPECT_EQ(paths_of(ingest), std::vector<std::string>{"/r/a.jpg"});
    EXPECT_EQ(adopted, 1u);
    // The mtime of 100 and size of 10 agree with the table, so there is nothing to read again.
    EXPECT_TRUE(refresh.empty());
    const auto row = *conn_.query_row("SELECT catalog, rel_dir, file_ino, session_id FROM images WHERE lr_id = 'if:drop'");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->str(0), "Birds");
    EXPECT_EQ(row->str(1), "sub");
    EXPECT_EQ(row->i64(2), 44);
    EXPECT_EQ(row->i64(3), 8);
    // The box has its own session column and must change along with the photo; left at 7, it would
    // be deleted with the drop session below.
    EXPECT_EQ(count("SELECT session_id FROM detections WHERE image_id = 1"), 8);

    // Removing the drop session's rows leaves the adopted photo and its box.
    ASSERT_TRUE(conn_.exec("DELETE FROM detections WHERE session_id = 7; DELETE FROM images WHERE session_id = 7;"));
    EXPECT_EQ(count("SELECT count(*) FROM images WHERE lr_id = 'if:drop'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE image_id = 1 AND state = 'validated'"), 1);
}

// With no session to hand over to, the column becomes NULL in both tables. Keeping 7 would leave
// the photo and its box owned by the drop session.
TEST_F(AdoptDropped, WithoutASessionTheAdoptedRowsLeaveEverySession) {
    std::vector<IngestItem> ingest = {IngestItem{"fp:x", "/r/sub/heron.jpg", "sub", 100, 10, 44}};
    std::uint64_t adopted = 0;
    std::vector<RefreshItem> refresh;
    adopt_dropped(ingest, independents(), writer(), "Birds", std::nullopt, adopted, refresh);
    EXPECT_EQ(adopted, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM images WHERE lr_id = 'if:drop' AND session_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE image_id = 1 AND session_id IS NULL"), 1);
}

// The table says mtime 50 and the item 100, so the photo is adopted and also queued for a refresh.
// A real folder is needed because the .dop signature comes from the disk.
TEST_F(AdoptDropped, AChangedFileIsRefreshedWithItsDopSignature) {
    quillo_test::TempDir dir;
    const std::string photo = (dir / "heron.jpg").string();
    std::ofstream(photo + ".dop") << "Sidecar = {}";
    auto table = independents(50);
    KnownFile d = table.begin()->second;
    d.path = photo;
    // Keyed again by the new path, since the lookup goes by the item's path. The database row
    // keeps its old lr_path, so the hand-over cannot depend on that column.
    table = {{photo, d}};
    std::vector<IngestItem> ingest = {IngestItem{"fp:x", photo, "", 100, 10, 44}};
    std::uint64_t adopted = 0;
    std::vector<RefreshItem> refresh;
    adopt_dropped(ingest, table, writer(), "Birds", 8, adopted, refresh);
    EXPECT_TRUE(ingest.empty());
    ASSERT_EQ(refresh.size(), 1u);
    // The mtime of the file just written is not known in advance, so the expected signature is
    // computed from the disk.
    const auto dop = file_stat_quick(photo + ".dop");
    // Path, stat and inode come from the item, the identifier and sidecar signature from the
    // table. dop_changed is true because a .dop file exists and no signature was stored for it.
    EXPECT_EQ(refresh[0], (RefreshItem{.lr_id = "if:drop",
                                       .path = photo,
                                       .rel_dir = "",
                                       .sidecar_sig = "5:5",
                                       .dop_sig = sidecar_sig_of(dop),
                                       .mtime = 100,
                                       .size = 10,
                                       .ino = 44,
                                       .file_changed = true,
                                       .dop_changed = true}));
    // The stored file stat is left for the refresh to write.
    EXPECT_EQ(count("SELECT file_mtime FROM images WHERE lr_id = 'if:drop'"), 100);
}

// Two failures, one with the photo's row missing and one in the middle of the hand-over. Both
// times the item must stay in the list, so that the file can still be ingested as a new photo, and
// the counter must not rise.
TEST_F(AdoptDropped, AFailedHandOverLeavesTheItemAndChangesNothing) {
    // The photo is gone by the time of the hand-over.
    ASSERT_TRUE(conn_.exec("DELETE FROM images WHERE lr_id = 'if:drop'"));
    std::vector<IngestItem> ingest = {IngestItem{"fp:x", "/r/sub/heron.jpg", "sub", 100, 10, 44}};
    std::uint64_t adopted = 0;
    std::vector<RefreshItem> refresh;
    adopt_dropped(ingest, independents(), writer(), "Birds", 8, adopted, refresh);
    EXPECT_EQ(ingest.size(), 1u);
    EXPECT_EQ(adopted, 0u);

    // The boxes cannot be moved: the photo's row must not move either.
    ASSERT_TRUE(conn_.exec("INSERT INTO images (id, lr_id, session_id, catalog, lr_path) "
                           "VALUES (1, 'if:drop', 7, '__independent_files__', '/r/sub/heron.jpg');"
                           "DROP TABLE detections;"));
    // Uses the same list again, which works because the first attempt left its item in place.
    adopt_dropped(ingest, independents(), writer(), "Birds", 8, adopted, refresh);
    EXPECT_EQ(ingest.size(), 1u);
    EXPECT_EQ(adopted, 0u);
    // Checks the catalog and session together: a change to the photo's row must not survive when
    // the step for its boxes fails, or the photo would belong to one session and its boxes to
    // another.
    EXPECT_EQ(count("SELECT count(*) FROM images WHERE lr_id = 'if:drop' AND catalog = '__independent_files__' "
                    "AND session_id = 7"),
              1);
}

}  // namespace
