// The rating answer: what is accepted, when it is sent, where, and the
// exact request a loopback endpoint receives; the route never waits for it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/share/rating_signal.h"
#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/support/atomic_file.h"
#include "core/text/text.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

namespace rs = quillo_tauri::server::rating_signal;

namespace {

TEST(RatingPayload, RatingsAndLanguages) {
    // Both expected values are empty when the rating is refused, since then there is no payload at
    // all.
    struct Case {
        const char* rating;
        std::optional<std::string> lang;
        std::optional<std::string> want_rating, want_lang;
    };
    // Ratings are trimmed but matched by exact case: 1 to 5, later and never pass, while "Later",
    // 0, 6 and an empty text don't. The language is trimmed, cut at a hyphen or underscore and
    // lowered, so "fr_ca" gives fr. Anything not recognised becomes en, including the well-formed
    // "pt-BR", and never causes a refusal.
    const std::vector<Case> cases = {
        {" 5 ", std::nullopt, "5", "en"}, {"later", "fr-FR", "later", "fr"}, {"never", "FR", "never", "fr"},
        {"1", "fr_ca", "1", "fr"},        {"2", "JA", "2", "ja"},            {"3", "pt-BR", "3", "en"},
        {"4", "", "4", "en"},             {"4", "d", "4", "en"},             {"4", " de ", "4", "de"},
        {"4", "éa", "4", "en"},           {"Later", "fr", {}, {}},           {"0", "fr", {}, {}},
        {"6", std::nullopt, {}, {}},      {"", std::nullopt, {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} {}", k.rating, k.lang.value_or("-")));
        // The view borrows the text from the case, which lives in the vector for the whole loop.
        const auto p = rs::payload(k.rating, k.lang ? std::optional<std::string_view>(*k.lang) : std::nullopt);
        ASSERT_EQ(p.has_value(), k.want_rating.has_value());
        if (!p) continue;
        EXPECT_EQ(p->rating, *k.want_rating);
        EXPECT_EQ(p->lang, *k.want_lang);
    }
    // Compared as text, so the order of the fields is fixed along with their values.
    EXPECT_EQ(rs::payload_json(*rs::payload("4", "fr")),
              R"({"ev":"app_rating","rating":"4","ver":"1.0.1","os":"linux","lang":"fr"})");
}

TEST(RatingPayload, SkipsAndEndpoints) {
    // An empty result means the answer may be sent. A port other than 3947 marks an isolated
    // instance and is a reason to skip even on prod; having no port at all is not.
    EXPECT_EQ(rs::skip_reason(3948, "prod"), "isolated instance on port 3948");
    EXPECT_EQ(rs::skip_reason(3947, "dev"), "dev channel");
    EXPECT_EQ(rs::skip_reason(std::nullopt, "beta"), std::nullopt);
    EXPECT_EQ(rs::skip_reason(3947, "prod"), std::nullopt);

    // Takes the variable out of play, so that configured_base further down depends on the
    // configuration file alone.
    quillo_test::ScopedEnv none("QUILLO_RATING_URL", nullptr);
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"https://ratings.example.org/", "https://ratings.example.org/growth/e"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/growth/e"},
        {"http://localhost/base", "http://localhost/base/growth/e"},
        {"http://[::1]:80", "http://[::1]:80/growth/e"},
        {"http://ratings.example.org", std::nullopt},   // plain http leaves the machine
        {"http://127.0.0.1@evil.example", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        // Names that only look like this machine.
        {"http://127.attacker.example", std::nullopt},
        {"http://127.0.0.1.attacker.example", std::nullopt},
        {"http://127.0.0.256", std::nullopt},
        {"http://localhost.attacker.example", std::nullopt},
        {"http://[::2]", std::nullopt},
        {"http://127.200.3.4:81", "http://127.200.3.4:81/growth/e"},
    };
    for (const auto& [setting, want] : cases) {
        SCOPED_TRACE(setting.value_or("(unset)"));
        EXPECT_EQ(rs::endpoint(setting ? std::optional<std::string_view>(*setting) : std::nullopt), want);
    }
    // The configuration file's base, unless the environment names one.
    quillo_test::IsolatedHome home;
    EXPECT_EQ(rs::configured_base(), std::nullopt);
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // next line reads it.
    std::ofstream(home.path() / ".quillo-config.json") << R"({"rating_endpoint_url": "https://ratings.example.org/x"})";
    EXPECT_EQ(rs::endpoint(rs::configured_base()), "https://ratings.example.org/x/growth/e");
    // The file still names its own base here, so this shows that the environment wins.
    quillo_test::ScopedEnv env("QUILLO_RATING_URL", "http://127.0.0.1:1");
    EXPECT_EQ(rs::endpoint(rs::configured_base()), "http://127.0.0.1:1/growth/e");
}

// The base is a field of the application's configuration: read with the
// rest of the file, kept by a save of the other fields, and absent when the
// file is blank there or cannot be read.
TEST(RatingEndpointConfig, ReadThroughAppConfig) {
    namespace cfg = quillo_core::config;
    quillo_test::IsolatedHome home;
    const auto file = home.path() / ".quillo-config.json";
    // The spaces around the base are deliberate: loading keeps them as written, and they are gone
    // only once the endpoint is built.
    std::ofstream(file) << R"({"model_download_url": "http://127.0.0.1:7/m", "rating_endpoint_url": " https://r.example.org "})";
    auto loaded = cfg::load_config();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->rating_endpoint_url, " https://r.example.org ");
    EXPECT_EQ(rs::endpoint(rs::configured_base()), "https://r.example.org/growth/e");
    // Changes another field and saves the whole configuration, which must write the base back too.
    loaded->model_download_url = "http://127.0.0.1:8/m";
    ASSERT_TRUE(cfg::save_config(*loaded).has_value());
    EXPECT_EQ(rs::endpoint(rs::configured_base()), "https://r.example.org/growth/e");

    std::ofstream(file, std::ios::trunc) << R"({"rating_endpoint_url": "   "})";
    EXPECT_EQ(rs::configured_base(), std::nullopt);
    // The closing brace is left out, so the file doesn't parse. That counts as having no base, and
    // no base gives no endpoint.
    std::ofstream(file, std::ios::trunc) << R"({"rating_endpoint_url": "https://r.example.org")";
    EXPECT_EQ(rs::configured_base(), std::nullopt);
    EXPECT_EQ(rs::endpoint(rs::configured_base()), std::nullopt);
}

// Records every request; holds each reply until released.
struct RatingEndpoint {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> requests;
    bool release = false;
    // Declared last because its handler uses all the members above: they exist before the first
    // connection can arrive and are destroyed after the listener.
    quillo_test::LoopbackListener listener{[this](int c) {
        auto head = quillo_test::LoopbackListener::read_head(c);
        if (!head) return;
        std::string text = head->text;
        const auto lower = quillo_core::taxonomy::ascii_lower(text);
        // Lowering ASCII letters keeps every position, so an offset found in the lowered copy is
        // valid in the original. The 15 is the length of "content-length:"; stoul skips the space
        // after it and stops at the line end. Without the header the length is 0.
        const auto at = lower.find("content-length:");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 15));
        // The body starts after the four characters of the blank line. Part of it may have arrived
        // with the head, so the loop reads only what is still missing, and gives up if the peer
        // closes or an error occurs.
        const auto body_at = text.find("\r\n\r\n") + 4;
        while (text.size() < body_at + length) {
            char buf[4096];
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        {
            // The request is recorded and announced before the wait, so a test can inspect it
            // while the reply is still held back. Waiting gives up the mutex, which lets the test
            // take it.
            std::unique_lock lock(mu);
            requests.push_back(text);
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        quillo_test::LoopbackListener::send_all(c, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    }};
    // Lets go of a handler still waiting, for instance after a failed assertion. This body runs
    // before the listener member is destroyed, and the lock ends with it, so the handler can take
    // the mutex again and finish.
    ~RatingEndpoint() {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
};

using RatingRoute = quillo_test::batch::BatchFixture;

TEST_F(RatingRoute, SendsTheAnswerWithoutWaitingForTheEndpoint) {
    auto endpoint = std::make_unique<RatingEndpoint>();
    quillo_test::ScopedEnv url("QUILLO_RATING_URL", fmt::format("http://127.0.0.1:{}", endpoint->listener.port()).c_str());
    quillo_test::ScopedEnv channel("QUILLO_UPDATE_CHANNEL", "beta");
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type = {"Content-Type: application/json"};

    // A rating that is present but not accepted gives 400, a body without one 422. Neither may be
    // sent on: the first request the endpoint records has to be the valid one posted next.
    EXPECT_EQ(client.request("POST", "/review/rating", json_type, R"({"rating":"Later"})").status, 400);
    EXPECT_EQ(client.request("POST", "/review/rating", json_type, R"({"lang":"fr"})").status, 422);
    // The endpoint holds its reply; the route has answered already.
    auto r = client.request("POST", "/review/rating", json_type, R"({"rating":" 4","lang":"fr-FR"})");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    std::string got;
    {
        std::unique_lock lock(endpoint->mu);
        // The predicate is checked before waiting, so a request that came in earlier is not
        // missed. The 20 s only limit how long a failing run takes.
        ASSERT_TRUE(endpoint->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !endpoint->requests.empty(); }));
        got = endpoint->requests.front();
        // Set only after the route's answer was checked above, which proves that the answer didn't
        // depend on the endpoint's reply.
        endpoint->release = true;
        endpoint->cv.notify_all();
    }
    EXPECT_TRUE(got.starts_with("POST /growth/e HTTP/1.1\r\n")) << got;
    EXPECT_NE(got.find("User-Agent: Quillo/1.0.1 (linux)\r\n"), std::string::npos) << got;
    // The posted " 4" and "fr-FR" arrive in their cleaned form, 4 and fr.
    EXPECT_TRUE(got.ends_with(R"({"ev":"app_rating","rating":"4","ver":"1.0.1","os":"linux","lang":"fr"})")) << got;
}

// An endpoint the transport would refuse is never taken: the answer is
// logged once as refused, never as a failed send.
TEST_F(RatingRoute, ARefusedEndpointIsLoggedAsRefused) {
    // Plain http to a name that merely begins with 127, so no endpoint comes out of it.
    quillo_test::ScopedEnv url("QUILLO_RATING_URL", "http://127.attacker.example:1");
    quillo_test::ScopedEnv channel("QUILLO_UPDATE_CHANNEL", "beta");
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    // The client gets the same 204 as for an answer that is sent; the refusal shows only in the
    // log.
    EXPECT_EQ(client.request("POST", "/review/rating", {"Content-Type: application/json"}, R"({"rating":"3"})").status,
              204);
    // The refusal is written before the route answers.
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    // Counts the occurrences by searching on from one character past each hit, since a single find
    // couldn't tell one entry from two.
    std::size_t refused = 0;
    for (std::size_t at = log.find("[rating-signal] 3 not sent: rating endpoint refused"); at != std::string::npos;
         at = log.find("[rating-signal] 3 not sent: rating endpoint refused", at + 1))
        ++refused;
    EXPECT_EQ(refused, 1u) << log;
    EXPECT_EQ(log.find("[rating-signal] 3 failed"), std::string::npos) << log;
}

// The status is the answer: a 2xx with a body of any length is a success.
TEST(RatingDelivery, ASuccessfulStatusIsTakenWhateverTheBody) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> failure;
    };
    // 1 MiB, so the body is far larger than any reply this request needs.
    const std::string big(1 << 20, 'x');
    // The third reply gives no length, so its body ends only when the connection closes. The last
    // one pairs the same large body with an error status, to show that the status alone decides.
    const Case cases[] = {
        {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"a long page", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", big.size(), big),
         std::nullopt},
        {"a long page without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, std::nullopt},
        {"a server error with a page", fmt::format("HTTP/1.1 503 Busy\r\nContent-Length: {}\r\n\r\n{}",
                                                   big.size(), big),
         "HTTP status 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::LoopbackListener listener([&](int fd) {
            if (!quillo_test::LoopbackListener::read_head(fd)) return;
            quillo_test::LoopbackListener::send_all(fd, c.reply);
        });
        // Builds the request from a full address, without the endpoint and channel checks, so only
        // the delivery is tested.
        const auto req =
            rs::request(*rs::payload("5", std::nullopt), fmt::format("http://127.0.0.1:{}/growth/e", listener.port()));
        // An empty result is success; otherwise it holds the reason as text.
        EXPECT_EQ(rs::deliver(req), c.failure);
    }
}

TEST_F(RatingRoute, OtherChannelsSendNothing) {
    auto endpoint = std::make_unique<RatingEndpoint>();
    quillo_test::ScopedEnv url("QUILLO_RATING_URL", fmt::format("http://127.0.0.1:{}", endpoint->listener.port()).c_str());
    // On this channel the answer is accepted with 204 as usual but must not reach the endpoint.
    quillo_test::ScopedEnv channel("QUILLO_UPDATE_CHANNEL", "dev");
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    EXPECT_EQ(client.request("POST", "/review/rating", {"Content-Type: application/json"}, R"({"rating":"5"})").status,
              204);
    // Served in order: a later answer on a sending channel arrives alone.
    {
        // Replaces the channel for this one post; dev is back when the block ends.
        quillo_test::ScopedEnv beta("QUILLO_UPDATE_CHANNEL", "beta");
        EXPECT_EQ(
            client.request("POST", "/review/rating", {"Content-Type: application/json"}, R"({"rating":"never"})").status,
            204);
    }
    std::unique_lock lock(endpoint->mu);
    ASSERT_TRUE(endpoint->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !endpoint->requests.empty(); }));
    // Had the first answer been sent, it would be at the front of the list. One request, and that
    // one with "never", shows it was dropped and not just late.
    EXPECT_EQ(endpoint->requests.size(), 1u);
    EXPECT_NE(endpoint->requests.front().find(R"("rating":"never")"), std::string::npos);
    // Frees the handler that is holding its reply, so that the send can finish before the test's
    // objects are torn down.
    endpoint->release = true;
    endpoint->cv.notify_all();
}

}  // namespace
