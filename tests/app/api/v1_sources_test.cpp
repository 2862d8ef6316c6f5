// Declared sources, their links and the source objects of GET /v1/sources.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/api/declared_sources.h"
#include "app/api/source_object.h"
#include "tests/app/api/v1_fixture.h"

using namespace quillo_tauri::server;
using nlohmann::json;
using quillo_test::Reply;
using quillo_test::v1api::expect_api_error;

namespace {

using V1Declare = quillo_test::v1api::V1Fixture;
using V1SourceLinks = quillo_test::v1api::V1Fixture;

// Exercises the declaring and linking of sources over HTTP, then reads the catalogs and changes
// tables directly to see what was stored and journalled. Most declarations go through declare(),
// which posts a body, checks the status and returns the parsed reply. The tests share the
// fixture's database helpers, and two of them rename the changes table away to make journalling
// fail, renaming it back before they go on. The last test needs no server: it calls source_object
// on hand-made facts.
json declare(V1Declare& f, const json& body, long status = 200) {
    const Reply r = f.send_json("POST", "/v1/sources/declare", body.dump());
    EXPECT_EQ(r.status, status) << body.dump() << " -> " << r.body;
    return json::parse(r.body, nullptr, false);
}

TEST_F(V1Declare, AFolderDeclaredAgainIsTheSameSource) {
    const std::string root = (tmp / "Birds").string();
    std::filesystem::create_directories(root);
    const json first = declare(*this, {{"kind", "folder"}, {"catalog_path", root}, {"label", "Birds"}});
    EXPECT_EQ(first, (json{{"created", true}, {"id", "Birds"}, {"kind", "folder"}}));
    // As created: path as received, dormant until scanned, declared by the sibling.
    EXPECT_EQ(query_str("SELECT path FROM catalogs WHERE name = 'Birds'"), root);
    // Concatenating with NULL makes the whole SQL string NULL, so provider_ref is folded to the
    // word 'null' first.
    EXPECT_EQ(query_str("SELECT kind || '/' || declared_by || '/' || scan_armed::TEXT || '/' || "
                        "COALESCE(provider_ref, 'null') FROM catalogs WHERE name = 'Birds'"),
              "folder/vantor/false/null");
    std::string upper = root;
    // The cast to unsigned char is needed because toupper is undefined for negative char values,
    // which non-ASCII bytes in the temporary path could produce.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Five spellings of one folder: unchanged, with a trailing slash, with spaces around it, in
    // upper case and with a trailing backslash. They carry no label, so the id in the reply comes
    // from the stored row.
    for (const std::string& again : {root, root + "/", "  " + root + " ", upper, root + "\\"}) {
        SCOPED_TRACE(again);
        EXPECT_EQ(declare(*this, {{"kind", "folder"}, {"catalog_path", again}}),
                  (json{{"created", false}, {"id", "Birds"}, {"kind", "folder"}}));
    }
    EXPECT_EQ(query_i64("SELECT count(*) FROM catalogs"), 1);
    // Another folder whose last component is taken gets a numbered name.
    EXPECT_EQ(declare(*this, {{"kind", "folder"}, {"catalog_path", (tmp / "a" / "Birds").string()}})["id"], "Birds (2)");
    // Neither this folder nor the one before it is created on disk, so a folder need not exist to
    // be declared. The number goes on from 2 to 3 as names are taken.
    EXPECT_EQ(declare(*this, {{"kind", "folder"}, {"catalog_path", (tmp / "b" / "Birds").string()}})["id"], "Birds (3)");
}

TEST_F(V1Declare, KindsAndRefusals) {
    EXPECT_EQ(declare(*this, {{"kind", "apple"}, {"label", "Mine"}}), (json{{"created", true}, {"id", "Mine"}, {"kind", "apple"}}));
    // A second apple declaration finds the first even under another label, and the label does not
    // rename it.
    EXPECT_EQ(declare(*this, {{"kind", "apple"}, {"label", "Other"}}), (json{{"created", false}, {"id", "Mine"}, {"kind", "apple"}}));
    // An apple source has an empty path, hence the two bars in a row, and is armed for scanning at
    // once, unlike the folder in the test above.
    EXPECT_EQ(query_str("SELECT provider_ref || '|' || path || '|' || scan_armed::TEXT FROM catalogs WHERE name = 'Mine'"),
              "system||true");

    EXPECT_EQ(declare(*this, {{"kind", "vantor"}, {"vantor_source_uuid", "AbC-1"}, {"label", "Lib"}})["created"], true);
    // The uuid is trimmed and compared without regard to case: "AbC-1" is stored as vantor:abc-1,
    // and " abc-1 " finds it.
    EXPECT_EQ(declare(*this, {{"kind", "vantor"}, {"vantor_source_uuid", " abc-1 "}}),
              (json{{"created", false}, {"id", "Lib"}, {"kind", "vantor"}}));
    EXPECT_EQ(query_str("SELECT provider_ref FROM catalogs WHERE name = 'Lib'"), "vantor:abc-1");

    struct Refused {
        const char* name;
        json body;
        const char* code;
    };
    const Refused refused[] = {
        {"folder without a path", {{"kind", "folder"}}, "path_required"},
        {"catalog with a blank path", {{"kind", "lightroom"}, {"catalog_path", "  "}}, "path_required"},
        {"relative path", {{"kind", "folder"}, {"catalog_path", "photos/birds"}}, "path_required"},
        {"control character", {{"kind", "folder"}, {"catalog_path", "/tmp/a\nb"}}, "path_required"},
        {"vantor source without a uuid", {{"kind", "vantor"}}, "vantor_source_uuid_required"},
        {"vantor source with a blank uuid", {{"kind", "vantor"}, {"vantor_source_uuid", " "}}, "vantor_source_uuid_required"},
    };
    // Mine and Lib are already stored, so the count is compared with this value rather than with
    // zero.
    const auto before = query_i64("SELECT count(*) FROM catalogs");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The message is the same for all the refusals, so the code is what tells a caller which
        // member is at fault.
        expect_api_error(send_json("POST", "/v1/sources/declare", c.body.dump()), 400, c.code,
                         "the declaration is incomplete");
    }
    EXPECT_EQ(query_i64("SELECT count(*) FROM catalogs"), before);
}

TEST_F(V1Declare, ACatalogWhoseStoredFileIsGoneIsTakenOver) {
    // Neither this file nor its directory exists, which is what the first declaration depends on.
    const std::string gone = (tmp / "old" / "Main.lrcat").string();
    const std::string present = (tmp / "kept" / "Main.lrcat").string();
    exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('Main', '{}', 'lightroom')", gone));
    // The new path differs from the stored one but ends in the same Main.lrcat. As the stored file
    // is missing, the declaration is answered with the existing row.
    EXPECT_EQ(declare(*this, {{"kind", "lightroom"}, {"catalog_path", (tmp / "new" / "Main.lrcat").string()}}),
              (json{{"created", false}, {"id", "Main"}, {"kind", "lightroom"}}));
    EXPECT_EQ(query_str("SELECT path FROM catalogs WHERE name = 'Main'"), gone);  // not rewritten
    std::filesystem::create_directories(tmp / "kept");
    { std::ofstream(present) << "x"; }
    // Now the stored path names a real file, so the same declaration is a different catalog and
    // gets the next free name.
    exec(fmt::format("UPDATE catalogs SET path = '{}' WHERE name = 'Main'", present));
    EXPECT_EQ(declare(*this, {{"kind", "lightroom"}, {"catalog_path", (tmp / "new" / "Main.lrcat").string()}}),
              (json{{"created", true}, {"id", "Main (2)"}, {"kind", "lightroom"}}));
}

TEST_F(V1Declare, TheDeclaredUuidBecomesALinkJournalledOnce) {
    const std::string path = (tmp / "Cat.lrcat").string();
    const json body{{"kind", "lightroom"}, {"catalog_path", path}, {"vantor_source_uuid", "U-1"}, {"label", "L"}};
    declare(*this, body);
    // The repeat changes neither the source nor its link, so it must leave no second journal row.
    declare(*this, body);
    // The source is named Cat after the file, without its extension. The label L goes into the
    // link and not into the name.
    EXPECT_EQ(query_str("SELECT links FROM catalogs WHERE name = 'Cat'"),
              R"([{"app":"vantor","label":"L","sourceUuid":"U-1"}])");
    EXPECT_EQ(query_i64("SELECT count(*) FROM changes WHERE kind = 'catalog_linked'"), 1);
    // The payload is the single link object, not the whole array. The two flags joined at the end
    // show that the row names no photo and carries no revision.
    EXPECT_EQ(query_str("SELECT catalog || '|' || payload || '|' || (lr_id IS NULL)::TEXT || (rev IS NULL)::TEXT "
                        "FROM changes WHERE kind = 'catalog_linked'"),
              R"(Cat|{"app":"vantor","label":"L","sourceUuid":"U-1"}|truetrue)");
    json relabelled = body;
    relabelled["label"] = "L2";
    // The same uuid with a new label replaces the entry in place instead of adding one, and counts
    // as a change, so the journal grows to two rows.
    declare(*this, relabelled);
    EXPECT_EQ(query_str("SELECT links FROM catalogs WHERE name = 'Cat'"),
              R"([{"app":"vantor","label":"L2","sourceUuid":"U-1"}])");
    EXPECT_EQ(query_i64("SELECT count(*) FROM changes WHERE kind = 'catalog_linked'"), 2);
    // An empty uuid records no link.
    declare(*this, {{"kind", "folder"}, {"catalog_path", (tmp / "F").string()}, {"vantor_source_uuid", ""}});
    EXPECT_EQ(query_str("SELECT COALESCE(links, 'none') FROM catalogs WHERE name = 'F'"), "none");
}

// The new row, its link and the journal row are one write: when the journal
// cannot take its row, nothing of the declaration stays.
TEST_F(V1Declare, ANewSourceWhoseLinkCannotBeJournalledIsNotStored) {
    // With the table out of the way the journal insert fails, while the insert into catalogs could
    // still succeed by itself.
    exec("ALTER TABLE changes RENAME TO changes_away");
    expect_api_error(send_json("POST", "/v1/sources/declare",
                               json{{"kind", "folder"}, {"catalog_path", (tmp / "F").string()}, {"vantor_source_uuid", "U"}}
                                   .dump()),
                     400, "insert_failed", "the declaration is incomplete");
    exec("ALTER TABLE changes_away RENAME TO changes");
    EXPECT_EQ(query_i64("SELECT count(*) FROM catalogs"), 0);
    // Getting the plain name F and created=true shows that the failed attempt left no row behind.
    // A leftover would have led to created=false.
    EXPECT_EQ(declare(*this, {{"kind", "folder"}, {"catalog_path", (tmp / "F").string()}, {"vantor_source_uuid", "U"}}),
              (json{{"created", true}, {"id", "F"}, {"kind", "folder"}}));
}

TEST_F(V1Declare, ParallelDeclarationsOfOneFolderMakeOneSource) {
    constexpr int kCalls = 20;
    const std::string root = (tmp / "Same").string();
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. The elements are read after the joins.
    std::vector<json> got(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] {
            const Reply r = send_json("POST", "/v1/sources/declare",
                                      json{{"kind", "folder"}, {"catalog_path", root}, {"vantor_source_uuid", "U"}}.dump());
            got[i] = json::parse(r.body, nullptr, false);
        });
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& g : got) {
        // The fallbacks make a reply without these members fail the check: an error object gives
        // an empty id and counts as not created.
        EXPECT_EQ(g.value("id", ""), "Same") << g.dump();
        created += g.value("created", false) ? 1 : 0;
    }
    // Exactly one of the 20 calls may report the creation. The others have to find its row, so
    // looking up and inserting must act as one step.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(query_i64("SELECT count(*) FROM catalogs"), 1);
    // All 20 calls carry the same uuid, yet the link is journalled once.
    EXPECT_EQ(query_i64("SELECT count(*) FROM changes WHERE kind = 'catalog_linked'"), 1);
}

TEST_F(V1SourceLinks, PutLinksUpsertsAndGetSourcesShowsThem) {
    std::filesystem::create_directories(tmp / "pics");
    // The doubled braces are fmt's escape for single ones, so the stored links text is the object
    // {"not": 1}.
    exec(fmt::format("INSERT INTO catalogs (name, path, kind, links) VALUES ('Cat', '{}', 'folder', '{{\"not\": 1}}')",
                     (tmp / "pics").string()));
    // The uuid is blank here as well, so the 404 shows that the source is looked up before the
    // uuid is checked.
    expect_api_error(send_json("PUT", "/v1/sources/Nope/links", R"({"source_uuid":" "})"), 404, "source_not_found",
                     "no catalog with this id");
    expect_api_error(send_json("PUT", "/v1/sources/Cat/links", R"({"source_uuid":" \t"})"), 400,
                     "source_uuid_required", "source_uuid is required");

    // Text that is not an array counts as empty and is overwritten.
    Reply r = send_json("PUT", "/v1/sources/Cat/links", R"({"source_uuid":"U1","label":"one"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (json{{"changed", true},
                                {"id", "Cat"},
                                {"links", json::array({{{"app", "vantor"}, {"label", "one"}, {"sourceUuid", "U1"}}})}}));
    // Another app with another uuid is added beside the first link, and the label left out is
    // stored as an empty string.
    r = send_json("PUT", "/v1/sources/Cat/links", R"({"app":"other","source_uuid":"U2"})");
    EXPECT_EQ(body_of(r)["changed"], true);
    r = send_json("PUT", "/v1/sources/Cat/links", R"({"source_uuid":"U1","label":"one"})");
    EXPECT_EQ(body_of(r)["changed"], false);
    // Relabelling U1 keeps it in first place, ahead of U2, so the array order asserted below is
    // part of the contract.
    r = send_json("PUT", "/v1/sources/Cat/links", R"({"source_uuid":"U1","label":"uno"})");
    const json links = body_of(r)["links"];
    EXPECT_EQ(links, json::array({{{"app", "vantor"}, {"label", "uno"}, {"sourceUuid", "U1"}},
                                  {{"app", "other"}, {"label", ""}, {"sourceUuid", "U2"}}}));
    // Three of the four accepted calls changed something: adding U1, adding U2 and relabelling U1.
    // The repeat that answered changed=false wrote nothing.
    EXPECT_EQ(query_i64("SELECT count(*) FROM changes WHERE kind = 'catalog_linked' AND catalog = 'Cat'"), 3);

    const json sources = body_of(get("/v1/sources"))["sources"];
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["links"], links);
    EXPECT_EQ(sources[0]["label"], "Cat");
}

// When the journal cannot take the link's row, the link is not stored and
// the reply says so.
TEST_F(V1SourceLinks, ALinkThatCannotBeJournalledIsRefusedAndNotStored) {
    exec("INSERT INTO catalogs (name, path, kind, links) VALUES "
         "('Cat', '/x/Cat.lrcat', 'lightroom', '[{\"app\":\"vantor\",\"label\":\"a\",\"sourceUuid\":\"U\"}]')");
    exec("ALTER TABLE changes RENAME TO changes_away");
    // The source and the uuid are both valid here, so the failed journal write is the sole cause
    // of the error.
    expect_api_error(send_json("PUT", "/v1/sources/Cat/links", R"({"source_uuid":"V"})"), 500, "links_not_stored",
                     "the links could not be stored");
    exec("ALTER TABLE changes_away RENAME TO changes");
    EXPECT_EQ(query_str("SELECT links FROM catalogs WHERE name = 'Cat'"),
              R"([{"app":"vantor","label":"a","sourceUuid":"U"}])");
}

TEST(SourceObject, MembersFromTheEntryAndTheDeclarationFacts) {
    // Facts are keyed by source name and hold, in order, who declared the source, its links as raw
    // text and whether scanning is armed.
    v1::DeclarationFacts facts;
    facts["Pics"] = {std::string("vantor"), std::string(R"( [{"app":"vantor"}] )"), false};
    facts["Broken"] = {std::nullopt, std::string("[1,"), true};
    facts["Scalar"] = {std::nullopt, std::string("7"), true};
    const json entry{{"name", "Pics"}, {"kind", "folder"}, {"path", "/p"}, {"images", 3},
                     {"reachable", true}, {"active", false}, {"displayName", "Other name"}};
    const json got = v1::source_object(entry, facts);
    // The text can be compared as a whole because nlohmann::json keeps object keys sorted. It also
    // shows that the label comes from name, as displayName is not used, and that spaces around the
    // links text do no harm.
    EXPECT_EQ(got.dump(),
              R"({"active":false,"declaredBy":"vantor","id":"Pics","kind":"folder","label":"Pics",)"
              R"("links":[{"app":"vantor"}],"path":"/p","photoCount":3,"reachable":true,"scanArmed":false})");

    struct Case {
        const char* name;
        json entry;
        json expected_links;
        std::string id;
    };
    // "[1," does not parse and becomes an empty array, while "7" is valid JSON and is passed on as
    // the number 7. A name that is missing or not text gives an empty id, which matches no facts.
    const Case cases[] = {
        {"links that do not parse", {{"name", "Broken"}}, json::array(), "Broken"},
        {"links that are not an array", {{"name", "Scalar"}}, 7, "Scalar"},
        {"no facts", {{"name", "Unknown"}}, json::array(), "Unknown"},
        {"a name that is not text", {{"name", 5}}, json::array(), ""},
        {"no name", json::object(), json::array(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json o = v1::source_object(c.entry, facts);
        // All ten members are present even for an empty entry. What is unknown is null, so a
        // client need not test for missing keys.
        EXPECT_EQ(o.size(), 10u);
        EXPECT_EQ(o["links"], c.expected_links);
        EXPECT_EQ(o["id"], c.id);
        EXPECT_EQ(o["label"], c.id);
        EXPECT_EQ(o["declaredBy"], nullptr);
        // For Broken and Scalar this comes from their facts. For the other cases it is the default
        // when no facts are found.
        EXPECT_EQ(o["scanArmed"], true);
        EXPECT_EQ(o["path"], nullptr);
        EXPECT_EQ(o["photoCount"], nullptr);
    }
}

}  // namespace
