/*
 * Checks the list of lineage edits that a thread puts off until it handles the file they belong
 * to. After start_deferring, defer_lineage stores an edit and returns true; before it, or after
 * stop_deferring, it returns false and the edit is the caller's to write. take_deferred removes
 * and returns the edits of one path, and stop_deferring returns the rest, so an edit is handed out
 * once.
 */
#include "core/metadata/metadata_sync/deferred_lineages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ms = quillo_core::metadata_sync;

namespace {

// The list belongs to the thread: each case runs on a thread of its own, as
// the batch workers do, so no case sees what another deferred.
void on_new_thread(const std::function<void()>& body) { std::thread(body).join(); }

const std::vector<std::string> kLineage = {"Quillo Tree Of Life", "Aves", "Mallard"};

}  // namespace

TEST(DeferredLineages, NothingIsDeferredUntilTheThreadStarts) {
    on_new_thread([] {
        EXPECT_FALSE(ms::defer_lineage("/p/a.jpg", kLineage, true, "Quillo Tree Of Life"));
        EXPECT_TRUE(ms::take_deferred("/p/a.jpg").empty());
        ms::start_deferring();
        EXPECT_TRUE(ms::defer_lineage("/p/a.jpg", kLineage, true, "Quillo Tree Of Life"));
    });
}

TEST(DeferredLineages, TakesOneFilesEditsInOrderAndLeavesTheOthers) {
    on_new_thread([] {
        ms::start_deferring();
        ASSERT_TRUE(ms::defer_lineage("/p/a.jpg", kLineage, true, "R"));
        ASSERT_TRUE(ms::defer_lineage("/p/b.jpg", kLineage, true, "R"));
        ASSERT_TRUE(ms::defer_lineage("/p/./a.jpg", {"R", "Heron"}, false, "R"));
        // Paths are compared by component: the same file however written.
        auto a = ms::take_deferred("/p//a.jpg");
        // A doubled slash adds no component, but a dot does: /p//a.jpg finds the edit stored under
        // /p/a.jpg, while the one stored under /p/./a.jpg stays in the list until it is asked for
        // with the dot.
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0], (ms::DeferredLineage{"/p/a.jpg", kLineage, "R", true}));
        a = ms::take_deferred("/p/./a.jpg");
        ASSERT_EQ(a.size(), 1u);
        EXPECT_FALSE(a[0].add);
        EXPECT_TRUE(ms::take_deferred("/p/a.jpg").empty());
        ASSERT_TRUE(ms::defer_lineage("/p/a.jpg", kLineage, true, "R"));
        ASSERT_TRUE(ms::defer_lineage("/p/a.jpg", {"R"}, false, "R"));
        a = ms::take_deferred("/p/a.jpg");
        ASSERT_EQ(a.size(), 2u);
        EXPECT_TRUE(a[0].add);
        EXPECT_FALSE(a[1].add);
        auto b = ms::take_deferred("/p/b.jpg");
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].path, "/p/b.jpg");
    });
}

TEST(DeferredLineages, StartingAgainDropsWhatWasNotTaken) {
    on_new_thread([] {
        ms::start_deferring();
        ASSERT_TRUE(ms::defer_lineage("/p/a.jpg", kLineage, true, "R"));
        ms::start_deferring();
        EXPECT_TRUE(ms::take_deferred("/p/a.jpg").empty());
    });
}

TEST(DeferredLineages, AnotherThreadNeverSeesTheEdits) {
    on_new_thread([] {
        ms::start_deferring();
        ASSERT_TRUE(ms::defer_lineage("/p/a.jpg", kLineage, true, "R"));
        // The inner thread is joined before the outer one goes on. Its start_deferring would empty
        // the outer list if the two shared one, and the last check, which still finds one edit,
        // would fail.
        on_new_thread([] {
            EXPECT_FALSE(ms::defer_lineage("/p/a.jpg", kLineage, true, "R"));
            ms::start_deferring();
            EXPECT_TRUE(ms::take_deferred("/p/a.jpg").empty());
        });
        EXPECT_EQ(ms::take_deferred("/p/a.jpg").size(), 1u);
    });
}

TEST(DeferredLineages, StoppingHandsBackWhatIsLeftAndEndsTheDeferral) {
    on_new_thread([] {
        EXPECT_TRUE(ms::stop_deferring().empty()) << "a thread that never deferred";
        ms::start_deferring();
        ASSERT_TRUE(ms::defer_lineage("/p/a.jpg", kLineage, true, "R"));
        ASSERT_TRUE(ms::defer_lineage("/p/b.jpg", {"R", "Heron"}, false, "R"));
        ASSERT_EQ(ms::take_deferred("/p/a.jpg").size(), 1u);
        // The edit for /p/a.jpg was taken just before, so only the one for /p/b.jpg is left to
        // hand back.
        const auto left = ms::stop_deferring();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0], (ms::DeferredLineage{"/p/b.jpg", {"R", "Heron"}, "R", false}));
        EXPECT_FALSE(ms::defer_lineage("/p/a.jpg", kLineage, true, "R")) << "the next edit is written at once";
        EXPECT_TRUE(ms::stop_deferring().empty());
    });
}
