/*
 * Runs detection listings against a filled test database and checks the JSON that comes back in
 * its full, compact, tree, queue and triage forms. A test inserts its photos and boxes through the
 * fixture, sends a query map through parsing and listing, and compares the reply with fixed values
 * or with rows picked by plain SQL on the same connection. Inserts must therefore come before the
 * listing they are meant to show up in, and their order decides the order of the reply. The tests
 * without the fixture cover the streamed reply, the query flags and the small helpers that build
 * column arrays.
 */
#include "app/review/listing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/review/columnar.h"
#include "app/review/record.h"
#include "core/migrations/migrations.h"
#include "support/migrated_db.h"
#include "tools/listing_db.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server;
using namespace quillo_tauri::server::detections;
using nlohmann::json;

namespace {

// A failed parse is recorded but does not stop the test. The caller then goes on with a default
// query, so the empty result is not dereferenced.
DetectionQuery query_of(const QueryMap& m) {
    auto q = parse_detection_query(m);
    EXPECT_TRUE(q);
    return q ? *q : DetectionQuery{};
}

// Restores the values of a delta-encoded array.
std::vector<std::int64_t> undelta(const json& a) {
    std::vector<std::int64_t> out;
    // The sum starts at 0, so the first entry stands for itself and each later one is a step from
    // the value before: 5, 2, 0, 5 gives 5, 7, 7, 12.
    std::int64_t sum = 0;
    for (const auto& v : a) out.push_back(sum += v.get<std::int64_t>());
    return out;
}

// GoogleTest builds a new fixture object for each TEST_F, and the connection `c` used by the
// helpers comes from the MigratedDb base.
struct ListingDb : ::testing::Test, quillo_test::MigratedDb {
    // The bare "cyaneus" has a number of its own, so a test can tell a lookup by epithet alone
    // (99) from one by the whole name (7).
    SpeciesNumberMap numbers{{"Circus cyaneus", 7}, {"Vulpes vulpes", 12}, {"cyaneus", 99}};

    void SetUp() override {
        // The base class is constructed before SetUp runs. A failure recorded by then ends the
        // test here, before the connection is used.
        ASSERT_FALSE(HasFailure());
        auto filled = quillo_tools::fill_listing_db(c, {40, 110});
        ASSERT_TRUE(filled) << filled.error().to_string();
    }

    // The assertion returns from this helper only. The calling test carries on with the failure
    // recorded.
    void exec(const std::string& sql) {
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }
    // `extra_cols` and `extra_vals` are pasted in as SQL, so each must begin with a comma and list
    // its items in the same order. The id is read back by `lr_id`, so give each photo its own.
    // Every photo made here is in the catalog 'Edge', which lets a test list its own photos by
    // catalog.
    std::int64_t photo(const std::string& lr_id, const std::string& extra_cols = "", const std::string& extra_vals = "") {
        exec("INSERT INTO images (lr_id, catalog" + extra_cols + ") VALUES ('" + lr_id + "', 'Edge'" + extra_vals + ")");
        return **c.query_i64("SELECT id FROM images WHERE lr_id = ?", db::params(lr_id));
    }
    // A box on a photo, with the given columns; newer boxes come first in listings.
    std::int64_t box(std::int64_t image_id, const std::string& cols, const std::string& vals) {
        // The search text has a leading space, so `cols` must be written as ", state" to be
        // noticed. Otherwise a default state of 'to_review' is added, and the column would be
        // named twice.
        const bool own_state = cols.find(" state") != std::string::npos;
        // The time is 2030-01-01 plus one second for each box already stored, so a later insert
        // gets a later time as long as no boxes are deleted in between.
        exec(fmt::format("INSERT INTO detections (image_id, animal_class, created_at{}{}) VALUES ({}, 'bird', "
                         "TIMESTAMP '2030-01-01' + to_seconds((SELECT count(*) FROM detections)){}{})",
                         own_state ? "" : ", state", cols, image_id, own_state ? "" : ", 'to_review'", vals));
        // This takes the box just inserted to have the highest id in the table.
        return **c.query_i64("SELECT max(id) FROM detections");
    }

    // The listing as the route runs it, with a detector threshold of `threshold`.
    json list(const QueryMap& m, float threshold = 0.5f) {
        // A `min_conf` in the query takes the place of `threshold`: the "floor of zero" case below
        // expects boxes under 0.5 although the threshold stays at 0.5.
        const DetectionQuery q = query_of(m);
        auto r = list_detections(c, q, q.floor_or(threshold), numbers);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    // `where` is SQL over the aliases `d` for the box and `i` for its photo. Equal times are
    // settled by the lower id first, which makes the expected order exact.
    std::vector<std::int64_t> oracle(const std::string& where) {
        std::vector<std::int64_t> out;
        auto r = c.query("SELECT d.id FROM detections d JOIN images i ON d.image_id = i.id WHERE " + where +
                         " ORDER BY d.created_at DESC, d.id");
        EXPECT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->for_each([&](const db::Row& row) {
            out.push_back(row.i64(0));
            return true;
        }));
        return out;
    }
};

TEST_F(ListingDb, EveryFormListsTheSameBoxesInTheSameOrder) {
    // A box written before states existed is listed like one to review, and
    // a stored list that is not JSON fails no form.
    const auto p = photo("old:1");
    box(p, "", "");
    // This update touches every box of the photo, so it must run before the second box is added.
    // Only the first one ends up without a state.
    exec("UPDATE detections SET state = NULL WHERE image_id = " + std::to_string(p));
    box(p, ", candidates, rtdetr_confidence", ", 'not json', 0.9");

    // The 0.5 here must match the default threshold of `list`. A box with no detector confidence
    // passes any floor.
    const std::string base = "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5)";
    // Comparing NULL with 'rejected' gives NULL, which WHERE treats as no match. Without COALESCE
    // the box with no state would drop out of the expected list.
    const std::string kept = base + " AND COALESCE(d.state, '') <> 'rejected'";
    // The first branch shuts out rejected boxes, but `insect_gated` stands outside it. Asking for
    // identified and rejected together therefore leaves only the gated ones. The candidates are
    // compared as text, so 'not json' counts as identified.
    const std::string identified =
        "((((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL "
        "OR d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected') OR "
        "COALESCE(d.insect_gated, FALSE))";
    // The geo list is used unless it is NULL or '[]', then the plain list. Text that is not JSON
    // yields NULL through TRY, and NULL passes no comparison, so such a box needs a decided state
    // to be kept.
    const std::string top_conf =
        "TRY_CAST(TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates), '$[0].confidence')) "
        "AS DOUBLE)";
    // Each case pairs a query with the SQL condition that must pick the same boxes. An empty state
    // matches nothing, while an empty catalog is no filter at all. Naming one photo also brings in
    // its rejected boxes. The 0.6 is written out as 0.6000000238418579 because the query holds it
    // as a float, which is widened for the comparison.
    struct Case {
        const char* name;
        QueryMap query;
        std::string oracle;
    } cases[] = {
        {"no keys", {}, kept},
        {"rejected ones", {{"state", "rejected"}}, base + " AND d.state = 'rejected'"},
        {"empty state", {{"state", ""}}, "FALSE"},
        {"one photo, rejected included", {{"lr_id", "gen:3"}}, base + " AND i.lr_id = 'gen:3'"},
        {"identified", {{"identified", "1"}}, kept + " AND " + identified},
        {"identified with rejected", {{"identified", "yes"}, {"state", "rejected"}},
         base + " AND d.state = 'rejected' AND " + identified},
        {"floor of zero", {{"min_conf", "0"}}, "COALESCE(d.state, '') <> 'rejected'"},
        {"decided or certain", {{"ident_conf", "1"}},
         kept + " AND (d.state IN ('validated','overridden') OR " + top_conf + " >= 1)"},
        {"confidence", {{"ident_conf", "0.6"}},
         kept + " AND (d.state IN ('validated','overridden') OR " + top_conf + " >= 0.6000000238418579)"},
        {"meaningless confidence", {{"ident_conf", "NaN"}}, kept},
        {"catalog", {{"catalog", "Main"}}, kept + " AND i.catalog = 'Main'"},
        {"empty catalog", {{"catalog", ""}}, kept},
        {"months", {{"from", "2024-02"}, {"to", "2024-04"}},
         kept + " AND CAST(i.captured_at AS DATE) BETWEEN DATE '2024-02-01' AND DATE '2024-04-30'"},
        {"places", {{"places", "Kenya|Camargue"}}, kept + " AND (i.country = 'Kenya' OR i.location = 'Camargue')"},
        {"page", {{"limit", "7"}, {"offset", "5"}}, "__page__"},
        {"species text", {{"species", "Circus"}}, kept + " AND d.validated_species LIKE '%Circus%'"},
        {"focus", {{"focus_label", "sharp"}, {"focus_label_advanced", "soft"}},
         kept + " AND d.focus_label = 'sharp' AND d.focus_label_advanced = 'soft'"},
        {"shot type", {{"shot_type", "wildlife"}}, kept + " AND i.shot_type = 'wildlife'"},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.name);
        std::vector<std::int64_t> expected;
        if (std::string(c0.oracle) == "__page__") {
            auto all = oracle(kept);
            // Offset 5 and limit 7 cover positions 5 to 11, so the end iterator is 5 + 7 = 12. The
            // filled database must give at least 12 kept boxes.
            expected.assign(all.begin() + 5, all.begin() + 12);
        } else {
            expected = oracle(c0.oracle);
        }
        auto with = [&](const char* fields) {
            QueryMap m = c0.query;
            // A null pointer leaves the key out of the query, which asks for the full form.
            if (fields) m["fields"] = fields;
            return list(m);
        };
        const json full = with(nullptr), tree = with("tree"), queue = with("queue"), triage = with("triage");

        std::vector<std::int64_t> ids, images, tree_images;
        std::vector<std::string> states, tree_states;
        for (const auto& r : full["detections"]) {
            ids.push_back(r["id"]);
            images.push_back(r["imageId"]);
            states.push_back(r["state"]);
        }
        for (const auto& r : tree["detections"]) {
            // Tree records carry no box id, so they are matched with the full form by photo and
            // state at each position.
            tree_images.push_back(r["imageId"]);
            tree_states.push_back(r["state"]);
        }
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(full["count"], expected.size());
        // `total` is the number of boxes returned. In the page case it is 7, the same as `count`,
        // and not the size of the whole library.
        EXPECT_EQ(full["total"], expected.size());
        EXPECT_EQ(tree_images, images);
        EXPECT_EQ(tree_states, states);
        EXPECT_EQ(tree["count"], expected.size());

        // The queue form is a set of parallel arrays, where position n in every `dets` column
        // belongs to the same box.
        EXPECT_EQ(queue["dets"]["id"].get<std::vector<std::int64_t>>(), ids);
        EXPECT_EQ(queue["dets"]["state"].get<std::vector<std::string>>(), states);
        EXPECT_EQ(queue["count"], ids.size());
        std::vector<std::int64_t> queue_images;
        // `img` holds a position in the photo columns and not a photo id, so it is resolved
        // through `images` before the comparison.
        for (const auto& pos : queue["dets"]["img"]) queue_images.push_back(queue["images"]["imageId"][pos.get<std::size_t>()]);
        EXPECT_EQ(queue_images, images);

        // Triage ids are sent as steps from the one before and states as positions in the shared
        // `vals` list. Both are decoded here first.
        EXPECT_EQ(undelta(triage["dets"]["id"]), ids);
        std::vector<std::string> triage_states;
        for (const auto& pos : triage["dets"]["state"]) triage_states.push_back(triage["vals"][pos.get<std::size_t>()]);
        EXPECT_EQ(triage_states, states);
        EXPECT_EQ(triage["count"], ids.size());
    }

    const QueryMap old_photo{{"lr_id", "old:1"}};
    auto full = list(old_photo);
    ASSERT_EQ(full["count"], 2);
    // The newer box, the one with the unreadable list, comes first. The full form shows such a
    // list as null, while the tree gives an empty array.
    EXPECT_TRUE(full["detections"][0]["candidates"].is_null());
    EXPECT_TRUE(full["detections"][0]["speciesNum"].is_null());
    QueryMap tree_q = old_photo, queue_q = old_photo, triage_q = old_photo;
    tree_q["fields"] = "tree";
    queue_q["fields"] = "queue";
    triage_q["fields"] = "triage";
    EXPECT_EQ(list(tree_q)["detections"][0]["candidates"], json::array());
    // Both entries are null for different reasons: the first box has a list that cannot be read,
    // the second has none.
    EXPECT_EQ(list(queue_q)["dets"]["top"], json({nullptr, nullptr}));
    EXPECT_EQ(list(triage_q)["dets"]["cands"][0], nullptr);
}

TEST_F(ListingDb, FullAndTreeRecords) {
    // Latitude 95 lies outside the range of -90 to 90, so the record must drop the whole position,
    // the valid longitude included. The negative thumb version tests how each form treats it.
    const auto p = photo("edge:1", ", lr_path, thumb_version, display_version, lat, lon, captured_at",
                         ", '/Photos/2024/IMG_1.CR3', -3, 2, 95, 10, TIMESTAMP '2024-05-06 07:08:09'");
    const std::string cand =
        R"J([{"label":"Circus cyaneus (Hen Harrier)","taxonomy":{"kingdom":"Animalia","genus":"Circus","species":"cyaneus"},"commonName":"Hen Harrier","confidence":0.8},{"label":"Circus hudsonius","confidence":0.1}])J";
    // The NULLs for `bbox_x` and `focus_score` must come out differently, as 0.0 and as null. The
    // confidence of 0.1 is below the usual threshold, so this test lists with a floor of 0.
    const auto plain = box(p, ", bbox_x, focus_score, candidates, rtdetr_confidence, eye_info, breed_alts",
                           ", NULL, NULL, '" + cand +
                               "', 0.1, '{\"eyes\":[{\"x\":0.25,\"y\":0.5,\"confidence\":0.75}],\"threshold_used\":0.6}', "
                               "'[{\"label\":\"Beagle\",\"p\":0.5}]'");
    const auto fallback = box(p, ", candidates_geo, candidates", ", '[]', '" + cand + "'");
    const auto neither = box(p, "", "");
    const auto validated = box(p, ", state, validated_species", ", 'validated', 'Circus cyaneus (Hen Harrier)'");
    // Nothing stands before the bracket, so there is no name to look up and the species number
    // must be null.
    const auto bracket = box(p, ", state, validated_species", ", 'overridden', '(unknown)'");
    // With an empty genus the lookup key is the epithet alone, "cyaneus", which gives 99. This box
    // is inserted last, so it leads the listing.
    const auto epithet =
        box(p, ", candidates", R"(, '[{"label":"x","taxonomy":{"genus":"","species":"cyaneus","class":"Aves"}}]')");

    auto listed = list({{"lr_id", "edge:1"}}, 0.0f);
    // Records are gathered by id so that the checks below do not depend on their order.
    std::map<std::int64_t, json> by_id;
    for (const auto& r : listed["detections"]) by_id[r["id"]] = r;
    ASSERT_EQ(by_id.size(), 6u);

    const json& r = by_id[plain];
    // Counting the keys catches a field that is added or lost without a check of its own here.
    EXPECT_EQ(r.size(), 60u);
    EXPECT_EQ(r["bboxX"], 0.0);
    EXPECT_TRUE(r["focusScore"].is_null());
    EXPECT_EQ(r["thumbVersion"], 0);
    EXPECT_EQ(r["displayVersion"], 2);
    EXPECT_EQ(r["rtdetrConfidence"].dump(), "0.10000000149011612");  // the stored float, widened
    EXPECT_EQ(r["candidates"].size(), 2u);
    // The top candidate's genus and species join to "Circus cyaneus", which is number 7 in the
    // fixture's map.
    EXPECT_EQ(r["speciesNum"], 7);
    EXPECT_TRUE(r["lat"].is_null());
    EXPECT_TRUE(r["lon"].is_null());
    EXPECT_EQ(r["filename"], "IMG_1.CR3");
    EXPECT_EQ(r["lrPath"], "/Photos/2024/IMG_1.CR3");
    EXPECT_EQ(r["capturedAt"], "2024-05-06 07:08:09");
    // The stored key `threshold_used` is renamed on the way out, and 0.6 passes through a float.
    // The coordinates 0.25, 0.5 and 0.75 are exact in a float and come back unchanged.
    EXPECT_EQ(r["eyeInfo"],
              json::parse(R"({"eyes":[{"x":0.25,"y":0.5,"confidence":0.75}],"thresholdUsed":0.6000000238418579})"));
    EXPECT_EQ(r["breedAlts"], json::parse(R"([{"label":"Beagle","p":0.5}])"));
    EXPECT_EQ(r["manual"], false);

    EXPECT_EQ(by_id[fallback]["candidates"].size(), 2u);
    EXPECT_EQ(by_id[neither]["candidates"], json::array());
    EXPECT_TRUE(by_id[neither]["speciesNum"].is_null());
    // The box has no candidates, so the 7 can only come from the validated name with its bracketed
    // part cut off.
    EXPECT_EQ(by_id[validated]["speciesNum"], 7);
    EXPECT_TRUE(by_id[bracket]["speciesNum"].is_null());
    EXPECT_EQ(by_id[epithet]["speciesNum"], 99);

    // Compact: one candidate, no camera facts or paths, the file name kept.
    auto compact = list({{"lr_id", "edge:1"}, {"compact", "False"}}, 0.0f);
    // "False" with a capital counts as on, because the flag is compared by exact text. That is why
    // these records are compact.
    for (const auto& rec : compact["detections"]) {
        EXPECT_EQ(rec.size(), 51u);
        EXPECT_FALSE(rec.contains("lrPath"));
        EXPECT_EQ(rec["filename"], "IMG_1.CR3");
        // Only this box is checked for the cut to one candidate. Its stored list has two, as the
        // full form showed above.
        if (rec["id"] == plain) {
            EXPECT_EQ(rec["candidates"].size(), 1u);
        }
    }
    for (const char* off : {"0", "false", ""})
        EXPECT_TRUE(list({{"lr_id", "edge:1"}, {"compact", off}}, 0.0f)["detections"][0].contains("lrPath")) << off;
    // "Tree" is not "tree": the default form.
    EXPECT_TRUE(list({{"lr_id", "edge:1"}, {"fields", "Tree"}}, 0.0f)["detections"][0].contains("id"));

    auto tree = list({{"lr_id", "edge:1"}, {"fields", "tree"}}, 0.0f);
    ASSERT_EQ(tree["detections"].size(), 6u);
    for (const auto& t : tree["detections"]) {
        // The tree has its own smaller set of keys, and its thumb version is the stored -3, where
        // the full form gives 0.
        EXPECT_EQ(t.size(), 19u);
        EXPECT_EQ(t["thumbVersion"], -3);
        EXPECT_FALSE(t.contains("id"));
    }
    // Newest first: the last box inserted leads.
    EXPECT_EQ(tree["detections"][0]["candidates"],
              json::parse(R"([{"taxonomy":{"kingdom":null,"phylum":null,"class":"Aves","order":null,"family":null,
                                           "genus":"","species":"cyaneus"}}])"));
    // Six boxes were inserted and the newest comes first: epithet 0, bracket 1, validated 2,
    // neither 3.
    EXPECT_EQ(tree["detections"][3]["candidates"], json::array());  // `neither`
}

// The tree record's ranks are read in C++ from the top candidate's
// taxonomy; the database's own path lookup over the stored lists is the
// oracle, over texts of every shape the fast reader must either read alike
// or hand back to the database.
TEST_F(ListingDb, TreeRanksAgreeWithTheDatabasePathLookup) {
    // The name is also stored as the box's validated species. Tree records have no id, so this is
    // how a record is traced back to its case, and each name must be used once.
    struct Case {
        const char* name;
        std::optional<std::string> candidates, geo;
    };
    // The confidence after the taxonomy and the second candidate are there to be ignored: "Other"
    // must not turn up as a genus.
    const std::string top = R"([{"label":"x","taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves",)"
                            R"("order":"Accipitriformes","family":"Accipitridae","genus":"Circus","species":"cyaneus"},)"
                            R"("confidence":0.8},{"taxonomy":{"genus":"Other"}}])";
    const std::vector<Case> cases = {
        {"every rank", top, std::nullopt},
        {"the geo list wins", top, R"([{"taxonomy":{"genus":"Geo","species":"only"}}])"},
        {"an empty geo list falls back", top, "[]"},
        {"no list", std::nullopt, std::nullopt},
        {"empty list", "[]", std::nullopt},
        {"escapes", R"([{"taxonomy":{"genus":"A\"b\\c\/d\n\te","species":"x"}}])", std::nullopt},
        {"unicode escapes", R"([{"taxonomy":{"genus":"\u00e9t\u00e9","species":"\ud83e\udd85"}}])", std::nullopt},
        {"a control escape", R"([{"taxonomy":{"genus":"a\u0001b"}}])", std::nullopt},
        {"raw UTF-8", "[{\"taxonomy\":{\"genus\":\"\xc3\x84sop\",\"family\":\"\xe6\x97\xa5\"}}]", std::nullopt},
        {"an empty rank", R"([{"taxonomy":{"genus":"","species":"x"}}])", std::nullopt},
        {"null and missing ranks", R"([{"taxonomy":{"genus":null,"species":"x"}}])", std::nullopt},
        {"only null ranks", R"([{"taxonomy":{"genus":null}}])", std::nullopt},
        {"only other keys", R"([{"taxonomy":{"tribe":"Circini","meta":{"genus":"X"}}}])", std::nullopt},
        {"a number rank", R"([{"taxonomy":{"class":12.50,"order":-0,"genus":"A"}}])", std::nullopt},
        {"a huge number rank", R"([{"taxonomy":{"order":123456789012345678901234567890}}])", std::nullopt},
        {"a boolean rank", R"([{"taxonomy":{"kingdom":true}}])", std::nullopt},
        {"a nested rank", R"([{"taxonomy":{"family":{"x":[1,"a"]},"genus":["b"]}}])", std::nullopt},
        {"a repeated rank", R"([{"taxonomy":{"genus":"A","genus":"B"}}])", std::nullopt},
        {"a repeated null rank", R"([{"taxonomy":{"genus":null,"genus":"B"}}])", std::nullopt},
        {"a repeated taxonomy", R"([{"taxonomy":{"genus":"A"},"taxonomy":{"genus":"B"}}])", std::nullopt},
        {"an escaped key", R"([{"taxonomy":{"gen\u0075s":"A"}}])", std::nullopt},
        {"taxonomy a text", R"([{"taxonomy":"Aves"}])", std::nullopt},
        {"taxonomy null", R"([{"taxonomy":null}])", std::nullopt},
        {"taxonomy a list", R"([{"taxonomy":[{"genus":"A"}]}])", std::nullopt},
        {"first element not an object", R"(["x",{"taxonomy":{"genus":"A"}}])", std::nullopt},
        {"not a list", R"({"taxonomy":{"genus":"A"}})", std::nullopt},
        {"not JSON", "not json", std::nullopt},
        {"cut short", R"([{"taxonomy":{"genus":"A"}})", std::nullopt},
        {"broken after the top", R"([{"taxonomy":{"genus":"A"}},{])", std::nullopt},
        {"not a number", R"([{"taxonomy":{"genus":NaN}}])", std::nullopt},
        {"white space", " [ { \"taxonomy\" : { \"genus\" : \"A\" , \"species\" : \"b\" } } ] ", std::nullopt},
    };
    const std::int64_t image = photo("ranks:1");
    for (const auto& c_ : cases) {
        auto r = c.query(
            "INSERT INTO detections (image_id, animal_class, state, validated_species, candidates, candidates_geo, "
            "created_at) VALUES (?, 'bird', 'to_review', ?, ?, ?, TIMESTAMP '2030-01-01' + to_seconds((SELECT "
            "count(*) FROM detections)))",
            db::params(image, c_.name, c_.candidates, c_.geo));
        ASSERT_TRUE(r) << c_.name << ": " << r.error().to_string();
    }
    // The ranks as the listing read them before it read them in C++.
    std::map<std::string, json> expected;
    // TRY covers the whole extraction, so text that is not JSON makes all seven ranks NULL. List
    // positions in this SQL start at 1, hence r[1] to r[7].
    auto oracle = c.query(
        "SELECT validated_species, r[1], r[2], r[3], r[4], r[5], r[6], r[7] FROM (SELECT validated_species, "
        "TRY(json_extract_string(COALESCE(NULLIF(candidates_geo,'[]'), candidates), ['$[0].taxonomy.kingdom', "
        "'$[0].taxonomy.phylum', '$[0].taxonomy.class', '$[0].taxonomy.order', '$[0].taxonomy.family', "
        "'$[0].taxonomy.genus', '$[0].taxonomy.species'])) AS r FROM detections WHERE image_id = ?)",
        db::params(image));
    ASSERT_TRUE(oracle) << oracle.error().to_string();
    ASSERT_TRUE(oracle->for_each([&](const db::Row& row) {
        // These names must stay in the order of the paths in the query, since they are paired by
        // position. Column 0 is the case name, so rank k is read from column k + 1.
        static const char* kRanks[] = {"kingdom", "phylum", "class", "order", "family", "genus", "species"};
        json tax = json::object();
        bool any = false;
        for (std::size_t k = 0; k < 7; ++k) {
            auto v = row.opt_str(k + 1);
            any = any || v.has_value();
            tax[kRanks[k]] = v ? json(*v) : json();
        }
        // A box with no rank at all expects an empty list, as in "only null ranks". An empty text
        // is still a value, so "an empty rank" expects a full taxonomy object.
        expected[row.str(0)] = any ? json::array({{{"taxonomy", tax}}}) : json::array();
        return true;
    }));

    auto tree = list({{"lr_id", "ranks:1"}, {"fields", "tree"}}, 0.0f);
    ASSERT_EQ(tree["detections"].size(), cases.size());
    std::set<std::string> named;
    for (const auto& rec : tree["detections"]) {
        const std::string name = rec["validatedSpecies"];
        named.insert(name);
        // `at` throws for a name that was not stored, where `[]` would quietly add an empty entry.
        EXPECT_EQ(rec["candidates"], expected.at(name)) << name;
    }
    // Together with the size check above, this shows that each case was listed exactly once.
    EXPECT_EQ(named.size(), cases.size());
    // The shapes that matter give what they should, not only what the
    // database gives.
    EXPECT_EQ(expected.at("every rank")[0]["taxonomy"]["order"], "Accipitriformes");
    // The geo list has only two ranks and still replaces the complete plain list. Ranks are not
    // merged from both.
    EXPECT_EQ(expected.at("the geo list wins")[0]["taxonomy"]["genus"], "Geo");
    EXPECT_EQ(expected.at("not JSON"), json::array());
}

// A whole-library tree is ordered outside the database: ties of time, boxes
// of no time and times beyond any date must come as the database orders
// them, and a page, which the database orders, starts as the whole tree.
TEST_F(ListingDb, WholeTreeKeepsTheListingOrder) {
    const std::int64_t image = photo("order:1");
    // The equal times leave the order to the ids. The 1969 time lies one microsecond before the
    // epoch, so it is negative as a count from there. The last time is one microsecond later than
    // the tied pair, so a sort by milliseconds would put it in the wrong place.
    const char* times[] = {"TIMESTAMP '2031-05-01 10:00:00'", "TIMESTAMP '2031-05-01 10:00:00'", "NULL",
                           "TIMESTAMP 'infinity'",          "TIMESTAMP '-infinity'",          "NULL",
                           "TIMESTAMP '1969-12-31 23:59:59.999999'", "TIMESTAMP '2031-05-01 10:00:00.000001'"};
    int k = 0;
    for (const char* t : times)
        exec(fmt::format("INSERT INTO detections (image_id, animal_class, state, validated_species, created_at) "
                         "VALUES ({}, 'bird', 'to_review', 'box {}', {})",
                         image, k++, t));
    std::vector<std::string> expected;
    // The database itself decides where NULL and the infinities go, so the test does not write
    // that order down by hand.
    auto r = c.query("SELECT validated_species FROM detections WHERE image_id = ? ORDER BY created_at DESC, id",
                     db::params(image));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->for_each([&](const db::Row& row) {
        expected.push_back(row.str(0));
        return true;
    }));
    // The listing covers the whole library, so the boxes of this one photo are picked out and
    // their relative order is compared.
    auto names = [&](const json& reply) {
        std::vector<std::string> out;
        for (const auto& rec : reply["detections"])
            if (rec["lrId"] == "order:1") out.push_back(rec["validatedSpecies"]);
        return out;
    };
    EXPECT_EQ(names(list({{"fields", "tree"}}, 0.0f)), expected);
    // The whole library in the database's order, then the same in the tree.
    const auto ids = oracle("1=1 AND COALESCE(d.state, '') <> 'rejected'");
    // The floor of 0 matches the SQL above, which has no condition on the detector's confidence.
    const auto tree = list({{"fields", "tree"}}, 0.0f);
    ASSERT_EQ(tree["count"], ids.size());
    // The limit sends the query down the path where the database does the ordering, so comparing
    // the first three records sets one ordering against the other.
    const auto page = list({{"fields", "tree"}, {"limit", "3"}}, 0.0f);
    ASSERT_EQ(page["detections"].size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(page["detections"][n], tree["detections"][n]) << n;
}

// A whole-library tree is sent as a stream: it gives, over many pieces,
// exactly the length it states and the same text as a page of every box
// that the database orders, ranks read by the database included; a page of
// the tree stays one text.
TEST(ListingStream, WholeTreeStreamsTheReplyItStates) {
    quillo_test::MigratedDb m;
    auto& c = m.c;
    ASSERT_TRUE(quillo_tools::fill_listing_db(c, {300, 2500}));
    // Ranks only the database reads, spread through the library.
    ASSERT_TRUE(c.exec("UPDATE detections SET candidates = '[{\"taxonomy\":{\"genus\":\"A\",\"genus\":\"B\"}}]', "
                       "candidates_geo = NULL WHERE id % 97 = 3"));
    // The geo list is cleared because it would win over the changed candidates and hide them.
    ASSERT_TRUE(c.exec("UPDATE detections SET candidates = '[{\"taxonomy\":{\"class\":12.50}}]', "
                       "candidates_geo = NULL WHERE id % 89 = 5"));
    const SpeciesNumberMap numbers;
    auto reply = listing_reply(c, query_of({{"fields", "tree"}}), 0.5f, numbers);
    ASSERT_TRUE(reply) << reply.error().to_string();
    // `get_if` gives a null pointer when the reply holds a plain text, so the next check fails
    // cleanly if the whole tree is not streamed.
    auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&*reply);
    ASSERT_TRUE(stream);
    // The size is read before the first piece is taken, so the stream must know its full length in
    // advance.
    const std::size_t stated = (*stream)->size();
    std::string text;
    int pieces = 0;
    // An empty piece marks the end. Each piece is copied into `text` before the next call, so the
    // test does not need a piece to outlive that call.
    for (std::string_view piece; !(piece = (*stream)->next()).empty(); ++pieces) text.append(piece);
    EXPECT_GT(pieces, 2);  // the records span several of its buffers
    EXPECT_EQ(text.size(), stated);
    const json doc = json::parse(text);
    // Parsing and dumping again must give the same bytes. The streamed text must therefore have no
    // spaces, object keys in sorted order and numbers and escapes written as the JSON library
    // writes them.
    EXPECT_EQ(text, doc.dump(-1, ' ', false, json::error_handler_t::replace));
    // The count makes sure that the library is large enough for the comparison to mean something.
    ASSERT_GT(doc["count"].get<std::size_t>(), 500u);
    // The same records as a page the database orders, built as one text.
    auto ordered = listing_body(c, query_of({{"fields", "tree"}, {"limit", "1000000"}}), 0.5f, numbers);
    ASSERT_TRUE(ordered) << ordered.error().to_string();
    EXPECT_EQ(text, *ordered);

    auto page = listing_reply(c, query_of({{"fields", "tree"}, {"limit", "3"}}), 0.5f, numbers);
    ASSERT_TRUE(page);
    EXPECT_TRUE(std::holds_alternative<std::string>(*page));
}

TEST_F(ListingDb, RecordFieldRules) {
    // Both kinds of slash separate folders. A path that ends in a slash has no file name, which is
    // different from an empty one.
    struct PathCase {
        std::optional<std::string> path;
        std::optional<std::string> name;
    } paths[] = {{"/Photos/2024/IMG_1.CR3", "IMG_1.CR3"}, {"C:\\Photos\\IMG_2.NEF", "IMG_2.NEF"},
                 {"/Photos/", std::nullopt},          {"plain.jpg", "plain.jpg"},
                 {std::nullopt, std::nullopt}};
    for (const auto& c0 : paths) EXPECT_EQ(filename_of(c0.path), c0.name) << c0.path.value_or("(none)");

    // In a decided state only the validated text counts, trimmed and cut at the bracket. If that
    // leaves nothing there is no key, even when genus and epithet are known. In 'to_review' the
    // validated text is ignored: genus and epithet are joined, an empty genus leaves the epithet
    // alone, and an empty epithet gives no key.
    struct KeyCase {
        const char* state;
        std::optional<std::string> validated;
        const char* genus;
        const char* epithet;
        std::optional<std::string> key;
    } keys[] = {
        {"validated", "Circus cyaneus (Hen Harrier)", "", "", "Circus cyaneus"},
        {"overridden", " Vulpes vulpes ", "X", "y", "Vulpes vulpes"},
        {"validated", "(Hen Harrier)", "Circus", "cyaneus", std::nullopt},
        {"validated", std::nullopt, "Circus", "cyaneus", std::nullopt},
        {"to_review", "Circus cyaneus", "Circus", "hudsonius", "Circus hudsonius"},
        {"to_review", std::nullopt, "", "cyaneus", "cyaneus"},
        {"to_review", std::nullopt, "Circus", "", std::nullopt},
    };
    for (const auto& k : keys) EXPECT_EQ(species_number_key(k.state, k.validated, k.genus, k.epithet), k.key);

    // 0, 0 is a place on the map.
    const auto p = photo("zero:1", ", lat, lon", ", 0, 0");
    box(p, "", "");
    auto r = list({{"lr_id", "zero:1"}})["detections"][0];
    // Zero must not be mistaken for an absent position, which would come out as null.
    EXPECT_EQ(r["lat"], 0.0);
    EXPECT_EQ(r["lon"], 0.0);
}

TEST_F(ListingDb, QueueColumns) {
    const auto a = photo("q:a", ", lr_path, thumb_version", ", '/x/a.jpg', -1");
    const auto b = photo("q:b");
    const std::string top =
        R"J([{"label":"Circus hudsonius (Northern Harrier)","commonName":"Northern Harrier","taxonomy":{"genus":"Circus","species":"hudsonius"},"confidence":0.5,"catalogId":4}])J";
    // The boxes alternate between the two photos, so the reply must refer back to a photo it has
    // already listed.
    const auto b1 = box(a, ", candidates", ", '" + top + "'");
    const auto b2 = box(b, ", candidates", ", '" + top + "'");
    const auto b3 = box(a, ", state, validated_species, candidates",
                        ", 'validated', 'Circus cyaneus (Hen Harrier)', '" + top + "'");
    const auto b4 = box(b, "", "");
    // The queue must show this missing state as "to_review".
    exec("UPDATE detections SET state = NULL WHERE id = " + std::to_string(b4));

    auto q = list({{"catalog", "Edge"}, {"fields", "queue"}});
    EXPECT_EQ(q["format"], "queue1");
    // Newest first, so the ids come in the reverse of the order in which they were inserted.
    EXPECT_EQ(q["dets"]["id"], json({b4, b3, b2, b1}));
    // Photos once each, in order of first appearance.
    EXPECT_EQ(q["images"]["imageId"], json({b, a}));
    // Photo b has no thumb version set and photo a has -1. Both read as 0.
    EXPECT_EQ(q["images"]["thumbVersion"], json({0, 0}));
    EXPECT_EQ(q["images"]["filename"], json({nullptr, "a.jpg"}));
    // Photo b is position 0 because the newest box is on it. The boxes b4, b3, b2, b1 then point
    // to 0, 1, 0, 1.
    EXPECT_EQ(q["dets"]["img"], json({0, 1, 0, 1}));
    EXPECT_EQ(q["dets"]["state"], json({"to_review", "validated", "to_review", "to_review"}));
    // The same top candidate is one entry; a box without one points nowhere.
    EXPECT_EQ(q["species"],
              json::parse(R"J([["Circus hudsonius (Northern Harrier)","Northern Harrier",
                               {"genus":"Circus","species":"hudsonius"},4]])J"));
    EXPECT_EQ(q["dets"]["top"], json({nullptr, 0, 0, 0}));
    // The confidence is kept per box and is not part of the shared species entry, so boxes with
    // different confidences can still point to one entry.
    EXPECT_EQ(q["dets"]["topConf"], json({nullptr, 0.5, 0.5, 0.5}));
    // Only the validated box gets a number, 7 for "Circus cyaneus". The others take "Circus
    // hudsonius" from their candidate, which is not in the map.
    EXPECT_EQ(q["dets"]["speciesNum"], json({nullptr, 7, nullptr, nullptr}));

    auto none = list({{"catalog", "nobody"}, {"fields", "queue"}});
    EXPECT_EQ(none["count"], 0);
    // An empty result keeps its columns as empty arrays, so a reader finds the same keys as in a
    // filled one.
    EXPECT_EQ(none["images"]["lrId"], json::array());
    EXPECT_EQ(none["species"], json::array());
}

TEST_F(ListingDb, TriageColumns) {
    const auto p = photo("t:a", ", rating, color_label, rel_dir, focal_mm, captured_at, lens",
                         ", 3, 'Red', 'dir', 400, TIMESTAMP '2024-05-06 07:08:09', 'L'");
    // The second photo shares only the lens text, which must be stored once and pointed to by
    // both.
    const auto p2 = photo("t:b", ", lens", ", 'L'");
    // The three labels cover the three label codes: genus and species with the common name in
    // brackets, genus and species alone, and a label that cannot be built from a taxonomy.
    const std::string three =
        R"J([{"label":"Circus hudsonius (Northern Harrier)","commonName":"Northern Harrier","taxonomy":{"genus":"Circus","species":"hudsonius","class":"Aves"},"confidence":0.9},
            {"label":"Circus hudsonius","taxonomy":{"genus":"Circus","species":"hudsonius","class":"Aves"}},
            {"label":"Northern Harrier","other":1}])J";
    exec("DELETE FROM detections WHERE image_id IN (" + std::to_string(p) + ", " + std::to_string(p2) + ")");
    // Ids 1100, 1098, 1097 in listing order; photos 0, 0, 1.
    exec(fmt::format(
        "INSERT INTO detections (id, image_id, animal_class, state, created_at, bbox_x, bbox_y, bbox_w, bbox_h, "
        "candidates, iucn_rarity_score, breed) VALUES "
        "(1100, {0}, 'bird', 'to_review', TIMESTAMP '2031-01-03', 0.9, 0.25, 0.4, 0.0005, '{1}', 0.5, 'Beagle'), "
        "(1098, {0}, 'bird', NULL, TIMESTAMP '2031-01-02', NULL, 0, 0, 0, NULL, 0.5, NULL), "
        "(1097, {2}, 'mammal', 'validated', TIMESTAMP '2031-01-01', 0, 0, 0, 0, 'not json', NULL, NULL)",
        p, three, p2));

    auto t = list({{"catalog", "Edge"}, {"fields", "triage"}});
    EXPECT_EQ(t["format"], "triage1");
    // Steps between the ids: 1100 from zero, then 1098 - 1100 = -2 and 1097 - 1098 = -1.
    EXPECT_EQ(t["dets"]["id"], json({1100, -2, -1}));
    EXPECT_EQ(t["dets"]["img"], json({0, 0, 1}));
    // Positions are in thousandths and held to 1000. The first box starts at 0.9 and is 0.4 wide,
    // so it runs past the right edge. A NULL coordinate counts as 0.
    EXPECT_EQ(t["dets"]["focusX"], json({1000, 0, 0}));
    EXPECT_EQ(t["dets"]["focusY"], json({250, 0, 0}));
    // Texts in order of entry: photo columns first, then each box's.
    EXPECT_EQ(t["vals"], json({"Red", "Edge", "dir", "L", "bird", "to_review", "Beagle", "mammal", "validated"}));
    // Both photos point to position 3 of `vals`, the single "L".
    EXPECT_EQ(t["images"]["lens"], json({3, 3}));
    EXPECT_EQ(t["images"]["catalog"], json({1, 1}));
    // A sparse column: `k` lists the rows that have a value and `v` the values. Photo 0 alone has
    // a colour, found at position 0 of `vals`.
    EXPECT_EQ(t["images"]["colorLabel"], json::parse(R"({"k":[0],"v":[0]})"));
    // The rating is written as the number itself. The 3 is not a position in `vals`, where it
    // would mean "L".
    EXPECT_EQ(t["images"]["rating"], json::parse(R"({"k":[0],"v":[3]})"));
    EXPECT_EQ(t["images"]["capturedDay"], json({"2024-05-06", nullptr}));
    EXPECT_EQ(t["images"]["focalLength"], json({1, nullptr}));  // nums: thumb 0, then 400.0
    EXPECT_EQ(t["nums"], json::parse("[0, 400.0, 0.5]"));
    EXPECT_EQ(t["dets"]["state"], json({5, 5, 8}));  // a NULL state reads as to_review
    EXPECT_EQ(t["dets"]["breed"], json::parse(R"({"k":[0],"v":[6]})"));
    // Two boxes share the 0.5 at position 2 of `nums`, and the box with no score gets null.
    EXPECT_EQ(t["dets"]["iucnRarityScore"], json({2, 2, nullptr}));
    // Label codes: 0 "Genus species (Common)", 1 "Genus species", 2 + position otherwise.
    EXPECT_EQ(t["names"], json({"Northern Harrier", "Aves", "Circus", "hudsonius"}));
    // After the label code, the entries are positions in `names`. The first row reads common name
    // 0, class 1, genus 2 and species 3. The third label is "Northern Harrier", already at
    // position 0, so its code is 2 + 0 = 2.
    EXPECT_EQ(t["species"], json::parse("[[0,0,1,null,2,3],[1,null,1,null,2,3],[2,null,null,null,null,null]]"));
    EXPECT_EQ(t["candLists"], json::parse("[[0,1,2],[]]"));
    // A box with no candidates points to the empty list, while one whose text is not JSON gets
    // null. The two stay distinguishable.
    EXPECT_EQ(t["dets"]["cands"], json({0, 1, nullptr}));
    EXPECT_EQ(t["dets"]["topConf"], json({0.9, nullptr, nullptr}));

    auto none = list({{"catalog", "nobody"}, {"fields", "triage"}});
    // With no boxes a sparse column still has both of its keys, each with an empty list.
    EXPECT_EQ(none["dets"]["validatedSpecies"], json::parse(R"({"k":[],"v":[]})"));
    EXPECT_EQ(none["total"], 0);
}

TEST_F(ListingDb, FailuresAreErrorsNotEmptyPages) {
    // Month 13 passes the parser, since `query_of` expects a successful parse. It is refused only
    // when the listing works out its dates.
    auto bad_date = list_detections(c, query_of({{"to", "2024-13"}}), 0.5f, numbers);
    ASSERT_FALSE(bad_date);
    EXPECT_EQ(bad_date.error().code(), "bad_date");
    // The route refuses a negative page bound; below it, the database does.
    DetectionQuery negative;
    // The query is built by hand because the parser would refuse -1 before the listing saw it.
    negative.limit = -1;
    auto bad_limit = list_detections(c, negative, 0.5f, numbers);
    // The database's error must reach the caller as a failure and not look like a library with no
    // matches.
    EXPECT_FALSE(bad_limit);
    EXPECT_FALSE(parse_detection_query({{"limit", "-1"}}));
    EXPECT_FALSE(parse_detection_query({{"offset", "-1"}}));
    EXPECT_FALSE(parse_detection_query({{"limit", "ten"}}));
    // Text that is not a number is refused here, while "NaN" is accepted by the parser and then
    // filters nothing, as the "meaningless confidence" case shows.
    EXPECT_FALSE(parse_detection_query({{"ident_conf", "high"}}));
}

// The comparison is by exact text, so "False" and even "no" switch a flag on.
TEST(DetectionQueryFlags, OnlyAbsentEmptyZeroAndFalseAreOff) {
    for (const char* v : {"", "0", "false"}) EXPECT_FALSE(query_flag(std::string(v))) << v;
    for (const char* v : {"1", "False", "no", "true"}) EXPECT_TRUE(query_flag(std::string(v))) << v;
    EXPECT_FALSE(query_flag(std::nullopt));
}

TEST(Columnar, SharedPieces) {
    Interner in;
    // Positions are given out from 0 in the order in which texts first arrive, and a repeated text
    // gets its first position again.
    EXPECT_EQ(in.idx(std::string_view("a")), 0u);
    EXPECT_EQ(in.idx(std::string_view("b")), 1u);
    EXPECT_EQ(in.idx(std::string_view("a")), 0u);
    // An absent value takes no position and stays absent, which becomes null in a column.
    EXPECT_EQ(in.idx(std::nullopt), std::nullopt);
    // The first value is kept as it is and each later one becomes the difference from the one
    // before, so equal neighbours give 0.
    EXPECT_EQ(delta({5, 7, 7, 12}), json({5, 2, 0, 5}));
    EXPECT_EQ(delta({}), json::array());
    // Rows 1 and 3 hold the values 4 and 6. The empty rows 0 and 2 are left out, and the length of
    // the column is not recorded.
    EXPECT_EQ(sparse(std::vector<std::optional<int>>{std::nullopt, 4, std::nullopt, 6}),
              json::parse(R"({"k":[1,3],"v":[4,6]})"));
}

}  // namespace
