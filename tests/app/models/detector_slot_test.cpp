/*
 * Checks the slot that holds the running detector: the execution record it reports, and the
 * replacement of its model while other threads are using it. The reload test first records the
 * boxes of two models on one white image, then lets six workers take the session from the slot and
 * compare their results with those two references. The main thread meanwhile swaps the session
 * under the slot's mutex, and reads the counters after joining the workers.
 */
#include "app/models/detector_slot.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/inference/detector.h"
#include "core/inference/inference_support.h"

using namespace quillo_tauri::server;
using quillo_core::inference::DetectorEpRecord;
namespace inference = quillo_core::inference;

namespace {

TEST(DetectorSlot, EpRecordPrintsNullUntilFilled) {
    DetectorSlot slot;
    EXPECT_TRUE(detector_ep_json(slot).is_null());
    DetectorEpRecord rec;
    rec.ep = "cpu";
    slot.ep_record.set(rec);
    auto j = detector_ep_json(slot);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["ep"], "cpu");
    EXPECT_EQ(j, rec.to_json());
}

// Throws on a load error because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::shared_ptr<inference::ModelSession> load_tiny(const char* name) {
    auto s = inference::load_rtdetr_from_file(quillo_test::tiny_models_dir() / name, false, 1u);
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::make_shared<inference::ModelSession>(std::move(*s));
}

// Compares exactly and in order, with no tolerance: a slight difference from both references must
// count as mixed.
bool same_boxes(const std::vector<inference::Detection>& a, const std::vector<inference::Detection>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].classIndex != b[i].classIndex || a[i].confidence != b[i].confidence || a[i].x1 != b[i].x1 ||
            a[i].y1 != b[i].y1 || a[i].x2 != b[i].x2 || a[i].y2 != b[i].y2)
            return false;
    return true;
}

// Workers run the slot's detector while the model is loaded again and again,
// alternating between two models told apart by their boxes: every run ends,
// and gives exactly the boxes of one model, never a blend of the two.
TEST(DetectorSlot, ReloadDuringRunsNeitherCrashesNorMixesModels) {
    const auto white = quillo_test::solid_rgba(32, 24, 255, 255, 255);
    const auto plain = inference::run_rtdetr_sync(*load_tiny("detector_tiny.onnx"), white, 32, 24).value();
    const auto mirror = inference::run_rtdetr_sync(*load_tiny("detector_tiny_mirror.onnx"), white, 32, 24).value();
    // If both models gave the same boxes, the counters below could not tell which one had run.
    ASSERT_FALSE(same_boxes(plain, mirror));

    DetectorSlot slot;
    // No lock is needed yet, as the workers have not started.
    slot.session = load_tiny("detector_tiny.onnx");
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0}, failed{0}, mixed{0}, saw_plain{0}, saw_mirror{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&] {
            while (!stop.load()) {
                // The local pointer keeps this model alive for the whole run, even if the slot is
                // given another one meanwhile.
                auto session = current_detector(slot);
                auto got = inference::run_rtdetr_sync(*session, white, 32, 24);
                ++runs;
                if (!got)
                    ++failed;
                else if (same_boxes(*got, plain))
                    ++saw_plain;
                else if (same_boxes(*got, mirror))
                    ++saw_mirror;
                else
                    ++mixed;
            }
        });
    // Each reload drops the previous model, which is freed by the last run
    // still holding it.
    for (int i = 0; i < 1000 && (i < 30 || saw_plain.load() == 0 || saw_mirror.load() == 0); ++i) {
        // Even rounds load the mirror, so round 0 already changes the model. Loading comes before
        // the lock, which then covers just the pointer swap. The loop makes at least 30 reloads
        // and goes on, up to 1000, until both models have been seen.
        auto fresh = load_tiny(i % 2 == 0 ? "detector_tiny_mirror.onnx" : "detector_tiny.onnx");
        std::lock_guard lock(slot.mu);
        slot.session = std::move(fresh);
    }
    stop = true;
    for (auto& w : workers) w.join();
    EXPECT_GT(saw_plain.load(), 0);
    EXPECT_GT(saw_mirror.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
