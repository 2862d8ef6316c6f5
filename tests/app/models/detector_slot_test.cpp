#include "app/models/detector_slot.h"

#include <gtest/gtest.h>

using namespace quillo_tauri::server;
using quillo_core::inference::DetectorEpRecord;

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

}  // namespace
