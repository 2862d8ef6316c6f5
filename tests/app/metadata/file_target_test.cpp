/*
 * Checks how a photo's catalog kind, file extension and consent switches decide which file a
 * keyword write goes to, and how the list of photos that still owe such a write is kept. The tests
 * share a fixture holding a MetadataState and a context over it; they put rows, files and switch
 * mirrors in place, then ask the server functions for their answer. For Lightroom photos the
 * answer also depends on the last heartbeat and on the time passed in. The last two tests follow
 * one listed photo through marking, plain clearing and clearing on condition.
 */
#include "tests/app/bridge/heartbeat_now.h"
#include "app/metadata/file_target.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/analysis/identify_session.h"
#include "app/runtime/plugin_state.h"
#include "app/runtime/settings_mirrors.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

using quillo_tauri::server::FileTarget;
using quillo_tauri::server::MetadataContext;
using K = FileTarget::Kind;
namespace srv = quillo_tauri::server;

struct FileTargets : ::testing::Test {
    // Must stay declared before ctx, whose initializer dereferences s.state.
    quillo_test::MetadataState s;
    MetadataContext ctx{*s.state};
};

TEST_F(FileTargets, SwitchesArePostedStoredAndMirrored) {
    // Same order as the vector built by mirrors() below; the first expectation relies on it, since
    // the fifth switch alone starts as true.
    const char* keys[] = {"auto_write_keywords_jpeg", "auto_write_keywords_psd", "lr_write_xmp_sidecar",
                          "auto_write_location", "auto_write_hierarchical"};
    auto mirrors = [&] {
        auto& m = *ctx.mirrors;
        return std::vector<bool>{m.auto_write_keywords_jpeg.get(), m.auto_write_keywords_psd.get(),
                                 m.lr_write_xmp_sidecar.get(), m.auto_write_location.get(),
                                 m.auto_write_hierarchical.get()};
    };
    // The consent switches are off until the user says so; keyword paths
    // are written from the start.
    EXPECT_EQ(mirrors(), (std::vector<bool>{false, false, false, false, true}));
    nlohmann::json on, off;
    // The comma joins both assignments into the one statement of the loop, so on and off end up
    // with the same five keys.
    for (const char* k : keys) on[k] = true, off[k] = false;
    s.post_settings(on);
    EXPECT_EQ(mirrors(), std::vector<bool>(5, true));
    // Switches are stored as the texts "1" and "0", not as "true" and "false".
    for (const char* k : keys) EXPECT_EQ(s.stored(k), "1") << k;
    s.post_settings(off);
    EXPECT_EQ(mirrors(), std::vector<bool>(5, false));
    for (const char* k : keys) EXPECT_EQ(s.stored(k), "0") << k;
}

TEST_F(FileTargets, FilePhotosByKindExtensionAndConsent) {
    s.add_catalog("F", "folder");
    s.add_catalog("V", "vantor");
    s.add_catalog("I", "independent");
    s.add_catalog("A", "apple");
    // The upper-case .JPG and .PSB names also check that the extension is matched whatever its
    // case: fp:jpg still asks for "jpeg" consent.
    s.add_photo("fp:jpg", "F", s.touch("IMG_1.JPG"));
    s.add_photo("vt:jpg", "V", s.touch("IMG_2.JPG"));
    s.add_photo("fp:raw", "F", s.touch("shot.CR3"));
    s.add_photo("if:psb", "I", s.touch("poster.PSB"));
    s.add_photo("ap:1", "A", s.touch("apple.heic"));
    // The row gets a path that no touch() created, so the photo is known but its file is not
    // there.
    s.add_photo("fp:gone", "F", (s.tmp / "gone.CR3").string());

    struct Case {
        const char* name;
        const char* lr_id;
        bool jpeg, psd, auto_write;
        // `any` is the destination without regard to automatic writing, `target` the one with it.
        // The flag inside a FileTarget tells whether the file can be reached now, and `{}` stands
        // for no destination.
        FileTarget any, target;
        std::optional<std::string> consent;
    };
    // The two answers part in one row: with automatic writing off, the raw keeps its sidecar as
    // `any` while `target` is empty. Consent is named just where granting it would open a
    // destination, so the Photos library photo and the unknown one ask for nothing even though
    // they have none.
    const Case cases[] = {
        {"folder jpeg without consent", "fp:jpg", false, false, true, {}, {}, "jpeg"},
        {"folder jpeg with consent", "fp:jpg", true, false, true, {K::Image, true}, {K::Image, true}, std::nullopt},
        {"companion jpeg never asks", "vt:jpg", false, false, true, {K::Sidecar, true}, {K::Sidecar, true},
         std::nullopt},
        {"folder raw", "fp:raw", false, false, true, {K::Sidecar, true}, {K::Sidecar, true}, std::nullopt},
        {"automatic writing off", "fp:raw", false, false, false, {K::Sidecar, true}, {}, std::nullopt},
        {"independent psb", "if:psb", false, false, true, {}, {}, "psd"},
        {"independent psb with consent", "if:psb", false, true, true, {K::Image, true}, {K::Image, true},
         std::nullopt},
        {"photos library", "ap:1", true, true, true, {}, {}, std::nullopt},
        {"file moved away", "fp:gone", false, false, true, {K::Sidecar, false}, {K::Sidecar, false},
         std::nullopt},
        {"unknown photo", "fp:nobody", true, true, true, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mirrors outlive an iteration, so all three switches are set for every case;
        // otherwise one case would run with the consent of the case before.
        ctx.mirrors->auto_write_keywords_jpeg.set(c.jpeg);
        ctx.mirrors->auto_write_keywords_psd.set(c.psd);
        ctx.mirrors->auto_write_keywords.set(c.auto_write);
        EXPECT_EQ(srv::file_target_any(ctx, c.lr_id), c.any);
        EXPECT_EQ(srv::file_target(ctx, c.lr_id), c.target);
        EXPECT_EQ(srv::file_consent_needed(ctx, c.lr_id), c.consent);
    }
}

TEST_F(FileTargets, MissingFileHasADestinationButNoTarget) {
    const std::string here = s.touch("here.CR3");
    const std::string gone = (s.tmp / "gone.CR3").string();
    const std::string gone_jpg = (s.tmp / "gone.jpg").string();
    // meta_target wants both a destination and a file that is there, while meta_file_missing wants
    // a destination whose file is gone. A photo without a destination, like gone.jpg before JPEG
    // consent, is therefore neither.
    EXPECT_TRUE(srv::meta_target(ctx, here, "folder"));
    EXPECT_FALSE(srv::meta_file_missing(ctx, here, "folder"));
    EXPECT_FALSE(srv::meta_target(ctx, gone, "folder"));
    EXPECT_TRUE(srv::meta_file_missing(ctx, gone, "folder")) << "writers mark it pending";
    EXPECT_FALSE(srv::meta_file_missing(ctx, gone_jpg, "folder")) << "no destination without consent";
    // An empty path is not a missing file, so such a photo is not taken for one that owes a write.
    EXPECT_FALSE(srv::meta_file_missing(ctx, "", "folder"));
}

TEST_F(FileTargets, LightroomPhotoIsAvailableWhileThePluginServesItsCatalog) {
    s.add_catalog("Cat", "lightroom");
    s.add_photo("lr-1", "Cat", s.touch("a.cr3"));
    s.add_photo("lr-nocat", "", "");
    // The time is an argument, so the edges of the heartbeat window can be tested exactly and
    // without sleeping.
    const std::uint64_t heard = 1'000'000;
    auto at = [&](const char* id, std::uint64_t now) { return srv::file_target_any_at(ctx, id, now); };

    EXPECT_EQ(at("lr-1", heard), (FileTarget{K::Lightroom, false})) << "before any contact";
    EXPECT_EQ(at("lr-nocat", heard), (FileTarget{K::Lightroom, true})) << "no catalog: always available";

    // A photo posted to /identify is no heartbeat: only the heartbeat says the plug-in is alive.
    ctx.identify->plugin_last_seen.set(heard);
    // The reported name matches the photo's catalog as well, so the missing heartbeat is what
    // keeps the photo unavailable.
    quillo_test::set_reported_name(ctx, std::string("Cat"));
    EXPECT_EQ(at("lr-1", heard + 1), (FileTarget{K::Lightroom, false})) << "identify contact only";
    auto beat = [&](const char* catalog) {
        // Time and catalog are set under one lock, so a reader that takes the same mutex can't
        // pair a new time with an old catalog.
        std::lock_guard lock(ctx.plugin->heartbeat_mu);
        ctx.plugin->lr_heartbeat_at = heard;
        ctx.plugin->lr_catalog = std::string(catalog);
    };
    beat("Cat");
    // The window is half open: an age of 29 still counts as alive, an age of 30 no longer does.
    EXPECT_EQ(at("lr-1", heard + 29), (FileTarget{K::Lightroom, true}));
    EXPECT_EQ(at("lr-1", heard + 30), (FileTarget{K::Lightroom, false}));
    // Here now is 999,995 and the heartbeat 1,000,000. A plain unsigned difference would wrap to a
    // huge age and make the photo unavailable.
    EXPECT_EQ(at("lr-1", heard - 5), (FileTarget{K::Lightroom, true})) << "a clock gone back counts as now";
    // The heartbeat time stays the same, so the lower-case name is the one difference from the
    // beat that made the photo available.
    beat("cat");
    EXPECT_EQ(at("lr-1", heard + 1), (FileTarget{K::Lightroom, false})) << "catalog compared exactly";

    // The plug-in writes Lightroom photos whatever the sidecar switch says;
    // the switch only adds a sidecar of their own.
    EXPECT_FALSE(srv::meta_destination(ctx, (s.tmp / "a.cr3").string(), "lightroom"));
    ctx.mirrors->lr_write_xmp_sidecar.set(true);
    EXPECT_TRUE(srv::meta_destination(ctx, (s.tmp / "a.cr3").string(), "lightroom"));
    ctx.mirrors->auto_write_keywords.set(false);
    // file_target takes no time, so the photo without a catalog is used: its availability doesn't
    // depend on a heartbeat. Unlike a folder raw, it keeps its target with automatic writing off.
    EXPECT_EQ(srv::file_target(ctx, "lr-nocat"), (FileTarget{K::Lightroom, true}));
}

TEST_F(FileTargets, PendingListKeepsOneRowWithTheFirstMarking) {
    EXPECT_FALSE(srv::file_sync_is_pending(ctx, "fp:1"));
    EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1"));
    // The backdated time makes a second marking visible if it replaced the row instead of leaving
    // it.
    s.exec("UPDATE file_sync_pending SET since = TIMESTAMP '2020-01-01 00:00:00'");
    // True means the photo is on the list, not that a row was added.
    EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1"));
    EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:2"));
    {
        auto w = s.state->writer->lock();
        auto rows = w->query("SELECT lr_id, CAST(since AS VARCHAR) FROM file_sync_pending ORDER BY lr_id");
        ASSERT_TRUE(rows);
        auto all = rows->rows();
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 2u);
        EXPECT_EQ((*all)[0].str(1), "2020-01-01 00:00:00");
    }
    EXPECT_TRUE(srv::file_sync_is_pending(ctx, "fp:1"));
    srv::clear_file_sync_pending(ctx, "fp:1");
    EXPECT_FALSE(srv::file_sync_is_pending(ctx, "fp:1"));
    EXPECT_TRUE(srv::file_sync_is_pending(ctx, "fp:2"));
}

// A replay takes off the marking it found when it began, never one made
// while it ran: that one stands for a write another writer still owes.
TEST_F(FileTargets, AConditionalClearTakesOffOnlyTheMarkingItSaw) {
    s.add_catalog("F", "folder");
    s.add_photo("fp:1", "F", s.touch("shot.CR3"));
    namespace store = quillo_core::store;
    const auto premark = [&] {
        auto w = s.state->writer->lock();
        const std::string ids[] = {"fp:1"};
        ASSERT_TRUE(store::mark_file_sync_pending_new(*w, ids, store::file_road_kinds()));
    };
    struct Case {
        const char* name;
        bool listed_at_start;
        // Runs between reading the mark and the conditional clear, in the place of another writer.
        std::function<void()> meanwhile;
        bool cleared;
    };
    // Being listed at both ends is not enough to clear: after a clear and a new marking the photo
    // is listed again, but under a marking the replay did not see. A photo that was not listed and
    // still isn't counts as cleared.
    const Case cases[] = {
        {"nothing happened meanwhile", true, [] {}, true},
        {"marked again meanwhile", true, [&] { EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1")); }, false},
        {"taken off and marked anew meanwhile", true,
         [&] {
             srv::clear_file_sync_pending(ctx, "fp:1");
             EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1"));
         },
         false},
        {"listed again by a decision meanwhile", true, premark, false},
        {"not listed at the start, marked meanwhile", false,
         [&] { EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1")); }, false},
        {"not listed at all", false, [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one photo id, so the list must start empty for each.
        s.exec("DELETE FROM file_sync_pending");
        if (c.listed_at_start) {
            EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1"));
        }
        // A photo that is not listed still yields a mark, with `listed` false; that is what lets
        // the later clear notice a marking made since.
        const auto seen = srv::file_sync_pending_mark(ctx, "fp:1");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->listed, c.listed_at_start);
        c.meanwhile();
        EXPECT_EQ(srv::clear_file_sync_pending_if(ctx, "fp:1", *seen), c.cleared);
        EXPECT_EQ(srv::file_sync_is_pending(ctx, "fp:1"), !c.cleared);
    }
    // Still one row per photo however often it is marked.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1"));
    // premark gives the writer lock back before the next line takes it. After three markings and
    // this one the count must still be 1.
    premark();
    auto w = s.state->writer->lock();
    EXPECT_EQ(w->query_i64("SELECT count(*) FROM file_sync_pending")->value_or(-1), 1);
}

}  // namespace
