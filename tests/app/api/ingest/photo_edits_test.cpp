// What a host changes of a photo without a frame (PATCH
// /v1/photos/{id}/metadata) and the removal of a photo it owns (DELETE
// /v1/photos/{id}), over HTTP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/api/v1_fixture.h"

namespace {

using nlohmann::json;
using quillo_test::v1api::expect_api_error;
using quillo_test::v1api::V1Fixture;

// Tests seed rows straight through SQL, send the request over HTTP, then read the tables back, so
// the stored state is checked as well as the reply.
struct PhotoEdits : V1Fixture {
    void SetUp() override {
        V1Fixture::SetUp();
        // photo() puts its rows in the catalog "Vantor", so this row is in place before a test
        // adds one.
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('Vantor', NULL, 'vantor')");
    }
    // A photo at 10, 20 in "France", rating 2, with one box ranked by place.
    void photo(const std::string& id, const std::string& more_sql = "") {
        // The id is spliced into the SQL text, so it must not hold a quote. location_manual,
        // location_accuracy_m and the trip columns are not set here; a case that needs them sets
        // them through more_sql.
        exec("INSERT INTO images (lr_id, catalog, lat, lon, country, country_code, location, rating, color_label, "
             "captured_at) VALUES ('" + id + "', 'Vantor', 10, 20, 'France', 'FR', 'Arles', 2, 'red', "
             "TIMESTAMP '2024-01-02 03:04:05')");
        // The SELECT picks up the id of the image just inserted. candidates_geo starts non-null so
        // that a test can see it being cleared.
        exec("INSERT INTO detections (image_id, state, candidates_geo) SELECT id, 'to_review', '[1]' FROM images "
             "WHERE lr_id = '" + id + "'");
        // Runs last, when both rows exist, and as given: the statement has to carry its own WHERE.
        if (!more_sql.empty()) exec(more_sql);
    }
    quillo_test::Reply patch(const std::string& id, const std::string& body,
                             const std::string& type = "application/json") {
        quillo_test::Client c(port);
        return c.request("PATCH", "/v1/photos/" + id + "/metadata", auth({"Content-Type: " + type}), body);
    }
    quillo_test::Reply del(const std::string& id) {
        quillo_test::Client c(port);
        return c.request("DELETE", "/v1/photos/" + id, auth());
    }
    // concat_ws skips a NULL along with its separator, so a missing value shortens the row: with
    // no radius it reads "false|Arles", with one "false|1000|Arles". An empty string is kept, so a
    // NULL rating before an empty label reads "Arles||2023-07-08 09:10:11". Only location gets a
    // "-" for NULL. An unknown id gives "(none)".
    std::string row(const std::string& id) {
        return query_str("SELECT concat_ws('|', lat, lon, COALESCE(location_manual, FALSE), location_accuracy_m, "
                         "COALESCE(location, '-'), rating, color_label, captured_at) FROM images WHERE lr_id = ?",
                         quillo_core::db::params(id))
            .value_or("(none)");
    }
    std::int64_t count(const std::string& sql) { return query_i64(sql); }
};

TEST_F(PhotoEdits, PatchCases) {
    // A null applied stands for a request refused with 400, an empty array for one answered 200
    // that changed nothing. geo_cleared also says whether a journal row and a step of rev are
    // expected, since the three go together.
    struct Case {
        const char* name;
        const char* setup;  // extra SQL on the photo, or ""
        const char* body;
        json applied;
        const char* row;  // lat|lon|manual|radius|location|rating|label|captured
        bool geo_cleared;
    };
    // A new point gets a radius of 1000, except that a machine point keeps a stored one: 50 stays
    // 50 by machine and becomes 1000 by hand. A null point takes lat, lon and radius out of the
    // row. Out of range, a point refuses the whole request, while a rating of 6 or an unreadable
    // time is passed over and the members beside it still land.
    const Case cases[] = {
        {"empty body", "", "{}", json::array(), "10.0|20.0|false|Arles|2|red|2024-01-02 03:04:05", false},
        {"lat without lon", "", R"({"lat": 45.5})", json::array(), "10.0|20.0|false|Arles|2|red|2024-01-02 03:04:05",
         false},
        {"out of range stops the rating too", "", R"({"lat": 91, "lon": 10, "rating": 4})", nullptr,
         "10.0|20.0|false|Arles|2|red|2024-01-02 03:04:05", false},
        {"bounds are valid", "", R"({"lat": 90, "lon": -180})", {"location"},
         "90.0|-180.0|false|1000|Arles|2|red|2024-01-02 03:04:05", true},
        {"a machine point does not replace a hand-set one", "UPDATE images SET location_manual = TRUE",
         R"({"lat": 1, "lon": 2})", json::array(), "10.0|20.0|true|Arles|2|red|2024-01-02 03:04:05", false},
        {"a hand-set point replaces it", "UPDATE images SET location_manual = TRUE, location_accuracy_m = 50",
         R"({"lat": 1.5, "lon": 2.5, "manual": true})", {"location"},
         "1.5|2.5|true|1000|Arles|2|red|2024-01-02 03:04:05", true},
        {"a machine point keeps a stored radius", "UPDATE images SET location_accuracy_m = 50",
         R"({"lat": 1.5, "lon": 2.5})", {"location"}, "1.5|2.5|false|50|Arles|2|red|2024-01-02 03:04:05", true},
        {"a machine point leaves its trip for the pre-trip place",
         "UPDATE images SET trip_id = 7, location_manual = TRUE, location = 'Trip town', pre_trip_location = 'Home', "
         "pre_trip_country = 'Spain', pre_trip_country_code = 'ES'",
         R"({"lat": 1.5, "lon": 2.5})", {"location"}, "1.5|2.5|false|1000|Home|2|red|2024-01-02 03:04:05", true},
        {"null point, by hand", "", R"({"lat": null, "lon": null, "manual": true})", {"location"},
         "true|Arles|2|red|2024-01-02 03:04:05", true},
        {"null point, by machine, blocked by a hand-set one", "UPDATE images SET location_manual = TRUE",
         R"({"lat": null, "lon": null})", json::array(), "10.0|20.0|true|Arles|2|red|2024-01-02 03:04:05", false},
        {"rating out of range is ignored", "", R"({"rating": 6})", json::array(),
         "10.0|20.0|false|Arles|2|red|2024-01-02 03:04:05", false},
        {"rating null clears, label empty is stored, time read by the database", "",
         R"({"rating": null, "color_label": "", "captured_at": "2023-07-08 09:10:11"})",
         {"rating", "color_label", "captured_at"}, "10.0|20.0|false|Arles||2023-07-08 09:10:11", false},
        {"a time that is no time, a null time", "", R"({"captured_at": "soon", "rating": 0, "color_label": null})",
         {"rating", "color_label"}, "10.0|20.0|false|Arles|0|2024-01-02 03:04:05", false},
    };
    // The cases share one database, so each gets a photo of its own: vt:p0, vt:p1 and so on.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "vt:p" + std::to_string(n++);
        // The setup statements in the table end without a WHERE. It is added here, which keeps an
        // UPDATE away from the photos of earlier cases.
        photo(id, c.setup[0] ? std::string(c.setup) + " WHERE lr_id = '" + id + "'" : "");
        // Read after the setup and before the request, so that the later check measures the
        // request alone. A NULL rev counts as 0.
        const auto rev_before = count("SELECT COALESCE(rev, 0) FROM images WHERE lr_id = '" + id + "'");
        auto r = patch(id, c.body);
        if (c.applied.is_null()) {
            expect_api_error(r, 400, "lat_lon_out_of_range", "lat/lon out of range");
        } else {
            ASSERT_EQ(r.status, 200) << r.body;
            // Compared as text, so the order of the names in applied matters: rating, color_label,
            // captured_at. The object's keys come out sorted.
            EXPECT_EQ(r.body, json({{"applied", c.applied}, {"photoId", id}}).dump());
        }
        // Checked for a refused request too: lat 91 with rating 4 must leave the rating at 2.
        EXPECT_EQ(row(id), c.row);
        // photo() gives each image one detection, so the count is 1 when its candidates were
        // cleared and 0 when they were kept.
        EXPECT_EQ(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = '" +
                        id + "' AND d.candidates_geo IS NULL"),
                  c.geo_cleared ? 1 : 0);
        // A moved place is journalled once; nothing else is.
        EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE lr_id = '" + id + "' AND kind = 'location_changed'"),
                  c.geo_cleared ? 1 : 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE lr_id = '" + id + "'"), c.geo_cleared ? 1 : 0);
        // Only a moved place raises rev, and by exactly one. The case that applies rating, label
        // and time together leaves it where it was.
        EXPECT_EQ(count("SELECT COALESCE(rev, 0) FROM images WHERE lr_id = '" + id + "'"), rev_before + (c.geo_cleared ? 1 : 0));
    }
}

// A place and its journal row commit together: when the row cannot be
// written the place stays as it was, and the rating beside it still lands.
TEST_F(PhotoEdits, APlaceWhoseJournalRowFailsIsNotWritten) {
    photo("vt:j");
    const std::string before = row("vt:j");
    // With the table renamed, writing the journal row fails while the rest of the database still
    // works.
    exec("ALTER TABLE changes RENAME TO changes_gone");
    // Setting a point and clearing one by hand both have to hold to the rule.
    for (const char* body : {R"({"lat": 1.5, "lon": 2.5})", R"({"lat": null, "lon": null, "manual": true})"}) {
        SCOPED_TRACE(body);
        auto r = patch("vt:j", body);
        ASSERT_EQ(r.status, 200) << r.body;
        // The failure is not an error to the caller: the status stays 200 and the place is just
        // missing from applied.
        EXPECT_EQ(r.body, json({{"applied", json::array()}, {"photoId", "vt:j"}}).dump());
        EXPECT_EQ(row("vt:j"), before);
        // The box keeps its ranking too, so clearing candidates_geo is undone or held back
        // together with the place.
        EXPECT_EQ(count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id "
                        "WHERE i.lr_id = 'vt:j' AND d.candidates_geo IS NULL"),
                  0);
    }
    auto r = patch("vt:j", R"({"lat": 1.5, "lon": 2.5, "rating": 4})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, json({{"applied", {"rating"}}, {"photoId", "vt:j"}}).dump());
    exec("ALTER TABLE changes_gone RENAME TO changes");
    // The request that failed before now lands, and the single journal row shows that the earlier
    // tries left none behind.
    r = patch("vt:j", R"({"lat": 1.5, "lon": 2.5})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE lr_id = 'vt:j' AND kind = 'location_changed'"), 1);
}

TEST_F(PhotoEdits, PatchRefusals) {
    photo("vt:a");
    // The body is a valid one that changes nothing, so the 404 can only come from the id.
    expect_api_error(patch("vt:none", "{}"), 404, "photo_not_found", "no photo with this id");
    struct Case {
        const char* name;
        const char* body;
        const char* type;
        long status;
    };
    // The content type gives 415, text that does not parse 400, and JSON of the wrong shape 422. A
    // rating of 2.5 is refused here for its type, whereas the whole number 6 is accepted and
    // ignored.
    const Case cases[] = {
        {"no JSON type", "{}", "text/plain", 415},
        {"malformed", "{", "application/json", 400},
        {"a member twice", R"({"rating": 1, "rating": 2})", "application/json", 422},
        {"manual null", R"({"manual": null})", "application/json", 422},
        {"a fractional rating", R"({"rating": 2.5})", "application/json", 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = patch("vt:a", c.body, c.type);
        EXPECT_EQ(r.status, c.status) << r.body;
        // These refusals are plain text, so expect_api_error, which looks for a code and a
        // message, is not used for them.
        EXPECT_TRUE(r.header("content-type").starts_with("text/plain")) << r.header("content-type");
    }
    // One check after the loop covers all the cases, as they share this photo and none may change
    // it.
    EXPECT_EQ(row("vt:a"), "10.0|20.0|false|Arles|2|red|2024-01-02 03:04:05");
}

TEST_F(PhotoEdits, DeletionRemovesEverythingThePhotoLeft) {
    photo("vt:gone");
    photo("vt:kept");
    // range(2) doubles the selected row, adding two boxes. With the one from photo() that makes
    // the 3 the reply reports, and their differing states show that validated boxes go as well.
    exec("INSERT INTO detections (image_id, state) SELECT id, 'validated' FROM images, range(2) WHERE lr_id = 'vt:gone'");
    for (const char* id : {"vt:gone", "vt:kept"}) {
        exec(std::string("INSERT INTO image_render_sigs (lr_id, kind, sig) VALUES ('") + id + "', 'vt_edit', 's')");
        exec(std::string("INSERT INTO external_refs (lr_id, app, ref) VALUES ('") + id + "', 'vantor', 'r')");
    }
    auto r = del("vt:gone");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"detections":3,"photoId":"vt:gone","removed":1})");
    for (const char* table : {"images", "image_render_sigs", "external_refs"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE lr_id = 'vt:gone'"), 0) << table;
    // Once the image row is gone its boxes can't be found by lr_id, so the whole table is counted:
    // of four boxes, only the one of vt:kept is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), 1);
    // The journal row outlives the photo, which is how the change feed can still report it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE lr_id = 'vt:gone' AND kind = 'photo_removed'"), 1);
    // The feed shows the removal.
    const auto feed = body_of(get("/v1/changes?since=0"));
    // Counted rather than searched for, so a removal listed twice fails as well.
    int removals = 0;
    for (const auto& c : feed["changes"])
        if (c["kind"] == "photo_removed" && c["photoId"] == "vt:gone") ++removals;
    EXPECT_EQ(removals, 1) << feed.dump();
    // The other photo keeps what it has.
    for (const char* table : {"images", "image_render_sigs", "external_refs"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE lr_id = 'vt:kept'"), 1) << table;
}

TEST_F(PhotoEdits, DeletionRefusals) {
    // The photo sits in the "Vantor" catalog yet is refused: ownership goes by the vt: prefix of
    // the id, not by the catalog.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('fp:mine', 'Vantor')");
    expect_api_error(del("fp:mine"), 403, "not_owner", "only a Vantor-owned (vt:) photo can be removed by Vantor");
    expect_api_error(del("vt:unknown"), 404, "photo_not_found", "no photo with this id");
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    // GET and DELETE share the path; PUT is not one of its methods.
    quillo_test::Client c(port);
    // No photo has this id, yet the answer is 405 and not 404: the method is turned down before
    // any lookup matters.
    EXPECT_EQ(c.request("PUT", "/v1/photos/vt:x", auth()).status, 405);
}

TEST_F(PhotoEdits, AFailedStepOfADeletionRemovesNothing) {
    photo("vt:held");
    exec("INSERT INTO image_render_sigs (lr_id, kind, sig) VALUES ('vt:held', 'vt_edit', 's')");
    // The last table of the deletion cannot be written.
    exec("DROP TABLE external_refs");
    auto r = del("vt:held");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(body_of(r)["error"]["code"], "remove_failed");
    // The deletion is all or nothing: image, box and render signature are all still there after
    // the failed step. Whole tables can be counted because this is the only photo.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'vt:held'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_render_sigs"), 1);
    // No journal row either, or the feed would announce the removal of a photo that still exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'photo_removed'"), 0);
}

}  // namespace
