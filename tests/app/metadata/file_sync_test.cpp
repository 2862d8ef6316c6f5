// The replay of photos whose files owe the program's writes: the backlog by
// destination, the lineages rebuilt from the database, the pending row kept
// until a replay succeeded, and the summary shown after a decision.
#include "app/metadata/file_sync.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/metadata/file_target.h"
#include "app/runtime/periodic.h"
#include "app/runtime/settings_mirrors.h"
#include "core/decode/image_source/fixtures.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/packet.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/support/applog.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/keywords/forms_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace srv = quillo_tauri::server;
namespace xmp = quillo_core::xmp;
using V = std::vector<std::string>;
using nlohmann::ordered_json;

// Gives each test a folder catalog, a Lightroom catalog and photos that owe a write. The state is
// declared before the context because the context is built from it.
struct FileSync : ::testing::Test {
    quillo_test::MetadataState s;
    srv::MetadataContext ctx{*s.state};

    FileSync() {
        s.add_catalog("F", "folder");
        s.add_catalog("L", "lightroom");
        // Only keywords are written by default; the title makes a replay visible.
        s.exec("INSERT INTO settings (key, value) VALUES ('sync.title.enabled', '1'), "
               "('sync.title.template', '{specie}'), ('sync_analysis_block', '0')");
        // This root marks the program's own paths: in the tests below, Quillo|Old|Gone is the
        // program's and Trips|Kenya the photographer's.
        ctx.naming->keyword_root_node.set("Quillo");
    }
    // A photo with one validated heron whose keywords were written.
    void photo(const std::string& lr_id, const std::string& catalog, const std::string& path) {
        s.add_photo(lr_id, catalog, path);
        s.exec("INSERT INTO detections (image_id, state, validated_species, candidates, keywords_written) "
               "SELECT id, 'validated', 'Ardea cinerea', '[]', TRUE FROM images WHERE lr_id = ?",
               quillo_core::db::params(lr_id));
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(srv::mark_file_sync_pending(ctx, lr_id));
    }
    std::optional<std::string> sidecar(const std::string& photo_path) {
        return xmp::read_sidecar_text(xmp::sidecar_path(photo_path));
    }
    bool pending(const std::string& lr_id) { return srv::file_sync_is_pending(ctx, lr_id); }
    // Counts over the whole log, so a later count includes the lines found by an earlier one.
    // Without a log path the answer is 0, which fails the tests that expect a line.
    std::size_t log_lines_with(const std::string& text) {
        const auto p = quillo_core::applog::log_path();
        if (!p) return 0;
        std::ifstream in(*p);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }
};

}  // namespace

// One backlog run meets three photos: one of a Lightroom catalog, one whose file is missing and
// one whose file is there. Only the last is written, and only it is counted.
TEST_F(FileSync, BacklogByDestination) {
    photo("lr:1", "L", "/elsewhere/a.CR2");
    const auto gone = (s.tmp / "gone.CR2").string();
    photo("fp:gone", "F", gone);
    const auto back = s.touch("back.CR2");
    photo("fp:back", "F", back);

    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 1u);
    // The Lightroom photo's row is dropped without a write, which is why the count above is 1 and
    // not 2.
    EXPECT_FALSE(pending("lr:1")) << "the plug-in has its own backlog";
    EXPECT_TRUE(pending("fp:gone")) << "its file is still away";
    EXPECT_FALSE(pending("fp:back"));
    ASSERT_TRUE(sidecar(back));
    EXPECT_EQ(xmp::read_lang_alt_in_packet(*sidecar(back), "dc:title", "x-default"), "Ardea cinerea");

    // The file comes back.
    std::filesystem::rename(back, gone);
    // The rename also took away the file of fp:back, but that photo owes nothing any more, so the
    // count is 1 for fp:gone alone.
    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 1u);
    EXPECT_FALSE(pending("fp:gone"));

    // Automatic writing off empties the backlog.
    ASSERT_TRUE(srv::mark_file_sync_pending(ctx, "fp:back"));
    // The file of fp:back is away since the rename, so with writing on its row would be kept. With
    // writing off the row goes although nothing was written, and the count is 0.
    ctx.mirrors->auto_write_keywords.set(false);
    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 0u);
    EXPECT_FALSE(pending("fp:back"));
}

TEST_F(FileSync, ResyncRebuildsTheLineagesAndKeepsThePhotographersKeywords) {
    // The lineage expected below, from the kingdom down to the common name, comes from this
    // taxonomy.
    auto tax = quillo_test::open_forms_taxonomy(s.tmp.path());
    ASSERT_TRUE(tax);
    ctx.taxonomy->db.emplace(std::move(*tax));
    ctx.mirrors->auto_write_hierarchical.set(true);
    const auto raw = s.touch("shot.CR2");
    photo("fp:1", "F", raw);
    // The photographer's own keyword and an old lineage of the program's.
    std::string typed = xmp::set_keywords_in_packet(xmp::empty_packet(), V{"Sunset"});
    // One path under the program's root and one outside it: the replay has to replace the first
    // and leave the second.
    typed = xmp::set_tag_in_packet(typed, "lr:hierarchicalSubject", xmp::kDeclLr,
                                   xmp::hierarchical_subject_block(V{"Quillo|Old|Gone", "Trips|Kenya"}));
    quillo_test::xmp_util::write_text(xmp::sidecar_path(raw), typed);

    EXPECT_TRUE(srv::resync_photo_files(ctx, "fp:1"));
    EXPECT_FALSE(pending("fp:1"));
    const auto first = sidecar(raw);
    ASSERT_TRUE(first);
    const V paths = xmp::bag_items(*first, "lr:hierarchicalSubject");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "Trips|Kenya"), 1) << "the photographer's path stays";
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "Quillo|Old|Gone"), 0) << "the program's old path goes";
    // Exactly two paths: the one kept and the one rebuilt. The next check reads the second by its
    // index, so the size is asserted first.
    ASSERT_EQ(paths.size(), 2u) << ::testing::PrintToString(paths);
    // The path is the root, the ranks from Animalia to the genus Ardea, the species, then its
    // common name. It comes after the path that was kept.
    EXPECT_EQ(paths[1], "Quillo|Animalia|Chordata|Aves|Pelecaniformes|Ardeidae|Ardea|Ardea cinerea|Grey Heron");
    const V bag = xmp::parse_keywords_in_packet(*first);
    // The photographer's keyword must be there once: neither lost nor added again by the merge.
    EXPECT_EQ(std::count(bag.begin(), bag.end(), "Sunset"), 1);

    // The first replay cleared the row, so the photo is marked again. The second replay finds its
    // own path in the sidecar and must neither add it twice nor change the order.
    ASSERT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1"));
    EXPECT_TRUE(srv::resync_photo_files(ctx, "fp:1"));
    EXPECT_EQ(sidecar(raw), first) << "a second replay holds exactly the same packet";
}

TEST_F(FileSync, AFailedReplayKeepsThePhotoPendingAndItsFileAsItWas) {
    ctx.mirrors->auto_write_hierarchical.set(true);
    const auto raw = s.touch("shot.CR2");
    photo("fp:1", "F", raw);
    // The sidecar starts with a keyword of the photographer's, and the exact text is kept so that
    // any rewrite shows.
    const std::string typed = xmp::set_keywords_in_packet(xmp::empty_packet(), V{"Sunset"});
    quillo_test::xmp_util::write_text(xmp::sidecar_path(raw), typed);

    // The photo's lineages cannot be read: never an empty list that would
    // strip the program's paths.
    s.exec("ALTER TABLE thesaurus_leaves RENAME TO thesaurus_leaves_away");
    EXPECT_FALSE(srv::resync_photo_files(ctx, "fp:1"));
    EXPECT_TRUE(pending("fp:1"));
    // The whole file is compared, because a replay that wrote the title and then failed on the
    // lineages would also be wrong.
    EXPECT_EQ(sidecar(raw), typed);
    // The table comes back first, so the failure below can only come from the packet.
    s.exec("ALTER TABLE thesaurus_leaves_away RENAME TO thesaurus_leaves");

    // A packet that cannot be read is never replaced.
    quillo_test::xmp_util::write_text(xmp::sidecar_path(raw), std::string("\xff\xfe<x", 4));
    EXPECT_FALSE(srv::resync_photo_files(ctx, "fp:1"));
    EXPECT_TRUE(pending("fp:1"));
    EXPECT_EQ(quillo_test::xmp_util::read_bytes(xmp::sidecar_path(raw)).size(), 4u);
}

// Covers the summary for each destination and each state of the debt. Asking for it may itself
// replay a photo, so it is not a plain read.
TEST_F(FileSync, Outcome) {
    const auto raw = s.touch("shot.CR2");
    photo("fp:1", "F", raw);
    photo("lr:free", "", "/elsewhere/b.CR2");
    photo("lr:1", "L", "/elsewhere/a.CR2");
    photo("fp:away", "F", (s.tmp / "away.CR2").string());
    photo("fp:done", "F", s.touch("done.CR2"));
    // Marked by the helper and cleared here, so this photo owes nothing although it was never
    // written.
    srv::clear_file_sync_pending(ctx, "fp:done");
    struct Case {
        const char* name;
        const char* lr_id;
        bool auto_write;
        // The ordered type keeps its keys as inserted, so comparing the dumps also checks that
        // status comes before target.
        ordered_json want;
    };
    // The order matters for fp:1: asked first with writing off, it is left without a write, then
    // asked again with writing on, it is replayed.
    const Case cases[] = {
        {"automatic writing off", "fp:1", false, {{"status", "none"}, {"target", "none"}}},
        {"pending with its file back: replayed", "fp:1", true, {{"status", "written"}, {"target", "sidecar"}}},
        {"Lightroom photo without catalog", "lr:free", true, {{"status", "sent"}, {"target", "lightroom"}}},
        {"Lightroom photo, plug-in away", "lr:1", true, {{"status", "pending"}, {"target", "lightroom"}}},
        {"unknown photo", "fp:nobody", true, {{"status", "none"}, {"target", "none"}}},
        {"owed, its file away", "fp:away", true, {{"status", "pending"}, {"target", "sidecar"}}},
        {"owing nothing", "fp:done", true, {{"status", "written"}, {"target", "sidecar"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.mirrors->auto_write_keywords.set(c.auto_write);
        EXPECT_EQ(srv::file_sync_outcome(ctx, c.lr_id).dump(), c.want.dump());
    }
    // The status written is also the answer for a photo that owes nothing, so it does not prove a
    // replay. The cleared row and the sidecar do.
    EXPECT_FALSE(pending("fp:1"));
    ASSERT_TRUE(sidecar(raw));
}

// The summaries of a batch's photos, read together, follow the same rules
// as the summary of one photo.
TEST_F(FileSync, OutcomesOfSeveralPhotosAtOnce) {
    // With this consent a JPEG is written itself, hence the target image for fp:jpeg below.
    ctx.mirrors->auto_write_keywords_jpeg.set(true);
    const auto back = s.touch("back.CR2");
    photo("fp:back", "F", back);
    photo("fp:away", "F", (s.tmp / "away.CR2").string());
    photo("fp:done", "F", s.touch("done.CR2"));
    srv::clear_file_sync_pending(ctx, "fp:done");
    photo("fp:jpeg", "F", s.touch("done.jpg"));
    srv::clear_file_sync_pending(ctx, "fp:jpeg");
    photo("lr:free", "", "/elsewhere/b.CR2");
    photo("lr:1", "L", "/elsewhere/a.CR2");
    struct Case {
        const char* lr_id;
        ordered_json want;
    };
    // The list mixes all destinations and an unknown id, so an answer given to the wrong photo
    // would show.
    const Case on[] = {
        {"fp:back", {{"status", "written"}, {"target", "sidecar"}}},  // owed, its file there: replayed
        {"fp:away", {{"status", "pending"}, {"target", "sidecar"}}},
        {"fp:done", {{"status", "written"}, {"target", "sidecar"}}},
        {"fp:jpeg", {{"status", "written"}, {"target", "image"}}},
        {"lr:free", {{"status", "sent"}, {"target", "lightroom"}}},
        {"lr:1", {{"status", "pending"}, {"target", "lightroom"}}},
        {"fp:nobody", {{"status", "none"}, {"target", "none"}}},
    };
    // The answers come back in the order of the ids. The size is asserted before the loop because
    // the loop indexes the answers by the position of the cases.
    auto run = [&](std::span<const Case> cases) {
        std::vector<std::string> ids;
        for (const auto& c : cases) ids.push_back(c.lr_id);
        const auto got = srv::file_sync_outcomes(ctx, ids);
        ASSERT_EQ(got.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(got[i].dump(), cases[i].want.dump()) << cases[i].lr_id;
    };
    // The photo whose file is there is replayed during the call; the one whose file is away keeps
    // its row.
    run(on);
    EXPECT_FALSE(pending("fp:back"));
    EXPECT_TRUE(pending("fp:away"));
    ASSERT_TRUE(sidecar(back));

    ctx.mirrors->auto_write_keywords.set(false);
    // With automatic writing off the folder photos answer none, even fp:away, which still has its
    // row. The Lightroom photo keeps its answer, since its writes go through the plug-in.
    const Case off[] = {
        {"fp:away", {{"status", "none"}, {"target", "none"}}},
        {"fp:done", {{"status", "none"}, {"target", "none"}}},
        {"lr:1", {{"status", "pending"}, {"target", "lightroom"}}},
    };
    run(off);
    // No ids give no answers.
    EXPECT_TRUE(srv::file_sync_outcomes(ctx, {}).empty());
}

TEST_F(FileSync, CatchUpTaskReplaysInTheBackground) {
    const auto raw = s.touch("shot.CR2");
    const auto away = (s.tmp / "away.CR2").string();
    // The file is moved away before the photo is registered, so the task cannot find it there in
    // its first period.
    std::filesystem::rename(raw, away);
    photo("fp:1", "F", raw);
    // The runner is local to the test, so it is destroyed before the fixture's context and state
    // that its task works on.
    srv::PeriodicRunner runner;
    srv::spawn_file_sync_catchup(runner, ctx, std::chrono::milliseconds(20));
    // About ten periods of 20 ms pass while the file is away.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(pending("fp:1")) << "still away";
    std::filesystem::rename(away, raw);
    // Waits up to 500 times 20 ms, about ten seconds, and leaves as soon as the row is gone.
    for (int i = 0; i < 500 && pending("fp:1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pending("fp:1"));
    EXPECT_TRUE(sidecar(raw));
}

// Packets the editor cannot keep are left as they are, each photo stays
// owing its write, and the log says so once per photo, not once per period
// of the catch-up; a photo whose file was mended and written is news again
// when it breaks anew.
TEST_F(FileSync, APacketTheEditorCannotKeepIsLeftAloneAndLoggedOncePerPhoto) {
    auto tax = quillo_test::open_forms_taxonomy(s.tmp.path());
    ASSERT_TRUE(tax);
    ctx.taxonomy->db.emplace(std::move(*tax));
    // Without this consent the JPEG would have no target, and its broken packet would never be
    // met.
    ctx.mirrors->auto_write_keywords_jpeg.set(true);
    const std::string good = xmp::set_keywords_in_packet(xmp::empty_packet(), V{"Sunset"});
    // A keyword holding a million nested elements.
    std::string deep = good;
    {
        std::string markup;
        // The markup is well formed, every element closed, and about seven million bytes long.
        // Only its depth is the trouble: code that called itself once per element could exhaust
        // the stack.
        for (int i = 0; i < 1'000'000; ++i) markup += "<a>";
        for (int i = 0; i < 1'000'000; ++i) markup += "</a>";
        deep.replace(deep.find("Sunset"), 6, markup);
    }
    const auto raw = s.touch("deep.CR2");
    photo("fp:deep", "F", raw);
    const auto sidecar_path = xmp::sidecar_path(raw);
    quillo_test::xmp_util::write_text(sidecar_path, deep);
    // A JPEG whose packet was cut off before its closing tags.
    const std::filesystem::path jpg = s.tmp / "cut.jpg";
    {
        // The payload is the identifier that opens an XMP segment, then the packet up to its
        // closing rdf tag, so the segment is recognised but its XML is incomplete.
        const std::string payload = std::string(xmp::kJpegXmpId) + good.substr(0, good.find("</rdf:RDF>"));
        // 0xE1 is the APP1 marker, the segment in which a JPEG carries XMP.
        const auto bytes = fixtures::with_segment(fixtures::encode_jpeg_solid(16, 16), 0xE1,
                                                  fixtures::Bytes(payload.begin(), payload.end()));
        quillo_test::xmp_util::write_text(jpg, std::string(bytes.begin(), bytes.end()));
    }
    photo("fp:cut", "F", jpg.string());
    // Both files are kept as bytes before the first run, to show afterwards that nothing was
    // rewritten.
    const auto deep_before = quillo_test::xmp_util::read_bytes(sidecar_path);
    const auto jpg_before = quillo_test::xmp_util::read_bytes(jpg);

    // Three periods try both photos and write neither, so each run counts 0.
    for (int period = 0; period < 3; ++period) EXPECT_EQ(srv::run_file_sync_backlog(ctx), 0u);
    EXPECT_TRUE(pending("fp:deep"));
    EXPECT_TRUE(pending("fp:cut"));
    // Compared inside EXPECT_TRUE so that a failure does not print millions of bytes.
    EXPECT_TRUE(quillo_test::xmp_util::read_bytes(sidecar_path) == deep_before) << "the sidecar changed";
    EXPECT_EQ(quillo_test::xmp_util::read_bytes(jpg), jpg_before);
    // One line after three failed tries: the later periods stay silent about a failure already
    // told.
    EXPECT_EQ(log_lines_with("[file-sync] fp:deep: "), 1u);
    EXPECT_EQ(log_lines_with("[file-sync] fp:cut: "), 1u);

    // The photographer mends the sidecar: the next period writes it.
    quillo_test::xmp_util::write_text(sidecar_path, good);
    // Only the mended photo counts; fp:cut fails again in the same run and does not hold it back.
    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 1u);
    EXPECT_FALSE(pending("fp:deep"));
    // The photographer's keyword is still the first in the bag, ahead of whatever the replay
    // added.
    EXPECT_EQ(xmp::bag_items(*sidecar(raw), "dc:subject").front(), "Sunset");
    // Broken again later: logged again, once.
    quillo_test::xmp_util::write_text(sidecar_path, deep);
    // The successful write cleared the row, so the photo must owe a write again before the backlog
    // will look at it.
    ASSERT_TRUE(srv::mark_file_sync_pending(ctx, "fp:deep"));
    for (int period = 0; period < 2; ++period) srv::run_file_sync_backlog(ctx);
    // The count covers the whole log: one line from the first breakage and one from this one,
    // though two periods ran. The successful write in between is what lets the second line appear.
    EXPECT_EQ(log_lines_with("[file-sync] fp:deep: "), 2u);
    // The JPEG was never written, so its failure is still the old one: six runs in all, one line.
    EXPECT_EQ(log_lines_with("[file-sync] fp:cut: "), 1u);
}
