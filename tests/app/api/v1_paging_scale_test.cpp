// A generated library of 100,000 photos (10,000 under the sanitizers) in
// one source, paged through GET /v1/photos by 200: the pages together hold
// exactly the photos DuckDB lists for the source, in its row order, and a
// photo added while a client pages shows on a later page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/app/api/v1_fixture.h"
#include "tools/listing_db.h"

namespace {

using nlohmann::json;
using V1PagingScale = quillo_test::v1api::V1Fixture;

TEST_F(V1PagingScale, PagingTheWholeSourceGivesDuckDbsPhotos) {
    const std::int64_t photos = quillo_test::kSanitized ? 10'000 : 100'000;
    {
        auto w = state.writer->lock();
        ASSERT_TRUE(quillo_tools::fill_listing_db(*w, {photos, photos * 2}));
        ASSERT_TRUE(w->exec("UPDATE images SET catalog = 'Main'"));
    }
    std::vector<std::string> want;
    {
        auto r = state.read_pool->lock();
        auto rows = r->query("SELECT lr_id FROM images WHERE catalog = 'Main' ORDER BY id");
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->for_each([&](const quillo_core::db::Row& row) {
            want.push_back(row.str(0));
            return true;
        }));
    }
    ASSERT_EQ(static_cast<std::int64_t>(want.size()), photos);
    want.push_back("late");

    std::vector<std::string> seen;
    json cursor = 0;
    std::size_t pages = 0;
    for (; pages < want.size(); ++pages) {
        const auto r = get(fmt::format("/v1/photos?catalog=Main&limit=200&cursor={}", cursor.get<std::int64_t>()), 120000);
        ASSERT_EQ(r.status, 200) << r.body;
        const json page = body_of(r);
        for (const auto& doc : page["photos"]) seen.push_back(doc["photoId"].get<std::string>());
        // Added after the tenth page, beyond every row listed so far.
        if (pages == 9) exec("INSERT INTO images (id, lr_id, catalog) SELECT max(id) + 1, 'late', 'Main' FROM images");
        if (page["nextCursor"].is_null()) break;
        cursor = page["nextCursor"];
    }
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_TRUE(seen == want) << "the pages differ from DuckDB's listing";
    EXPECT_EQ(pages, want.size() / 200);
}

}  // namespace
