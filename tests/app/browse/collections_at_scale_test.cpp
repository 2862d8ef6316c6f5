// GET /collections over hundreds of collections of 500 members that the
// fake plug-in posts through POST /collections/sync, on a generated library
// grown with NaN aesthetics and ratings outside 0..5: "photos", "species",
// the covers and "countryCode" of every collection equal a query written
// here (window functions on the cover key). A validation commits while a
// listing is held open mid-way, and the listing answers while the writer is
// held: it takes no writer guard.
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/browse/collection_routes.h"
#include "core/browse/collections.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/bridge/fake_plugin.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/test_support.h"
#include "tools/listing_db.h"

namespace br = quillo_core::browse;
namespace db = quillo_core::db;
using nlohmann::json;

namespace {

// 2,000 collections (1,000,000 members) take two minutes here, nearly all
// of it in the listing's one member query per collection; the suite runs
// a fifth of that, smaller again under the sanitizers.
const int kCollections = quillo_test::kSanitized ? 100 : 400;
constexpr int kMembers = 500;  // per collection
const std::int64_t kPhotos = quillo_test::kSanitized ? 2'000 : 10'000;
// Member ids run past the library: a tenth of them were never analysed.
const std::int64_t kIds = kPhotos + kPhotos / 10;

// Collection c holds ids (c * 97 + k * 13) mod kIds for k < kMembers: all
// distinct (13 is prime to kIds), and photos sit in many collections.
std::string sync_body(const std::string& catalog, int collections, int members) {
    std::string b = "{\"catalog\":" + json(catalog).dump() + ",\"collections\":[";
    for (int c = 0; c < collections; ++c) {
        if (c) b += ',';
        b += fmt::format(R"({{"lr_local_id":"{}","name":"C{:04}","set_path":"Set {}","kind":"{}","lr_ids":[)", c, c,
                         c % 9, c % 4 ? "manual" : "smart");
        for (int k = 0; k < members; ++k)
            b += fmt::format(R"({}"gen:{}")", k ? "," : "", (static_cast<std::int64_t>(c) * 97 + k * 13) % kIds);
        b += "]}";
    }
    return b + "]}";
}

// Per collection, from its members' boxes: the best box of each photo by
// the cover key (clamped rating, edited, reviewed, aesthetics with a NaN
// below every score; the earlier box of equal keys), its binomial (the
// validated name before "(" of a reviewed box, else the shown top
// candidate's genus and species), the covers and the codes most photos
// carry.
constexpr const char* kOracle = R"sql(
WITH r AS (
  SELECT m.collection_id AS cid, i.lr_id, i.country_code AS cc, greatest(COALESCE(i.thumb_version, 0), 0) AS tv,
         least(greatest(COALESCE(i.rating, 0), 0), 5) AS k1, COALESCE(i.edited, false) AS k2,
         COALESCE(d.state IN ('validated', 'overridden'), false) AS k3,
         CASE WHEN isnan(COALESCE(d.aesthetics_score, 0.0)) THEN NULL ELSE COALESCE(d.aesthetics_score, 0.0) END AS k4,
         d.id AS box, d.state,
         COALESCE(NULLIF(TRIM(d.validated_form), ''), d.validated_species) AS sp,
         COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates, '[]') AS shown
  FROM lr_collection_members m JOIN images i ON i.lr_id = m.lr_id JOIN detections d ON d.image_id = i.id
  WHERE m.collection_id IN (SELECT id FROM lr_collections WHERE catalog = 'Main')),
ranked AS (
  SELECT *, row_number() OVER (PARTITION BY cid, lr_id ORDER BY k1 DESC, k2 DESC, k3 DESC, k4 DESC NULLS LAST, box)
            AS pick
  FROM r),
best AS (
  SELECT cid, lr_id, cc, tv, k1, k2, k3, k4,
         CASE WHEN state IN ('validated', 'overridden') AND sp IS NOT NULL AND trim(split_part(sp, '(', 1)) <> ''
              THEN trim(split_part(sp, '(', 1))
              WHEN COALESCE(json_extract_string(shown, '$[0].taxonomy.species'), '') = '' THEN NULL
              WHEN COALESCE(json_extract_string(shown, '$[0].taxonomy.genus'), '') = ''
              THEN json_extract_string(shown, '$[0].taxonomy.species')
              ELSE json_extract_string(shown, '$[0].taxonomy.genus') || ' ' ||
                   json_extract_string(shown, '$[0].taxonomy.species') END AS sci,
         row_number() OVER (PARTITION BY cid ORDER BY k1 DESC, k2 DESC, k3 DESC, k4 DESC NULLS LAST, lr_id) AS place
  FROM ranked WHERE pick = 1),
codes AS (
  SELECT cid, cc, count(*) AS n, max(count(*)) OVER (PARTITION BY cid) AS most
  FROM best WHERE cc IS NOT NULL AND cc <> '' GROUP BY cid, cc)
SELECT b.cid, count(*) AS photos, count(DISTINCT b.sci) AS species,
       string_agg(CASE WHEN b.place <= 4 THEN b.lr_id || ':' || b.tv END, ',' ORDER BY b.place) AS covers,
       (SELECT string_agg(cc, ',' ORDER BY cc) FROM codes WHERE codes.cid = b.cid AND n = most) AS tied
FROM best b GROUP BY b.cid
)sql";

struct Want {
    std::uint64_t photos = 0, species = 0;
    std::string covers;
    std::set<std::string> codes;
};

struct CollectionsAtScale : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
        auto w = state.writer->lock();
        ASSERT_TRUE(quillo_tools::fill_listing_db(*w, {kPhotos, kPhotos * 5 / 2}));
        for (const char* sql : {
                 "UPDATE detections SET aesthetics_score = 'NaN'::REAL WHERE id % 7 = 0",
                 "UPDATE images SET rating = [7, -1][CAST(id % 2 AS INTEGER) + 1] WHERE id % 29 = 0",
                 "UPDATE images SET country_code = NULL WHERE id % 23 = 0",
             })
            ASSERT_TRUE(w->exec(sql)) << sql;
    }

    std::map<std::string, Want> oracle() {
        std::map<std::string, Want> out;
        auto w = state.writer->lock();
        auto res = w->query(kOracle);
        EXPECT_TRUE(res) << (res ? "" : res.error().to_string());
        if (!res) return out;
        EXPECT_TRUE(res->for_each([&](const db::Row& r) {
            Want& x = out[r.str(0)];
            x.photos = static_cast<std::uint64_t>(*r.opt_i64(1));
            x.species = static_cast<std::uint64_t>(*r.opt_i64(2));
            x.covers = r.opt_str(3).value_or("");
            if (auto t = r.opt_str(4)) {
                std::string code;
                for (char ch : *t + ",") {
                    if (ch == ',') {
                        x.codes.insert(code);
                        code.clear();
                    } else {
                        code += ch;
                    }
                }
            }
            return true;
        }));
        return out;
    }
};

TEST_F(CollectionsAtScale, FiguresEqualWrittenQueriesAndNoWriterIsHeld) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::FakePlugin plugin(served.port, "", "Main");
    const auto synced = plugin.sync_collections(sync_body("Main", kCollections, kMembers));
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_EQ(json::parse(synced.body),
              (json{{"collections", kCollections}, {"members", kCollections * kMembers}, {"ok", true}}));
    // A second catalog's collections, for the listing held open and the one
    // answered while the writer is held.
    ASSERT_EQ(plugin.sync_collections(sync_body("Trips", 40, kMembers)).status, 200);
    quillo_test::Client client(served.port);

    // A listing held open half-way by its hook, through the route, while a
    // box is validated through its own route: the listing holds no writer,
    // so the decision commits before the listing goes on. The box is one
    // the generated library left to review, whatever its size. The plug-in
    // beats and polls meanwhile, as it would.
    std::int64_t box = 0;
    {
        auto w = state.writer->lock();
        auto id = w->query_i64("SELECT min(id) FROM detections WHERE state = 'to_review'");
        ASSERT_TRUE(id && *id && **id > 0) << "the library has no box to review";
        box = **id;
    }
    plugin.start();
    {
        struct ClearHook {
            ~ClearHook() { quillo_tauri::server::browse::set_collections_listing_hook_for_tests({}); }
        } clear;
        int held_at = -1;
        quillo_test::Reply validated;
        quillo_tauri::server::browse::set_collections_listing_hook_for_tests([&](std::size_t done) {
            if (done != 20) return;
            held_at = static_cast<int>(done);
            // A writer held by the listing would keep this waiting: the
            // client gives up rather than hang the test.
            quillo_test::Client c(served.port);
            validated = c.request("POST", fmt::format("/detections/{}/validate", box),
                                  {"Content-Type: application/json"}, json{{"species", "Canis lupus (Grey Wolf)"}}.dump(),
                                  30000);
        });
        const auto held = client.request("GET", "/collections?catalog=Trips", {}, {}, 120000);
        ASSERT_EQ(held.status, 200) << held.body.substr(0, 500);
        EXPECT_EQ(json::parse(held.body).at("count"), 40);
        EXPECT_EQ(held_at, 20);
        EXPECT_EQ(validated.status, 200) << validated.body << validated.error;
    }
    {
        auto w = state.writer->lock();
        EXPECT_EQ(*w->query_i64("SELECT count(*) FROM detections WHERE id = " + std::to_string(box) +
                                " AND state = 'validated' AND validated_species LIKE 'Canis lupus%'"),
                  1);
    }
    // The route answers while the writer is held elsewhere.
    {
        auto w = state.writer->lock();
        auto trips = std::async(std::launch::async, [&] {
            quillo_test::Client c(served.port);
            return c.get("/collections?catalog=Trips");
        });
        ASSERT_EQ(trips.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto r = trips.get();
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body).at("count"), 40);
    }

    const auto all = client.request("GET", "/collections?catalog=Main", {}, {}, 300000);
    ASSERT_EQ(all.status, 200) << all.body.substr(0, 500);
    const json list = json::parse(all.body);
    ASSERT_EQ(list.at("count"), kCollections);
    const auto want = oracle();
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kCollections));
    std::size_t with_codes = 0;
    for (const auto& c : list.at("collections")) {
        const std::string id = c.at("id");
        ASSERT_TRUE(want.contains(id)) << id;
        const Want& x = want.at(id);
        EXPECT_EQ(c.at("totalPhotos"), kMembers) << id;
        EXPECT_EQ(c.at("photos"), x.photos) << id;
        EXPECT_EQ(c.at("species"), x.species) << id;
        std::string covers;
        for (const auto& cv : c.at("covers"))
            covers += fmt::format("{}{}:{}", covers.empty() ? "" : ",", cv.at("lrId").get<std::string>(),
                                  cv.at("thumbVersion").get<std::int64_t>());
        EXPECT_EQ(covers, x.covers) << id;
        // Of codes carried by equally many photos any one may stand.
        if (x.codes.empty()) {
            EXPECT_TRUE(c.at("countryCode").is_null()) << id;
        } else {
            ++with_codes;
            ASSERT_TRUE(c.at("countryCode").is_string()) << id;
            EXPECT_TRUE(x.codes.contains(c.at("countryCode").get<std::string>()))
                << id << " " << c.at("countryCode") << " not among " << testing::PrintToString(x.codes);
        }
    }
    EXPECT_EQ(with_codes, static_cast<std::size_t>(kCollections));
}

}  // namespace
