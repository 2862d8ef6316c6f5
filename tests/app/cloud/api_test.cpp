#include "app/cloud/api.h"

#include <atomic>
#include <thread>

#include "app/cloud/lrcloud_stand_in.h"

namespace api = quillo_tauri::lrcloud::api;
using api::ApiError;
using Kind = ApiError::Kind;
using quillo_test::LrCloudStandIn;
using Reply = LrCloudStandIn::Reply;

namespace {

// Hands out "tok-1", "tok-2", …: a new token on every forced renewal.
struct CountingTokens : quillo_tauri::lrcloud::TokenSource {
    std::mutex mu;
    int serial = 1;
    // The force flag of each call in order, noted even when the call then fails, so a test can
    // tell a plain token request from a renewal.
    std::vector<bool> forces;
    // While set, each call returns this error and the serial stays as it is.
    std::optional<ApiError> fail;
    // A plain call repeats the current token and a forced one moves on first: false, true, false
    // gives "tok-1", "tok-2", "tok-2". The lock keeps the flag list and the serial in step if
    // calls come from several threads.
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool force) override {
        std::lock_guard lock(mu);
        forces.push_back(force);
        if (fail) return std::unexpected(*fail);
        if (force) ++serial;
        return "tok-" + std::to_string(serial);
    }
};

// GoogleTest builds a new fixture for each test, so scripts, recorded requests, the token serial
// and the noted waits don't carry over between tests. Within one test they do add up, which is why
// the table loops clear `slept` and use a new path for each row.
struct CloudApi : ::testing::Test {
    LrCloudStandIn server;
    std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
    std::vector<std::uint64_t> slept;  // every slice of every wait
    // Members are initialised in the order they are declared, and this one reads `server` and
    // `tokens`, so it has to stay below them.
    api::Client client = make_client(server.base() + "/v2");

    api::Client make_client(const std::string& base) {
        auto c = api::Client::new_(base, "standin-client", tokens);
        // Returns at once and notes the length instead of sleeping. It captures `this`, so the
        // client must not be used after the fixture is gone.
        c.sleeper = [this](std::chrono::milliseconds d) { slept.push_back(static_cast<std::uint64_t>(d.count())); };
        return c;
    }
    // Adds the slices up again to give the whole wait: a 1 s back-off in slices of 200 ms is five
    // entries and comes back as 1000.
    std::uint64_t total_slept() const {
        std::uint64_t t = 0;
        for (auto s : slept) t += s;
        return t;
    }
    std::string url(const std::string& path) const { return server.base() + "/v2" + path; }
};

}  // namespace

// Each row scripts one path and checks the outcome, the total wait and the number of requests
// together, since a wrong retry decision may show in just one of them.
TEST_F(CloudApi, StatusAndRetryAfterTable) {
    const std::string prefixed_1000 = "while (1) {}\n{\"code\": 1000}";
    struct Row {
        const char* name;
        std::vector<Reply> replies;
        std::optional<std::string> error;  // none: the body "done"
        // Sum of all back-offs in the call. Without a usable Retry-After they run 1, 2, 4 and 8 s,
        // so three retries give 7000 and four give 15000.
        std::uint64_t waited_ms;
        // Counts the first attempt as well, so 1 means no retry and 5 means the four back-offs
        // were used up.
        std::size_t requests;
    };
    // Where a row expects more requests than it has replies, the last reply has to repeat: "five
    // 503" scripts one reply for five requests. A numeric Retry-After replaces the scheduled delay
    // up to 60 s, while a word or a date falls back to the schedule, here 1 s. A 401, or a 403
    // with code 4300, gets one further request with no wait; in the last row the 429 costs 1000 ms
    // and the 401 after it adds nothing.
    const std::vector<Row> rows = {
        {"503 Retry-After 120 waits 60 s", {Reply::status_of(503, "", {"Retry-After: 120"}), Reply::ok("done")},
         std::nullopt, 60000, 2},
        {"503 Retry-After 2", {Reply::status_of(503, "", {"Retry-After: 2"}), Reply::ok("done")}, std::nullopt, 2000, 2},
        {"429 Retry-After +3", {Reply::status_of(429, "", {"Retry-After: +3"}), Reply::ok("done")}, std::nullopt, 3000, 2},
        {"503 Retry-After word", {Reply::status_of(503, "", {"Retry-After: abc"}), Reply::ok("done")}, std::nullopt, 1000, 2},
        {"503 Retry-After date",
         {Reply::status_of(503, "", {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}), Reply::ok("done")},
         std::nullopt, 1000, 2},
        {"500 502 504 then 200",
         {Reply::status_of(500), Reply::status_of(502), Reply::status_of(504), Reply::ok("done")}, std::nullopt, 7000, 4},
        {"five 503", {Reply::status_of(503, R"({"description":"busy"})")}, "Lightroom HTTP 503: busy", 15000, 5},
        {"429 throughout", {Reply::status_of(429)}, "rate limited by Lightroom", 15000, 5},
        {"501 not retried", {Reply::status_of(501)}, "Lightroom HTTP 501", 0, 1},
        {"401 then 200", {Reply::status_of(401), Reply::ok("done")}, std::nullopt, 0, 2},
        {"401 twice", {Reply::status_of(401)}, "Adobe sign-in required", 0, 2},
        {"403 code 4300 then 200", {Reply::status_of(403, R"({"code":"4300"})"), Reply::ok("done")}, std::nullopt, 0, 2},
        {"403 code 4300 twice", {Reply::status_of(403, R"({"code":4300})")}, "Adobe sign-in required", 0, 2},
        {"403 code 1002", {Reply::status_of(403, R"({"code":"1002"})")}, "already exists", 0, 1},
        {"403 ResourceExistsError", {Reply::status_of(403, "<x>ResourceExistsError \xff</x>")}, "already exists", 0, 1},
        {"403 other", {Reply::status_of(403, R"({"code":"7","message":"no"})")}, "Lightroom HTTP 403 (code 7): no", 0, 1},
        {"404 code 1000 as number behind the prefix", {Reply::status_of(404, prefixed_1000)},
         "the Lightroom catalog changed", 0, 1},
        {"404 code 1000 as text", {Reply::status_of(404, R"({"error_code":"1000"})")}, "the Lightroom catalog changed", 0, 1},
        {"404 other", {Reply::status_of(404, R"({"code":"1001"})")}, "not found", 0, 1},
        {"302 is not followed", {Reply::status_of(302, "", {"Location: http://127.0.0.1:1/elsewhere"})},
         "Lightroom HTTP 302", 0, 1},
        {"400 with code and description", {Reply::status_of(400, R"({"code":12,"description":" bad "})")},
         "Lightroom HTTP 400 (code 12): bad", 0, 1},
        {"429 then 401 then 200", {Reply::status_of(429), Reply::status_of(401), Reply::ok("done")}, std::nullopt, 1000, 3},
    };
    int n = 0;
    for (const auto& row : rows) {
        // A path of its own keeps a row from using up or counting the replies of another.
        const std::string path = "/case/" + std::to_string(n++);
        server.on("GET", "/v2" + path, row.replies);
        slept.clear();
        auto r = client.send(url(path), std::chrono::seconds(10), api::never());
        if (row.error) {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().to_string(), *row.error) << row.name;
        } else {
            ASSERT_TRUE(r) << row.name << ": " << r.error().to_string();
            EXPECT_EQ(*r, "done") << row.name;
        }
        EXPECT_EQ(total_slept(), row.waited_ms) << row.name;
        // The length of a slice bounds how late a cancel is noticed during a back-off, so one long
        // sleep with the right total must fail here.
        for (auto s : slept) EXPECT_LE(s, 200u) << row.name;
        // requests_to also matches longer targets that begin with the given path, so "/case/1"
        // would count "/case/10" too. Counting inside the loop, before the later rows have run,
        // keeps the number right.
        EXPECT_EQ(server.requests_to("/v2" + path).size(), row.requests) << row.name;
    }
}

TEST_F(CloudApi, CredentialsAndForcedRenewal) {
    server.on("GET", "/v2/x", {Reply::status_of(401), Reply::ok("{}")});
    ASSERT_TRUE(client.send(url("/x"), std::chrono::seconds(10), api::never()));
    auto reqs = server.requests_to("/v2/x");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-2");
    EXPECT_EQ(reqs[0].header("X-API-Key"), "standin-client");
    // The first attempt takes the token as it is; the 401 is what makes the second ask for a
    // forced one.
    EXPECT_EQ(tokens->forces, (std::vector<bool>{false, true}));
    // Both went over one connection.
    EXPECT_EQ(server.connections(), 1);

    // A token source failure ends the call at once.
    tokens->fail = ApiError::of(Kind::SignInRequired);
    auto r = client.send(url("/x"), std::chrono::seconds(10), api::never());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::SignInRequired);
    // Still the two requests from the first call: without a token nothing is sent.
    EXPECT_EQ(server.requests_to("/v2/x").size(), 2u);
}

TEST_F(CloudApi, TransportFailuresAreRetriedThenNetwork) {
    // A port nothing listens on.
    std::uint16_t closed_port = 0;
    {
        // Takes a port from a live server and then destroys that server at the end of the block,
        // which leaves a port number with no listener behind it.
        LrCloudStandIn gone;
        closed_port = gone.port();
    }
    auto refused = client.send(fmt::format("http://127.0.0.1:{}/v2/x", closed_port), std::chrono::seconds(5), api::never());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Network);
    // 1 + 2 + 4 + 8 s: a refused connection goes through the same back-off schedule as a 503.
    EXPECT_EQ(total_slept(), 15000u);

    struct Row {
        const char* name;
        std::vector<Reply> replies;
        bool ok;
        std::size_t requests;
    };
    // The first three rows have one reply that repeats, so all five attempts fail alike. The last
    // row recovers on the third attempt, which shows that a broken transfer leaves nothing behind
    // that spoils the next one.
    const std::vector<Row> rows = {
        {"stall past the time-out", {Reply::stalled(std::chrono::seconds(3))}, false, 5},
        {"cut body", {Reply::cut_body()}, false, 5},
        {"dropped connection", {Reply::dropped()}, false, 5},
        {"cut, drop, then whole", {Reply::cut_body(), Reply::dropped(), Reply::ok("fine")}, true, 3},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string path = "/t/" + std::to_string(n++);
        server.on("GET", "/v2" + path, row.replies);
        slept.clear();
        // The time-out is a tenth of the 3 s stall, so the stalled row fails by time-out in each
        // attempt and the test still stays short.
        auto r = client.send(url(path), std::chrono::milliseconds(300), api::never());
        EXPECT_EQ(r.has_value(), row.ok) << row.name;
        // error() may be called only when there is no value, so the kind is checked inside this
        // branch.
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::Network) << row.name << ": " << r.error().to_string();
        }
        EXPECT_EQ(server.requests_to("/v2" + path).size(), row.requests) << row.name;
    }

    // An answer past the cap is not retried.
    server.on("GET", "/v2/big", {Reply::ok(std::string(5000, 'x'))});
    // The last argument is the cap in bytes, and the body of 5000 is well past 1000. The failure
    // is reported as a network error like the ones above, yet asking again would bring the same
    // answer, hence one request.
    auto big = client.send_req("GET", url("/big"), std::chrono::seconds(5), std::nullopt, api::never(), 1000);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(), "network error: answer too large");
    EXPECT_EQ(server.requests_to("/v2/big").size(), 1u);

    // Only https, or http to a loopback host, is ever contacted.
    auto plain = client.send("http://lr.example.com/v2/x", std::chrono::seconds(5), api::never());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, Kind::Network);
}

TEST_F(CloudApi, CancelDuringAnEightSecondBackOff) {
    // This test needs real waiting: with the recording sleeper the 8 s back-off would be over at
    // once, before the other thread could set the flag.
    client.sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // One entry means one back-off and at most one retry, so the call is sure to be inside the 8 s
    // wait when the flag is set after 500 ms.
    client.retry_delays_ms = {8000};
    server.on("GET", "/v2/slow", {Reply::status_of(503)});
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> stopped_at{0};
    // Declared after the two atomics it writes to, so its destructor joins the thread before they
    // are destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Stored before the flag. In the other order the call could end and the test could read a
        // time of 0, which would make the measured delay huge.
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        stop = true;
    });
    auto r = client.send(url("/slow"), std::chrono::seconds(10), [&] { return stop.load(); });
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Cancelled);
    // Noticed within one wait slice (200 ms), far from the 8 s back-off;
    // the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::nanoseconds(ended - stopped_at.load()), std::chrono::seconds(2));
    // The cancel ends the call during the wait, so the retry that would have followed is not sent.
    EXPECT_EQ(server.requests_to("/v2/slow").size(), 1u);

    // A transfer under way stops too, without waiting for its time-out.
    server.on("GET", "/v2/stalled", {Reply::stalled(std::chrono::seconds(20))});
    std::atomic<bool> stop_transfer{false};
    std::jthread transfer_canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_transfer = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto stalled = client.send(url("/stalled"), std::chrono::seconds(30), [&] { return stop_transfer.load(); });
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // Shows that the request had reached the server, so it was a running transfer that was
    // cancelled and not a call that had yet to start.
    EXPECT_EQ(server.requests_to("/v2/stalled").size(), 1u);

    // Set before the call begins: the count for "/v2/slow" has to stay at the 1 left by the first
    // part, so the flag is looked at before anything is sent.
    std::atomic<bool> at_once{true};
    auto before = client.send(url("/slow"), std::chrono::seconds(10), [&] { return at_once.load(); });
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind, Kind::Cancelled);
    EXPECT_EQ(server.requests_to("/v2/slow").size(), 1u);
}

TEST_F(CloudApi, Pagination) {
    using J = nlohmann::json;
    // Page 1: prefix, a relative next link; page 2: a "base" and a link
    // relative to it; page 3: an empty list that still links on.
    server.on("GET", "/v2/p1", {Reply::ok("while (1) {}\n" + J{{"resources", {1, 2}}, {"links", {{"next", {{"href", "p2?x=1"}}}}}}.dump())});
    // With a "base" the link resolves against that instead of the page's address: "/v2/deep/" and
    // "../p3" give "/v2/p3".
    server.on("GET", "/v2/p2?x=1", {Reply::ok(J{{"base", server.base() + "/v2/deep/"}, {"resources", {3}},
                                                {"links", {{"next", {{"href", "../p3"}}}}}}.dump())});
    // J::array() is needed because an empty `{}` would not become an empty array. The empty list
    // ends the paging, so "p4" is never asked for.
    server.on("GET", "/v2/p3", {Reply::ok(J{{"resources", J::array()}, {"links", {{"next", {{"href", "p4"}}}}}}.dump())});
    std::vector<J> seen;
    auto r = client.paginate(url("/p1"), api::never(), [&](std::vector<J> page) {
        for (auto& v : page) seen.push_back(v);
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(seen, (std::vector<J>{1, 2, 3}));
    EXPECT_TRUE(server.requests_to("/v2/p4").empty());

    // A loop back to the first page.
    server.on("GET", "/v2/l1", {Reply::ok(J{{"resources", {1}}, {"links", {{"next", {{"href", "l2"}}}}}}.dump())});
    // The link here is a path from the root while the first call used a full address, so the loop
    // is found by comparing resolved addresses. The error names the address that came up again.
    server.on("GET", "/v2/l2", {Reply::ok(J{{"resources", {2}}, {"links", {{"next", {{"href", "/v2/l1"}}}}}}.dump())});
    auto loop = client.paginate(url("/l1"), api::never(), [](std::vector<J>) {});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().to_string(), "unexpected Lightroom response: pagination loops on " + url("/l1"));

    // Another port, as a link or as a base, gets no request.
    LrCloudStandIn other;
    // A valid page is scripted on the other port, so a client that did follow the link would
    // succeed there and be caught by the checks below.
    other.on("GET", "/v2/stolen", {Reply::ok(J{{"resources", J::array()}}.dump())});
    const std::string foreign = other.base() + "/v2/stolen";
    server.on("GET", "/v2/o1", {Reply::ok(J{{"resources", {1}}, {"links", {{"next", {{"href", foreign}}}}}}.dump())});
    server.on("GET", "/v2/o2", {Reply::ok(J{{"base", other.base() + "/v2/"}, {"resources", {1}},
                                            {"links", {{"next", {{"href", "stolen"}}}}}}.dump())});
    for (const char* first : {"/o1", "/o2"}) {
        auto o = client.paginate(url(first), api::never(), [](std::vector<J>) {});
        ASSERT_FALSE(o) << first;
        // The middle of the message quotes the link and differs between the two cases, so only its
        // beginning and end are compared.
        EXPECT_TRUE(o.error().text.starts_with("bad next link \"")) << o.error().text;
        EXPECT_TRUE(o.error().text.ends_with(": other origin")) << o.error().text;
    }
    EXPECT_TRUE(other.requests().empty());

    server.on("GET", "/v2/bad", {Reply::ok(R"({"resources":{"a":1}})")});
    auto bad = client.paginate(url("/bad"), api::never(), [](std::vector<J>) {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "unexpected Lightroom response: `resources` is not an array");
    // The link holds a space and a quote. The message shows the quote escaped, which keeps the end
    // of the quoted link recognisable.
    server.on("GET", "/v2/link", {Reply::ok(R"({"resources":[1],"links":{"next":{"href":"a b\"c"}}})")});
    auto link = client.paginate(url("/link"), api::never(), [](std::vector<J>) {});
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().text.starts_with("bad next link \"a b\\\"c\": ")) << link.error().text;
    server.on("GET", "/v2/html", {Reply::ok("<html>")});
    auto html = client.paginate(url("/html"), api::never(), [](std::vector<J>) {});
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind, Kind::Unexpected);
}

TEST_F(CloudApi, Listings) {
    using J = nlohmann::json;
    // The catalog id "c 1" is form-encoded to "c+1" in the path, and the ";" between the subtypes
    // becomes %3B.
    const std::string albums = "/v2/catalogs/c+1/albums?subtype=collection%3Bcollection_set&limit=500";
    // The "project" record must be left out although the server sent it. Album "a" comes again on
    // the next page with a new name; the later record wins but keeps the first one's place, so the
    // result is a (A2), b.
    server.on("GET", albums, {Reply::ok(J{{"resources", {{{"id", "a"}, {"subtype", "collection"}, {"payload", {{"name", "A1"}}}},
                                                          {{"id", "p"}, {"subtype", "project"}},
                                                          {{"id", "b"}, {"subtype", "collection_set"}}}},
                                          {"links", {{"next", {{"href", "albums?page=2"}}}}}}.dump())});
    server.on("GET", "/v2/catalogs/c+1/albums?page=2",
              {Reply::ok(J{{"resources", {{{"id", "a"}, {"subtype", "collection"}, {"payload", {{"name", "A2"}}}}}}}.dump())});
    auto al = client.albums("c 1", api::never());
    ASSERT_TRUE(al) << al.error().to_string();
    ASSERT_EQ(al->size(), 2u);
    EXPECT_EQ((*al)[0].id, "a");
    EXPECT_EQ((*al)[0].name, "A2");
    EXPECT_EQ((*al)[1].id, "b");

    // Three records come down to one: the two with id "x" are merged and the one without an id is
    // dropped.
    server.on("GET", "/v2/catalogs/c/assets?limit=500&exclude=incomplete&subtype=image",
              {Reply::ok(J{{"resources", {{{"id", "x"}, {"subtype", "image"}}, {{"id", "x"}, {"subtype", "video"}}, {{"n", 1}}}}}.dump())});
    std::vector<api::Asset> got;
    ASSERT_TRUE(client.assets("c", std::nullopt, api::never(), [&](std::vector<api::Asset> p) { got = p; }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].is_image);  // the later record replaced the earlier one
    // Giving a start time drops the subtype filter from the query. The time is trimmed, gets a "Z"
    // at its end and has its colons encoded: " 2024-05-01T10:00:00 " becomes
    // 2024-05-01T10%3A00%3A00Z.
    server.on("GET", "/v2/catalogs/c/assets?limit=500&exclude=incomplete&updated_since=2024-05-01T10%3A00%3A00Z",
              {Reply::ok(R"({"resources":[]})")});
    ASSERT_TRUE(client.assets("c", " 2024-05-01T10:00:00 ", api::never(), [](std::vector<api::Asset>) {}));
    EXPECT_EQ(server.requests_to("/v2/catalogs/c/assets?limit=500&exclude=incomplete&updated_since=").size(), 1u);

    // The id given as a number is skipped and the second "1" is dropped, which leaves "1", "3" in
    // the order they were first seen.
    server.on("GET", "/v2/catalogs/c/albums/al/assets?limit=500",
              {Reply::ok(R"({"resources":[{"asset":{"id":"1"}},{"asset":{"id":2}},{"asset":{"id":"3"}},{"asset":{"id":"1"}}]})")});
    auto ids = client.album_asset_ids("c", "al", api::never());
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"1", "3"}));

    // The prefix is cut off here without a newline after it, unlike in the other tests, and the
    // status "trial" counts as entitled.
    server.on("GET", "/v2/account", {Reply::ok(R"(while (1) {}{"id":"u","email":"e@x","entitlement":{"status":"trial"}})")});
    auto acc = client.account(api::never());
    ASSERT_TRUE(acc);
    EXPECT_TRUE(acc->entitled);
    server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":""})")});
    EXPECT_EQ(client.catalog_id(api::never()).error().to_string(), "unexpected Lightroom response: catalog without id");
    // Scripting the same path again replaces the earlier reply.
    server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat9"})")});
    EXPECT_EQ(client.catalog_id(api::never()).value(), "cat9");

    // Unlike an asset, a project record without an id is kept, with an empty id. A parent id that
    // isn't a string counts as no parent.
    server.on("GET", "/v2/catalogs/c/albums?subtype=project_set%3Bproject&limit=500",
              {Reply::ok(R"({"resources":[{"id":"p","subtype":"project","payload":{"name":"N","parent":{"id":"s"}}},{"payload":{"parent":{"id":5}}}]})")});
    auto projects = client.project_albums("c", api::never());
    ASSERT_TRUE(projects);
    ASSERT_EQ(projects->size(), 2u);
    EXPECT_EQ((*projects)[0].parent_id, "s");
    EXPECT_EQ((*projects)[1].id, "");
    EXPECT_EQ((*projects)[1].parent_id, std::nullopt);
}

TEST_F(CloudApi, Renditions) {
    // The asset lists what it has, so with 600 wanted the search goes straight to 2048 and makes
    // one request, without trying 640 or 1280.
    api::Asset only2048;
    only2048.id = "a1";
    only2048.renditions = {api::RenditionKind::r2048};
    server.on("GET", "/v2/catalogs/c/assets/a1/renditions/2048", {Reply::ok("JPEG2048")});
    auto r = client.best_rendition("c", only2048, 600, api::never());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "JPEG2048");
    EXPECT_EQ(server.requests().size(), 1u);

    // With no renditions listed, each size from the wanted one upwards is tried: 640, 1280, 2048.
    // An empty body counts as missing just like a 404, so the search goes on past both.
    api::Asset none;
    none.id = "a2";
    server.on("GET", "/v2/catalogs/c/assets/a2/renditions/640", {Reply::ok("")});
    server.on("GET", "/v2/catalogs/c/assets/a2/renditions/1280", {Reply::status_of(404)});
    auto all_missing = client.best_rendition("c", none, 600, api::never());
    ASSERT_FALSE(all_missing);
    EXPECT_EQ(all_missing.error().kind, Kind::NotFound);
    std::vector<std::string> tried;
    for (auto& q : server.requests_to("/v2/catalogs/c/assets/a2/")) tried.push_back(q.target);
    EXPECT_EQ(tried, (std::vector<std::string>{"/v2/catalogs/c/assets/a2/renditions/640",
                                               "/v2/catalogs/c/assets/a2/renditions/1280",
                                               "/v2/catalogs/c/assets/a2/renditions/2048"}));
    // Any other error ends the search.
    server.on("GET", "/v2/catalogs/c/assets/a3/renditions/1280", {Reply::status_of(400)});
    none.id = "a3";
    // With 800 wanted the search begins at 1280, as 640 is too small. The 400 found there is
    // returned as it is, and 2048 is not tried.
    EXPECT_EQ(client.best_rendition("c", none, 800, api::never()).error().to_string(), "Lightroom HTTP 400");
    EXPECT_TRUE(server.requests_to("/v2/catalogs/c/assets/a3/renditions/2048").empty());
}

TEST_F(CloudApi, AlbumWrites) {
    // The second batch is answered with "already exists". For adding to an album that counts as
    // success, so the third batch must still be sent and the whole call succeeds.
    server.on("PUT", "/v2/catalogs/c/albums/al/assets",
              {Reply::ok("{}"), Reply::status_of(403, R"({"code":"1002"})"), Reply::ok("{}")});
    std::vector<std::string> ids;
    // 120 ids make batches of 50, 50 and 20, which covers full batches as well as a short last
    // one.
    for (int i = 0; i < 120; ++i) ids.push_back("id" + std::to_string(i));
    ASSERT_TRUE(client.add_to_album("c", "al", ids, api::never()));
    auto puts = server.requests_to("/v2/catalogs/c/albums/al/assets");
    ASSERT_EQ(puts.size(), 3u);
    std::vector<std::size_t> sizes;
    for (auto& p : puts) {
        EXPECT_EQ(p.method, "PUT");
        EXPECT_EQ(p.header("Content-Type"), "application/json");
        sizes.push_back(nlohmann::json::parse(p.body)["resources"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    // The last id sent is the last one given, so the batches neither drop the tail nor change its
    // order.
    EXPECT_EQ(nlohmann::json::parse(puts[2].body)["resources"].back()["id"], "id119");
    // An empty list succeeds without a request, so the count stays at 3.
    ASSERT_TRUE(client.add_to_album("c", "al", {}, api::never()));
    EXPECT_EQ(server.requests_to("/v2/catalogs/c/albums/al/assets").size(), 3u);

    // Here "already exists" does reach the caller as an error, unlike when assets are added to an
    // album.
    server.on("PUT", "/v2/catalogs/c/albums/new1", {Reply::status_of(403, "ResourceExistsError")});
    auto created = client.create_album("c", "new1", "Birds", std::string("par"), true, api::never());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, Kind::AlreadyExists);
    const auto body = nlohmann::json::parse(server.requests_to("/v2/catalogs/c/albums/new1").at(0).body);
    EXPECT_EQ(body["subtype"], "project_set");
    EXPECT_EQ(body["serviceId"], "standin-client");
    EXPECT_EQ(body["payload"]["name"], "Birds");
    EXPECT_EQ(body["payload"]["parent"]["id"], "par");
    EXPECT_EQ(body["payload"]["userCreated"].get<std::string>().size(), 20u);
    // Without a parent the key is left out altogether and not written as null.
    EXPECT_FALSE(api::album_body("s", false, "n", std::nullopt)["payload"].contains("parent"));

    // A random UUID in hex without its dashes: the version digit, 4, is then at index 12, and the
    // variant digit at index 16 is one of 8, 9, a and b.
    const std::string id = api::new_album_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    EXPECT_NE(id, api::new_album_id());

    // All trailing slashes are cut, not just one, because the paths added to the base begin with a
    // slash.
    EXPECT_EQ(api::Client::new_("http://h/v2//", "c", tokens).base_url, "http://h/v2");
}

// Looks at what the callback is given and at the final result, not at how many requests were made,
// so a page may be fetched early as long as nothing after a bad page is handed on.
TEST_F(CloudApi, AssetListingsHandPagesOnInOrderAndStopAtTheFirstUnreadablePage) {
    using J = nlohmann::json;
    const std::string first = "/v2/catalogs/c/assets?limit=500&exclude=incomplete&subtype=image";
    // A page of assets named by its number, linking to the next one.
    const auto page = [](int n, int of, const std::string& next) {
        J resources = J::array();
        for (int i = 0; i < of; ++i)
            resources.push_back({{"id", std::to_string(n) + "-" + std::to_string(i)}, {"subtype", "image"}});
        J p{{"resources", resources}};
        if (!next.empty()) p["links"] = {{"next", {{"href", next}}}};
        return p.dump();
    };
    const auto listed = [&](std::vector<std::string>& ids) {
        return client.assets("c", std::nullopt, api::never(), [&](std::vector<api::Asset> p) {
            // Marks the start of each callback, so pages that were merged, split or handed on
            // empty show up in the comparison.
            ids.push_back("|");
            for (const auto& a : p) ids.push_back(a.id);
        });
    };
    struct Row {
        const char* name;
        // Page k answers "p{k}", the first the listing's own address; "404"
        // answers that status.
        std::vector<std::string> pages;
        std::vector<std::string> ids;    // what was handed on, "|" before each page
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"eight pages, the last without a link",
         {page(1, 2, "p2"), page(2, 1, "p3"), page(3, 2, "p4"), page(4, 1, "p5"), page(5, 1, "p6"), page(6, 1, "p7"),
          page(7, 1, "p8"), page(8, 1, "")},
         {"|", "1-0", "1-1", "|", "2-0", "|", "3-0", "3-1", "|", "4-0", "|", "5-0", "|", "6-0", "|", "7-0", "|", "8-0"},
         std::nullopt},
        {"a link repeated and one written with an escape, a base on the way",
         {R"({"links":{"next":{"href":"nowhere"}},"resources":[{"id":"a"}],"links":{"next":{"href":"p2"}}})",
          R"({"resources":[{"id":"b"}],"link\u0073":{"next":{"href":"p3"}}})",
          R"({"base":")" + server.base() + R"(/v2/catalogs/c/","resources":[{"id":"c"}],"links":{"next":{"href":"p4"}}})",
          page(4, 1, "")},
         {"|", "a", "|", "b", "|", "c", "|", "4-0"},
         std::nullopt},
        {"an empty list ends the listing though it links on",
         {page(1, 1, "p2"), R"({"resources":[],"links":{"next":{"href":"p3"}}})", page(3, 1, "")},
         {"|", "1-0"},
         std::nullopt},
        {"the third page is not JSON past its links: nothing from it on is handed on",
         {page(1, 1, "p2"), page(2, 1, "p3"), R"({"resources":[{"id":"x"}],"links":{"next":{"href":"p4"}},"y":nope})",
          page(4, 1, "p5"), page(5, 1, "")},
         {"|", "1-0", "|", "2-0"},
         "unexpected Lightroom response: "},
        {"the list of the second page is not a list",
         {page(1, 1, "p2"), R"({"resources":{"id":"x"},"links":{"next":{"href":"p3"}}})", page(3, 1, "")},
         {"|", "1-0"},
         "unexpected Lightroom response: `resources` is not an array"},
        {"a page that is not found after two good ones",
         {page(1, 1, "p2"), page(2, 1, "p3"), "404"},
         {"|", "1-0", "|", "2-0"},
         "not found"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The first page sits at the listing's address and the others next to it, since "p2"
        // resolves against "/v2/catalogs/c/assets" to "/v2/catalogs/c/p2". Rows share these paths,
        // so a row has to script each page it expects to be read, or it would get an answer left
        // by an earlier row.
        for (std::size_t k = 0; k < r.pages.size(); ++k)
            server.on("GET", k == 0 ? first : "/v2/catalogs/c/p" + std::to_string(k + 1),
                      {r.pages[k] == "404" ? Reply::status_of(404, R"({"code":"9999"})") : Reply::ok(r.pages[k])});
        std::vector<std::string> ids;
        auto got = listed(ids);
        // Checked before the error, because pages handed on ahead of a failure stay with the
        // caller.
        EXPECT_EQ(ids, r.ids);
        if (r.error) {
            ASSERT_FALSE(got);
            // Compares just the beginning, as the text after it for broken JSON comes from the
            // details of the parse failure.
            EXPECT_TRUE(got.error().to_string().starts_with(*r.error)) << got.error().to_string();
        } else {
            EXPECT_TRUE(got) << got.error().to_string();
        }
    }
}
