// Outside applications' open requests: POST /v1/open over the served
// program, and what a parsed quillo:// link does.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/api/quillo_link.h"
#include "app/lightroom/v1_open.h"
#include "app/runtime/events.h"
#include "tests/app/api/v1_fixture.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;
using quillo_test::v1api::V1Fixture;

// Open requests are driven through two entrances, the HTTP route and a parsed link, and checked at
// the two places where they show: the event stream and the claim route. SetUp subscribes before a
// test sends anything, sent() drains what has arrived since the previous drain, and claim() asks
// for the pending request as the interface would. A test must drain and claim after each case, or
// what one case leaves behind would be counted against the next.
struct V1Open : V1Fixture {
    std::optional<EventReceiver> events;

    void SetUp() override {
        V1Fixture::SetUp();
        events.emplace(state.events->subscribe());
    }
    void TearDown() override {
        // The receiver goes before the base fixture tears down the state whose event source it
        // subscribed to.
        events.reset();
        V1Fixture::TearDown();
    }
    // The events sent since the last call, as (window event, payload).
    std::vector<std::pair<std::string, json>> sent() {
        std::vector<std::pair<std::string, json>> out;
        for (;;) {
            auto got = events->try_recv();
            // Empty and Closed end the drain. Another status that carries no event is passed over
            // and the loop reads on.
            if (got.status == Received::Status::Empty || got.status == Received::Status::Closed) return out;
            if (got.event) out.emplace_back(std::string(window_event_name(*got.event)), window_payload(*got.event));
        }
    }
    // Gives JSON null when no request is waiting, which the cases compare directly with their
    // expected value.
    json claim() {
        auto r = send_json("POST", "/open-in-quillo/claim", "{}");
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r)["pending"];
    }
};

TEST_F(V1Open, HandsTheIdentifiersToTheOpenRequestAsTheOutsideApplication) {
    struct Case {
        std::string body;
        long status;
        json reply;    // when 200
        json pending;  // what the interface then claims
    };
    const json none = nullptr;
    // Empty identifiers are dropped before counting, so ["","a"] counts 1, while repeats stay, so
    // ["a","b","a"] counts 3. A focus outside the list becomes null. Well-formed JSON of the wrong
    // shape answers 422, and JSON cut short answers 400.
    const std::vector<Case> cases = {
        {R"({"photoIds":["","a"],"focus":"a"})", 200, {{"count", 1}, {"ok", true}},
         {{"focus", "a"}, {"lrIds", {"a"}}, {"origin", "vantor"}}},
        {R"({"photoIds":["a","b","a"],"focus":"z","catalog":"ignored"})", 200, {{"count", 3}, {"ok", true}},
         {{"focus", nullptr}, {"lrIds", {"a", "b", "a"}}, {"origin", "vantor"}}},
        {R"({"photoIds":[]})", 200, {{"count", 0}, {"ok", true}}, none},
        {R"({"photoIds":["",""],"focus":""})", 200, {{"count", 0}, {"ok", true}}, none},
        {R"({"focus":"a"})", 422, none, none},
        {R"({"photoIds":"a"})", 422, none, none},
        {R"({"photoIds":[1]})", 422, none, none},
        {R"({"photoIds":["a"],"focus":3})", 422, none, none},
        {R"({"photoIds":["a"])", 400, none, none},
    };
    for (const auto& c : cases) {
        auto r = send_json("POST", "/v1/open", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(body_of(r), c.reply) << c.body;
        }
        const auto ev = sent();
        if (c.pending.is_null()) {
            // This covers accepted calls too: a list with no usable identifier answers 200 with
            // count 0 but must not wake the interface.
            EXPECT_TRUE(ev.empty()) << c.body;
        } else {
            ASSERT_EQ(ev.size(), 1u) << c.body;
            EXPECT_EQ(ev[0].first, "quillo://open-in-quillo");
            EXPECT_EQ(ev[0].second["origin"], "vantor");
        }
        EXPECT_EQ(claim(), c.pending) << c.body;
    }
}

TEST_F(V1Open, NeedsTheTokenAndAJsonBody) {
    quillo_test::Client c(port);
    auto no_token = c.request("POST", "/v1/open", {"Content-Type: application/json"}, R"({"photoIds":["a"]})");
    EXPECT_EQ(no_token.status, 401);
    auto wrong = c.request("POST", "/v1/open", {"Content-Type: application/json", "X-Quillo-Token: nope"},
                           R"({"photoIds":["a"]})");
    EXPECT_EQ(wrong.status, 401);
    // The token is right this time, so the 415 can come only from the content type.
    auto text = c.request("POST", "/v1/open", auth({"Content-Type: text/plain"}), R"({"photoIds":["a"]})");
    EXPECT_EQ(text.status, 415);
    // Checked once for the three refused calls together: none may send an event or leave a request
    // pending.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(claim(), nullptr);
}

TEST_F(V1Open, ALinkOpensPhotosTheHomeViewOrNothing) {
    const OpenInQuilloContext ctx(state);
    struct Case {
        std::string url;
        std::vector<std::string> events;
        json pending;
    };
    const std::vector<Case> cases = {
        {"quillo://open?ids=a,b&focus=b", {"quillo://open-in-quillo"},
         {{"focus", "b"}, {"lrIds", {"a", "b"}}, {"origin", "vantor"}}},
        {"quillo://home", {"quillo://open-home"}, nullptr},
        {"quillo://background", {}, nullptr},
    };
    for (const auto& c : cases) {
        const auto link = v1::parse_quillo_url(c.url);
        ASSERT_TRUE(link) << c.url;
        // Called directly, without HTTP, on a context over the fixture's own state, so sent() and
        // claim() see its effects.
        v1::route_quillo_link(ctx, *link);
        const auto ev = sent();
        // The sizes must agree before the loop below indexes c.events by the positions of ev.
        ASSERT_EQ(ev.size(), c.events.size()) << c.url;
        for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].first, c.events[i]) << c.url;
        if (c.url == "quillo://home") {
            EXPECT_EQ(ev.at(0).second, "vantor");
        }
        EXPECT_EQ(claim(), c.pending) << c.url;
    }
}

}  // namespace
