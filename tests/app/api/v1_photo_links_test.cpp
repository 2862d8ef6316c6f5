// Photo references over HTTP (PUT /v1/photos/{id}/links, POST
// /v1/photos/links) and the reveal routes of the interface, with a launcher
// that records what it was handed.
#include <gtest/gtest.h>

#include "app/images/images_state.h"
#include "app/platform/launcher.h"
#include "tests/app/api/v1_fixture.h"

using nlohmann::json;
using quillo_test::Reply;
using quillo_test::v1api::expect_api_error;

namespace {

// Links are written over HTTP and then read back from external_refs with SQL, so the tests check
// what was stored and not just what was answered. The reveal tests build on the same table: a
// photo's source row or its stored reference decides the link, and the recording launcher shows
// which applications and URLs were tried, in order. SetUp puts that launcher in place of the
// state's own before any request is sent. Tests that replace the table or the launcher do so
// within their own fixture.
struct V1PhotoLinks : quillo_test::v1api::V1Fixture {
    std::shared_ptr<quillo_tauri::platform::RecordingLauncher> launcher =
        std::make_shared<quillo_tauri::platform::RecordingLauncher>();

    void SetUp() override {
        V1Fixture::SetUp();
        // This must follow the base SetUp, which prepares the state. The test keeps its own shared
        // pointer to read the recordings later.
        state.images->launcher = launcher;
    }
    // Sorted by application and then reference, so a comparison does not depend on insertion
    // order. A pair stored twice gives two entries, which is how duplicates show up.
    std::vector<std::pair<std::string, std::string>> refs_of(const std::string& lr_id) {
        std::vector<std::pair<std::string, std::string>> out;
        auto r = state.read_pool->lock();
        auto rows = *r->query("SELECT app, ref FROM external_refs WHERE lr_id = ? ORDER BY app, ref",
                              quillo_core::db::params(lr_id));
        EXPECT_TRUE(rows.for_each([&](const quillo_core::db::Row& row) {
            out.emplace_back(row.str(0), row.str(1));
            return true;
        }));
        return out;
    }
    // Expects status 200 even when nothing could be opened, because that outcome is told by "ok"
    // in the body. A body that is not JSON becomes a discarded value here instead of an exception.
    json reveal(const std::string& lr_id) {
        const Reply r = send_json("POST", "/vantor/reveal", json{{"lr_id", lr_id}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Asks for the link without opening it. The launcher counts in the reveal test rely on this:
    // they add up from the calls to reveal() alone.
    json reveal_url(const std::string& lr_id) {
        const Reply r = get("/vantor/reveal-url/" + lr_id);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
};

using Refs = std::vector<std::pair<std::string, std::string>>;

TEST_F(V1PhotoLinks, OneReferencePerPhotoAndApplication) {
    exec("INSERT INTO images (id, lr_id) VALUES (1, 'p1')");
    struct Case {
        const char* name;
        std::string body;
        json reply;
        Refs after;
    };
    // The cases run in order on one photo, and each "after" builds on the rows the case before it
    // left. Swapping two of them changes what is expected.
    const Case cases[] = {
        {"the first reference", R"({"ref":"A"})", {{"app", "vantor"}, {"photoId", "p1"}, {"ref", "A"}},
         {{"vantor", "A"}}},
        {"a second one replaces it", R"({"ref":"B","unknown":1})", {{"app", "vantor"}, {"photoId", "p1"}, {"ref", "B"}},
         {{"vantor", "B"}}},
        {"another application's stands beside it", R"({"app":"other","ref":"O"})",
         {{"app", "other"}, {"photoId", "p1"}, {"ref", "O"}}, {{"other", "O"}, {"vantor", "B"}}},
        {"vantor_ref in place of ref", R"({"vantor_ref":"C"})", {{"app", "vantor"}, {"photoId", "p1"}, {"ref", "C"}},
         {{"other", "O"}, {"vantor", "C"}}},
        {"the same reference again", R"({"ref":"C"})", {{"app", "vantor"}, {"photoId", "p1"}, {"ref", "C"}},
         {{"other", "O"}, {"vantor", "C"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = send_json("PUT", "/v1/photos/p1/links", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(body_of(r), c.reply);
        EXPECT_EQ(refs_of("p1"), c.after);
    }
    // The document tells what was stored.
    EXPECT_EQ(body_of(get("/v1/photos/p1"))["externalRefs"].size(), 2u);

    // A pair holding the reference twice (written outside this road) is
    // brought back to one row when the same reference is set.
    exec("INSERT INTO external_refs (lr_id, app, ref) VALUES ('p1', 'vantor', 'C')");
    ASSERT_EQ(send_json("PUT", "/v1/photos/p1/links", R"({"ref":"C"})").status, 200);
    EXPECT_EQ(refs_of("p1"), (Refs{{"other", "O"}, {"vantor", "C"}}));

    // An unknown photo is refused before a row is written for it, as the empty list below
    // confirms.
    expect_api_error(send_json("PUT", "/v1/photos/nope/links", R"({"ref":"A"})"), 404, "photo_not_found",
                     "no photo with this id");
    EXPECT_EQ(refs_of("nope"), Refs{});
    // Neither "ref" nor "vantor_ref" is given, so the body fails to parse into a link, and the
    // stored rows must stay as they were.
    const Reply shapeless = send_json("PUT", "/v1/photos/p1/links", R"({"app":"vantor"})");
    EXPECT_EQ(shapeless.status, 422);
    EXPECT_TRUE(shapeless.body.starts_with("Failed to deserialize the JSON body into the target type")) << shapeless.body;
    EXPECT_EQ(refs_of("p1"), (Refs{{"other", "O"}, {"vantor", "C"}}));
}

TEST_F(V1PhotoLinks, BatchesOfAThousandAtMost) {
    // DuckDB's range leaves out its end, so this makes 999 photos, p1 to p999.
    exec("INSERT INTO images (id, lr_id) SELECT i, 'p' || i FROM range(1, 1000) t(i)");
    json links = json::array();
    for (int i = 1; i < 1000; ++i) links.push_back({{"photoId", fmt::format("p{}", i)}, {"ref", fmt::format("R{}", i)}});
    // The 1000th item names a photo that does not exist, and the next one brings the list to 1001.
    // That last item repeats p1, so the limit is seen to count items and not distinct photos.
    links.push_back({{"photoId", "ghost"}, {"ref", "G"}, {"app", "vantor"}});
    links.push_back({{"photoId", "p1"}, {"ref", "again"}});

    const Reply over = send_json("POST", "/v1/photos/links", json{{"links", links}}.dump());
    expect_api_error(over, 400, "too_many_links", "at most 1000 links per call");
    // The size is checked before anything is stored: an oversized batch is not cut down to its
    // first 1000 items.
    EXPECT_EQ(query_i64("SELECT count(*) FROM external_refs"), 0);

    // Without the repeated p1 the list holds exactly 1000 items, the largest batch accepted: 999
    // known photos and the ghost.
    links.erase(links.end() - 1);
    const Reply r = send_json("POST", "/v1/photos/links", json{{"links", links}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (json{{"linked", 999}, {"missing", {"ghost"}}}));
    EXPECT_EQ(query_i64("SELECT count(*) FROM external_refs"), 999);
    // Looks for a photo and application pair with more than one row; there must be none.
    EXPECT_EQ(query_i64("SELECT count(*) FROM (SELECT lr_id, app FROM external_refs GROUP BY ALL HAVING count(*) > 1)"), 0);
    EXPECT_EQ(query_str("SELECT ref FROM external_refs WHERE lr_id = 'p500'"), "R500");

    // A failing item is listed once per occurrence; the others stay stored.
    const Reply twice = send_json(
        "POST", "/v1/photos/links",
        R"({"links":[{"photoId":"ghost","ref":"1"},{"photoId":"p2","ref":"new","app":"other"},{"photoId":"ghost","ref":"2"}]})");
    EXPECT_EQ(body_of(twice), (json{{"linked", 1}, {"missing", {"ghost", "ghost"}}}));
    // p2 keeps R2 from the large batch, since the new reference belongs to another application.
    EXPECT_EQ(refs_of("p2"), (Refs{{"other", "new"}, {"vantor", "R2"}}));
    // An item without a reference and a body without "links" are both errors of shape, unlike an
    // unknown photo, which is reported in "missing".
    EXPECT_EQ(send_json("POST", "/v1/photos/links", R"({"links":[{"photoId":"p1"}]})").status, 422);
    EXPECT_EQ(send_json("POST", "/v1/photos/links", R"({})").status, 422);
}

// A reference the database refuses to store (here a table that refuses
// one text) is a failure of the call, never a photo reported missing, and
// a batch holding one is stored not at all: a client that sees an error
// sends the batch again, and nothing of it was half taken.
TEST_F(V1PhotoLinks, AWriteTheDatabaseRefusesIsAnErrorNotAMissingPhoto) {
    exec("INSERT INTO images (id, lr_id) VALUES (1, 'p1'), (2, 'p2'), (3, 'p3')");
    exec("DROP TABLE external_refs");
    exec("CREATE TABLE external_refs (lr_id TEXT NOT NULL, app TEXT NOT NULL, "
         "ref TEXT NOT NULL CHECK (ref <> 'refused'))");
    // This earlier row makes a rollback visible. In the second case p1 is set to "new" before p2
    // is refused, so finding "old" afterwards proves the first write was undone.
    exec("INSERT INTO external_refs (lr_id, app, ref) VALUES ('p1', 'vantor', 'old')");
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"one photo", "PUT", "/v1/photos/p2/links", R"({"ref":"refused"})"},
        {"the refused item in the middle of a batch", "POST", "/v1/photos/links",
         R"({"links":[{"photoId":"p1","ref":"new"},{"photoId":"p2","ref":"refused"},{"photoId":"p3","ref":"new"}]})"},
        {"the refused item last, after an unknown photo", "POST", "/v1/photos/links",
         R"({"links":[{"photoId":"p3","ref":"new"},{"photoId":"ghost","ref":"x"},{"photoId":"p1","ref":"refused"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single photo and a batch answer with the same error, and the ghost in the third case
        // does not turn it into a reply with "missing".
        expect_api_error(send_json(c.method, c.path, c.body), 500, "links_not_stored", "the links could not be stored");
        EXPECT_EQ(refs_of("p1"), (Refs{{"vantor", "old"}}));
        EXPECT_EQ(refs_of("p2"), Refs{});
        EXPECT_EQ(refs_of("p3"), Refs{});
    }
    // The writer is left usable: the next batch is stored, its items in
    // request order (a photo set twice keeps the later reference).
    const Reply r = send_json(
        "POST", "/v1/photos/links",
        R"({"links":[{"photoId":"p1","ref":"first"},{"photoId":"ghost","ref":"x"},{"photoId":"p1","ref":"new"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // "linked" counts stored items, not photos: p1 appears twice and gives 2, although one row
    // remains.
    EXPECT_EQ(body_of(r), (json{{"linked", 2}, {"missing", {"ghost"}}}));
    EXPECT_EQ(refs_of("p1"), (Refs{{"vantor", "new"}}));
}

TEST_F(V1PhotoLinks, RevealThroughTheDeclaredCatalogOrTheReference) {
    // Four shapes of source: a Lightroom catalog with a vantor entry, one with NULL links, one
    // whose links are an object instead of an array, and a folder that carries an entry.
    exec(R"(INSERT INTO catalogs (name, path, kind, links) VALUES
      ('Linked', '/Cats/Main.lrcat', 'lightroom', '[{"app":"vantor","label":"","sourceUuid":"S"}]'),
      ('Plain', '/Cats/Other.lrcat', 'lightroom', NULL),
      ('Odd', '/Cats/Odd.lrcat', 'lightroom', '{"app":"vantor"}'),
      ('Folder', '/pics', 'folder', '[{"app":"vantor","sourceUuid":"F"}]'))");
    // E6 names a source that has no row in catalogs.
    exec(R"(INSERT INTO images (id, lr_id, catalog) VALUES (1, 'E1', 'Linked'), (2, 'E2', 'Plain'),
      (3, 'E3', 'Plain'), (4, 'E4', 'Odd'), (5, 'fp:5', 'Folder'), (6, 'E6', 'Gone'))");
    exec(R"(INSERT INTO external_refs (lr_id, app, ref) VALUES ('E1', 'vantor', 'REP-1'), ('E2', 'vantor', 'REP 2'),
      ('E4', 'vantor', 'REP-4'), ('fp:5', 'vantor', 'REP-5'), ('E6', 'vantor', 'REP-6'), ('E3', 'other', 'X'))");

    // "/Cats/Main.lrcat" in base64 is "L0NhdHMvTWFpbi5scmNhdA==", its "=" percent-encoded.
    struct Case {
        const char* photo;
        json url;
    };
    // E1 has a reference too, but its declared catalog wins and the link carries the catalog path
    // and the photo id. E2, E4, fp:5 and E6 fall back to their reference, with the space in "REP
    // 2" written as %20. E3 is known only to another application, so it has no link.
    const Case cases[] = {
        {"E1", "vantor://reveal?caller=L0NhdHMvTWFpbi5scmNhdA%3D%3D&uuid=E1"},
        {"E2", "vantor://revealRepresentation?uuid=REP%202"},
        {"E3", nullptr},
        {"E4", "vantor://revealRepresentation?uuid=REP-4"},
        {"fp:5", "vantor://revealRepresentation?uuid=REP-5"},
        {"E6", "vantor://revealRepresentation?uuid=REP-6"},
        {"unknown", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        EXPECT_EQ(reveal_url(c.photo), (json{{"url", c.url}}));
        if (c.url.is_null()) {
            EXPECT_EQ(reveal(c.photo), (json{{"error", "not_known_to_vantor"}, {"ok", false}}));
        } else {
            EXPECT_EQ(reveal(c.photo), (json{{"ok", true}, {"url", c.url}}));
        }
    }
    // Neither edition installed: both were tried, then the link went to the
    // handler of its scheme.
    const auto opens = launcher->app_opens();
    // Five photos have a link and each tried two editions, which makes ten attempts. The two
    // photos without a link reached no application.
    ASSERT_EQ(opens.size(), 10u);
    EXPECT_EQ(opens[0].app_id, "io.brel.Vantor");
    EXPECT_EQ(opens[1].app_id, "io.brel.VantorMAS");
    EXPECT_EQ(opens[1].argument, "vantor://reveal?caller=L0NhdHMvTWFpbi5scmNhdA%3D%3D&uuid=E1");
    // One URL for each of the five links, handed over after both editions had failed.
    EXPECT_EQ(launcher->urls().size(), 5u);

    // An installed edition takes the link itself; a link nothing could open
    // answers ok false with the link.
    launcher->install("io.brel.VantorMAS");
    EXPECT_EQ(reveal("E2"), (json{{"ok", true}, {"url", "vantor://revealRepresentation?uuid=REP%202"}}));
    // The count stays at five because the installed edition took the link, so the scheme's handler
    // was not asked.
    EXPECT_EQ(launcher->urls().size(), 5u);
    auto refusing = std::make_shared<quillo_tauri::platform::RecordingLauncher>();
    refusing->fail_urls("no handler");
    // The new launcher has no edition installed, so the link goes on to the URL handler, which
    // fails as told. Replacing the launcher between requests works because the next reveal uses
    // the one now in the state.
    state.images->launcher = refusing;
    EXPECT_EQ(reveal("E2"), (json{{"ok", false}, {"url", "vantor://revealRepresentation?uuid=REP%202"}}));
    // The photo must be named by "lr_id"; "id" does not stand in for it.
    EXPECT_EQ(send_json("POST", "/vantor/reveal", R"({"id":"E2"})").status, 422);
}

}  // namespace
