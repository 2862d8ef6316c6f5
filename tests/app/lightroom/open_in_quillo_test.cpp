// Requests to show photos in the application, through the routes of a
// served state: what is kept and announced, what one claim receives, and
// the catalog the plug-in names (recorded, its placeholder photos moved).
#include "app/lightroom/open_in_quillo.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/analysis/identify_session.h"
#include "app/http/server.h"
#include "app/runtime/events.h"
#include "app/wiring/routes.h"
#include "tests/app/http/test_client.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

using namespace quillo_tauri::server;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs a real HTTP server over the fixture's state and talks to it through a client. The members
// are destroyed in reverse order, so the event receiver and the client go before the server, and
// the server before the state in the base class.
struct OpenInQuillo : ingest_test::StateFixture {
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<quillo_test::Client> client;
    std::optional<EventReceiver> events;

    void SetUp() override {
        StateFixture::SetUp();
        // The subscription is taken before the server starts, so no request can be announced
        // before the receiver exists.
        events.emplace(state.events->subscribe());
        ServerOptions opt;
        // Port 0 lets the system pick a free port; start() answers the port really bound, and the
        // client is built from that one.
        opt.port = 0;
        opt.io_threads = 2;
        opt.stop_grace = 500ms;
        server = std::make_unique<HttpServer>(build_router(state), std::vector<Middleware>{}, opt);
        auto port = server->start();
        ASSERT_TRUE(port);
        client = std::make_unique<quillo_test::Client>(*port);
    }
    quillo_test::Reply post(const std::string& path, const std::string& body) {
        return client->request("POST", path, {"Content-Type: application/json"}, body);
    }
    // Any status but 200 is reported with its body and gives a null value, so an error page is
    // never handed to the parser.
    json open(const std::string& body) {
        auto r = post("/open-in-quillo", body);
        EXPECT_EQ(r.status, 200) << body << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }
    json claim() {
        // The body is not JSON, and the route must still answer 200: a claim takes nothing from
        // its body.
        auto r = post("/open-in-quillo/claim", "ignored");
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body);
    }
    // The open events announced since the last call, as window payloads.
    std::vector<json> announced() {
        std::vector<json> out;
        for (;;) {
            // try_recv does not wait, so an event counts only if it was queued before the reply
            // reached the client. Other kinds of event are dropped here.
            auto got = events->try_recv();
            if (got.status == Received::Status::Empty || got.status == Received::Status::Closed) return out;
            if (got.event && std::holds_alternative<UIEvent::Open>(got.event->value))
                out.push_back(window_payload(*got.event));
        }
    }
};

json claimed(std::vector<std::string> ids, json focus, json origin) {
    return {{"ok", true}, {"pending", {{"focus", focus}, {"lrIds", ids}, {"origin", origin}}}};
}
// An empty slot is a normal answer, with ok still true and pending null.
const json kNothing = {{"ok", true}, {"pending", nullptr}};

TEST_F(OpenInQuillo, KeepsAnnouncesAndHandsTheLatestRequestToOneClaim) {
    struct Step {
        const char* what;
        std::string body;  // empty: no request, only a claim
        std::uint64_t count;
        std::vector<json> events;
        std::optional<json> claim;  // none: no claim after this step
    };
    // The inner list of two strings stays an array: the JSON library makes an object only of a
    // list whose elements are all pairs that begin with a string.
    const json ev_aa = {{"focus", nullptr}, {"lrIds", {"A", "A"}}, {"origin", nullptr}};
    const json ev_bc = {{"focus", "C"}, {"lrIds", {"B", "C"}}, {"origin", "vantor"}};
    // The steps share one slot and depend on their order. The third posts an empty object, counts
    // 0, and its claim still receives A, A from the first step: a request with nothing to show
    // does not clear what was kept.
    const Step steps[] = {
        {"empty ids dropped, duplicates kept, a focus not among them dropped",
         R"({"lr_ids": ["", "A", "A"], "focus": "Z"})", 2, {ev_aa}, std::nullopt},
        {"nothing to show: nothing kept or announced", R"({"lr_ids": ["", ""], "focus": "A"})", 0, {}, std::nullopt},
        {"a missing list is empty", R"({})", 0, {}, claimed({"A", "A"}, nullptr, nullptr)},
        {"the claim emptied the slot", "", 0, {}, kNothing},
        {"first of two", R"({"lr_ids": ["X"], "catalog": null})", 1,
         {{{"focus", nullptr}, {"lrIds", {"X"}}, {"origin", nullptr}}}, std::nullopt},
        {"second of two replaces it", R"({"lr_ids": ["B", "C"], "focus": "C", "origin": "vantor", "extra": 1})", 2,
         {ev_bc}, claimed({"B", "C"}, "C", "vantor")},
        {"only one claimer", "", 0, {}, kNothing},
    };
    for (const auto& s : steps) {
        // In a step that only claims, no request is sent, so the events expected below are none.
        if (!s.body.empty()) {
            EXPECT_EQ(open(s.body), (json{{"count", s.count}, {"ok", true}})) << s.what;
        }
        // The events are read before the step's claim. An open event caused by a claim would
        // therefore turn up in the next step, where the lists of the steps after a claim leave no
        // room for it.
        EXPECT_EQ(announced(), s.events) << s.what;
        if (s.claim) {
            EXPECT_EQ(claim(), *s.claim) << s.what;
        }
    }
    // Bodies of the wrong shape are refused before anything is kept.
    for (const char* bad : {R"({"lr_ids": "A"})", R"({"lr_ids": [1]})", R"({"lr_ids": ["A"], "lr_ids": ["B"]})",
                            R"({"lr_ids": ["A"], "focus": 3})"})
        EXPECT_EQ(post("/open-in-quillo", bad).status, 422) << bad;
    // The last bad body has valid ids and only a wrong focus, so this also shows that a request is
    // refused whole, never kept in part.
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(claim(), kNothing);
}

// The present time is a parameter of the claim, so ages are exact and nothing has to wait. The
// limit itself is too old: 59,999 ms is answered and 60,000 ms is not.
TEST_F(OpenInQuillo, AClaimAnswersOnlyARequestYoungerThanSixtySeconds) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::chrono::milliseconds age;
        bool answered;
    };
    for (const auto& c : {Case{0ms, true}, Case{59'999ms, true}, Case{60'000ms, false}, Case{600'000ms, false}}) {
        state.pending_open->set(PendingOpen{{"A"}, std::nullopt, std::nullopt, now - c.age});
        const json got = claim_open_in_quillo(*state.pending_open, now);
        EXPECT_EQ(!got.is_null(), c.answered) << c.age.count();
        // Expired or not, the request is gone afterwards.
        EXPECT_FALSE(state.pending_open->get().has_value()) << c.age.count();
    }
}

// The plug-in's own request names its catalog: the catalog is recorded and
// the listed photos filed under the placeholder move to it. A request from
// the sibling application, or naming "unknown", records and moves nothing.
TEST_F(OpenInQuillo, ThePlugInsCatalogIsRecordedAndItsPlaceholderPhotosMoved) {
    const std::string ph(kPlaceholderCatalog);
    UNCLASSIFIED_MAY_HOLD.store(true);
    const fs::path cat = tmp / "Birds.lrcat";
    // The catalog's path exists on disk but holds one byte, so recording it cannot depend on
    // reading the catalog.
    std::ofstream(cat.string()) << "x";
    {
        // The writer lock ends with this block, before the requests that must write through the
        // same state.
        auto w = state.writer->lock();
        for (const char* id : {"p1", "p2", "p3", "p4"})
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, ?)", db::params(id, ph)));
    }
    struct Case {
        const char* what;
        std::string body;
        std::string photo;
        std::string catalog_after;
        // This count is cumulative over the cases: it becomes 1 with the plug-in's request and is
        // still 1 after the request without a catalog, which must neither add nor remove a row.
        std::int64_t birds_rows;
    };
    // Each case has its own photo, because a photo moved to Birds could no longer show that a
    // later request leaves the placeholder alone.
    const Case cases[] = {
        {"the sibling application's request", R"({"lr_ids": ["p1"], "origin": "vantor", "catalog": "Birds"})", "p1", ph, 0},
        {"an unknown catalog", R"({"lr_ids": ["p2"], "catalog": "unknown"})", "p2", ph, 0},
        {"the plug-in's request",
         json({{"lr_ids", {"p3"}}, {"catalog", "Birds"}, {"catalog_path", cat.string()}}).dump(), "p3", "Birds", 1},
        {"a request without catalog", R"({"lr_ids": ["p4"]})", "p4", ph, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open(c.body)["count"], 1) << c.what;
        EXPECT_EQ(str("SELECT catalog FROM images WHERE lr_id = ?", db::params(c.photo)), c.catalog_after) << c.what;
        EXPECT_EQ(i64("SELECT count(*) FROM catalogs WHERE name = 'Birds'"), c.birds_rows) << c.what;
        // Reading the events also empties the queue, so each case sees its own. The request is
        // announced whether or not its catalog is recorded.
        EXPECT_EQ(announced().size(), 1u) << c.what;
    }
    EXPECT_EQ(str("SELECT path FROM catalogs WHERE name = 'Birds'"), cat.string());
}

}  // namespace
