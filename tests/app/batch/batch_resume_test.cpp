/*
 * Exercises the stored progress of an unfinished batch: its key, its start or resumption, its done
 * photos, and how it is steered and closed. A canonical key ties one batch_resume row to the done
 * photos in batch_resume_done. Calling begin either starts afresh and returns no set, or returns
 * the photos that mark_done recorded earlier; note_control and settle then carry the state of the
 * batch into the row. Writes go through the locked writer, while the row helpers read through the
 * read pool, so a test gives up the writer before it uses them.
 */
#include "app/batch/batch_resume.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/models/detector_slot.h"
#include "app/models/model_identity.h"
#include "core/inference/session.h"
#include "core/support/atomic_file.h"
#include "tests/app/batch/batch_fixture.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::batch_resume;
using nlohmann::json;

namespace {

// A fresh start: no error, and no done photo to skip.
bool fresh(const quillo_core::Result<std::optional<std::set<std::string>>>& r) { return r && !*r; }

// A key is compact JSON with its fields in alphabetical order and its lists sorted, so the order
// of a request does not matter: albums b, a give ["a","b"].
TEST(BatchKeys, CanonicalAndOrderFree) {
    EXPECT_EQ(apple_key("Apple Photos", std::vector<std::string>{"b", "a"}),
              R"({"albums":["a","b"],"kind":"apple","name":"Apple Photos"})");
    // No album list is stored as null and an empty list as [], so the two requests never share
    // progress.
    EXPECT_NE(apple_key("A", std::nullopt), apple_key("A", std::vector<std::string>{}));
    EXPECT_EQ(apple_key("A", std::nullopt), R"({"albums":null,"kind":"apple","name":"A"})");
    EXPECT_EQ(lrcloud_key("C", std::vector<std::string>{}), R"({"albums":[],"kind":"lrcloud","name":"C"})");
    EXPECT_EQ(rerun_key("all", std::nullopt, {"f:2", "f:1"}), rerun_key("all", std::nullopt, {"f:1", "f:2"}));
    // The quote in the catalog name is escaped, and the nodes f:2, c:1 come out as c:1, f:2.
    EXPECT_EQ(rerun_key("all", "Cat \"x\"", {"f:2", "c:1"}),
              R"({"catalog":"Cat \"x\"","kind":"rerun","nodes":["c:1","f:2"],"scope":"all"})");
    EXPECT_EQ(lrcat_key("Café", "new", {}), R"({"kind":"lrcat","name":"Café","nodes":[],"scope":"new"})");
}

// Each model is written as id@version and the two are joined by a bar. A dash stands for no model,
// a question mark for a model without a version.
TEST(BatchKeys, ModelKey) {
    EXPECT_EQ(model_key_of(std::nullopt, std::nullopt), "-|-");
    EXPECT_EQ(model_key_of(LoadedModel{"rtdetr", "2"}, LoadedModel{"bioclip", std::nullopt}), "rtdetr@2|bioclip@?");
}

struct Resume : quillo_test::batch::BatchFixture {
    static constexpr std::int64_t kNow = 1'800'000'000;
    // The table name is formatted in because SQL cannot bind identifiers; the key is bound. A
    // query without a value gives -1, which cannot pass for an empty table.
    std::int64_t rows(const std::string& table, const std::string& key) {
        auto r = state.read_pool->lock();
        return r->query_i64(fmt::format("SELECT COUNT(*) FROM {} WHERE key = ?", table), quillo_core::db::params(key))
            ->value_or(-1);
    }
    // The cast lets one helper read text and numbers alike, so a total of 5 is compared as "5". A
    // missing row reads as an empty string.
    std::string column(const std::string& col, const std::string& key) {
        auto r = state.read_pool->lock();
        return r->query_str(fmt::format("SELECT CAST({} AS VARCHAR) FROM batch_resume WHERE key = ?", col), quillo_core::db::params(key))
            ->value_or("");
    }
};

// The age limit is inclusive: a gap of exactly kResumeMaxAge seconds resumes, one second more
// starts over. A different model string starts over even after ten seconds.
TEST_F(Resume, ResumesWithinThirtyDaysWithTheSameModels) {
    const std::string key = rerun_key("all", std::nullopt, {});
    struct Case {
        const char* what;
        std::string models;
        std::int64_t later;
        bool resumes;
    };
    const Case cases[] = {
        {"same models, next day", "d@1|s@1", 86'400, true},
        {"exactly thirty days", "d@1|s@1", kResumeMaxAge, true},
        {"one second more", "d@1|s@1", kResumeMaxAge + 1, false},
        {"other models", "d@2|s@1", 10, false},
    };
    for (const auto& c : cases) {
        auto w = state.writer->lock();
        EXPECT_TRUE(fresh(begin(*w, key, "rerun", {{"label", "x"}}, "d@1|s@1", 3, kNow))) << c.what;
        ASSERT_TRUE(mark_done(*w, key, "a"));
        ASSERT_TRUE(mark_done(*w, key, "b"));
        // Label and total differ from the first call, which shows that resuming keeps the done set
        // but takes the new work and the new total.
        auto again = begin(*w, key, "rerun", {{"label", "y"}}, c.models, 5, kNow + c.later).value();
        // The exec at the end of this pass needs the writer while w is still in scope, so the lock
        // is given up here.
        w.release();
        EXPECT_EQ(again.has_value(), c.resumes) << c.what;
        if (c.resumes) {
            EXPECT_EQ(*again, (std::set<std::string>{"a", "b"})) << c.what;
            EXPECT_EQ(column("control", key), "run");
            EXPECT_EQ(column("total", key), "5");
            EXPECT_EQ(column("work", key), R"({"label":"y"})");
        } else {
            // A refused resume also clears the old done photos; otherwise a and b would be skipped
            // under other models.
            EXPECT_EQ(rows("batch_resume_done", key), 0) << c.what;
        }
        // Resumed or started over, the key keeps a single row: the second begin replaces it and
        // adds none.
        EXPECT_EQ(rows("batch_resume", key), 1) << c.what;
        // The cases share one key, so each must leave both tables empty for the next.
        exec("DELETE FROM batch_resume; DELETE FROM batch_resume_done;");
    }
}

// The key names the loaded detector by the identity of its file: photos
// done by a detector replaced since are done again.
TEST_F(Resume, ADetectorReplacedSinceTheStopRedoesThePhotos) {
    const std::string key = rerun_key("all", std::nullopt, {});
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::optional<std::string> after;
        bool resumes;
    };
    const Case cases[] = {
        {"same detector file", "det.onnx:10:1", "det.onnx:10:1", true},
        {"detector file replaced", "det.onnx:10:1", "det.onnx:12:2", false},
        {"stopped before identities were kept", std::nullopt, "det.onnx:10:1", false},
    };
    // Session and identity change together under the slot's mutex. A session around a null model
    // is enough here, since no inference runs.
    auto load_detector = [&](const std::optional<std::string>& identity) {
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(
            std::shared_ptr<quillo_core::inference::OrtModel>());
        state.detector_slot->identity = identity;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load_detector(c.before);
        {
            auto w = state.writer->lock();
            EXPECT_TRUE(fresh(begin(*w, key, "rerun", {{"label", "x"}}, model_key(state), 2, kNow)));
            ASSERT_TRUE(mark_done(*w, key, "a"));
        }
        load_detector(c.after);
        auto w = state.writer->lock();
        // The model key is worked out again after the swap. The 60 seconds are far below the age
        // limit, so only the identity can decide the outcome.
        auto again = begin(*w, key, "rerun", {{"label", "x"}}, model_key(state), 2, kNow + 60).value();
        w.release();
        ASSERT_EQ(again.has_value(), c.resumes);
        if (again) {
            EXPECT_EQ(*again, std::set<std::string>{"a"});
        }
        exec("DELETE FROM batch_resume; DELETE FROM batch_resume_done;");
    }
}

// A missing file has no identity, an untouched file keeps the one it had, and a rewritten file
// gets another under the same path.
TEST(ModelFileIdentity, ChangesWithTheFileItNames) {
    quillo_test::TempDir dir;
    const auto file = dir / "det.onnx";
    EXPECT_FALSE(model_file_identity(file));
    ASSERT_TRUE(quillo_core::write_file_atomic(file, "first"));
    const auto first = model_file_identity(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(model_file_identity(file), first);
    ASSERT_TRUE(quillo_core::write_file_atomic(file, "the second model"));
    EXPECT_NE(model_file_identity(file), first);
}

// Returned are the start time to count from and whether the batch resumes. Asked again at 5000
// with the same models it still answers 1000; with other models it answers 9000.
TEST_F(Resume, BeginSinceKeepsTheEarlierStartOnlyWhenResuming) {
    const std::string key = lrcat_key("Cat", "new", {});
    {
        auto w = state.writer->lock();
        auto [since, resumed] = begin_since(*w, key, "lrcat", {{"name", "Cat"}}, "m", 1000).value();
        EXPECT_EQ(since, 1000);
        EXPECT_FALSE(resumed);
        (void)w->execute("UPDATE batch_resume SET work = ? WHERE key = ?",
                         quillo_core::db::params(R"({"name":"Cat","restored_at_done":7,"since":1000})", key));
        // The caller's work has no restored_at_done. A resume must keep the stored work here,
        // unlike plain begin, which takes the caller's.
        auto [since2, resumed2] = begin_since(*w, key, "lrcat", {{"name", "Cat"}}, "m", 5000).value();
        EXPECT_EQ(since2, 1000);
        EXPECT_TRUE(resumed2);
    }
    EXPECT_EQ(json::parse(column("work", key)), json({{"name", "Cat"}, {"restored_at_done", 7}, {"since", 1000}}));
    {
        // New models: a fresh start, the new time stored, the restore count gone.
        auto w = state.writer->lock();
        auto [since, resumed] = begin_since(*w, key, "lrcat", {{"name", "Cat"}}, "other", 9000).value();
        EXPECT_EQ(since, 9000);
        EXPECT_FALSE(resumed);
    }
    EXPECT_EQ(json::parse(column("work", key)), json({{"name", "Cat"}, {"since", 9000}}));
}

TEST_F(Resume, ControlAndSettleFollowTheBatch) {
    const std::string key = apple_key("Photos", std::nullopt);
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(begin(*w, key, "apple", {{"name", "Photos"}}, "", 0, kNow));
        ASSERT_TRUE(mark_done(*w, key, "x"));
    }
    // No runner is involved, so the batch is filled in by hand: note_control receives only the
    // state and takes the key and the control from it.
    state.batches->batch.with([&](BatchState& b) {
        b.status = BatchStatus::paused;
        b.control = BatchControl::pause;
        b.resume_key = key;
    });
    ASSERT_TRUE(note_control(state));
    EXPECT_EQ(column("control", key), "pause");

    // The status decides before the control: a cancelled batch is stored as cancel although its
    // control still says run.
    ASSERT_TRUE(settle(state, key, BatchStatus::cancelled, BatchControl::run));
    EXPECT_EQ(column("control", key), "cancel");
    // For a running batch the given control is stored, replacing the cancel written just before.
    ASSERT_TRUE(settle(state, key, BatchStatus::running, BatchControl::pause));
    EXPECT_EQ(column("control", key), "pause");
    // A finished batch has nothing left to resume, so its row and its done photos both go.
    ASSERT_TRUE(settle(state, key, BatchStatus::done, BatchControl::run));
    EXPECT_EQ(rows("batch_resume", key), 0);
    EXPECT_EQ(rows("batch_resume_done", key), 0);
}

TEST_F(Resume, FailuresAreReturnedAndLeaveTheRowsAsTheyWere) {
    const std::string key = rerun_key("all", std::nullopt, {});
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(fresh(begin(*w, key, "rerun", {{"label", "x"}}, "m", 2, kNow)));
        ASSERT_TRUE(mark_done(*w, key, "a"));
        // Inside a caller's transaction a failure would only show at its
        // commit: refused, nothing written.
        auto tx = quillo_core::db::Transaction::begin(*w);
        ASSERT_TRUE(tx);
        // With other models this call would normally clear the done photos, so the checks below
        // would notice if any part of it had been written.
        EXPECT_FALSE(begin(*w, key, "rerun", {{"label", "y"}}, "other", 2, kNow));
    }
    EXPECT_EQ(column("work", key), R"({"label":"x"})");
    EXPECT_EQ(rows("batch_resume_done", key), 1);
    state.batches->batch.with([&](BatchState& b) {
        b.control = BatchControl::pause;
        b.resume_key = key;
    });
    // A row that cannot be read is no fresh start: the done photos stay.
    exec("ALTER TABLE batch_resume RENAME TO batch_resume_away");
    {
        auto w = state.writer->lock();
        EXPECT_FALSE(begin(*w, key, "rerun", {{"label", "y"}}, "m", 2, kNow));
        EXPECT_FALSE(begin_since(*w, key, "lrcat", {{"name", "Cat"}}, "m", kNow));
    }
    EXPECT_FALSE(note_control(state));
    // Settling must report the failure for both endings. The done case matters most: it may not
    // drop the done photos when the batch row is out of reach.
    EXPECT_FALSE(settle(state, key, BatchStatus::cancelled, BatchControl::run));
    EXPECT_FALSE(settle(state, key, BatchStatus::done, BatchControl::run));
    EXPECT_EQ(rows("batch_resume_done", key), 1);
}

// The bound is inclusive, so the photo analysed exactly at since counts. With a catalog, only its
// photos are returned; with none, those of all catalogs, which adds "else".
TEST_F(Resume, AnalysedSince) {
    exec("INSERT INTO images (lr_id, catalog, analyzed_at) VALUES "
         "('old', 'Cat', TIMESTAMP '2020-01-01 00:00:00'), "
         "('new', 'Cat', TIMESTAMP '2024-01-01 00:00:00'), "
         "('edge', 'Cat', TIMESTAMP '2023-01-01 00:00:00'), "
         "('else', 'Other', TIMESTAMP '2024-01-01 00:00:00')");
    const std::int64_t since = 1'672'531'200;  // 2023-01-01 00:00:00 UTC
    auto w = state.writer->lock();
    EXPECT_EQ(analysed_since(*w, "Cat", since), (std::set<std::string>{"edge", "new"}));
    EXPECT_EQ(analysed_since_in(*w, std::nullopt, since), (std::set<std::string>{"edge", "else", "new"}));
}

}  // namespace
