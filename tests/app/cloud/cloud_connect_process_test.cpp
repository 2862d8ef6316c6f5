// The running program against the stand-in service: signing in through the
// browser and the custom-scheme launch, the album picker and its library
// total, a restart that renews from the stored refresh token, disconnecting.
#include "app/quillo_process.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/cloud/cloud_process_support.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "core/db/duckdb.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace {

using quillo_test::LrCloudStandIn;
using Reply = LrCloudStandIn::Reply;
using Json = nlohmann::json;

// The last path segment repeats the client id that the test passes in QUILLO_ADOBE_CLIENT_ID, and
// the whole value reaches the program through QUILLO_ADOBE_REDIRECT_URI.
constexpr const char* kRedirect = "adobe+0123456789abcdef0123456789abcdef01234567://adobeid/standin-client";

// A file that cannot be read counts as empty, so a failure message can stream a log without
// checking for it first.
std::string slurp_file(const std::filesystem::path& p) { return quillo_core::read_file(p).value_or(""); }

// Finds the stored sign-in by file name alone; the contents are not read. The test expects one
// match after connecting and none after disconnecting.
std::vector<std::filesystem::path> secret_files(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    const auto dir = home / ".local/share/quillo/secrets";
    // With `ec` given, a missing folder produces an end iterator instead of an exception, so "no
    // folder" and "no matching file" both return an empty list.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().find("lightroom-cloud") != std::string::npos) out.push_back(e.path());
    return out;
}

}  // namespace

// The steps build on one another: the sign-in leaves a refresh token on disk, the first run's
// listing fills the mirror that is read from the database file, and the second run in the same
// home folder starts from both.
TEST(CloudConnectProcess, SignInPickerRestartAndDisconnect) {
    quillo_test::TempDir home;
    LrCloudStandIn server;
    server.on("GET", "/v2/account",
              {Reply::ok(R"({"id":"u1","full_name":"Ada Lovelace","email":"ada@example.org",
                             "entitlement":{"status":"subscriber"}})")});
    server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-1"})")});
    server.on("GET", "/v2/catalogs/cat-1/albums",
              {Reply::ok(R"({"resources":[{"id":"al1","subtype":"collection","payload":{"name":"Kenya"}}]})")});
    server.on("GET", "/v2/catalogs/cat-1/albums/al1/assets",
              {Reply::ok(R"({"resources":[{"asset":{"id":"p1"}},{"asset":{"id":"p2"}}]})")});
    std::vector<LrCloudStandIn::CatalogAsset> assets;
    for (const char* id : {"p1", "p2", "p3", "p4"}) {
        LrCloudStandIn::CatalogAsset a;
        a.id = id;
        a.updated = "2024-03-01T00:00:00Z";
        assets.push_back(a);
    }
    // p4 stays in the listing but is marked deleted, so the expected library total is 3 although
    // four assets are served.
    assets[3].subtype = "deleted_image";
    server.set_catalog("cat-1", assets, 2);

    const std::vector<std::string> env = {
        "QUILLO_ADOBE_IMS_URL=" + server.base(),
        "QUILLO_ADOBE_CLIENT_ID=standin-client",
        std::string("QUILLO_ADOBE_REDIRECT_URI=") + kRedirect,
        "QUILLO_LRCLOUD_API_URL=" + server.base() + "/v2",
        "QUILLO_ENABLE_LRCLOUD_IMPORT=1",
        "BROWSER=" + quillo_test::write_cloud_browser(home.path()).string(),
    };
    // Returns once the log says the program listens, because requests follow at once. The check is
    // an EXPECT since a lambda that returns a value cannot use ASSERT.
    auto start = [&](const char* name) {
        auto p = quillo_test::start_quillo(home.path(), name, {}, env);
        EXPECT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << slurp_file(p.err);
        return p;
    };
    auto stop = [](quillo_test::Proc& p) {
        kill(p.pid, SIGTERM);
        EXPECT_EQ(quillo_test::wait_exit(p.pid), 0);
    };
    quillo_test::Client client(static_cast<std::uint16_t>(quillo_test::test_port()));
    // Asks again while the reply is ok and still counting, for up to 200 rounds with 100 ms
    // pauses, about 20 s plus the requests. A reply without `counting` is taken as unfinished; one
    // that is not ok ends the wait at once. The last reply is returned either way, so callers
    // check it.
    auto albums_settled = [&](const std::string& auth) {
        Json j;
        for (int i = 0; i < 200; ++i) {
            j = Json::parse(client.get("/source/lrcloud/albums", {auth}).body);
            if (!j.value("counting", true) || !j.value("ok", false)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return j;
    };

    auto first = start("first");
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    EXPECT_EQ(Json::parse(client.get("/lrcloud/status", {auth}).body),
              (Json{{"ok", true}, {"configured", true}, {"connected", false}, {"account", nullptr}}));
    EXPECT_EQ(Json::parse(client.get("/source/lrcloud/albums", {auth}).body),
              (Json{{"ok", false}, {"error", "lrcloud_not_connected"}}));

    // The reply already carries the account, so this one request spans the browser script, the
    // second launch with the link and the account lookup.
    auto connect = client.request("POST", "/lrcloud/connect", {auth}, "", 60000);
    ASSERT_EQ(connect.status, 200) << slurp_file(first.err);
    EXPECT_EQ(Json::parse(connect.body),
              (Json{{"ok", true}, {"account", {{"name", "Ada Lovelace"}, {"email", "ada@example.org"}}}}))
        << slurp_file(first.err);
    ASSERT_EQ(secret_files(home.path()).size(), 1u);
    EXPECT_EQ(Json::parse(client.get("/lrcloud/status", {auth}).body)["connected"], true);

    const Json picked = albums_settled(auth);
    ASSERT_EQ(picked["ok"], true) << picked.dump();
    // Album al1 lists p1 and p2, hence 2, while the library total covers the whole catalog.
    EXPECT_EQ(picked["albums"][0]["count"], 2);
    const Json library_total = picked["libraryTotal"];
    EXPECT_EQ(Json::parse(client.request("POST", "/debug/lrcloud/album-probe/cleanup", {auth}).body),
              (Json{{"ok", false}, {"error", "debug_only"}}));
    stop(first);
    // The picker's total is the mirror's own count of live rows.
    {
        // The first run has to have exited by now: DuckDB does not let a second process open a
        // file that another holds for writing.
        auto db = quillo_core::db::Database::open((home.path() / "data/quillo.duckdb").string());
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = quillo_core::db::Connection::open(*db);
        ASSERT_TRUE(c);
        auto n = c->query_i64("SELECT count(*) FROM lrcloud_assets WHERE catalog_id = 'cat-1' AND NOT deleted");
        // Two layers are checked: whether the query succeeded, then whether it gave a value. That
        // is why the comparisons below dereference twice.
        ASSERT_TRUE(n && *n);
        EXPECT_EQ(library_total, **n);
        EXPECT_EQ(library_total, 3);
    }

    // After a restart the source is still connected (no account until the
    // next sign-in), and the first request renews from the stored token.
    const auto renewals_before = [&] {
        std::size_t n = 0;
        for (const auto& r : server.requests_to("/ims/token/v3")) n += r.body.find("grant_type=refresh_token") != std::string::npos;
        return n;
    };
    // Taken before the second start, so a renewal made during startup would be counted as well.
    const std::size_t before = renewals_before();
    auto second = start("second");
    const std::string auth2 = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    EXPECT_EQ(Json::parse(client.get("/lrcloud/status", {auth2}).body),
              (Json{{"ok", true}, {"configured", true}, {"connected", true}, {"account", nullptr}}));
    EXPECT_EQ(albums_settled(auth2)["ok"], true);
    // Exactly one more, however many times the album list was polled: the renewed access token has
    // to be reused between requests.
    EXPECT_EQ(renewals_before(), before + 1);

    EXPECT_EQ(Json::parse(client.request("POST", "/lrcloud/disconnect", {auth2}).body), (Json{{"ok", true}}));
    EXPECT_TRUE(secret_files(home.path()).empty());
    EXPECT_EQ(Json::parse(client.get("/source/lrcloud/albums", {auth2}).body),
              (Json{{"ok", false}, {"error", "lrcloud_not_connected"}}));
    // No secret reaches the log.
    const std::string log = slurp_file(second.err) + slurp_file(first.err);
    // Covers the logs of both runs, so a secret from the first sign-in and one from the renewal
    // are both looked for.
    for (const auto& s : server.secrets_seen()) EXPECT_EQ(log.find(s), std::string::npos) << s;
    stop(second);
}
