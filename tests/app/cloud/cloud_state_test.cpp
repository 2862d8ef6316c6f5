// The cloud source's state, sign-in and listing mirror against the stand-in
// service, over a real migrated database.
#include "app/cloud/cloud_state.h"

#include <thread>

#include "app/batch/batch_state.h"
#include "app/cloud/http.h"
#include "app/cloud/hires.h"
#include "app/cloud/routes.h"
#include "app/images/image_fixtures.h"
#include "app/images/thumb_cache.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "app/cloud/sync_listing.h"
#include "app/images/images_state.h"
#include "app/platform/launcher.h"
#include "app/platform/secret_store.h"
#include "app/wiring/state.h"
#include "core/migrations/database_migrations.h"
#include "core/migrations/settings.h"
#include "core/store/lrcloud_assets.h"
#include "support/test_support.h"

namespace lrs = quillo_tauri::server::lrcloud_source;
namespace api = quillo_tauri::lrcloud::api;
namespace oauth = quillo_tauri::lrcloud::oauth;
using quillo_test::LrCloudStandIn;
using quillo_test::ScopedEnv;
using Reply = LrCloudStandIn::Reply;
using CatalogAsset = LrCloudStandIn::CatalogAsset;
using Json = nlohmann::json;

namespace {

// Ends in the same client id that the fixture sets in QUILLO_ADOBE_CLIENT_ID. The deny mode builds
// its redirect from this address.
constexpr const char* kRedirect = "adobe+0123456789abcdef0123456789abcdef01234567://adobeid/standin-client";

// The user's browser: it follows the authorize address to the stand-in and
// hands the redirect back as the custom-scheme launch would; or it denies
// the sign-in, or never comes back.
class StandInBrowser final : public quillo_tauri::platform::Launcher {
public:
    // `follow` completes the sign-in, `deny` returns an access_denied redirect, and `never` only
    // records the address, so the waiting side runs into its time limit.
    enum class Mode { follow, deny, never };
    explicit StandInBrowser(const LrCloudStandIn* s) : server(s) {}
    // Borrowed from the fixture, not owned. In follow mode the background thread still reads from
    // it after open_url has returned.
    const LrCloudStandIn* server;
    Mode mode = Mode::follow;
    // Recorded in every mode before anything else happens, so tests can check both what was opened
    // and that nothing was.
    std::vector<std::string> opened;

    bool reveal(const std::filesystem::path&) override { return false; }
    bool open_with_app(std::string_view, std::string_view) override { return false; }
    bool open_app(std::string_view) override { return false; }
    std::optional<std::string> open_url(std::string_view url) override {
        opened.emplace_back(url);
        // An empty optional means that opening the address worked. The sign-in therefore ends in a
        // timeout here and not in a launch error.
        if (mode == Mode::never) return std::nullopt;
        if (mode == Mode::deny) {
            std::string state;
            // The denial must carry the state value from the authorize address, since waiting
            // sign-ins are kept by state and a redirect without it could not be matched to one.
            for (auto& [k, v] : quillo_core::lrcloud::query_pairs(url.substr(url.find('?') + 1)))
                if (k == "state") state = v;
            // Delivered from another thread so that open_url can return first, as a real browser
            // launch does; the caller starts to wait only afterwards. The state is captured by
            // value because this function's locals are gone by then.
            std::thread([state] {
                oauth::deliver_redirect(std::string(kRedirect) + "?error=access_denied&state=" + state);
            }).detach();
            return std::nullopt;
        }
        // The address is copied into a string, since the view passed in may not outlive the call.
        std::thread([u = std::string(url), server = server] {
            quillo_tauri::lrcloud::HttpPool pool;
            quillo_tauri::lrcloud::HttpRequest req;
            req.url = u;
            auto r = pool.perform(req);
            // The pool hands back the 302 itself instead of following it, which suits a target
            // with a custom scheme. Any other answer delivers nothing, and the sign-in then times
            // out.
            if (!r || r->status != 302) return;
            oauth::deliver_redirect(server->last_location());
        }).detach();
        return std::nullopt;
    }
};

// Hands out the fixed token "tok" whatever the argument, so tests of listings and renditions need
// no sign-in.
struct CountingTokens : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string("tok"); }
};

struct CloudState : ::testing::Test {
    quillo_test::TempDir tmp;
    LrCloudStandIn server;
    ScopedEnv ims{"QUILLO_ADOBE_IMS_URL", server.base().c_str()};
    ScopedEnv id{"QUILLO_ADOBE_CLIENT_ID", "standin-client"};
    ScopedEnv redirect{"QUILLO_ADOBE_REDIRECT_URI", kRedirect};
    ScopedEnv api_url{"QUILLO_LRCLOUD_API_URL", (server.base() + "/v2").c_str()};
    // Kept as a shared pointer beside the state, so a test can look into the same store that the
    // sign-in code writes to.
    std::shared_ptr<quillo_tauri::platform::FakeSecretStore> secrets =
        std::make_shared<quillo_tauri::platform::FakeSecretStore>();
    std::shared_ptr<StandInBrowser> browser = std::make_shared<StandInBrowser>(&server);
    std::optional<quillo_tauri::server::ServerState> state;
    lrs::CloudContext ctx;

    void SetUp() override {
        auto gate = quillo_core::db::DbGate::open((tmp.path() / "q.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        {
            // The inner block releases the writer lock once the tables exist, before the gate is
            // handed on to the server state.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp.path() / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
        state->lrcloud = lrs::LrCloudState::new_(false, secrets);
        state->images->launcher = browser;
        ctx = lrs::CloudContext(*state);
    }

    // The fallback "absent" keeps a setting that was never written apart from a stored "0".
    std::string setting() {
        auto w = state->writer->lock();
        return quillo_core::database_migrations::get_setting(*w, "lrcloud_connected", "absent");
    }
    api::Client client() {
        auto c = api::Client::new_(server.base() + "/v2", "standin-client", std::make_shared<CountingTokens>());
        // Two retries without a pause: the retry path still runs, but failing answers do not slow
        // the tests.
        c.retry_delays_ms = {0, 0};
        return c;
    }
    // Takes the writer lock itself, so tests call it outside the blocks that hold that lock. A
    // query without a value gives -1, which no expected count can equal.
    std::int64_t q(const std::string& sql) {
        auto w = state->writer->lock();
        return w->query_i64(sql)->value_or(-1);
    }
};

}  // namespace

// The stored text must be exactly "1". Other spellings of true, a leading zero or blank, and a
// missing setting all count as not connected.
TEST(LrCloudSetting, ConnectedOnlyForExactlyOne) {
    struct Case {
        std::optional<std::string> stored;
        bool connected;
    } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"01", false}, {" 1", false}, {std::nullopt, false}};
    for (const auto& c : cases) EXPECT_EQ(lrs::connected_from_setting(c.stored), c.connected) << c.stored.value_or("-");
}

// Runs the whole sign-in for every outcome and checks that the reply, the flag in memory, the
// stored setting and the status reply agree.
TEST_F(CloudState, ConnectOutcomes) {
    const std::string account_ok = R"({"id":"u1","full_name":"Ada Lovelace","email":"ada@example.org",
                                      "entitlement":{"status":"subscriber"}})";
    struct Case {
        const char* name;
        StandInBrowser::Mode browser;
        // An empty list stands for a request the case does not get to: a timeout or a denial ends
        // before the account, and a bad account ends before the catalog.
        std::vector<Reply> account, catalog;
        Json answer;  // "detail" compared by prefix when it ends with "*"
        bool connected;
    };
    // The catalog decides about entitlement, not the account's status field: status "none" still
    // connects, while a catalog answer of 403 or 404 gives lrcloud_not_entitled. A 401 for the
    // account asks for a new sign-in, and a 501 is reported as a network error with its number.
    const std::vector<Case> cases = {
        {"success", StandInBrowser::Mode::follow, {Reply::ok(account_ok)}, {Reply::ok(R"({"id":"cat-1"})")},
         Json{{"ok", true}, {"account", {{"name", "Ada Lovelace"}, {"email", "ada@example.org"}}}}, true},
        {"not entitled still connects", StandInBrowser::Mode::follow,
         {Reply::ok(R"({"id":"u2","entitlement":{"status":"none"}})")}, {Reply::ok(R"({"id":"cat-1"})")},
         Json{{"ok", true}, {"account", {{"name", nullptr}, {"email", nullptr}}}}, true},
        {"browser never returns", StandInBrowser::Mode::never, {}, {},
         Json{{"ok", false}, {"error", "lrcloud_auth_timeout"},
              {"detail", "adobe sign-in: timed out waiting for the browser"}},
         false},
        {"denied", StandInBrowser::Mode::deny, {}, {},
         Json{{"ok", false}, {"error", "lrcloud_auth_denied"}, {"detail", "adobe sign-in failed: access_denied"}},
         false},
        {"account without id", StandInBrowser::Mode::follow, {Reply::ok(R"({"full_name":"x"})")}, {},
         Json{{"ok", false}, {"error", "lrcloud_network"},
              {"detail", "unexpected Lightroom response: account without id"}},
         false},
        {"account refused", StandInBrowser::Mode::follow, {Reply::status_of(401)}, {},
         Json{{"ok", false}, {"error", "lrcloud_reauth_required"}, {"detail", "Adobe sign-in required"}}, false},
        {"catalog 403", StandInBrowser::Mode::follow, {Reply::ok(account_ok)}, {Reply::status_of(403)},
         Json{{"ok", false}, {"error", "lrcloud_not_entitled"}}, false},
        {"catalog 404", StandInBrowser::Mode::follow, {Reply::ok(account_ok)}, {Reply::status_of(404)},
         Json{{"ok", false}, {"error", "lrcloud_not_entitled"}}, false},
        {"catalog 501", StandInBrowser::Mode::follow, {Reply::ok(account_ok)}, {Reply::status_of(501)},
         Json{{"ok", false}, {"error", "lrcloud_network"}, {"detail", "Lightroom HTTP 501"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one state, so each begins from a disconnected one; otherwise the
        // connection made by a successful case would show up in the next.
        lrs::handle_disconnect(ctx);
        browser->mode = c.browser;
        server.on("GET", "/v2/account", c.account);
        server.on("GET", "/v2/catalog", c.catalog);
        lrs::ConnectOptions opts;
        // Only the case that is meant to time out gets the short limit of 300 ms. For the others,
        // 20 s is an upper bound that is reached only when something is wrong.
        opts.wait_limit = std::chrono::milliseconds(c.browser == StandInBrowser::Mode::never ? 300 : 20000);
        const Json got = lrs::handle_connect(ctx, opts);
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(ctx.lrcloud->connected.get(), c.connected);
        EXPECT_EQ(setting(), c.connected ? "1" : "0");
        // The browser was sent to the sign-in page, and no sign-in is left waiting.
        ASSERT_FALSE(browser->opened.empty());
        EXPECT_TRUE(browser->opened.back().starts_with(server.base() + "/ims/authorize/v2?")) << browser->opened.back();
        // Holds after a timeout and a denial too: an entry left behind would let a late redirect
        // be matched to a sign-in that nobody waits for.
        EXPECT_TRUE(oauth::PENDING().by_state.empty());
        const Json status = lrs::handle_status(ctx);
        EXPECT_EQ(status["connected"], c.connected);
        EXPECT_EQ(status["configured"], true);
        // The account is null only when disconnected. An account without a name and email is still
        // an object, with both fields null, as in the second case.
        EXPECT_EQ(status["account"].is_null(), !c.connected);
        if (c.connected) {
            EXPECT_EQ(status["account"], got["account"]);
        }
    }
}

TEST_F(CloudState, ConnectRefusalsBeforeTheBrowser) {
    {
        // The switch is turned on again before the next checks, since a disabled import would be
        // reported in place of the missing configuration.
        state->batches->switches.lrcloud.set(false);
        EXPECT_EQ(lrs::handle_connect(ctx), (Json{{"ok", false}, {"error", "lrcloud_import_disabled"}}));
        state->batches->switches.lrcloud.set(true);
    }
    for (const char* var : {"QUILLO_ADOBE_CLIENT_ID", "QUILLO_ADOBE_REDIRECT_URI"}) {
        SCOPED_TRACE(var);
        // Two blanks, not an empty value: text made only of spaces has to count as not configured.
        ScopedEnv blank(var, "  ");
        EXPECT_EQ(lrs::handle_connect(ctx), (Json{{"ok", false}, {"error", "lrcloud_not_configured"}}));
        EXPECT_EQ(lrs::handle_status(ctx)["configured"], quillo_core::lrcloud::default_client_id().size() > 0 &&
                                                             !quillo_core::lrcloud::default_redirect_uri().empty());
    }
    // Each refusal has to come before the sign-in page is opened, so the user is not sent to a
    // sign-in that cannot be completed.
    EXPECT_TRUE(browser->opened.empty());
}

TEST_F(CloudState, DisconnectForgetsTokensAccountAndAlbums) {
    server.on("GET", "/v2/account", {Reply::ok(R"({"id":"u1","full_name":"Ada"})")});
    server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-1"})")});
    ASSERT_EQ(lrs::handle_connect(ctx)["ok"], true);
    // Checked first, so that the missing token after the disconnect shows that it was deleted.
    ASSERT_TRUE(oauth::load_refresh_token(*secrets));
    // Filled by hand with values other than the defaults; without this, the checks for 0 and an
    // empty map would pass even if the cache were never reset.
    ctx.lrcloud->albums.with([](lrs::AlbumsCache& c) { c.counted_at = 5; c.counts["a"] = 3; });

    EXPECT_EQ(lrs::handle_disconnect(ctx), (Json{{"ok", true}}));
    EXPECT_FALSE(oauth::load_refresh_token(*secrets));
    // The stored refresh token and the tokens held in memory are separate, and both have to go, or
    // the running program could still use the account.
    EXPECT_FALSE(ctx.lrcloud->tokens->snapshot());
    EXPECT_FALSE(ctx.lrcloud->connected.get());
    EXPECT_EQ(setting(), "0");
    EXPECT_EQ(ctx.lrcloud->albums.get().counted_at, 0u);
    EXPECT_TRUE(ctx.lrcloud->albums.get().counts.empty());
    EXPECT_EQ(lrs::handle_status(ctx)["account"], nullptr);
}

TEST_F(CloudState, ClientNeedsAClientIdOrTheTestOverride) {
    {
        ScopedEnv blank("QUILLO_ADOBE_CLIENT_ID", "");
        ScopedEnv unset("QUILLO_ADOBE_CLIENT_ID", nullptr);
        // A build with a built-in client id has a client even without the variable, so the refusal
        // is checked only where there is none.
        if (quillo_core::lrcloud::default_client_id().empty()) {
            EXPECT_FALSE(lrs::client(ctx));
        }
    }
    auto c = lrs::client(ctx);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url, server.base() + "/v2");
    EXPECT_EQ(c->client_id, "standin-client");
    // The override replaces the address, the client id and the token source together. Nothing is
    // requested from this address; the test only reads the fields of the client it gets.
    ctx.lrcloud->test_override.set(lrs::ClientOverride{"http://127.0.0.1:9/v2", "other", std::make_shared<CountingTokens>()});
    c = lrs::client(ctx);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url, "http://127.0.0.1:9/v2");
    EXPECT_EQ(c->retry_delays_ms, (std::vector<std::uint64_t>{0, 0}));
}

namespace {

// Makes ids a000, a001 and so on, with update times one second apart: entry 6 gets 10:00:06 and
// entry 65 gets 10:01:05. The times rise with the index, so the last entry sets the listing's
// cursor.
std::vector<CatalogAsset> numbered(int n, const char* updated_prefix = "2024-05-01T10:") {
    std::vector<CatalogAsset> out;
    for (int i = 0; i < n; ++i) {
        CatalogAsset a;
        a.id = fmt::format("a{:03}", i);
        a.updated = fmt::format("{}{:02}:{:02}Z", updated_prefix, i / 60, i % 60);
        a.capture = "2023-01-01T00:00:00";
        out.push_back(a);
    }
    return out;
}

}  // namespace

// A first listing asks for images only and reads every page; a later one asks for everything
// changed since the stored cursor. The test checks both the request addresses and the rows that
// result.
TEST_F(CloudState, SyncListingFirstThenIncremental) {
    auto assets = numbered(7);
    CatalogAsset video;
    video.id = "v1";
    video.subtype = "video";
    video.updated = "2024-05-01T11:00:00Z";
    assets.push_back(video);
    // Eight assets at three to a page, but the image filter leaves out the video, so seven arrive
    // in pages of 3, 3 and 1.
    server.set_catalog("cat-1", assets, 3);
    std::vector<std::uint64_t> progress;
    auto r = lrs::sync_listing(*state->writer, client(), "cat-1", api::never(),
                               [&](std::uint64_t n, const std::vector<api::Asset>&) { progress.push_back(n); });
    ASSERT_TRUE(r) << r.error().api.to_string();
    auto first = server.requests_to("/v2/catalogs/cat-1/assets");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_NE(first[0].target.find("&subtype=image"), std::string::npos);
    EXPECT_EQ(first[0].target.find("updated_since"), std::string::npos);
    // Progress reports a running total, not the size of each page.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{3, 6, 7}));
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_assets WHERE catalog_id = 'cat-1'"), 7);
    {
        auto w = state->writer->lock();
        // The cursor is the newest update time seen, that of a006, stored without the trailing Z.
        EXPECT_EQ(*quillo_core::store::read_listing_cursor(*w, "cat-1"), "2024-05-01T10:00:06");
    }

    // Between listings: one photo deleted, one edited, the video listed.
    assets[2].subtype = "deleted_image";
    // This time and the two others that matter, the edit's and the video's 11:00:00, lie after the
    // cursor 10:00:06, so the next listing returns these three entries and no unchanged photo.
    assets[2].updated = "2024-06-01T00:00:00Z";
    assets[4].develop = Json{{"Exposure", 1.5}};
    assets[4].updated = "2024-06-02T00:00:00Z";
    server.set_catalog("cat-1", assets, 3);
    r = lrs::sync_listing(*state->writer, client(), "cat-1", api::never(), nullptr);
    ASSERT_TRUE(r) << r.error().api.to_string();
    auto second = server.requests_to("/v2/catalogs/cat-1/assets");
    // Three requests from the first listing plus one more, because the three changed entries fit
    // on a single page.
    ASSERT_EQ(second.size(), 4u);
    // The Z is put back on the stored cursor and the colons are escaped for the query.
    EXPECT_NE(second[3].target.find("&updated_since=2024-05-01T10%3A00%3A06Z"), std::string::npos) << second[3].target;
    // An image filter here would hide the deletion, because a deleted photo is listed under the
    // subtype deleted_image.
    EXPECT_EQ(second[3].target.find("subtype"), std::string::npos);
    // Of the seven photos one was deleted, leaving six; the video does not count as live.
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_assets WHERE catalog_id = 'cat-1' AND NOT deleted"), 6);
    // The video arrives through the unfiltered listing and is stored as a deleted row, so it is
    // counted here beside the deleted photo.
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_assets WHERE asset_id IN ('a002', 'v1') AND deleted"), 2);
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_assets WHERE asset_id = 'a004' AND develop_sig IS NOT NULL"), 1);
    auto w = state->writer->lock();
    // The cursor moves on to the newest change, the edit of a004.
    EXPECT_EQ(*quillo_core::store::read_listing_cursor(*w, "cat-1"), "2024-06-02T00:00:00");
}

// A first listing that lists one asset on two pages (it changed while the
// listing ran) keeps the later entry and every other asset once.
TEST_F(CloudState, SyncListingKeepsTheLaterEntryOfAnAssetListedTwice) {
    auto assets = numbered(7);
    // The copy keeps the id and the update time and differs only in its file name, so the place in
    // the listing must decide, not the time. It is the eighth entry and lands on the third page.
    auto moved = assets[1];
    moved.file_name = "moved.jpg";
    assets.push_back(moved);
    server.set_catalog("cat-1", assets, 3);
    std::vector<std::uint64_t> progress;
    auto r = lrs::sync_listing(*state->writer, client(), "cat-1", api::never(),
                               [&](std::uint64_t n, const std::vector<api::Asset>&) { progress.push_back(n); });
    ASSERT_TRUE(r) << r.error().api.to_string();
    // Progress counts listed entries, so it ends at 8, while the table holds 7 rows.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{3, 6, 8}));
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_assets WHERE catalog_id = 'cat-1'"), 7);
    EXPECT_EQ(q(fmt::format("SELECT count(*) FROM lrcloud_assets WHERE asset_id = '{}' AND file_name = 'moved.jpg'",
                            moved.id)),
              1);
    // The repeated asset must not keep the listing from being marked complete.
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_cursor WHERE complete"), 1);
}

// A listing that breaks off keeps the pages it has stored but leaves no cursor. If a cursor were
// saved, the next sync would ask only for later changes and miss the assets on the pages that were
// never read.
TEST_F(CloudState, SyncListingFailuresNeverMoveTheCursor) {
    server.set_catalog("cat-1", numbered(8), 3);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Tells a failed write to the database apart from a failed request to the service.
        bool mirror;
        const char* table;  // where the mirror's rows are now
        std::int64_t rows_after;
    };
    // The cases run in this order on one database. The first stores two pages of three, hence 6
    // rows, before page 3 fails; the second then removes those rows itself.
    const std::vector<Case> cases = {
        {"listing fails at page 3", [&] { server.fail_asset_pages_from(3); }, false, "lrcloud_assets", 6},
        {"mirror refuses a page",
         [&] {
             // Lifts the failure set by the first case, so that the database is the only thing
             // left that can go wrong.
             server.fail_asset_pages_from(std::nullopt);
             auto w = state->writer->lock();
             ASSERT_TRUE(w->exec("DELETE FROM lrcloud_assets"));
             // With the table renamed, writing the first page fails. The lock is released when the
             // lambda returns, before the sync needs the writer.
             ASSERT_TRUE(w->exec("ALTER TABLE lrcloud_assets RENAME TO lrcloud_assets_away"));
         },
         true, "lrcloud_assets_away", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto r = lrs::sync_listing(*state->writer, client(), "cat-1", api::never(), nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().mirror, c.mirror) << r.error().api.to_string();
        EXPECT_EQ(q(fmt::format("SELECT count(*) FROM {}", c.table)), c.rows_after);
        EXPECT_EQ(q("SELECT count(*) FROM lrcloud_cursor"), 0);
    }
    // The next sync lists from scratch again.
    auto reqs = server.requests_to("/v2/catalogs/cat-1/assets");
    // The second case ran after a broken listing and still asked without a start time, so rows
    // alone are not taken as a sign that a listing was finished.
    for (const auto& r : reqs) EXPECT_EQ(r.target.find("updated_since"), std::string::npos) << r.target;
}

TEST_F(CloudState, SyncListingEndsWhenCancelledAndWithoutUpdateTimes) {
    auto assets = numbered(6);
    // Without update times there is nothing to take a cursor from, which the second half of the
    // test relies on.
    for (auto& a : assets) a.updated.clear();
    server.set_catalog("cat-1", assets, 2);
    // Cancelled once the second page is asked for (the first one is in by
    // then): a page is stored while the next one is fetched, so progress
    // alone would come after the cancel check.
    int pages = 0;
    auto r = lrs::sync_listing(
            *state->writer, client(), "cat-1",
            [&] { return server.requests_to("/v2/catalogs/cat-1/assets").size() >= 2; },
            [&](std::uint64_t, const std::vector<api::Asset>&) { ++pages; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().api.kind, api::ApiError::Kind::Cancelled);
    EXPECT_GE(pages, 1) << "the page served before the cancel is stored";
    EXPECT_LE(pages, 2);
    // Each page holds two assets, so the rows must match the pages reported, whether the cancel
    // came after one page or two.
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_assets"), 2 * pages);
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_cursor"), 0);

    // The same catalog is listed again without a cancel; the six entries are read from the start,
    // over the rows that are already stored.
    ASSERT_TRUE(lrs::sync_listing(*state->writer, client(), "cat-1", api::never(), nullptr));
    // A finished listing without any times is recorded as complete with no start time, which
    // differs from the cancelled one, where no cursor row exists.
    EXPECT_EQ(q("SELECT count(*) FROM lrcloud_cursor WHERE complete AND updated_since IS NULL"), 1);
    auto w = state->writer->lock();
    EXPECT_EQ(*quillo_core::store::read_listing_cursor(*w, "cat-1"), std::nullopt);
}

TEST_F(CloudState, RevealOpensTheWebAddressWithEscapedIds) {
    // The base address ends in a slash, and the expected addresses show that it is not doubled.
    ScopedEnv web("QUILLO_LRCLOUD_WEB_URL", "https://web.example/");
    browser->mode = StandInBrowser::Mode::never;
    struct Case {
        const char* name;
        std::string catalog_id, asset_id;
        std::string url;  // empty: refused as an unknown photo
    };
    // Ids become single path segments, so their reserved characters are escaped: "a?b=1#x" turns
    // into a%3Fb%3D1%23x and cannot start a query or a fragment. Escaping leaves dots alone, so an
    // id that is exactly "." or ".." is refused, while "c..1" passes. The two bytes of a non-ASCII
    // letter are escaped one by one, and a blank becomes a plus sign.
    const std::vector<Case> cases = {
        {"plain", "cat1", "abc123", "https://web.example/libraries/cat1/assets/abc123?panel=organize&tab=photos"},
        {"slash and query", "c/at", "a?b=1#x",
         "https://web.example/libraries/c%2Fat/assets/a%3Fb%3D1%23x?panel=organize&tab=photos"},
        // Dot segments would lead the browser elsewhere on the site.
        {"dot catalog", "..", "a1", ""},
        {"dot asset", "cat1", "..", ""},
        {"one dot", "cat1", ".", ""},
        {"dots inside", "c..1", "a.b", "https://web.example/libraries/c..1/assets/a.b?panel=organize&tab=photos"},
        {"colon, @ and non-ASCII", "h:1@evil", "\xc3\xa9 t",
         "https://web.example/libraries/h%3A1%40evil/assets/%C3%A9+t?panel=organize&tab=photos"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own catalog name; the image row points to that name, and through it
        // to the case's provider_ref.
        const std::string catalog = fmt::format("Cloud {}", ++n);
        {
            auto w = state->writer->lock();
            ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, kind, provider_ref) VALUES (?, 'lrcloud', ?)",
                                   quillo_core::db::params(catalog, c.catalog_id)));
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, ?)",
                                   quillo_core::db::params("lc:" + c.asset_id, catalog)));
        }
        // Remembered so that a refusal can be shown to open nothing and a success exactly one
        // address.
        const auto opened = browser->opened.size();
        const Json got = lrs::handle_reveal(ctx, {"lc:" + c.asset_id});
        if (c.url.empty()) {
            EXPECT_EQ(got, (Json{{"error", "unknown_photo"}, {"ok", false}}));
            EXPECT_EQ(browser->opened.size(), opened);
            continue;
        }
        EXPECT_EQ(got, (Json{{"ok", true}, {"url", c.url}}));
        ASSERT_EQ(browser->opened.size(), opened + 1);
        EXPECT_EQ(browser->opened.back(), c.url);
    }
    // The prefix is checked separately from the lookup: an id that does not start with "lc:" gets
    // its own error, while a cloud id without a row is an unknown photo.
    EXPECT_EQ(lrs::handle_reveal(ctx, {"lr:abc"}), (Json{{"error", "not_lrcloud"}, {"ok", false}}));
    EXPECT_EQ(lrs::handle_reveal(ctx, {"lc:nobody"}), (Json{{"error", "unknown_photo"}, {"ok", false}}));
    // Of the seven cases three are refused for their dots, which leaves four; the two calls above
    // add none.
    EXPECT_EQ(browser->opened.size(), 4u);
}

// The 2048 rendition is tried first and the 1280 one only after a 404. A 401 gives no image and
// also ends the connection.
TEST_F(CloudState, HiresDisplayFromTheLargestRendition) {
    const auto thumbs = tmp.path() / "thumbnails";
    std::filesystem::create_directories(thumbs);
    auto tokens = std::make_shared<CountingTokens>();
    // No sign-in takes place in this test; the override supplies the client, and the connected
    // flag is set by hand so that a refused token can be seen to clear it.
    ctx.lrcloud->test_override.set(lrs::ClientOverride{server.base() + "/v2", "standin-client", tokens});
    ctx.lrcloud->connected.set(true);
    auto jpeg = [](std::uint32_t w, std::uint32_t h) {
        auto b = quillo_test::images::make_jpeg(w, h);
        return std::string(b.begin(), b.end());
    };
    {
        auto w = state->writer->lock();
        // There is deliberately no row for lc:unknown, which is how that case differs from
        // lc:none, a known photo without renditions.
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind, provider_ref) VALUES ('Cloud', 'lrcloud', 'cat-1');"
                            "INSERT INTO images (lr_id, catalog) VALUES ('lc:big', 'Cloud'), ('lc:a/b?..', 'Cloud'),"
                            "('lc:lost', 'Cloud'), ('lc:none', 'Cloud')"));
    }
    server.on("GET", "/v2/catalogs/cat-1/assets/big/renditions/2048", {Reply::ok(jpeg(2048, 1365))});
    // No 2048 rendition: the 1280 one. The id reaches the API escaped.
    server.on("GET", "/v2/catalogs/cat-1/assets/a%2Fb%3F../renditions/2048", {Reply::status_of(404)});
    // A portrait image, so the expected long edge of 1280 comes from its height and not its width.
    server.on("GET", "/v2/catalogs/cat-1/assets/a%2Fb%3F../renditions/1280", {Reply::ok(jpeg(853, 1280))});
    // No 1280 reply is set up for this photo: a refused sign-in must end the attempt, as a smaller
    // size would be refused too.
    server.on("GET", "/v2/catalogs/cat-1/assets/lost/renditions/2048", {Reply::status_of(401)});
    server.on("GET", "/v2/catalogs/cat-1/assets/none/renditions/2048", {Reply::status_of(404)});
    server.on("GET", "/v2/catalogs/cat-1/assets/none/renditions/1280", {Reply::status_of(404)});

    struct Case {
        const char* lr_id;
        std::uint32_t long_edge;  // 0: no display image
        // The flag is not set again between cases, so the photo with the refused sign-in has to
        // come last.
        bool connected_after;
    } cases[] = {{"lc:big", 2048, true}, {"lc:a/b?..", 1280, true}, {"lc:none", 0, true}, {"lr:big", 0, true},
                 {"lc:unknown", 0, true}, {"lc:lost", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lr_id);
        // The same call covers success and refusal. A photo from another source, an unknown one
        // and one without renditions all give no image but leave the connection as it was.
        auto d = lrs::build_display(ctx, thumbs, c.lr_id);
        EXPECT_EQ(ctx.lrcloud->connected.get(), c.connected_after);
        if (c.long_edge == 0) {
            EXPECT_FALSE(d);
            continue;
        }
        ASSERT_TRUE(d);
        // The size must match the image that was served, which shows whether the fallback to the
        // smaller rendition took place.
        EXPECT_EQ(d->long_edge, c.long_edge);
        // The display file has to be published before it is looked for at its cache path.
        ASSERT_TRUE(d->file && d->file->publish());
        // With true the path is that of the display image. The id containing a slash and dots goes
        // through the same call, and the result has to stay inside the thumbnails folder.
        const auto dest = quillo_tauri::server::images::thumb_path_for(
            thumbs, quillo_tauri::server::images::cache_key(c.lr_id), true);
        ASSERT_TRUE(std::filesystem::exists(dest)) << dest;
        // Stored as the rendition came, inside the thumbnails folder.
        EXPECT_TRUE(std::filesystem::weakly_canonical(dest).string().starts_with(
            std::filesystem::weakly_canonical(thumbs).string() + "/"));
    }
    // No temporary file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(thumbs))
        EXPECT_FALSE(e.path().filename().string().starts_with(".lrcloud-")) << e.path();
}
