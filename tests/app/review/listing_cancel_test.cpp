// A whole-library listing stops once its client has gone.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "app/review/listing.h"
#include "core/migrations/migrations.h"
#include "support/migrated_db.h"
#include "tools/listing_db.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server;
using namespace quillo_tauri::server::detections;

namespace {

TEST(ListingCancel, AGoneClientStopsTheRowsAndALiveOneChangesNothing) {
    quillo_test::MigratedDb mem;
    ASSERT_FALSE(HasFailure());
    auto& c = mem.c;
    ASSERT_TRUE(quillo_tools::fill_listing_db(c, {40, 300}));
    const SpeciesNumberMap numbers;

    // An empty string leaves `q.fields` unset, so the first pass covers the default form and the
    // second the tree.
    for (const char* fields : {"", "tree"}) {
        SCOPED_TRACE(fields);
        DetectionQuery q;
        if (*fields) q.fields = fields;
        auto plain = listing_body(c, q, 0.0f, numbers);
        ASSERT_TRUE(plain) << plain.error().to_string();

        // The token and the test share this flag. While it stays false, the body must equal the
        // one made without a token.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto live = listing_body(c, q, 0.0f, numbers, CancelToken(flag));
        ASSERT_TRUE(live) << live.error().to_string();
        EXPECT_EQ(*live, *plain);

        // Raising the flag before the call leaves the listing no time to finish, so it must report
        // "cancelled" and not hand back part of a body.
        flag->store(true);
        auto gone = listing_body(c, q, 0.0f, numbers, CancelToken(flag));
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().code(), "cancelled");
    }
}

}  // namespace
