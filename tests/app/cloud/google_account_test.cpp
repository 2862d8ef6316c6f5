// The Google account through its services and routes: the two grants of
// the token endpoint, the cached access token, connect (with libcurl as the
// browser), disconnect, status and reveal, against the stand-in service.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "app/batch/batch_state.h"
#include "app/cloud/google_auth.h"
#include "app/cloud/google_routes.h"
#include "app/cloud/google_token.h"
#include "app/http/server.h"
#include "app/images/images_state.h"
#include "app/platform/launcher.h"
#include "app/platform/secret_store.h"
#include "app/wiring/state.h"
#include "core/migrations/settings.h"
#include "support/eventually.h"
#include "support/google_fake.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/http/test_client.h"

namespace {

using namespace quillo_tauri::server;
namespace gs = quillo_tauri::server::google_source;
namespace google = quillo_tauri::google;
namespace platform = quillo_tauri::platform;
namespace dm = quillo_core::database_migrations;
using quillo_test::GoogleFake;
using quillo_test::ScopedEnv;
using Json = nlohmann::json;

// The redirect as a browser follows it: the sign-in page's 302, then the
// loopback listener. The final status.
long follow(const std::string& url) {
    // Runs on the test's thread while the connect waits on another. The empty proxy string makes
    // libcurl ignore proxy variables in the environment, so the loopback addresses are reached
    // directly.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    // Discards the page. The callback must return the full size, or libcurl treats it as a write
    // error and stops. The plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_perform(c);
    long status = 0;
    // After redirects this is the code of the last response; it stays 0 when no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return status;
}

// Gives each test its own home, data directory, fake service and server state. Member order
// matters: the fake comes before the variables that carry its addresses, and the state comes after
// them, so on teardown the state goes first, then the variables are restored, then the fake stops.
struct GoogleAccount : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    GoogleFake fake;
    ScopedEnv token_url{"QUILLO_GOOGLE_TOKEN_URL", fake.token_url().c_str()};
    ScopedEnv auth_url{"QUILLO_GOOGLE_AUTH_URL", fake.base().c_str()};
    ScopedEnv picker{"QUILLO_GOOGLE_PICKER_API", fake.picker_api().c_str()};
    // The base of the links the reveal test expects; the launcher only records them, so nothing is
    // fetched from it.
    ScopedEnv web{"QUILLO_GOOGLE_PHOTOS_WEB", "https://photos.example.test"};
    ScopedEnv id{"QUILLO_GOOGLE_CLIENT_ID", fake.client_id.c_str()};
    ScopedEnv secret{"QUILLO_GOOGLE_CLIENT_SECRET", fake.client_secret.c_str()};
    ServerState state;
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<platform::RecordingLauncher> launcher = std::make_shared<platform::RecordingLauncher>();

    // Opening the state fills it in, so the fakes are put in place afterwards. The fixture keeps
    // its own shared pointers to them, which is how tests script failures and read the recorded
    // links.
    void SetUp() override {
        state = quillo_test::open_ingest_state(tmp.path());
        state.google->secrets = secrets;
        state.images->launcher = launcher;
    }
    // Reads the stored row rather than the value in memory, and gives nothing when there is no
    // row. The lock ends with the call, so a handler can take the writer next.
    std::optional<std::string> setting() {
        auto w = state.writer->lock();
        return dm::get_setting(*w, "google_connected");
    }
    // Writes the row alone and leaves the connection held in memory as it is, so a test can make
    // the two differ.
    void put_setting(const char* v) {
        auto w = state.writer->lock();
        ASSERT_TRUE(dm::set_setting(*w, "google_connected", v));
    }
    // A read has two layers: whether it succeeded, and whether an entry exists. Both a failed read
    // and a missing entry come back as nothing here.
    std::optional<std::string> stored_refresh() {
        auto v = secrets->read(google::kSecretService, google::kSecretAccount);
        return v && *v ? **v : std::optional<std::string>();
    }
    gs::GoogleTokenCache cache() { return state.google->tokens.get(); }
};

TEST_F(GoogleAccount, TokenGrantsAnswerTheirMessagesWithoutSecrets) {
    fake.accept_refresh_token("1//rt-good");
    auto ok = gs::refresh_access_token("1//rt-good");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(ok->access_token.starts_with("ya29.fake-access-"));
    EXPECT_EQ(ok->expires_in, 3600);
    // The fake keeps requests in order, so the last one is the refresh just made.
    const auto sent = GoogleFake::form(fake.requests().back().body);
    EXPECT_EQ(sent.at("grant_type"), "refresh_token");
    EXPECT_EQ(sent.at("client_secret"), fake.client_secret);

    // The endpoint quoting the request back: the secrets do not come with it.
    const std::string echo = "refused " + fake.client_secret + " 1//rt-bad " + std::string(500, 'z');
    struct Case {
        const char* what;
        GoogleFake::Reply reply;
        std::string message;
    };
    // An empty message means that only the absence of the secrets is checked for that case.
    const Case cases[] = {
        {"refused", {400, echo}, ""},
        {"server error", {500, "{\"error\":\"backend\"}"}, "google token refresh failed (500 Internal Server Error): {\"error\":\"backend\"}"},
        {"garbage", {200, "<html>hello</html>"}, "parse refresh response"},
        {"no access token", {200, R"({"expires_in":3600})"}, "parse refresh response"},
    };
    for (const auto& c : cases) {
        fake.script_token({c.reply});
        auto r = gs::refresh_access_token("1//rt-bad");
        ASSERT_FALSE(r) << c.what;
        // to_string is searched for secrets because it covers the whole chain of causes, while
        // outermost below compares just the top message.
        const std::string text = r.error().to_string();
        EXPECT_EQ(text.find(fake.client_secret), std::string::npos) << c.what;
        EXPECT_EQ(text.find("1//rt-bad"), std::string::npos) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(gs::outermost(r.error()), c.message) << c.what;
        }
    }
    fake.script_token({{400, echo}});
    auto refused = gs::refresh_access_token("1//rt-bad");
    const std::string prefix = "google token refresh failed (400 Bad Request): ";
    ASSERT_TRUE(refused.error().message().starts_with(prefix));
    // The quoted body is cut at 300 characters. The echo has 8 + 11 + 500 = 519 besides the client
    // secret, so it reaches the limit and the message is exactly the prefix plus 300.
    EXPECT_EQ(refused.error().message().size(), prefix.size() + 300);

    // No reply is scripted here; the fake refuses the unknown code by itself. Neither the code nor
    // the verifier may appear in the error.
    auto exchanged = gs::exchange_code("4/nope", "verifier", "http://127.0.0.1:1");
    ASSERT_FALSE(exchanged);
    EXPECT_TRUE(gs::outermost(exchanged.error()).starts_with("google token exchange failed (400 Bad Request): "));
    EXPECT_EQ(exchanged.error().to_string().find("4/nope"), std::string::npos);
    EXPECT_EQ(exchanged.error().to_string().find("verifier"), std::string::npos);

    // Overrides the fixture's address until the end of the test. Nothing is expected to listen on
    // port 1, so the request fails without any HTTP answer.
    ScopedEnv dead{"QUILLO_GOOGLE_TOKEN_URL", "http://127.0.0.1:1/token"};
    auto unanswered = gs::refresh_access_token("1//rt-good");
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(gs::outermost(unanswered.error()), "google token refresh request");
    // A null value unsets the variable. The endpoint is still unreachable at this point, so
    // getting this message instead of the request error shows that the client is checked before
    // anything is sent.
    ScopedEnv no_secret{"QUILLO_GOOGLE_CLIENT_SECRET", nullptr};
    EXPECT_EQ(gs::refresh_access_token("1//rt-good").error().to_string(), "no Google OAuth client configured");
}

TEST_F(GoogleAccount, TheCachedTokenServesUntilSixtySecondsBeforeItsExpiry) {
    fake.accept_refresh_token("1//rt");
    ASSERT_TRUE(google::store_refresh_token(*secrets, google::kSecretAccount, "1//rt"));
    // The time is passed in, so the boundary is tested exactly, without waiting or depending on
    // the clock.
    const std::int64_t now = 1'700'000'000;
    struct Case {
        std::int64_t left;
        bool refreshed;
    };
    // With 61 seconds left the cached token is returned; with 60 it is already renewed, as with 59
    // or when it expired 5 seconds ago. A token therefore needs strictly more than 60 seconds left
    // to be used.
    for (const Case c : {Case{61, false}, Case{59, true}, Case{60, true}, Case{-5, true}}) {
        state.google->tokens.set(gs::GoogleTokenCache{"cached", now + c.left});
        // Earlier rounds have already called the endpoint, so the check uses the difference: one
        // new request for a renewal, none for a cached answer.
        const std::size_t before = fake.count("POST", "/token");
        auto t = gs::google_access_token_at(state, now);
        ASSERT_TRUE(t) << t.error().to_string();
        EXPECT_EQ(fake.count("POST", "/token") - before, c.refreshed ? 1u : 0u) << c.left;
        EXPECT_EQ(*t == "cached", !c.refreshed) << c.left;
        if (c.refreshed) {
            // The new expiry counts from the time passed in plus the fake's 3600 seconds, not from
            // the old expiry.
            EXPECT_EQ(cache().expires_at, now + 3600);
        }
    }
    // No expires_in: an hour.
    fake.expires_in = -1;
    // An empty cache forces a renewal, so the expiry checked next comes from an answer without the
    // field.
    state.google->tokens.set({});
    ASSERT_TRUE(gs::google_access_token_at(state, now));
    EXPECT_EQ(cache().expires_at, now + 3600);
    // Renewals leave the stored refresh token as it was.
    EXPECT_EQ(stored_refresh(), "1//rt");
}

// Only an answer that rules the account out disconnects it: nothing to
// renew with, or the endpoint refusing the grant with an OAuth error. A
// renewal that got no usable answer leaves the account as it was, for the
// next call to try again; a renewal that works marks it connected.
TEST_F(GoogleAccount, ARenewalMarksTheAccountByWhatTheEndpointAnswered) {
    // One state of the store and the endpoint, with the outcome expected. An empty after means the
    // connection must stay whatever it was, and an empty message means the text is not compared.
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::function<void()> arrange;
        bool renewed;
        std::optional<gs::Connection> after;  // none: as it was
        std::string message;
    };
    // The status code alone does not decide. A 400 carrying an HTML page leaves the account alone,
    // while a 401 with an OAuth error in JSON disconnects it. The revoked token needs no scripted
    // reply, because the fake was never told to accept it.
    const Case cases[] = {
        {"nothing stored", std::nullopt, [] {}, false, gs::Connection::not_connected,
         "no stored Google refresh token for default"},
        {"grant revoked", "1//revoked", [] {}, false, gs::Connection::not_connected, ""},
        {"client refused", "1//rt", [&] { fake.script_token({{401, R"({"error":"invalid_client"})"}}); }, false,
         gs::Connection::not_connected, ""},
        {"endpoint down", "1//rt", [&] { fake.script_token({{503, "later"}}); }, false, std::nullopt, ""},
        {"a proxy's page", "1//rt", [&] { fake.script_token({{400, "<html>bad gateway</html>"}}); }, false,
         std::nullopt, ""},
        {"unreadable answer", "1//rt", [&] { fake.script_token({{200, "<html>hello</html>"}}); }, false,
         std::nullopt, ""},
        {"connection dropped", "1//rt", [&] { fake.drop_token_requests(1); }, false, std::nullopt, ""},
        {"renewed", "1//rt", [] {}, true, gs::Connection::connected, ""},
    };
    fake.accept_refresh_token("1//rt");
    // Each case runs from both starting states, 16 runs in all. With one state alone, a connection
    // left untouched could not be told from one set to that same value.
    for (const gs::Connection before : {gs::Connection::connected, gs::Connection::not_connected}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.what) + (before == gs::Connection::connected ? ", connected" : ", not connected");
            // Clears what the previous case stored, which the case with nothing stored depends on.
            secrets->remove(google::kSecretService, google::kSecretAccount);
            if (c.stored) {
                ASSERT_TRUE(google::store_refresh_token(*secrets, google::kSecretAccount, *c.stored));
            }
            // Scripts the endpoint just before the call, so the prepared reply or dropped
            // connection meets this case's renewal.
            c.arrange();
            // Sets the stored setting along with the value in memory; the last check of the loop
            // needs the row even where the renewal changes nothing.
            gs::set_connection(state, before);
            // An expiry of 10 is long past, so the old token cannot be served and the call has to
            // renew.
            state.google->tokens.set(gs::GoogleTokenCache{"old", 10});
            auto t = gs::google_access_token(state);
            ASSERT_EQ(bool(t), c.renewed) << name;
            if (!c.renewed) {
                // A failed renewal empties the cache in all the failing cases, including those
                // that may be tried again.
                EXPECT_FALSE(cache().access_token) << name;
                // An error is retryable exactly when the connection is left as it was; a
                // disconnecting answer is final.
                EXPECT_EQ(gs::token_retryable(t.error()), !c.after) << name;
                if (!c.message.empty()) {
                    EXPECT_EQ(t.error().to_string(), c.message) << name;
                }
            }
            // For example, with the endpoint down and the account connected before, after is
            // empty, so connected and the setting 1 are expected.
            const gs::Connection want = c.after.value_or(before);
            EXPECT_EQ(state.google->connection.get(), want) << name;
            EXPECT_EQ(setting(), want == gs::Connection::connected ? "1" : "0") << name;
        }
    }
}

TEST_F(GoogleAccount, ConnectSignsInThroughTheBrowserAndStoresTheRefreshToken) {
    // The handler blocks until the sign-in ends, so it runs on another thread while this one waits
    // for the link and follows it.
    auto answer = std::async(std::launch::async, [&] { return gs::handle_google_connect(state, {20}); });
    ASSERT_TRUE(quillo_test::eventually([&] { return !launcher->urls().empty(); }));
    const std::string auth = launcher->urls().front();
    ASSERT_TRUE(auth.starts_with(fake.base() + "/o/oauth2/v2/auth?")) << auth;
    // The 200 comes from the loopback listener at the end of the redirect; the sign-in page itself
    // answers 302.
    EXPECT_EQ(follow(auth), 200);
    EXPECT_EQ(answer.get(), (Json{{"ok", true}, {"connected", true}}));

    // The verifier sent is the one behind the challenge the browser carried.
    EXPECT_EQ(GoogleFake::s256(fake.last_verifier()), fake.last_challenge());
    // The code exchange is the last request the fake has seen, and its redirect address must be a
    // loopback one.
    const auto sent = GoogleFake::form(fake.requests().back().body);
    EXPECT_EQ(sent.at("grant_type"), "authorization_code");
    EXPECT_TRUE(sent.at("redirect_uri").starts_with("http://127.0.0.1:"));
    ASSERT_TRUE(stored_refresh());
    EXPECT_TRUE(stored_refresh()->starts_with("1//fake-refresh-"));
    EXPECT_TRUE(cache().access_token);
    EXPECT_EQ(state.google->connection.get(), gs::Connection::connected);
    EXPECT_EQ(setting(), "1");

    // A second sign-in whose answer has no refresh token keeps the first one.
    const auto first = stored_refresh();
    fake.issue_refresh_token = false;
    // A fresh launcher starts with no links. With the old one, the wait below would succeed at
    // once on the first sign-in's link.
    launcher = std::make_shared<platform::RecordingLauncher>();
    state.images->launcher = launcher;
    auto again = std::async(std::launch::async, [&] { return gs::handle_google_connect(state, {20}); });
    ASSERT_TRUE(quillo_test::eventually([&] { return !launcher->urls().empty(); }));
    EXPECT_EQ(follow(launcher->urls().front()), 200);
    EXPECT_EQ(again.get()["connected"], true);
    // The answer still says connected: a missing refresh token does not erase the stored one or
    // fail the sign-in.
    EXPECT_EQ(stored_refresh(), first);
}

TEST_F(GoogleAccount, AFailedConnectChangesNothing) {
    // The exchange refused: no token, no state, no setting.
    fake.script_token({{400, R"({"error":"invalid_grant"})"}});
    auto answer = std::async(std::launch::async, [&] { return gs::handle_google_connect(state, {20}); });
    ASSERT_TRUE(quillo_test::eventually([&] { return !launcher->urls().empty(); }));
    // The page's status is not checked; this test is about the handler's answer and what is left
    // behind.
    follow(launcher->urls().front());
    EXPECT_EQ(answer.get(), (Json{{"ok", false},
                                  {"error", R"(google token exchange failed (400 Bad Request): {"error":"invalid_grant"})"}}));
    EXPECT_FALSE(stored_refresh());
    EXPECT_FALSE(cache().access_token);
    // Unknown is the state before any sign-in or status question, so a failed connect does not
    // record a disconnect either.
    EXPECT_EQ(state.google->connection.get(), gs::Connection::unknown);
    EXPECT_FALSE(setting());

    // The store refusing the token is the answer.
    secrets->fail_writes("disk full");
    launcher = std::make_shared<platform::RecordingLauncher>();
    state.images->launcher = launcher;
    auto stored = std::async(std::launch::async, [&] { return gs::handle_google_connect(state, {20}); });
    ASSERT_TRUE(quillo_test::eventually([&] { return !launcher->urls().empty(); }));
    follow(launcher->urls().front());
    const Json j = stored.get();
    EXPECT_EQ(j["ok"], false);
    // The exchange did yield an access token, but it must not stay in memory when the refresh
    // token could not be saved.
    EXPECT_FALSE(cache().access_token);
    EXPECT_FALSE(setting());

    // Without either half of the client the connect refuses before any
    // browser opens.
    for (const char* missing : {"QUILLO_GOOGLE_CLIENT_ID", "QUILLO_GOOGLE_CLIENT_SECRET"}) {
        // Restored at the end of each round, so exactly one of the two variables is missing at a
        // time.
        ScopedEnv unset{missing, nullptr};
        launcher = std::make_shared<platform::RecordingLauncher>();
        state.images->launcher = launcher;
        // Called directly, with no browser thread: the refusal comes before any waiting.
        EXPECT_EQ(gs::handle_google_connect(state, {1}),
                  (Json{{"ok", false}, {"error", "no Google OAuth client configured"}}))
            << missing;
        EXPECT_TRUE(launcher->urls().empty()) << missing;
    }
    // Both client variables are back by now, so the refusal comes from the switch. With it off,
    // status gives the same error instead of a connected value.
    state.batches->switches.google.set(false);
    EXPECT_EQ(gs::handle_google_connect(state, {1}), (Json{{"ok", false}, {"error", "google_import_disabled"}}));
    EXPECT_EQ(gs::handle_google_status(state), (Json{{"ok", false}, {"error", "google_import_disabled"}}));
}

TEST_F(GoogleAccount, StatusAnswersFromMemoryThenTheSettingThenTheStore) {
    const Json yes{{"ok", true}, {"connected", true}};
    const Json no{{"ok", true}, {"connected", false}};
    // The setting is the row before the question, and setting_after is the row the answer must
    // leave behind.
    struct Case {
        const char* what;
        std::optional<const char*> setting;
        bool stored;
        Json want;
        std::optional<std::string> setting_after;
    };
    // A setting of 1 or 0 wins over the store, even when they disagree: 0 beside a stored token
    // still answers no. Without a row the store decides and the answer is written back as 1 or 0.
    // The value 'true' beside a stored token answers yes and is replaced by 1.
    const Case cases[] = {
        {"setting 1, nothing stored", "1", false, yes, "1"},
        {"setting 0, a token stored", "0", true, no, "0"},
        {"no setting, a token stored", std::nullopt, true, yes, "1"},
        {"no setting, nothing stored", std::nullopt, false, no, "0"},
        {"setting 'true', a token stored", "true", true, yes, "1"},
    };
    for (const auto& c : cases) {
        // Drops the answer the previous case left in memory; otherwise the setting and the store
        // would not be consulted.
        state.google->connection.set(gs::Connection::unknown);
        {
            // The inner block releases the writer before put_setting and the handler lock it
            // again.
            auto w = state.writer->lock();
            ASSERT_TRUE(w->execute("DELETE FROM settings WHERE key = 'google_connected'"));
        }
        if (c.setting) put_setting(*c.setting);
        secrets->remove(google::kSecretService, google::kSecretAccount);
        if (c.stored) {
            ASSERT_TRUE(google::store_refresh_token(*secrets, google::kSecretAccount, "1//rt"));
        }
        EXPECT_EQ(gs::handle_google_status(state), c.want) << c.what;
        EXPECT_EQ(setting(), c.setting_after) << c.what;
        // The next question answers from memory: the store is no longer asked.
        secrets->fail_reads("asked again");
        EXPECT_EQ(gs::handle_google_status(state), c.want) << c.what;
        // Reads work again for the next case, which may need the store.
        secrets->fail_reads(std::nullopt);
    }
}

TEST_F(GoogleAccount, DisconnectForgetsBothEntriesAndKeepsPhotos) {
    // Written under both service names, so that a token left in the legacy entry could not
    // reconnect the account later.
    ASSERT_TRUE(secrets->write(google::kSecretService, google::kSecretAccount, "1//rt"));
    ASSERT_TRUE(secrets->write(google::kLegacySecretService, google::kSecretAccount, "1//old"));
    // The expiry lies far ahead, so an empty cache afterwards is the disconnect's doing and not
    // the token's age.
    state.google->tokens.set(gs::GoogleTokenCache{"at", 1'900'000'000});
    state.google->connection.set(gs::Connection::connected);
    {
        auto w = state.writer->lock();
        // A catalog row of the Google kind, which the disconnect must leave in place.
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind, provider_ref) VALUES ('Google Photos', '', 'google', 'default')"));
    }
    EXPECT_EQ(gs::handle_google_disconnect(state), (Json{{"ok", true}}));
    EXPECT_FALSE(stored_refresh());
    // The dereference takes the successful read, so the check is that the entry is absent rather
    // than that reading failed.
    EXPECT_FALSE(*secrets->read(google::kLegacySecretService, google::kSecretAccount));
    EXPECT_FALSE(cache().access_token);
    EXPECT_EQ(setting(), "0");
    // The status after a disconnect does not ask the store.
    secrets->fail_reads("asked");
    EXPECT_EQ(gs::handle_google_status(state), (Json{{"ok", true}, {"connected", false}}));
    // Nothing stored: still fine.
    EXPECT_EQ(gs::handle_google_disconnect(state), (Json{{"ok", true}}));
    // Locked only after the last handler call, since the handlers use the writer themselves.
    auto w = state.writer->lock();
    // One dereference unwraps the result of the query and the other the value, leaving the count.
    EXPECT_EQ(**w->query_i64("SELECT COUNT(*) FROM catalogs WHERE kind = 'google'"), 1);
}

TEST_F(GoogleAccount, RevealOpensOnlyPickedPhotos) {
    // The gp: prefix is removed and the rest is appended to the configured web address under
    // /lr/photo/.
    EXPECT_EQ(gs::handle_google_reveal(state, {"gp:AF1Qip-x_Y9"}),
              (Json{{"ok", true}, {"url", "https://photos.example.test/lr/photo/AF1Qip-x_Y9"}}));
    EXPECT_EQ(launcher->urls(), std::vector<std::string>{"https://photos.example.test/lr/photo/AF1Qip-x_Y9"});
    // The prefix is matched with its case, and what follows must be non-empty and free of
    // characters that would change the link, such as a slash or a hash sign.
    for (const char* id : {"gp:", "gp:a/b", "GP:abc", "ap:123", "gp:../x", "gp:a#b"})
        EXPECT_EQ(gs::handle_google_reveal(state, {id}), (Json{{"ok", false}, {"error", "not_google"}})) << id;
    // Still the one link from the first reveal: a refused id opens nothing.
    EXPECT_EQ(launcher->urls().size(), 1u);
    // A browser that does not open does not change the answer.
    launcher->fail_urls("no browser");
    // The link is in the answer either way, so a launcher failure is not reported as an error.
    EXPECT_EQ(gs::handle_google_reveal(state, {"gp:z"})["ok"], true);
}

// A launcher whose every call throws: the sign-in ends in an exception.
struct ThrowingLauncher final : platform::Launcher {
    bool reveal(const std::filesystem::path&) override { throw std::runtime_error("launcher broke"); }
    std::optional<std::string> open_url(std::string_view) override { throw std::runtime_error("launcher broke"); }
    bool open_with_app(std::string_view, std::string_view) override { throw std::runtime_error("launcher broke"); }
    bool open_app(std::string_view) override { throw std::runtime_error("launcher broke"); }
};

// However the connect's thread ends, the request gets an answer.
TEST_F(GoogleAccount, TheConnectRouteAnswersWhenTheSignInThrows) {
    // Replaced before the server starts, so the request thread sees no change of launcher.
    state.images->launcher = std::make_shared<ThrowingLauncher>();
    Router router;
    // Routes go in first, because the router is moved into the server below.
    gs::register_routes(router, state);
    ServerOptions opt;
    // Port 0 lets the system pick a free port; start returns the one chosen.
    opt.port = 0;
    opt.io_threads = 2;
    opt.stop_grace = std::chrono::milliseconds(500);
    HttpServer server(std::move(router), std::vector<Middleware>{}, opt);
    const auto port = server.start();
    ASSERT_TRUE(port);
    quillo_test::Client client(*port);
    // No token header is sent, since the server is built with an empty list of middleware. The
    // client's own limit ends the test if the route never answers.
    const auto r = client.request("POST", "/google/connect", {}, "", 15000);
    EXPECT_EQ(r.status, 200);
    // With exceptions turned off, a body that is not JSON parses to a discarded value, so the
    // comparison fails and prints the body instead of throwing.
    EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"ok", false}, {"error", "google connect failed"}})) << r.body;
}

}  // namespace
