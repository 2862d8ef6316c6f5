// The classification backlog: which photos are in it, the resume from
// thumbnails, and the watchdog's retry memory.
#include <gtest/gtest.h>

#include "app/classify/backlog.h"
#include "app/models/species_slot.h"
#include "photo_fixture.h"

namespace {

using namespace quillo_tauri::server;
using quillo_test::kGreenBox;
using quillo_test::kRedBox;
using quillo_test::PhotoFixture;

// Sorts the ids so callers compare sets, not the order the query gives. Each call also checks
// count_backlog_photos against the list for the same confidence floor, so a rule changed in only
// one of the two fails here.
std::vector<std::string> backlog_ids(PhotoFixture& s, float min_conf = 0.5f) {
    auto r = s.state.read_pool->lock();
    auto b = bioclip_backlog(*r, min_conf);
    EXPECT_TRUE(b) << b.error().to_string();
    std::vector<std::string> ids;
    for (const auto& e : *b) ids.push_back(e.lr_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(count_backlog_photos(*r, min_conf), static_cast<std::int64_t>(ids.size()));
    return ids;
}

// Each photo has one box with the same id as the photo, so a case differs from "plain" in one
// column or in its missing thumbnail.
TEST(Backlog, WhichPhotosWait) {
    PhotoFixture s;
    struct Case {
        const char* lr_id;
        const char* cols;
        const char* vals;
        bool thumbnail;
        bool waits;
    };
    // The values around each limit matter: 2 attempts still wait and 3 do not; a NULL confidence
    // waits, while 0.2, below the default floor of 0.5, does not. An empty text or list counts as
    // unnamed, but a list holding even an empty object counts as named.
    const Case cases[] = {
        {"plain", "", "", true, true},
        {"empty-text", ", candidates", ", ''", true, true},
        {"empty-list", ", candidates", ", '[]'", true, true},
        {"two-attempts", ", bioclip_attempts", ", 2", true, true},
        {"no-confidence", ", rtdetr_confidence", ", NULL", true, true},
        {"no-thumbnail", "", "", false, false},
        {"named", ", candidates", ", '[{}]'", true, false},
        {"manual", ", manual", ", TRUE", true, false},
        {"insect", ", insect_gated", ", TRUE", true, false},
        {"blurry", ", blur_gated", ", TRUE", true, false},
        {"poor", ", low_quality_gated", ", TRUE", true, false},
        {"three-attempts", ", bioclip_attempts", ", 3", true, false},
        {"weak", ", rtdetr_confidence", ", 0.2", true, false},
    };
    std::vector<std::string> want;
    std::int64_t id = 1;
    for (const auto& c : cases) {
        s.add_photo(c.lr_id, id, "cat", c.thumbnail);
        // rtdetr_confidence is set by add_box; a case column given twice overrides it.
        s.add_box(id, {id, 0.1f, 0.1f, 0.2f, 0.2f});
        // Cases without a column keep the box as add_box left it. Otherwise substr(2) drops the
        // leading comma and space: ", manual" and ", TRUE" become SET manual = TRUE on box 8.
        if (*c.cols) {
            std::string col = std::string(c.cols).substr(2);
            std::string val = std::string(c.vals).substr(2);
            s.exec(fmt::format("UPDATE detections SET {} = {} WHERE id = {}", col, val, id));
        }
        if (c.waits) want.push_back(c.lr_id);
        ++id;
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(backlog_ids(s), want);
}

TEST(Backlog, ResumeReclassifiesFromThumbnailsAndGivesUpAfterThreeFailures) {
    PhotoFixture s;
    s.add_photo("a", 10);
    s.add_box(10, kRedBox);
    s.write_thumbnail("a");
    s.add_photo("b", 20);  // its thumbnail is missing
    s.add_box(20, {5, kGreenBox.x, kGreenBox.y, kGreenBox.w, kGreenBox.h}, ", bioclip_attempts", ", 2");

    // The result counts photos tried, not photos named: "b" fails and is still one of the 2.
    EXPECT_EQ(run_bioclip_resume(s.state), 2u);
    EXPECT_EQ(s.top_label(1), "Vulpes vulpes (Red Fox)");
    // The third failure takes the photo out of the backlog for good.
    EXPECT_EQ(s.count("SELECT bioclip_attempts FROM detections WHERE id = 5"), 3);
    EXPECT_TRUE(backlog_ids(s).empty());
    EXPECT_FALSE(s.state.species->resume_running.load());
    EXPECT_EQ(run_bioclip_resume(s.state), 0u);

    // A resume already running: the second one ends at once and leaves the flag alone.
    s.exec("UPDATE detections SET bioclip_attempts = 0, candidates = NULL");
    s.state.species->resume_running = true;
    // With attempts at 0 and candidates NULL both photos wait again, so this 0 comes from the flag
    // and not from an empty backlog.
    EXPECT_EQ(run_bioclip_resume(s.state), 0u);
    EXPECT_TRUE(s.state.species->resume_running.load());
    s.state.species->resume_running = false;

    // Identification switched off: nothing is tried.
    s.state.mirrors->bioclip_enabled.set(false);
    EXPECT_EQ(run_bioclip_resume(s.state), 0u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE candidates IS NULL"), 2);
}

TEST(Backlog, WatchdogResumesThreeTimesPerCountThenWaitsForAChange) {
    PhotoFixture s;
    for (std::int64_t i = 1; i <= 12; ++i) {
        s.add_photo(fmt::format("p{}", i), i);
        s.add_box(i, {i, 0.1f, 0.1f, 0.2f, 0.2f});
    }
    BacklogWatchdog dog;
    int resumes = 0;
    // The callback only counts and names nothing, so the backlog stays at 12 until the test edits
    // the rows itself. A true result means a resume was asked for.
    auto cycle = [&] { return dog.cycle(s.state, [&] { ++resumes; }); };

    EXPECT_TRUE(cycle());
    EXPECT_TRUE(cycle());
    EXPECT_TRUE(cycle());
    EXPECT_EQ(dog.retries(), 3u);
    EXPECT_FALSE(cycle());  // stuck at 12
    EXPECT_EQ(resumes, 3);

    s.exec("UPDATE detections SET candidates = '[{}]' WHERE id = 12");
    EXPECT_TRUE(cycle());  // 11: retry 1/3 again
    EXPECT_EQ(dog.last_count(), 11);
    EXPECT_EQ(dog.retries(), 1u);

    // Photos flowing in reset the memory; a running resume does not.
    ClassifyHooks flowing;
    flowing.photos_flowing = [](const RoadReportContext&) { return true; };
    set_classify_hooks(s.state, flowing);
    EXPECT_FALSE(cycle());
    // -1 stands for no remembered count, so the next cycle starts again at retry 1 although the
    // same 11 photos wait.
    EXPECT_EQ(dog.last_count(), -1);
    set_classify_hooks(s.state, {});
    EXPECT_TRUE(cycle());
    s.state.species->resume_running = true;
    EXPECT_FALSE(cycle());
    EXPECT_EQ(dog.retries(), 1u);
    s.state.species->resume_running = false;

    // Without an engine or with identification off the watchdog only sleeps.
    s.state.mirrors->bioclip_enabled.set(false);
    EXPECT_FALSE(cycle());
    s.state.mirrors->bioclip_enabled.set(true);
    install_engine(*s.state.species, nullptr);
    EXPECT_FALSE(cycle());
    // Three resumes for the count of 12, one for 11 and one after the reset; the cycles that
    // answered false added none.
    EXPECT_EQ(resumes, 5);

    // An empty backlog resets.
    install_engine(*s.state.species, s.engine);
    s.exec("UPDATE detections SET candidates = '[{}]'");
    // The engine is back and identification is on, so it is the empty backlog that stops this
    // cycle.
    EXPECT_FALSE(cycle());
    EXPECT_EQ(dog.last_count(), -1);
    EXPECT_EQ(dog.retries(), 0u);
}

}  // namespace
