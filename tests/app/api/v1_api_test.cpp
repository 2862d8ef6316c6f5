// The /v1 router's guards, the health report, the installation id and the
// change feed, spoken to over HTTP through the program's own middleware.
#include <gtest/gtest.h>

#include <thread>

#include "app/api/api_state.h"
#include "app/api/install_id.h"
#include "app/runtime/journal.h"
#include "tests/app/api/v1_fixture.h"

using namespace quillo_tauri::server;
using nlohmann::json;
using quillo_test::Client;
using quillo_test::Reply;
using quillo_test::v1api::expect_api_error;
using quillo_test::v1api::kToken;

namespace {

using V1Api = quillo_test::v1api::V1Fixture;

// The text form of a version-4 UUID, as the health report must carry it.
void expect_uuid_v4(const std::string& id) {
    // The fixed positions read below need the full length. A failure returns from this helper
    // only, and the calling test goes on.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The hyphens of the 8-4-4-4-12 grouping.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            // Only lower-case hexadecimal digits pass. The cast is needed because the character
            // functions are undefined for negative char values.
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
                << id;
        }
    }
    // The first digit of the third group is the version.
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group carries the variant: its top two bits are 10, which
    // leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST_F(V1Api, EveryRouteNeedsTheTokenAndTheBrowserGuardHolds) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        long status;
    };
    const std::string good = "X-Quillo-Token: " + kToken;
    // A missing or misplaced token gives 401. A valid token does not help a request with a foreign
    // Origin or Host, which gets 403.
    const Case cases[] = {
        {"no token", {}, 401},
        {"a wrong token", {"X-Quillo-Token: not-this-installation"}, 401},
        {"a bearer token", {"Authorization: Bearer " + kToken}, 401},
        {"the token", {good}, 200},
        {"the token from a web site", {good, "Origin: https://example.com"}, 403},
        {"the token with a foreign Host", {good, "Host: example.com"}, 403},
    };
    for (const char* path : {"/v1/health", "/v1/changes", "/v1/sources"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            // A new client for each case, so nothing carries over from the one before.
            Client client(port);
            EXPECT_EQ(client.request("GET", path, c.headers).status, c.status);
        }
    }
    Client client(port);
    const std::string declare = R"({"kind":"folder","catalog_path":"/tmp/x"})";
    EXPECT_EQ(client.request("POST", "/v1/sources/declare", {"Content-Type: application/json"}, declare).status, 401);
    EXPECT_EQ(client.request("PUT", "/v1/sources/x/links", {"Content-Type: application/json"}, "{}").status, 401);
    // The status alone would not show that the refused requests changed nothing, so the table is
    // checked too.
    EXPECT_EQ(query_i64("SELECT count(*) FROM catalogs"), 0);
}

TEST_F(V1Api, HealthCarriesOneInstallationIdAcrossRestarts) {
    const Reply r = get("/v1/health");
    ASSERT_EQ(r.status, 200) << r.body;
    const json h = body_of(r);
    EXPECT_EQ(h["apiVersion"], "1");
    EXPECT_TRUE(h["appVersion"].is_string() && !h["appVersion"].get<std::string>().empty());
    // Ties this test to a Linux build.
    EXPECT_EQ(h["platform"], "linux");
    EXPECT_EQ(h["modelReady"], false);
    EXPECT_EQ(h["bioclipReady"], false);
    EXPECT_TRUE(h.contains("taxonomyVersion"));
    // The journal is still empty, and its head is then 0 rather than null.
    EXPECT_EQ(h["journalHead"], 0);
    // The default minimum confidence, 0.5, is exact in a float.
    EXPECT_EQ(h["detectionMinConfidence"], 0.5);
    // The eight members checked above and installId: a member added to the report fails here until
    // the test knows it.
    EXPECT_EQ(h.size(), 9u) << h.dump();
    const std::string id = h["installId"];
    expect_uuid_v4(id);
    // Stored at start-up, as DuckDB reads it back.
    EXPECT_EQ(query_str("SELECT value FROM settings WHERE key = 'install_id'"), id);
    EXPECT_EQ(body_of(get("/v1/health"))["installId"], id);

    // After reopening, the same id has to come from what was stored, not from the memory of the
    // earlier run.
    close_state();
    open_state();
    EXPECT_EQ(body_of(get("/v1/health"))["installId"], id);
    EXPECT_EQ(body_of(get("/v1/changes"))["installId"], id);
}

TEST_F(V1Api, AnIdThatCannotBeStoredIsKeptForTheRunAndStoredLater) {
    // Start-up has already stored an id, so it is removed to make the code below create one.
    exec("DELETE FROM settings WHERE key = 'install_id'");
    // A new ApiState holds no id from start-up.
    auto fresh = std::make_shared<v1::ApiState>();
    v1::ApiContext ctx(state);
    ctx.api = fresh;
    // The settings table is out of reach: reading gives nothing, writing fails.
    exec("ALTER TABLE settings RENAME TO settings_away");
    const std::string first = v1::install_id_of(ctx);
    expect_uuid_v4(first);
    // Each call finds the table away. Were the id not kept in memory, every call would give a new
    // one.
    EXPECT_EQ(v1::install_id_of(ctx), first);
    EXPECT_EQ(v1::install_id_of(ctx), first);
    exec("ALTER TABLE settings_away RENAME TO settings");
    // Bringing the table back stores nothing by itself. This must be checked before the next call,
    // which does the writing.
    EXPECT_EQ(query_str("SELECT value FROM settings WHERE key = 'install_id'"), std::nullopt);
    // The kept id wins over making a new one, and this call stores it.
    EXPECT_EQ(v1::install_id_of(ctx), first);
    EXPECT_EQ(query_str("SELECT value FROM settings WHERE key = 'install_id'"), first);
}

TEST_F(V1Api, ChangeFeedPagesTheJournalAsDuckDbHoldsIt) {
    {
        // The block releases the writer before the feed is read over HTTP.
        auto w = state.writer->lock();
        // Photo p0 gets rev 1 and payload n 0, and so on to p4 with rev 5; the first row is
        // compared in full further down.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(journal::insert(*w, *state.journal_writes, "p" + std::to_string(i), std::string("Cat"),
                                        journal::ChangeKind::analysis_done, i + 1, json{{"n", i}}));
    }
    std::vector<std::int64_t> duck;
    {
        auto r = state.read_pool->lock();
        auto rows = *r->query("SELECT seq FROM changes ORDER BY seq");
        ASSERT_TRUE(rows.for_each([&](const quillo_core::db::Row& row) {
            duck.push_back(*row.opt_i64(0));
            return true;
        }));
    }
    ASSERT_EQ(duck.size(), 5u);
    // The sequence numbers are read back rather than assumed to run from 1 to 5.
    const std::int64_t head = duck.back();

    // Paged by 2, following `next`.
    std::vector<std::int64_t> seen;
    std::int64_t since = 0;
    // Five rows give pages of 2, 2 and 1. The bound ends the loop even if the cursor stopped
    // advancing.
    for (int pages = 0; pages < 10; ++pages) {
        const json page = body_of(get(fmt::format("/v1/changes?since={}&limit=2", since)));
        EXPECT_EQ(page["head"], head);
        for (const auto& c : page["changes"]) seen.push_back(c["seq"]);
        // An empty page hands back the cursor it was given, so a client can always continue from
        // next.
        EXPECT_EQ(page["next"], page["changes"].empty() ? since : page["changes"].back()["seq"].get<std::int64_t>());
        // The third page is short and ends at the head, so more is false without a further, empty
        // request.
        EXPECT_EQ(page["more"], page["next"].get<std::int64_t>() < head);
        since = page["next"];
        if (!page["more"]) break;
    }
    // Equal lists mean that no row was skipped, repeated or reordered between pages.
    EXPECT_EQ(seen, duck);
    const json first = body_of(get("/v1/changes?limit=1"))["changes"][0];
    // The time cannot be predicted, so it is copied from the answer; everything else, including
    // the set of members, must match exactly.
    EXPECT_EQ(first, (json{{"seq", duck[0]},
                           {"at", first["at"]},
                           {"photoId", "p0"},
                           {"catalog", "Cat"},
                           {"kind", "analysis_done"},
                           {"rev", 1},
                           {"payload", {{"n", 0}}}}));

    struct Case {
        std::string query;
        std::size_t count;
    };
    // A limit of 0 is raised to 1 rather than giving an empty page. At the head, wait=0 answers at
    // once with nothing.
    const Case bounds[] = {
        {"since=0&limit=0", 1}, {"since=0", 5}, {fmt::format("since={}&wait=0", head), 0}, {"since=0&limit=3", 3}};
    for (const auto& c : bounds) {
        SCOPED_TRACE(c.query);
        const Reply r = get("/v1/changes?" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(body_of(r)["changes"].size(), c.count);
    }
    const json at_head = body_of(get(fmt::format("/v1/changes?since={}", head)));
    EXPECT_EQ(at_head["next"], head);
    EXPECT_EQ(at_head["more"], false);

    // A cursor at the head is valid, as just shown; one past it is refused.
    expect_api_error(get(fmt::format("/v1/changes?since={}", head + 1)), 409, "cursor_ahead",
                     "this cursor is ahead of the journal: it belongs to another installation or a restored database");
    EXPECT_EQ(body_of(get(fmt::format("/v1/changes?since={}", head + 1)))["error"]["details"], (json{{"head", head}}));
    // Nothing has been purged, so purgedUpTo is 0 and -1 already lies before it, while 0 is still
    // served.
    expect_api_error(get("/v1/changes?since=-1"), 410, "cursor_expired",
                     "rows after this cursor were purged; resynchronise with GET /v1/photos?catalog=&rev_after=");
    EXPECT_EQ(body_of(get("/v1/changes?since=-1"))["error"]["details"], (json{{"purgedUpTo", 0}, {"head", head}}));

    // Malformed values are the framework's plain-text refusals.
    for (const char* q : {"since=abc", "limit=-1", "wait=x", "since=1&since=2"}) {
        SCOPED_TRACE(q);
        const Reply r = get(std::string("/v1/changes?") + q);
        // These are refused before the feed's own checks, so the body is plain text and not the
        // API's error object. A repeated key counts as malformed too.
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
    }
}

TEST_F(V1Api, LimitAboveAThousandServesAThousand) {
    // 1200 rows are more than both the cap and the default page, so each of them shows.
    exec("INSERT INTO changes (kind) SELECT 'reset' FROM range(1200)");
    EXPECT_EQ(body_of(get("/v1/changes?limit=5000"))["changes"].size(), 1000u);
    // Without a limit a page holds 500 rows.
    EXPECT_EQ(body_of(get("/v1/changes"))["changes"].size(), 500u);
}

// Thirty clients wait; a writer appends inside a transaction it holds open a
// while before committing. Every client must answer with that row, not with
// an empty page at its deadline.
TEST_F(V1Api, LongPollsAnswerWithAChangeCommittedMidWait) {
    constexpr int kClients = 30;
    // Taken before any client starts, so the new row is certain to lie after every client's
    // cursor.
    const std::int64_t head = body_of(get("/v1/health"))["journalHead"];
    // Sized in advance: each thread writes its own element, and the vector must not move while
    // they run.
    std::vector<Reply> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            Client c(port);
            // The client gives up after 30 s, later than the server's 20 s wait, so a missed
            // change shows up as an empty page and not as a client timeout.
            replies[i] = c.request("GET", fmt::format("/v1/changes?since={}&wait=20", head), auth(), {}, 30000);
        });
    // Gives the clients time to connect and start waiting before the row is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        auto w = state.writer->lock();
        // Holds the insert back from other connections until the commit.
        auto tx = *quillo_core::db::Transaction::begin(*w);
        ASSERT_TRUE(journal::insert(*w, *state.journal_writes, std::nullopt, std::nullopt, journal::ChangeKind::reset,
                                    std::nullopt));
        // The woken readers look now, and find nothing yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The row becomes visible only now, after readers may have looked in vain, so they must
        // look again.
        ASSERT_TRUE(tx.commit());
    }
    const auto started = std::chrono::steady_clock::now();
    for (auto& t : clients) t.join();
    // The polls began about 0.7 s before the commit, so some 19 s of their wait remain. Finishing
    // within 15 s means that the change woke them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the polls ran to their deadline";
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(replies[i].status, 200) << replies[i].body << replies[i].error;
        const json page = body_of(replies[i]);
        // Exactly one row, the one written here, since each cursor stood at the head.
        ASSERT_EQ(page["changes"].size(), 1u) << page.dump();
        EXPECT_EQ(page["changes"][0]["kind"], "reset");
    }
}

TEST_F(V1Api, AnIdleLongPollAnswersAnEmptyPageAtItsDeadline) {
    // With no since the cursor starts at 0, and the journal is empty, so the request waits its
    // whole second.
    const Reply r = get("/v1/changes?wait=1");
    ASSERT_EQ(r.status, 200) << r.body;
    const json page = body_of(r);
    EXPECT_EQ(page["changes"], json::array());
    EXPECT_EQ(page["next"], 0);
    EXPECT_EQ(page["more"], false);
}

TEST_F(V1Api, UnknownPathsAndMethodsAreTheFrameworksAnswers) {
    EXPECT_EQ(get("/v1/nothing-here").status, 404);
    Client c(port);
    // The path exists but not for this method, hence 405 and not 404.
    EXPECT_EQ(c.request("POST", "/v1/health", auth()).status, 405);
    // The GET route answers HEAD as well.
    EXPECT_EQ(c.request("HEAD", "/v1/health", auth()).status, 200);
    // A JSON route refuses other content types and bodies of another shape.
    EXPECT_EQ(c.request("POST", "/v1/sources/declare", auth({"Content-Type: text/plain"}), "{}").status, 415);
    // Text that is not JSON gives 400, while valid JSON that does not fit the type gives 422, as
    // the next request shows.
    const Reply bad = send_json("POST", "/v1/sources/declare", "{");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON")) << bad.body;
    const Reply shape = send_json("POST", "/v1/sources/declare", R"({"kind":"camera"})");
    EXPECT_EQ(shape.status, 422);
    EXPECT_TRUE(shape.body.starts_with("Failed to deserialize the JSON body into the target type")) << shape.body;
    EXPECT_EQ(send_json("PUT", "/v1/sources/x/links", R"({"app":"vantor"})").status, 422);
    // One byte over 2 MiB (2 x 1024 x 1024 = 2,097,152). Blanks alone are no valid JSON either, so
    // 413 shows that the size is refused before parsing.
    EXPECT_EQ(send_json("POST", "/v1/sources/declare", std::string(2'097'153, ' ')).status, 413);
}

}  // namespace
