// POST /v1/photos/match over HTTP: the sibling application's candidates
// graded against photos written with SQL.
#include <gtest/gtest.h>

#include "core/text/text.h"
#include "tests/app/api/v1_fixture.h"

using nlohmann::json;
using quillo_test::Reply;
using quillo_test::v1api::expect_api_error;

namespace {

// Adds the match call to the fixture. Tests write rows straight into the database with exec(),
// then compare the graded answers that come back over HTTP.
struct V1Match : quillo_test::v1api::V1Fixture {
    json match(const json& candidates) {
        const Reply r = send_json("POST", "/v1/photos/match", json{{"candidates", candidates}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const json got = json::parse(r.body, nullptr, false);
        // One answer per candidate is required, including those without a match, so callers can
        // pair answers with candidates by index.
        EXPECT_TRUE(got.is_object() && got.size() == 1 && got["matches"].size() == candidates.size()) << r.body;
        return got["matches"];
    }
    json match_one(const json& candidate) { return match(json::array({candidate}))[0]; }
    std::string install_id() { return body_of(get("/v1/health"))["installId"]; }
};

TEST_F(V1Match, CandidatesAreGradedByTheirBestProof) {
    // Photo 1 has every column filled. Photo 2 leaves nearly all of them NULL, to show what the
    // answer puts in their place.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Fold', '/data/fold', 'folder'), "
         "('Photos', NULL, 'apple')");
    exec(R"(INSERT INTO images (id, lr_id, catalog, lr_path, file_size, file_mtime, captured_at, master_w, master_h,
              rev, analyzed_at) VALUES
      (1, 'fp:1', 'Fold', '/data/fold/sub/IMG_0042.JPG', 1000, 1700000000, '2024-03-03 12:00:00', 6000, 4000, 2,
          '2024-03-04 00:00:00'),
      (2, 'ap:ASSET-1', 'Photos', NULL, NULL, NULL, '2023-01-01 00:00:00', NULL, NULL, NULL, NULL))");
    // Two boxes with different times, the newer inserted first, so insertion order can't pass for
    // the newest time.
    exec("INSERT INTO detections (image_id, created_at) VALUES (2, '2023-02-02 02:02:02'), (2, '2023-01-01 00:00:00')");
    exec("INSERT INTO image_render_sigs (lr_id, kind, sig) VALUES ('fp:1', 'develop', 'S')");
    const std::string install = install_id();
    const std::string other_install = "00000000-0000-4000-8000-000000000000";

    // The installation id is sent in upper case and must still count as this installation's.
    const json exact = match_one({{"ref", "r1"},
                                  {"quillo", {{"photo_id", "fp:1"},
                                              {"install_id", quillo_core::taxonomy::ascii_upper(install)}}}});
    // Comparing the whole object also fails on an unexpected extra member. The stored time comes
    // back with a T in place of the space.
    EXPECT_EQ(exact, (json{{"analyzedAt", "2024-03-04T00:00:00"},
                           {"catalog", "Fold"},
                           {"level", "exact"},
                           {"photoId", "fp:1"},
                           {"proof", "xmp_photo_id"},
                           {"ref", "r1"},
                           {"renderSigs", {{"develop", "S"}}},
                           {"rev", 2}}));

    // A null level means no match is expected. The proof and photo pointers are then null too, and
    // the loop below moves on before reading them.
    struct Case {
        const char* name;
        json candidate;
        json level;
        const char* proof;
        const char* photo;
    };
    const json capture = "2024-03-03 12:00:00";
    // Each row changes one piece of evidence about the photos above. Sizes of 4000 by 6000 still
    // fit the stored 6000 by 4000, while 100 by 200 rules the photo out although name and capture
    // time agree. A modification time of 1700000001 against the stored 1700000000 is still
    // accepted as the same. The checks after the loop use index 2, the Photos asset, so keep that
    // row third.
    const Case cases[] = {
        {"another installation's id alone", {{"quillo", {{"photo_id", "fp:1"}, {"install_id", other_install}}}},
         nullptr, nullptr, nullptr},
        {"another installation's id, then name and capture",
         {{"quillo", {{"photo_id", "fp:1"}, {"install_id", other_install}}},
          {"file", {{"name", "IMG_0042.JPG"}, {"captured_at", capture}}}},
         "probable", "name_and_capture_instant", "fp:1"},
        {"a Photos asset", {{"host", {{"kind", "apple"}, {"external_id", "ASSET-1"}}}}, "exact", "host_id",
         "ap:ASSET-1"},
        {"a Photos asset named without its kind", {{"host", {{"external_id", "ASSET-1"}}}}, nullptr, nullptr,
         nullptr},
        {"the name in another letter case", {{"file", {{"name", "img_0042.jpg"}, {"captured_at", capture}}}},
         "probable", "name_and_capture_instant", "fp:1"},
        {"pixel sizes that disagree",
         {{"file", {{"name", "IMG_0042.JPG"}, {"captured_at", capture}, {"width", 100}, {"height", 200}}}}, nullptr,
         nullptr, nullptr},
        {"pixel sizes swapped",
         {{"file", {{"name", "IMG_0042.JPG"}, {"captured_at", capture}, {"width", 4000}, {"height", 6000}}}},
         "probable", "name_and_capture_instant", "fp:1"},
        {"the same path, size and time",
         {{"paths", {"/data/fold/sub/IMG_0042.JPG"}}, {"file", {{"size", 1000}, {"mtime", 1700000001}}}}, "strong",
         "same_path", "fp:1"},
        {"nothing to search with", {{"file", {{"size", 1000}}}}, nullptr, nullptr, nullptr},
    };
    json candidates = json::array();
    // All rows travel in one call, and each gets its index as its reference, so an answer in the
    // wrong place shows up.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        json c = cases[i].candidate;
        c["ref"] = fmt::format("ref-{}", i);
        candidates.push_back(std::move(c));
    }
    const json got = match(candidates);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got[i]["ref"], fmt::format("ref-{}", i));
        EXPECT_EQ(got[i]["level"], c.level) << got[i].dump();
        if (c.level.is_null()) {
            // An unmatched candidate gets its reference and a null level, and no other member.
            EXPECT_EQ(got[i].size(), 2u) << got[i].dump();
            continue;
        }
        EXPECT_EQ(got[i]["proof"], c.proof);
        EXPECT_EQ(got[i]["photoId"], c.photo);
    }
    // The Photos photo has no stored analysis time: its newest box's.
    EXPECT_EQ(got[2]["analyzedAt"], "2023-02-02T02:02:02");
    // A NULL revision is reported as 0, and a photo without signatures gets an empty object, not a
    // missing member.
    EXPECT_EQ(got[2]["rev"], 0);
    EXPECT_EQ(got[2]["renderSigs"], json::object());
}

TEST_F(V1Match, AHundredCandidatesAtMost) {
    json many = json::array();
    // One more than the limit. The database holds no photos here, so the path can't match
    // anything.
    for (int i = 0; i < 101; ++i) many.push_back({{"ref", fmt::format("r{}", i)}, {"paths", {"/nowhere.jpg"}}});
    const Reply over = send_json("POST", "/v1/photos/match", json{{"candidates", many}}.dump());
    expect_api_error(over, 400, "too_many_candidates", "at most 100 candidates per call");
    EXPECT_EQ(body_of(over)["error"]["details"], (json{{"max", 100}}));
    // Dropping the last candidate leaves r0 to r99, exactly the limit, which must be accepted.
    many.erase(many.end() - 1);
    const json got = match(many);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], (json{{"level", nullptr}, {"ref", fmt::format("r{}", i)}}));

    // The body's shape is the framework's to refuse.
    for (const char* body : {R"({"candidates":[{"paths":[]}]})", R"({"candidates":[{"ref":"r","quillo":{"photo_id":"x"}}]})",
                             R"({"candidates":{}})", R"({})"}) {
        SCOPED_TRACE(body);
        const Reply r = send_json("POST", "/v1/photos/match", body);
        // These bodies lack a reference, lack the installation id, give an object for the array,
        // or lack the candidates altogether. The refusal is plain text, not the JSON error object,
        // so expect_api_error() doesn't fit here.
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type")) << r.body;
    }
}

// A camera's recurring file names fill the rows a candidate may consider;
// the photo named by its path must still be found.
TEST_F(V1Match, RecurringNamesDoNotHideThePhotoNamedByPath) {
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Cards', '/cards', 'folder')");
    // range(1, 61) stops before 61, so this makes sixty photos, fp:c1 to fp:c60, with one file
    // name and one capture time between them.
    exec("INSERT INTO images (id, lr_id, catalog, lr_path, captured_at) SELECT i, 'fp:c' || i, 'Cards', "
         "'/cards/d' || i || '/IMG_0001.JPG', TIMESTAMP '2024-01-01 08:00:00' FROM range(1, 61) t(i)");
    // The photo looked for shares that name and time and has the highest id, so only its path,
    // size and modification time set it apart.
    exec("INSERT INTO images (id, lr_id, catalog, lr_path, file_size, file_mtime, captured_at) VALUES "
         "(100, 'fp:exact', 'Cards', '/exact/IMG_0001.JPG', 5, 10, TIMESTAMP '2024-01-01 08:00:00')");
    const json got = match_one({{"ref", "r"},
                                {"paths", {"/exact/IMG_0001.JPG"}},
                                {"file", {{"name", "IMG_0001.JPG"}, {"size", 5}, {"mtime", 10},
                                          {"captured_at", "2024-01-01T08:00:00"}}}});
    EXPECT_EQ(got["photoId"], "fp:exact") << got.dump();
    EXPECT_EQ(got["level"], "strong");
    EXPECT_EQ(got["proof"], "same_path");
    // By name alone, the first photo read of the highest level.
    const json by_name =
        match_one({{"ref", "r"}, {"file", {{"name", "IMG_0001.JPG"}, {"captured_at", "2024-01-01T08:00:00"}}}});
    // All 61 photos tie at this level, and the tie goes to the one with the lowest id.
    EXPECT_EQ(by_name["photoId"], "fp:c1") << by_name.dump();
    EXPECT_EQ(by_name["level"], "probable");
}

// Quotes, percent signs and underscores in a name match only themselves.
TEST_F(V1Match, NamesAreMatchedLiterally) {
    // Decoys x1y.jpg to x60y.jpg: if the percent sign acted as a wildcard, x%y.jpg would match
    // every one of them as well as the real photo.
    exec("INSERT INTO images (id, lr_id, lr_path, captured_at) SELECT i, 'n' || i, '/f/x' || i || 'y.jpg', "
         "TIMESTAMP '2024-01-01 08:00:00' FROM range(1, 61) t(i)");
    // Decoys a0b.jpg to a9b.jpg do the same for the underscore, which as a wildcard stands for one
    // character.
    exec("INSERT INTO images (id, lr_id, lr_path, captured_at) SELECT 100 + i, 'u' || i, '/f/a' || i || 'b.jpg', "
         "TIMESTAMP '2024-01-01 08:00:00' FROM range(0, 10) t(i)");
    // The doubled quote is SQL's escape for a single one. This path uses backslashes, so the file
    // name has to be found after those as well as after slashes.
    exec(R"(INSERT INTO images (id, lr_id, lr_path, captured_at) VALUES
      (200, 'percent', '/g/x%y.jpg', TIMESTAMP '2024-01-01 08:00:00'),
      (201, 'quote', 'C:\pics\it''s.jpg', TIMESTAMP '2024-01-01 08:00:00'),
      (202, 'under', '/g/a_b.jpg', TIMESTAMP '2024-01-01 08:00:00'))");
    struct Case {
        const char* name;
        json photo;
    };
    // The last two names belong to no photo, yet as patterns they would match: % fits any name,
    // and x_y.jpg fits x1y.jpg to x9y.jpg. IT'S.JPG also checks that letter case is ignored.
    const Case cases[] = {{"x%y.jpg", "percent"}, {"IT'S.JPG", "quote"}, {"a_b.jpg", "under"}, {"%", nullptr},
                          {"x_y.jpg", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json got =
            match_one({{"ref", "r"}, {"file", {{"name", c.name}, {"captured_at", "2024-01-01 08:00:00"}}}});
        if (c.photo.is_null()) {
            EXPECT_EQ(got["level"], nullptr) << got.dump();
        } else {
            EXPECT_EQ(got["photoId"], c.photo) << got.dump();
        }
    }
}

}  // namespace
