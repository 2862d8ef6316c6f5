#include "app/cloud/oauth.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <thread>

#include "app/cloud/lrcloud_stand_in.h"
#include "core/support/config.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace oauth = quillo_tauri::lrcloud::oauth;
namespace platform = quillo_tauri::platform;
using quillo_core::lrcloud::ApiError;
using Kind = ApiError::Kind;
using quillo_test::LrCloudStandIn;
using quillo_test::ScopedEnv;

namespace {

// A file that cannot be read comes back as "", so a comparison with a token fails instead of
// throwing.
std::string slurp(const std::filesystem::path& p) { return quillo_core::read_file(p).value_or(""); }

constexpr const char* kRedirect = "adobe+0123456789abcdef0123456789abcdef01234567://adobeid/standin-client";

// The Location header of a GET, read with libcurl as a browser would get it
// (libcurl's own resolution does not take schemes as long as Adobe's).
std::string location_of(const std::string& url) {
    // Following redirects is off by default in libcurl, so the transfer ends at the redirect
    // response and its headers can be read.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Drops the body. Returning the full size matters, since libcurl aborts the transfer on any
    // other count. The unary plus makes the lambda a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    std::string loc;
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &loc);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* user) {
        std::string_view line(p, s * n);
        // Both spellings are 10 characters long, so cutting 10 leaves just the value. libcurl
        // passes the whole header line with its CR LF, which is trimmed below.
        if (line.size() > 10 && (line.starts_with("Location: ") || line.starts_with("location: "))) {
            line.remove_prefix(10);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            *static_cast<std::string*>(user) = std::string(line);
        }
        return s * n;
    });
    // A failed transfer gives "", which the callers' prefix check or deliver_redirect then turns
    // down.
    if (curl_easy_perform(c) != CURLE_OK) loc.clear();
    curl_easy_cleanup(c);
    return loc;
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. If stat
    // fails, the zeroed struct gives 0, which matches no expected mode.
    return st.st_mode & 07777;
}

std::string read_all(const std::filesystem::path& p) { return slurp(p); }

// Members are built in the order declared: home comes first because the store's path lies under
// it, and server comes before ims, which needs its address.
struct SignIn : ::testing::Test {
    quillo_test::IsolatedHome home;
    LrCloudStandIn server;
    ScopedEnv ims{"QUILLO_ADOBE_IMS_URL", server.base().c_str()};
    // The id is set with a blank on each side, and the whole flow has to succeed with it.
    ScopedEnv id{"QUILLO_ADOBE_CLIENT_ID", " standin-client "};
    ScopedEnv redirect{"QUILLO_ADOBE_REDIRECT_URI", kRedirect};
    std::shared_ptr<platform::FileSecretStore> store =
        std::make_shared<platform::FileSecretStore>(home.path() / "support" / "secrets");

    // Asks the store for the path, so the tests read the very file the cache writes.
    std::filesystem::path secret_file() const {
        return store->entry_path(oauth::kSecretService, oauth::kSecretAccount);
    }
    std::string log_text() const { return read_all(home.path() / ".local/state/quillo/quillo.log"); }
    // Checks the secrets the server has recorded up to this call, so it belongs at the end of a
    // test.
    void expect_no_secret_in_log() const {
        const std::string log = log_text();
        for (const auto& s : server.secrets_seen()) EXPECT_EQ(log.find(s), std::string::npos) << "log shows " << s;
    }
};

}  // namespace

TEST_F(SignIn, WholeFlowRotationAndSingleFlight) {
    auto auth = oauth::begin_auth();
    ASSERT_TRUE(auth) << auth.error().to_string();
    const std::string loc = location_of(auth->url());
    ASSERT_TRUE(loc.starts_with(std::string(kRedirect) + "?code=")) << loc;
    // Delivered before anyone waits: the result has to be held until wait collects it.
    EXPECT_TRUE(oauth::deliver_redirect(loc));
    EXPECT_FALSE(oauth::deliver_redirect(loc));  // used once only
    // wait is called on an rvalue and uses the sign-in up, so auth is not touched afterwards.
    auto code = std::move(*auth).wait(std::chrono::seconds(5));
    ASSERT_TRUE(code) << code.error().to_string();
    auto tokens = oauth::exchange_code(*code);
    ASSERT_TRUE(tokens) << tokens.error().to_string();
    ASSERT_TRUE(tokens->refresh_token);
    EXPECT_GT(tokens->expires_at, oauth::unix_now() + 3500);

    oauth::TokenCache cache(store);
    cache.set(*tokens);
    // set writes through to disk. The file holds the refresh token and nothing else, so the access
    // token is not in it.
    EXPECT_EQ(read_all(secret_file()), *tokens->refresh_token);
    EXPECT_EQ(mode_of(secret_file()), 0600u);
    EXPECT_EQ(mode_of(secret_file().parent_path()), 0700u);
    // The exchange sent the four pairs and no redirect URI.
    const auto posts = server.requests_to("/ims/token/v3");
    ASSERT_EQ(posts.size(), 1u);
    auto form = LrCloudStandIn::form(posts[0].body);
    EXPECT_EQ(form.size(), 4u);
    EXPECT_EQ(form["grant_type"], "authorization_code");

    // A renewal that rotates the refresh token replaces the stored one.
    server.rotate_refresh_tokens = true;
    const std::string old_rt = *tokens->refresh_token;
    // The token still has about an hour to run, so it is the true argument that forces this
    // renewal.
    auto renewed = cache.token_at(oauth::unix_now(), true);
    ASSERT_TRUE(renewed) << renewed.error().to_string();
    EXPECT_NE(*renewed, tokens->access_token);
    const std::string new_rt = read_all(secret_file());
    EXPECT_NE(new_rt, old_rt);
    // File, cache and server must agree on the new token; a cache left with the old one would fail
    // at its next renewal.
    EXPECT_EQ(cache.snapshot()->refresh_token, new_rt);
    EXPECT_TRUE(server.live_refresh_tokens().contains(new_rt));
    EXPECT_EQ(mode_of(secret_file()), 0600u);

    // Without rotation the used token is kept.
    server.rotate_refresh_tokens = false;
    ASSERT_TRUE(cache.token_at(oauth::unix_now(), true));
    EXPECT_EQ(cache.snapshot()->refresh_token, new_rt);

    // Ten callers on a token with 300 s left: one renewal.
    auto snap = *cache.snapshot();
    // One fixed time for all callers, so that exactly 300 s and 301 s are tested however long the
    // threads take.
    const std::int64_t now = oauth::unix_now();
    snap.expires_at = now + 300;
    cache.set_in_memory(snap);
    // Keeps the first renewal under way while the other callers arrive; they have to wait for its
    // result and not start their own.
    server.token_delay = std::chrono::milliseconds(300);
    const std::size_t before = server.requests_to("/ims/token/v3").size();
    std::vector<std::string> got(10);
    {
        // The jthreads join when this block ends, so all ten results are in before the checks.
        // Each thread writes its own slot, which needs no lock.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 10; ++i)
            callers.emplace_back([&, i] {
                auto t = cache.token_at(now, false);
                got[i] = t ? *t : "error: " + t.error().to_string();
            });
    }
    EXPECT_EQ(server.requests_to("/ims/token/v3").size(), before + 1);
    for (auto& g : got) EXPECT_EQ(g, cache.snapshot()->access_token);
    // 301 s left: used as is.
    snap = *cache.snapshot();
    // With the case above this pins the limit: 300 s left renews, 301 s does not.
    snap.expires_at = now + 301;
    cache.set_in_memory(snap);
    ASSERT_TRUE(cache.token_at(now, false));
    EXPECT_EQ(server.requests_to("/ims/token/v3").size(), before + 1);

    // After a restart the cache starts empty and renews from the stored token.
    oauth::TokenCache restarted(store);
    auto fresh = restarted.access_token(false);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    expect_no_secret_in_log();
}

TEST_F(SignIn, TokenEndpointRefusals) {
    // A refresh token the service does not know: a dead grant.
    auto dead = oauth::refresh_with(*store, "RT-unknown", 0);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind, Kind::SignInRequired);

    // Another refusal keeps its body as the message, without the secrets
    // that were sent, cut at 1 KiB.
    server.echo_token_requests = true;
    // The slash and the plus change under form encoding, while "very" reads the same in both
    // spellings, so the search below finds the token raw or encoded.
    const std::string secret_rt = "RT-very/secret+value";
    auto other = oauth::refresh_with(*store, secret_rt, 0);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, Kind::Http);
    EXPECT_EQ(other.error().status, 400);
    const std::string text = other.error().to_string();
    EXPECT_EQ(text.find("very"), std::string::npos) << text;
    EXPECT_NE(text.find("refresh_token=…"), std::string::npos) << text;
    // The limit holds for the message alone; to_string puts the "Lightroom HTTP 400: " prefix in
    // front of it.
    EXPECT_LE(other.error().message->size(), 1024u);
    EXPECT_TRUE(text.starts_with("Lightroom HTTP 400: {")) << text;

    // With nothing stored, a refresh asks for a sign-in.
    auto none = oauth::refresh(*store, std::nullopt, 0);
    // Relies on the store still being empty, so neither refusal above may have written a token.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, Kind::SignInRequired);

    // A transport failure is a network error.
    ScopedEnv gone("QUILLO_ADOBE_IMS_URL", "http://127.0.0.1:1");
    auto net = oauth::refresh_with(*store, "x", 0);
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error().kind, Kind::Network);
    // Plain http elsewhere than on a loopback host is never contacted.
    ScopedEnv plain("QUILLO_ADOBE_IMS_URL", "http://ims.example.com");
    EXPECT_EQ(oauth::refresh_with(*store, "x", 0).error().kind, Kind::Network);
}

TEST_F(SignIn, FailedStoresAreLoggedWithoutTheToken) {
    auto fake = std::make_shared<platform::FakeSecretStore>();
    fake->fail_writes("keychain locked");
    oauth::TokenCache cache(fake);
    // The expiry of 10 is long past, yet snapshot returns the token: it hands out what is held
    // without renewing.
    cache.set({"AT-secret-1", "RT-secret-1", 10});
    EXPECT_EQ(cache.snapshot()->access_token, "AT-secret-1");  // kept in memory
    // A rotation the store refuses stays in memory too.
    server.rotate_refresh_tokens = true;
    auto auth = oauth::begin_auth();
    ASSERT_TRUE(auth);
    ASSERT_TRUE(oauth::deliver_redirect(location_of(auth->url())));
    auto code = std::move(*auth).wait(std::chrono::seconds(5));
    ASSERT_TRUE(code);
    auto t = oauth::exchange_code(*code);
    ASSERT_TRUE(t);
    // The store refuses the write, but the call must still succeed, or the caller would lose the
    // rotated token.
    auto rotated = oauth::refresh_with(*fake, *t->refresh_token, 0);
    ASSERT_TRUE(rotated);
    EXPECT_NE(rotated->refresh_token, t->refresh_token);
    const std::string log = log_text();
    EXPECT_NE(log.find("[quillo] lightroom cloud: could not store the refresh token: keychain locked"), std::string::npos)
        << log;
    // This token was never sent to the server, so the check of the server's secrets does not cover
    // it.
    EXPECT_EQ(log.find("RT-secret-1"), std::string::npos);
    expect_no_secret_in_log();
}

TEST(SignInRedirects, DeliverRedirectRules) {
    ScopedEnv ims("QUILLO_ADOBE_IMS_URL", "https://ims.example");
    struct Row {
        const char* name;
        std::string query;  // after the state
        std::string want;   // "code:" + code or "error:" + text
    };
    // In "a+b%2Bc" the plus becomes a blank before %2B becomes a plus; the other order would give
    // "a b c". An error outranks a code in the same redirect, and an empty code counts as none.
    const std::vector<Row> rows = {
        {"two codes: the second", "&code=one&code=two", "code:two"},
        {"plus and escapes", "&code=a+b%2Bc", "code:a b+c"},
        {"error alone", "&error=access_denied", "error:adobe sign-in failed: access_denied"},
        {"error and description", "&error=access_denied&error_description=user+said+no&code=x",
         "error:adobe sign-in failed: access_denied: user said no"},
        {"empty code", "&code=", "error:adobe sign-in failed: no authorization code in the redirect"},
        {"no code", "&other=1", "error:adobe sign-in failed: no authorization code in the redirect"},
    };
    for (const auto& row : rows) {
        auto auth = oauth::begin_auth_with("cid", kRedirect);
        ASSERT_TRUE(auth);
        // Scheme, host and path play no part here; the state alone picks the sign-in.
        const std::string url = "anything://x/y?state=" + quillo_core::lrcloud::form_escape(auth->state()) + row.query;
        // True means that a waiting sign-in took the redirect, even when what it carries is an
        // error.
        EXPECT_TRUE(oauth::deliver_redirect(url)) << row.name;
        auto r = std::move(*auth).wait(std::chrono::seconds(1));
        EXPECT_EQ(r ? "code:" + r->code : "error:" + r.error().to_string(), row.want) << row.name;
    }
    EXPECT_FALSE(oauth::deliver_redirect("not a url"));
    EXPECT_FALSE(oauth::deliver_redirect("adobe+x://adobeid/x?code=c"));
    EXPECT_FALSE(oauth::deliver_redirect("adobe+x://adobeid/x?code=c&state=unknown"));

    // A dropped sign-in no longer takes its redirect; a replaced one is abandoned.
    std::string state;
    {
        auto auth = oauth::begin_auth_with("cid", kRedirect);
        // The state is copied out because the sign-in ends with this block and takes its table
        // entry with it.
        state = auth->state();
    }
    EXPECT_FALSE(oauth::deliver_redirect("x:/?state=" + state + "&code=c"));
    auto timed = oauth::begin_auth_with("cid", kRedirect);
    auto t = std::move(*timed).wait(std::chrono::milliseconds(50));
    EXPECT_EQ(t.error().to_string(), "adobe sign-in: timed out waiting for the browser");
}

TEST(SignInRedirects, Configuration) {
    ScopedEnv unset_id("QUILLO_ADOBE_CLIENT_ID", nullptr);
    ScopedEnv unset_uri("QUILLO_ADOBE_REDIRECT_URI", nullptr);
    // This build carries no Adobe registration.
    auto none = oauth::begin_auth();
    ASSERT_FALSE(none);
    // With both settings missing the client id is reported first; the redirect URI is named once
    // the id is set.
    EXPECT_EQ(none.error().to_string(), "Adobe client id not configured (QUILLO_ADOBE_CLIENT_ID)");
    ScopedEnv id("QUILLO_ADOBE_CLIENT_ID", "cid");
    EXPECT_EQ(oauth::begin_auth().error().to_string(), "Adobe redirect URI not configured (QUILLO_ADOBE_REDIRECT_URI)");
    for (const char* loopback : {"http://127.0.0.1:9999/cb", "http://localhost/cb", "https://localhost/cb"}) {
        ScopedEnv uri("QUILLO_ADOBE_REDIRECT_URI", loopback);
        // The lambda gives the lock back on return, so it is not held across begin_auth. A refused
        // start must leave the table at this size.
        const std::size_t waiting = [] {
            std::lock_guard lock(oauth::PENDING().mu);
            return oauth::PENDING().by_state.size();
        }();
        auto r = oauth::begin_auth();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "a loopback Adobe redirect URI is for development builds only");
        std::lock_guard lock(oauth::PENDING().mu);
        EXPECT_EQ(oauth::PENDING().by_state.size(), waiting) << loopback;
    }
    // An id of blanks alone counts as not configured, for the exchange and the refresh alike.
    ScopedEnv blank("QUILLO_ADOBE_CLIENT_ID", "   ");
    EXPECT_EQ(oauth::exchange_code({"c", "s", "v"}).error().kind, Kind::SignInRequired);
    EXPECT_EQ(oauth::refresh_with(*std::make_shared<platform::FakeSecretStore>(), "r", 0).error().kind,
              Kind::SignInRequired);
}
