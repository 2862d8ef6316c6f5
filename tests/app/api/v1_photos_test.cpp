// Photo documents and their listing over HTTP: GET /v1/photos/{id} and
// GET /v1/photos, on rows written with SQL as the analysis would leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/models/detector_slot.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "tests/app/api/v1_fixture.h"

using nlohmann::json;
using nlohmann::ordered_json;
using quillo_test::Reply;
using quillo_test::v1api::expect_api_error;

namespace {

// Rows inserted with SQL are read back through the HTTP routes, so these tests pin how stored
// columns, NULL included, become members of the JSON document. doc and listing fetch and parse a
// reply, and ids_of reduces a listing to its identifiers so that order and repeats can be
// compared. The paging tests put the same question to DuckDB directly and expect the pages, joined
// by their cursors, to give the same list. A test that checks taxonomic members such as the family
// calls install_taxonomy before it asks for a document.
struct V1Photos : quillo_test::v1api::V1Fixture {
    // Writes a small taxonomy database under the test's own directory, opens it and moves it into
    // the state's slot, so t must not be used after the last line.
    void install_taxonomy() {
        std::filesystem::create_directories(tmp / "tax");
        quillo_test::make_taxonomy_fixture(tmp / "tax");
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        // A failed ASSERT in a helper returns from the helper alone; the calling test would go on
        // without a taxonomy.
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }
    // The id goes into the path as given, so a caller encodes it first if it holds characters a
    // path cannot carry.
    json doc(const std::string& id) {
        const Reply r = get("/v1/photos/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Takes the raw query string, already encoded, which lets the cases send empty or repeated
    // parts exactly as a client might.
    json listing(const std::string& query) {
        const Reply r = get("/v1/photos?" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    static std::vector<std::string> ids_of(const json& photos) {
        std::vector<std::string> out;
        for (const auto& p : photos) out.push_back(p["photoId"]);
        return out;
    }
};

// Every object, nested ones included, lists its keys in ascending byte order.
void expect_sorted_keys(const ordered_json& v, const std::string& where = "$") {
    // The check needs ordered_json, which keeps the keys as they stood in the body. Plain json
    // sorts its keys while parsing, so the test would pass whatever the server sent.
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [k, _] : v.items()) keys.push_back(k);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where << ": " << v.dump();
        for (const auto& [k, e] : v.items()) expect_sorted_keys(e, where + "." + k);
    } else if (v.is_array()) {
        // Elements are entered but their own order is not judged. The path in a failure message
        // reads like "$.detections[0].area".
        for (std::size_t i = 0; i < v.size(); ++i) expect_sorted_keys(v[i], where + "[" + std::to_string(i) + "]");
    }
}

// Compared as a whole set, so a taxon fails the test for a member too many as well as for one
// missing.
const std::set<std::string> kTaxonMembers = {"scientificName", "rank", "vernacular", "kingdom", "phylum",
                                             "class", "order", "family", "genus", "specificEpithet",
                                             "infraspecificEpithet", "taxonId", "externalIds", "confidence"};

TEST_F(V1Photos, ADocumentHoldsThePhotoItsSideTablesAndItsVisibleBoxes) {
    install_taxonomy();
    {
        // The block ends the lock before the first request, so a handler that takes the same mutex
        // is not kept waiting by the test.
        std::lock_guard lock(state.detector_slot->mu);
        state.detector_slot->identity = "detector.onnx:1234:99";
    }
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '/photos/birds', 'folder')");
    exec(R"(INSERT INTO images (id, lr_id, catalog, rev, lr_path, captured_at, analyzed_at, lat, lon,
              location_accuracy_m, country, country_code, location, frame_edited, frame_w, frame_h, frame_geometry)
            VALUES (7, 'fp:one', 'Birds', 3, '/photos/birds/a.jpg', TIMESTAMP '2024-05-01 10:20:30.5', NULL,
              45.1, -3.25, 500000, 'France', 'FR', 'Brest', TRUE, 1600, 1200, '{"rotation":90,"crop":"0:0:1:1"}'))");
    // id, state, validated species, candidates, geo candidates, confidence, focus label, aesthetics,
    // manual, insect gate, created.
    exec(R"(INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, state, validated_species,
              candidates, candidates_geo, rtdetr_confidence, focus_label, aesthetics_score, manual, insect_gated,
              created_at) VALUES
      (1, 7, 0.1, 0.2, 0.3, 0.4, 'validated', 'Parus major (Great Tit)',
         '[{"label":"Parus major","confidence":0.9}]', NULL, 0.9, 'sharp', 0.62, FALSE, FALSE, '2024-05-02 08:00:00'),
      (2, 7, NULL, NULL, NULL, NULL, 'to_review', NULL,
         '[{"label":"Erithacus rubecula","confidence":0.7,"extra":1},5]', '[]', 0.8, 'unknown', 0, NULL, NULL,
         '2024-05-02 08:00:01'),
      (3, 7, 0.5, 0.5, 0.1, 0.1, 'rejected', NULL, '[{"label":"Parus major","confidence":0.4}]', NULL, 0.3,
         NULL, NULL, FALSE, FALSE, '2024-05-03 09:00:00'),
      (4, 7, 0.5, 0.5, 0.1, 0.1, 'to_review', NULL, '[{"label":"Parus major","confidence":0.4}]', NULL, 0.2,
         NULL, NULL, FALSE, FALSE, '2024-05-01 00:00:00'),
      (5, 7, 0.5, 0.5, 0.1, 0.1, NULL, NULL, NULL, NULL, 0.1, NULL, NULL, TRUE, FALSE, '2024-05-01 00:00:00'),
      (6, 7, 0.5, 0.5, 0.1, 0.1, 'validated', '', '[{"label":"Parus major","commonName":"Tit","confidence":0.5}]',
         '[{"label":"Cyanistes caeruleus","confidence":0.6}]', 0.7, 'Unknown', NULL, FALSE, FALSE,
         '2024-05-01 00:00:00'),
      (7, 7, 0.5, 0.5, 0.1, 0.1, 'to_review', NULL, '[]', NULL, NULL, NULL, NULL, FALSE, TRUE, NULL),
      (8, 7, 0.5, 0.5, 0.1, 0.1, 'to_review', NULL, 'null', NULL, 0.9, NULL, NULL, FALSE, FALSE,
         '2024-06-01 00:00:00'))");
    exec("INSERT INTO image_render_sigs (lr_id, kind, sig) VALUES ('fp:one', 'develop', 'd-1'), ('fp:one', 'pixels', 'p-1')");
    exec("INSERT INTO external_refs (lr_id, app, ref) VALUES ('fp:one', 'vantor', 'R-1'), ('fp:one', 'other', 'X')");

    const Reply r = get("/v1/photos/fp:one");
    ASSERT_EQ(r.status, 200) << r.body;
    // The raw body is parsed again here for its key order; the checks further down use plain json,
    // where order plays no part.
    expect_sorted_keys(ordered_json::parse(r.body));
    // The stored single-precision 45.1, widened without rounding.
    EXPECT_NE(r.body.find("45.099998474121094"), std::string::npos) << r.body;
    const json d = json::parse(r.body);
    // Read from the running program because the test does not fix the value itself; the document
    // and the health route must agree.
    const std::string install = body_of(get("/v1/health"))["installId"];

    EXPECT_EQ(d["photoId"], "fp:one");
    EXPECT_EQ(d["installId"], install);
    EXPECT_EQ(d["catalog"], "Birds");
    EXPECT_EQ(d["catalogKind"], "folder");
    EXPECT_EQ(d["rev"], 3);
    EXPECT_EQ(d["path"], "/photos/birds/a.jpg");
    // The stored time ends in 30.5 seconds; the fraction is cut off, not rounded up.
    EXPECT_EQ(d["capturedAt"], "2024-05-01T10:20:30");
    // No stored analysis time: the newest box of any kind, listed or not.
    EXPECT_EQ(d["analyzedAt"], "2024-06-01T00:00:00");
    // An accuracy of 500000 metres is the first value that counts as country only; the next test
    // stores 499999 and expects false. "manual" was not set in the row and reads false.
    EXPECT_EQ(d["location"], (json{{"lat", 45.099998474121094},
                                   {"lon", -3.25},
                                   {"manual", false},
                                   {"accuracyM", 500000},
                                   {"countryOnly", true},
                                   {"country", "France"},
                                   {"countryCode", "FR"},
                                   {"place", "Brest"}}));
    // The row names no basis, so "lr_plugin" is the default. The geometry is stored as text but
    // comes back as a JSON object.
    EXPECT_EQ(d["frame"], (json{{"basis", "lr_plugin"},
                                {"edited", true},
                                {"width", 1600},
                                {"height", 1200},
                                {"geometry", {{"crop", "0:0:1:1"}, {"rotation", 90}}}}));
    EXPECT_EQ(d["renderSigs"], (json{{"develop", "d-1"}, {"pixels", "p-1"}}));
    EXPECT_EQ(d["externalRefs"].size(), 2u);
    // Each reference is looked for by value, since the order of the list is not part of what is
    // tested.
    EXPECT_TRUE(std::ranges::count(d["externalRefs"], json{{"app", "vantor"}, {"ref", "R-1"}}) == 1) << d.dump();
    EXPECT_TRUE(std::ranges::count(d["externalRefs"], json{{"app", "other"}, {"ref", "X"}}) == 1) << d.dump();

    const json& a = d["analysis"];
    EXPECT_EQ(a["schemaVersion"], "1.0");
    EXPECT_EQ(a["appVersion"], body_of(get("/v1/health"))["appVersion"]);
    EXPECT_EQ(a["detectorModel"], "detector.onnx:1234:99");
    // Unlike the detector's identity above, nothing was set up for a species model, so the member
    // is present and null.
    EXPECT_EQ(a["speciesModel"], nullptr);
    // The rejected box dates the analysis but is counted nowhere.
    EXPECT_EQ(a["analysisDate"], "2024-05-03T09:00:00");
    // Boxes 1, 2, 5, 6 and 7 count. Of these 1 and 6 are confirmed, and 2, 5 and 7 are still to
    // confirm; box 5 has a NULL state, which is taken as unconfirmed.
    EXPECT_EQ(a["detectionCount"], 5);
    EXPECT_EQ(a["toConfirmCount"], 3);
    EXPECT_EQ(a["confirmedCount"], 2);

    // Box 4 is below the minimum confidence, box 8 carries no species.
    const json& dets = d["detections"];
    std::vector<std::string> listed;
    for (const auto& e : dets) listed.push_back(e["detectionId"]);
    // The rejected box 3 is listed though not counted, so six entries stand against a count of
    // five. Box 5 has a lower confidence than the dropped box 4 but was drawn by hand, and box 7
    // stays with no confidence at all.
    EXPECT_EQ(listed, (std::vector<std::string>{"det:1", "det:2", "det:3", "det:5", "det:6", "det:7"}));

    const json& validated = dets[0];
    EXPECT_EQ(validated["status"], "validated");
    EXPECT_EQ(validated["state"], "validated");
    // The columns hold single precision, so 0.1 comes back as 0.10000000149011612. The expected
    // numbers are the widened values and must not be shortened.
    EXPECT_EQ(validated["area"], (json{{"x", 0.10000000149011612}, {"y", 0.20000000298023224},
                                       {"w", 0.30000001192092896}, {"h", 0.4000000059604645}}));
    EXPECT_EQ(validated["detectionConfidence"], 0.8999999761581421);
    EXPECT_EQ(validated["focusLabel"], "sharp");
    EXPECT_EQ(validated["aesthetics"], 0.6200000047683716);
    ASSERT_EQ(validated["taxa"].size(), 1u) << validated.dump();
    const json& tit = validated["taxa"][0];
    std::set<std::string> members;
    for (const auto& [k, _] : tit.items()) members.insert(k);
    // Absent values must still appear as members, so a client can rely on the full set of names.
    EXPECT_EQ(members, kTaxonMembers);
    EXPECT_EQ(tit["scientificName"], "Parus major");
    EXPECT_EQ(tit["rank"], "species");
    EXPECT_EQ(tit["vernacular"], (json{{"lang", "en"}, {"name", "Great Tit"}}));
    EXPECT_EQ(tit["family"], "Paridae");
    EXPECT_EQ(tit["taxonId"], "node:20");
    // A validated species carries no confidence, even though the classifier gave the same label
    // 0.9.
    EXPECT_EQ(tit["confidence"], nullptr);
    // The 0.9 is exact here, unlike the detection confidence, because candidates are stored as
    // JSON text. A missing common name is filled in as null.
    EXPECT_EQ(validated["candidates"], (json::array({{{"label", "Parus major"}, {"commonName", nullptr},
                                                     {"confidence", 0.9}}})));

    const json& review = dets[1];
    EXPECT_EQ(review["status"], "bestMatch");
    EXPECT_EQ(review["state"], "toReview");
    EXPECT_EQ(review["manual"], false);
    // A box stored without coordinates gets an area of zeros, not null.
    EXPECT_EQ(review["area"], (json{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}}));
    // "unknown" in lower case means no label and becomes null. Box 6 below stores "Unknown" and
    // keeps it, so the comparison depends on letter case.
    EXPECT_EQ(review["focusLabel"], nullptr);
    // A stored score of 0 is reported as no score.
    EXPECT_EQ(review["aesthetics"], nullptr);
    EXPECT_EQ(review["focusScore"], nullptr);
    // "[]" re-ranked candidates fall back to the classifier's; a member
    // that is not an object keeps its place with three nulls.
    EXPECT_EQ(review["candidates"], (json::array({{{"label", "Erithacus rubecula"}, {"commonName", nullptr},
                                                  {"confidence", 0.7}},
                                                 {{"label", nullptr}, {"commonName", nullptr}, {"confidence", nullptr}}})));
    // The list must hold something before its first element is read on the next line.
    ASSERT_FALSE(review["taxa"].empty()) << review.dump();
    EXPECT_EQ(review["taxa"][0]["scientificName"], "Erithacus rubecula");

    // Positions and box ids part from here on, because box 4 is left out: index 2 is box 3, index
    // 3 is box 5, index 4 is box 6 and index 5 is box 7.
    EXPECT_EQ(dets[2]["state"], "rejected");
    EXPECT_EQ(dets[3]["state"], "toReview");
    EXPECT_EQ(dets[3]["manual"], true);
    EXPECT_EQ(dets[3]["candidates"], json::array());
    // Validated without a species: a best match from the re-ranked list.
    EXPECT_EQ(dets[4]["status"], "bestMatch");
    EXPECT_EQ(dets[4]["focusLabel"], "Unknown");
    // Both lists hold a candidate for this box; the re-ranked one is used because it is not empty.
    EXPECT_EQ(dets[4]["candidates"][0]["label"], "Cyanistes caeruleus");
    EXPECT_EQ(dets[5]["detectionConfidence"], nullptr);
    EXPECT_EQ(dets[5]["taxa"], json::array());
}

TEST_F(V1Photos, APhotoWithoutBoxesOrSourceRowAndUnknownIds) {
    // No row in catalogs bears the name "Gone", the geometry is text that is not JSON, and the
    // accuracy lies one metre under the country-only limit.
    exec(R"(INSERT INTO images (id, lr_id, catalog, analyzed_at, location_accuracy_m, frame_basis, frame_geometry)
            VALUES (1, 'E1F2', 'Gone', TIMESTAMP '2024-01-02 03:04:05', 499999, 'dxo', 'not json'))");
    const json d = doc("E1F2");
    EXPECT_EQ(d["catalog"], "Gone");
    // Without a source row the kind falls back to "lightroom" and the name is still given as
    // stored.
    EXPECT_EQ(d["catalogKind"], "lightroom");
    EXPECT_EQ(d["rev"], 0);
    EXPECT_EQ(d["path"], nullptr);
    EXPECT_EQ(d["capturedAt"], nullptr);
    // A stored analysis time is used as it is, with no box needed.
    EXPECT_EQ(d["analyzedAt"], "2024-01-02T03:04:05");
    EXPECT_EQ(d["location"]["countryOnly"], false);
    EXPECT_EQ(d["location"]["lat"], nullptr);
    // Geometry that cannot be parsed becomes null and does not make the request fail.
    EXPECT_EQ(d["frame"], (json{{"basis", "dxo"}, {"edited", nullptr}, {"width", nullptr}, {"height", nullptr},
                                {"geometry", nullptr}}));
    // Collections with nothing in them are an empty object or empty arrays, never null, so a
    // client can loop over them unchecked.
    EXPECT_EQ(d["renderSigs"], json::object());
    EXPECT_EQ(d["externalRefs"], json::array());
    EXPECT_EQ(d["detections"], json::array());
    EXPECT_EQ(d["analysis"]["analysisDate"], nullptr);
    EXPECT_EQ(d["analysis"]["detectionCount"], 0);
    EXPECT_EQ(d["analysis"]["detectorModel"], nullptr);
    // Pins the number of top-level members: a new or dropped one fails here even if no other check
    // names it.
    EXPECT_EQ(d.size(), 14u) << d.dump();

    // GET and DELETE share the path; PUT is not one of its methods, HEAD is.
    quillo_test::Client c(port);
    EXPECT_EQ(c.request("PUT", "/v1/photos/E1F2", auth()).status, 405);
    EXPECT_EQ(c.request("HEAD", "/v1/photos/E1F2", auth()).status, 200);

    // Ids match exactly. Another letter case finds nothing, and "%20" decodes to a trailing space
    // that is not trimmed, unlike the spaces in an ids= list.
    for (const char* id : {"e1f2", "nothing", "E1F2%20"}) {
        SCOPED_TRACE(id);
        expect_api_error(get(std::string("/v1/photos/") + id), 404, "photo_not_found", "no photo with this id");
    }
}

TEST_F(V1Photos, IdsRequestsKeepTheirOrderAndRepeats) {
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'a', 'C'), (2, 'b', 'C')");
    struct Case {
        const char* query;
        std::vector<std::string> photos;
        std::vector<std::string> missing;
    };
    // In the first query the spaces around "b" are trimmed, the empty item is skipped and "zz"
    // goes to "missing", leaving b, a, b. A list with no usable id is still a valid request and
    // gives two empty lists.
    const Case cases[] = {
        {"ids=%20b%20,,a,zz,b", {"b", "a", "b"}, {"zz"}},
        {"ids=,,,", {}, {}},
        {"ids=", {}, {}},
        // "catalog" is not used beside "ids".
        {"ids=a&catalog=C&limit=1", {"a"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json got = listing(c.query);
        // The reply holds "photos" and "missing" and nothing more; a request by ids has no
        // "nextCursor".
        EXPECT_EQ(got.size(), 2u) << got.dump();
        EXPECT_EQ(ids_of(got["photos"]), c.photos);
        EXPECT_EQ(got["missing"], json(c.missing));
    }

    std::string ids;
    // Two hundred entries that name just two photos: the limit counts entries with their repeats,
    // and so does the reply.
    for (int i = 0; i < 200; ++i) ids += (i ? "," : "") + std::string(i % 2 ? "a" : "b");
    EXPECT_EQ(listing("ids=" + ids)["photos"].size(), 200u);
    const Reply over = get("/v1/photos?ids=" + ids + ",a");
    expect_api_error(over, 400, "too_many_ids", "at most 200 ids per call");
    EXPECT_EQ(body_of(over)["error"]["details"], (json{{"max", 200}}));
    expect_api_error(get("/v1/photos"), 400, "missing_selector", "pass ids= or catalog=");
    // A limit selects nothing by itself, so it does not replace ids= or catalog=.
    expect_api_error(get("/v1/photos?limit=3"), 400, "missing_selector", "pass ids= or catalog=");

    // A negative number, a word, a parameter given twice and a fraction are each refused while the
    // query is read, with plain text and not the API's error object.
    for (const char* q : {"catalog=C&limit=-1", "catalog=C&cursor=x", "catalog=C&rev_after=1&rev_after=2",
                          "catalog=C&limit=1.5"}) {
        SCOPED_TRACE(q);
        const Reply r = get(std::string("/v1/photos?") + q);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
    }
}

TEST_F(V1Photos, ACatalogIsPagedByRowIdAsDuckDbListsIt) {
    // 120 photos of "Main" with revisions 0..4 (0 stored as NULL for some),
    // and photos of a source whose name differs only in letter case.
    exec("INSERT INTO images (id, lr_id, catalog, rev) SELECT i * 3, 'm' || i, 'Main', CASE WHEN i % 5 = 0 THEN NULL "
         "ELSE i % 5 END FROM range(1, 121) t(i)");
    // These ids fall between those of "Main", so a listing that ignored letter case would mix the
    // two sources.
    exec("INSERT INTO images (id, lr_id, catalog, rev) SELECT i * 3 + 1, 'o' || i, 'main', 1 FROM range(1, 20) t(i)");
    // The expected list comes straight from the table, in row id order; "where" is pasted into the
    // SQL, so it must be a complete condition.
    auto duck_ids = [&](const std::string& where) {
        std::vector<std::string> out;
        auto r = state.read_pool->lock();
        auto rows = *r->query("SELECT lr_id FROM images WHERE catalog = 'Main' AND " + where + " ORDER BY id");
        EXPECT_TRUE(rows.for_each([&](const quillo_core::db::Row& row) {
            out.push_back(row.str(0));
            return true;
        }));
        return out;
    };
    // Follows "nextCursor" from 0 until it is null and joins the pages. A page that offers a
    // cursor must be full; the last one may be shorter or empty.
    auto page_through = [&](const std::string& extra, std::size_t expect_page) {
        std::vector<std::string> seen;
        json cursor = 0;
        // The bound ends the test if a cursor never became null; it lies well above the pages
        // needed for 120 photos.
        for (int pages = 0; pages < 200; ++pages) {
            const json got =
                listing(fmt::format("catalog=Main&cursor={}{}", cursor.get<std::int64_t>(), extra));
            EXPECT_EQ(got.size(), 2u);
            for (const auto& id : ids_of(got["photos"])) seen.push_back(id);
            if (got["nextCursor"].is_null()) break;
            EXPECT_EQ(got["photos"].size(), expect_page);
            cursor = got["nextCursor"];
        }
        return seen;
    };
    // 120 is a whole number of pages of 40: the last full page is followed
    // by an empty one.
    EXPECT_EQ(page_through("&limit=40", 40), duck_ids("TRUE"));
    // Revisions 3 and 4 remain, 48 photos in all: six full pages of 7 and a last one of 6. A NULL
    // revision counts as 0 on both sides.
    EXPECT_EQ(page_through("&limit=7&rev_after=2", 7), duck_ids("COALESCE(rev, 0) > 2"));
    // With no limit given, the 24 photos of revision 4 fit on one page.
    EXPECT_EQ(page_through("&rev_after=3", 200), duck_ids("COALESCE(rev, 0) > 3"));

    struct Case {
        std::string query;
        std::size_t photos;
        json next;
    };
    // A limit of 0 is raised to 1, which gives the photo with row id 3 and cursor 3. Cursor 270 is
    // itself left out: the page runs from 273 to 360, and being full it offers 360 although
    // nothing follows. The next query shows that empty page.
    const Case cases[] = {
        {"catalog=Main&limit=0", 1, 3},
        {"catalog=Main&limit=30&cursor=270", 30, 360},
        {"catalog=Main&limit=30&cursor=360", 0, nullptr},
        {"catalog=Nowhere", 0, nullptr},
        {"catalog=main&limit=100", 19, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json got = listing(c.query);
        EXPECT_EQ(got["photos"].size(), c.photos);
        EXPECT_EQ(got["nextCursor"], c.next);
    }

    // A photo added while a client pages shows on a later page.
    const json first = listing("catalog=Main&limit=5");
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (10000, 'late', 'Main')");
    // Row ids above 330 start at 333, which is m111, and end at 360 for m120; the new photo at
    // 10000 comes after them.
    const json later = listing("catalog=Main&cursor=330");
    // The first five row ids are 3, 6, 9, 12 and 15, and the cursor is the last of them.
    EXPECT_EQ(first["nextCursor"], 15);
    EXPECT_EQ(ids_of(later["photos"]), (std::vector<std::string>{"m111", "m112", "m113", "m114", "m115", "m116",
                                                                 "m117", "m118", "m119", "m120", "late"}));
}

TEST_F(V1Photos, APageHoldsTwoHundredAtMost) {
    // 201 photos, one more than a page can hold.
    exec("INSERT INTO images (id, lr_id, catalog) SELECT i, 'm' || i, 'Main' FROM range(1, 202) t(i)");
    const json got = listing("catalog=Main&limit=500");
    // A limit that is too large is lowered to 200 without an error, whereas too many ids are
    // refused.
    EXPECT_EQ(got["photos"].size(), 200u);
    EXPECT_EQ(got["nextCursor"], 200);
}

}  // namespace
