// The Photos services: keyword edits gathered into batches that report
// back, and album edits passed to the library.
#include "app/photos/apple_photos.h"

#include <gtest/gtest.h>

#include "app/photos/photos_state.h"
#include "tests/app/platform/photos_print.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace {

namespace ap = quillo_tauri::server::apple_photos;
using quillo_tauri::platform::FakePhotosLibrary;
using quillo_tauri::platform::KeywordEdit;
using quillo_tauri::platform::PhotosCall;
using Kind = PhotosCall::Kind;
using Names = std::vector<std::string>;

// Drives the keyword queue and the species album calls against a fake library that records the
// calls it receives. Photos ties the fake to a PhotosState and hands out contexts that share it.
// Keyword edits leave later, in batches, so a test waits on the fake's record or on Reports, which
// keeps each edit's outcome under a name; album calls answer directly through their return value.
// Two tests build the state by hand in an inner block, because they check what happens to queued
// edits when its last owner goes.
struct Photos {
    std::shared_ptr<FakePhotosLibrary> lib = std::make_shared<FakePhotosLibrary>();
    std::shared_ptr<ap::PhotosState> state = std::make_shared<ap::PhotosState>();
    Photos() { state->library.set(lib); }
    ap::PhotosContext ctx() const {
        ap::PhotosContext c;
        c.photos = state;
        return c;
    }
    // One inner vector for each library call, so the outer size counts batches and a comparison of
    // the whole checks how the edits were grouped.
    std::vector<std::vector<KeywordEdit>> batches() const {
        std::vector<std::vector<KeywordEdit>> out;
        for (const auto& c : lib->calls_of(Kind::keyword_batch)) out.push_back(c.edits);
        return out;
    }
};

// What each edit's report heard: "" until it was called, "ok" or the error.
struct Reports {
    // Guards heard, since a report can arrive from another thread while the test polls of().
    std::mutex mu;
    std::map<std::string, std::string> heard;
    // The callback keeps a bare pointer to this object, so Reports must live until the last report
    // has been called.
    ap::KeywordsReport for_(std::string name) {
        return [this, name](const quillo_core::Result<>& r) {
            std::lock_guard lock(mu);
            heard[name] = r ? "ok" : r.error().to_string();
        };
    }
    std::string of(const std::string& name) {
        std::lock_guard lock(mu);
        // Indexing adds an empty string for a name not heard yet, which is how an edit still
        // waiting reads as "".
        return heard[name];
    }
};

TEST(KeywordQueue, EditsQueuedDuringABatchGoOutTogetherInTheNextAndEachLearnsItsOutcome) {
    Photos p;
    Reports reports;
    // Set before the first edit is queued; otherwise the first batch could pass through the
    // library before B and C arrive.
    p.lib->hold_keyword_batches();
    ap::enqueue_keywords(p.ctx(), "A", {"Mallard"}, {}, reports.for_("first"));
    // Once the batch is inside the library, nothing can join it any more, so A stays alone in it.
    ASSERT_TRUE(quillo_test::eventually([&] { return p.batches().size() == 1; }));

    // The first batch is inside the library: these two wait for the next.
    p.lib->fail(Kind::keyword_batch, "Photos is not responding", 1);
    // The single planned failure was set with the first batch already inside, so it strikes the
    // batch that carries B and C.
    ap::enqueue_keywords(p.ctx(), "B", {}, {"Heron"}, reports.for_("second"));
    ap::enqueue_keywords(p.ctx(), "C", {"Robin"}, {"Blackbird"});  // nobody asks to hear
    EXPECT_EQ(reports.of("first"), "");
    p.lib->release_keyword_batches();

    // The batches go out one after the other, so when the second edit has its answer the first
    // must have one too.
    ASSERT_TRUE(quillo_test::eventually([&] { return reports.of("second") != ""; }));
    EXPECT_EQ(reports.of("first"), "ok");
    EXPECT_EQ(reports.of("second"), "Photos is not responding");
    const std::vector<std::vector<KeywordEdit>> want = {{{"A", {"Mallard"}, {}}},
                                                        {{"B", {}, {"Heron"}}, {"C", {"Robin"}, {"Blackbird"}}}};
    EXPECT_EQ(p.batches(), want);
    EXPECT_EQ(p.lib->keywords_of("A"), Names{"Mallard"});
    EXPECT_EQ(p.lib->keywords_of("C"), Names{}) << "a failed batch applies none of its edits";
}

TEST(KeywordQueue, ShuttingDownAppliesWhatIsStillQueuedAsOneBatch) {
    // The library and the reports sit outside the block because the end of the state sends the
    // batch and calls the reports, and both must still exist then.
    auto lib = std::make_shared<FakePhotosLibrary>();
    Reports reports;
    {
        auto state = std::make_shared<ap::PhotosState>();
        state->library.set(lib);
        // A gathering pause no test waits out: only the shutdown sends the batch.
        state->keywords.gathering_ms = 3'600'000;
        // The context is a second owner of the state. The queue shuts down when both have left the
        // block, with A and B still waiting.
        ap::PhotosContext ctx;
        ctx.photos = state;
        ap::enqueue_keywords(ctx, "A", {"Mallard"}, {}, reports.for_("a"));
        ap::enqueue_keywords(ctx, "B", {"Heron"}, {}, reports.for_("b"));
    }
    const std::vector<KeywordEdit> want = {{"A", {"Mallard"}, {}}, {"B", {"Heron"}, {}}};
    // Read without any wait: by the end of the block the batch must already have been applied.
    ASSERT_EQ(lib->calls_of(Kind::keyword_batch).size(), 1u);
    EXPECT_EQ(lib->calls_of(Kind::keyword_batch)[0].edits, want);
    EXPECT_EQ(reports.of("a"), "ok");
    EXPECT_EQ(reports.of("b"), "ok");
}

TEST(KeywordQueue, WithoutALibraryEveryEditReportsFailure) {
    quillo_test::IsolatedHome home;
    Reports reports;
    {
        auto state = std::make_shared<ap::PhotosState>();  // no library set
        ap::PhotosContext ctx;
        ctx.photos = state;
        ap::enqueue_keywords(ctx, "A", {"Mallard"}, {}, reports.for_("queued"));
        // A context without any state gives the same message as a state without a library, and
        // through the report too.
        ap::enqueue_keywords(ap::PhotosContext{}, "A", {"Mallard"}, {}, reports.for_("no slice"));
    }
    EXPECT_EQ(reports.of("queued"), "no Photos library is available");
    EXPECT_EQ(reports.of("no slice"), "no Photos library is available");
}

TEST(SpeciesAlbums, EditsReachTheLibraryAndItsErrorsComeBack) {
    Photos p;
    EXPECT_TRUE(ap::add_to_species_albums(p.ctx(), "A", Names{"Mallard", "Teal"}));
    EXPECT_TRUE(ap::remove_from_species_albums(p.ctx(), "A", Names{"Teal"}));
    // Teal was added and then removed, so Mallard is what remains.
    EXPECT_EQ(p.lib->albums_of("A"), std::set<std::string>{"Mallard"});

    p.lib->fail(Kind::remove_from_albums, "album folder is locked");
    auto r = ap::remove_from_species_albums(p.ctx(), "A", Names{"Mallard"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "album folder is locked");

    // An empty context must come back as an error result, since there is no state to look a
    // library up in.
    auto none = ap::add_to_species_albums(ap::PhotosContext{}, "A", Names{"Mallard"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "no Photos library is available");
}

}  // namespace
