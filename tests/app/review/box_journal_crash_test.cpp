// A box deleted, restored, redrawn or drawn by hand, with its process killed
// by SIGKILL at the last step before its commit and right after it. Opened
// again, the database holds the edit together with its journal row, or
// neither: the change feed tells every edit that stands and none that does
// not.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/classify/box_edits.h"
#include "app/models/species_slot.h"
#include "app/review/box_removal.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/classify/photo_fixture.h"
#include "tests/support/crash_child.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo_tauri::server;

constexpr const char* kDirEnv = "QUILLO_BOX_CRASH_DIR";
constexpr const char* kOpEnv = "QUILLO_BOX_CRASH_OP";
constexpr const char* kStepEnv = "QUILLO_BOX_CRASH_STEP";

// The restored box: the zone refused by an earlier delete.
constexpr quillo_core::review::BoxGeometry kRestored{0.4f, 0.3f, 0.2f, 0.2f};
// Where the green box is redrawn: over the red stripe, where it is the fox.
constexpr quillo_core::review::BoxGeometry kRedrawn{0.06f, 0.15f, 0.2f, 0.7f};
// The hand-drawn box, over the red stripe too.
constexpr quillo_core::review::BoxGeometry kDrawn{0.1f, 0.2f, 0.15f, 0.5f};

ServerState open_state(const fs::path& dir) {
    auto gate = quillo_core::db::DbGate::open((dir / "q.duckdb").string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    {
        auto w = gate->writer->lock();
        auto m = quillo_core::database_migrations::run_migrations(*w);
        if (!m) throw std::runtime_error(m.error().to_string());
    }
    fs::create_directories(dir / "thumbnails");
    auto s = ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
}

std::vector<quillo_core::db::Row> rows(const ServerState& s, const std::string& sql) {
    auto r = s.read_pool->lock();
    auto q = r->query(sql);
    if (!q) throw std::runtime_error(q.error().to_string());
    return *q->rows();
}
std::int64_t count(const ServerState& s, const std::string& sql) { return rows(s, sql)[0].i64(0); }

// One photo with its thumbnail, a detector box over the red stripe (the one
// deleted), a green one (the one redrawn) and a zone refused before. The
// boxes' ids lie above those the table's sequence hands out.
void prepare(const fs::path& dir) {
    auto s = open_state(dir);
    {
        auto w = s.writer->lock();
        ASSERT_TRUE(w->exec(
            "INSERT INTO images (id, lr_id, catalog, thumbnail_path, rev) VALUES (10, 'p', 'c', 'thumb.jpg', 0);"
            "INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, "
            "state, candidates) VALUES (101, 10, 0.05, 0.1, 0.23, 0.8, 'mammal', 0.9, 'to_review', '[]'), "
            "(102, 10, 0.38, 0.1, 0.23, 0.8, 'mammal', 0.9, 'to_review', '[]');"
            "INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES ('p', 0.4, 0.3, 0.2, 0.2)"));
    }
    const auto frame = quillo_test::stripes();
    auto jpeg = images::encode_thumb_from_rgba(frame, quillo_test::kPhotoW, quillo_test::kPhotoH, 800);
    ASSERT_TRUE(jpeg);
    ASSERT_TRUE(images::write_cache_file(images::thumb_path_for(s.thumbnails_dir, images::cache_key("p"), false), *jpeg));
}

// Whether the operation's change is in the database.
bool edit_stands(const ServerState& s, const std::string& op) {
    if (op == "delete")
        return count(s, "SELECT count(*) FROM detections WHERE id = 101") == 0 &&
               count(s, "SELECT count(*) FROM detection_refusals WHERE bbox_x = CAST(0.05 AS FLOAT)") == 1;
    if (op == "restore")
        return count(s, "SELECT count(*) FROM detections WHERE bbox_x = CAST(0.4 AS FLOAT) AND state = "
                        "'to_review'") == 1 &&
               count(s, "SELECT count(*) FROM detection_refusals") == 0;
    if (op == "redraw") return count(s, "SELECT count(*) FROM detections WHERE id = 102 AND bbox_x = CAST(0.06 AS FLOAT)") == 1;
    return count(s, "SELECT count(*) FROM detections WHERE manual") == 1;
}

}  // namespace

// The child's body: runs one edit and stops for good at the chosen step.
TEST(BoxJournalCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    const std::string op = std::getenv(kOpEnv), step = std::getenv(kStepEnv);
    quillo_test::IsolatedHome home;
    auto state = open_state(dir);
    install_engine(*state.species, quillo_test::test_engine(fs::path(dir) / "engine", true));
    auto stop_at = [step](std::string_view at) {
        if (at != step) return;
        quillo_test::tell_parent(fmt::format("at {}", at));
        for (;;) ::pause();
    };
    detail::set_box_removal_probe(stop_at);
    detail::set_box_edit_probe(stop_at);
    quillo_test::tell_parent("ready");
    DecisionDelivery none;
    Response reply;
    if (op == "delete") reply = handle_delete_detection(state, 101, none);
    if (op == "restore") {
        RestoreBody b;
        b.lr_id = "p";
        b.box = kRestored;
        reply = handle_restore_detection(state, b, none);
    }
    if (op == "redraw") reply = handle_update_bbox(state, 102, {kRedrawn});
    if (op == "manual") reply = handle_manual_detection(state, {"p", kDrawn});
    quillo_test::tell_parent(reply.body);
    quillo_test::tell_parent("finished");
    ::_exit(0);
}

TEST(BoxJournalCrash, AKilledEditIsJournalledWhenItStandsAndOnlyThen) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    for (const std::string op : {"delete", "restore", "redraw", "manual"})
        for (const std::string when : {"before_commit", "committed"}) {
            SCOPED_TRACE(op + " killed " + when);
            quillo_test::TempDir dir;
            prepare(dir.path());
            const std::string step = op + "_" + when;
            quillo_test::CrashChild child("BoxJournalCrashChild.Run",
                                          {{kDirEnv, dir.path().string()}, {kOpEnv, op}, {kStepEnv, step}});
            ASSERT_TRUE(child.wait_for_line("at " + step))
                << "the child never reached the step; it said: " << ::testing::PrintToString(child.lines());
            child.kill();
            ASSERT_TRUE(child.killed_by_signal());

            const auto s = open_state(dir.path());
            const bool committed = when == "committed";
            EXPECT_EQ(edit_stands(s, op), committed);
            // One journal row for the photo exactly when the edit stands,
            // and the photo's revision raised with it.
            EXPECT_EQ(count(s, "SELECT count(*) FROM changes WHERE kind = 'detections_changed' AND lr_id = 'p'"),
                      committed ? 1 : 0);
            EXPECT_EQ(count(s, "SELECT coalesce(rev, 0) FROM images WHERE id = 10"), committed ? 1 : 0);
            // The names of a redrawn or drawn box commit with it.
            if (committed && op == "redraw") {
                EXPECT_NE(rows(s, "SELECT candidates FROM detections WHERE id = 102")[0].str(0).find("Vulpes vulpes"),
                          std::string::npos);
            }
            if (committed && op == "manual") {
                EXPECT_NE(rows(s, "SELECT candidates FROM detections WHERE manual")[0].str(0).find("Vulpes vulpes"),
                          std::string::npos);
            }
        }
}
