// The album picker: its tree, its recount rule and the background count
// against the stand-in service over a real migrated database.
#include "app/cloud/albums.h"

#include <thread>

#include "app/batch/batch_state.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "app/wiring/state.h"
#include "core/migrations/database_migrations.h"
#include "core/migrations/settings.h"
#include "support/test_support.h"

namespace lrs = quillo_tauri::server::lrcloud_source;
namespace api = quillo_tauri::lrcloud::api;
using quillo_test::LrCloudStandIn;
using Reply = LrCloudStandIn::Reply;
using CatalogAsset = LrCloudStandIn::CatalogAsset;
using Json = nlohmann::json;

namespace {

// Builds a listing entry. Without a parent the album stands at the top level; folder sets is_set,
// which gives it a count summed from its children.
api::Album album(std::string id, std::string name, bool folder = false,
                 std::optional<std::string> parent = std::nullopt) {
    api::Album a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.is_set = folder;
    a.parent_id = std::move(parent);
    return a;
}

// Titles of the nodes, depth first, children in brackets.
std::string shape(const Json& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        if (!out.empty()) out += ' ';
        // An album not counted yet prints as "null", which keeps it apart from one counted as
        // empty, "=0".
        out += n["title"].get<std::string>() + "=" + (n["count"].is_null() ? "null" : n["count"].dump());
        if (!n["children"].empty()) out += "[" + shape(n["children"]) + "]";
    }
    return out;
}

}  // namespace

// Each case gives a flat listing with the counts known so far and the tree expected from it, in
// the notation of shape. In the folder case 3 + 0 + 4 gives Trips=7: an empty folder adds 0, while
// a single uncounted album makes the whole sum unknown.
TEST(AlbumsJson, TreeOrderAndFolderCounts) {
    struct Case {
        const char* name;
        std::vector<api::Album> albums;
        std::map<std::string, std::uint64_t> counts;
        std::string shape;
    };
    const std::vector<Case> cases = {
        {"folders first, then names without case",
         {album("b", "beta"), album("A", "Alpha"), album("z", "zeta", true)},
         {{"b", 1}, {"A", 2}},
         "zeta=0 Alpha=2 beta=1"},
        {"folder sums its children; children by name only",
         {album("f", "Trips", true), album("x", "b-album", false, "f"), album("y", "A-folder", true, "f"),
          album("w", "c-album", false, "f")},
         {{"x", 3}, {"w", 4}},
         "Trips=7[b-album=3 A-folder=0 c-album=4]"},
        {"an uncounted child makes the folder null",
         {album("f", "F", true), album("x", "x", false, "f"), album("y", "y", false, "f")},
         {{"x", 3}},
         "F=null[x=3 y=null]"},
        {"a parent missing from the listing makes a root", {album("x", "orphan", false, "gone")}, {}, "orphan=null"},
        {"a cycle of parents is reached from no root",
         {album("p", "p", true, "q"), album("q", "q", true, "p"), album("r", "root")},
         {{"r", 5}},
         "root=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache per case keeps counts from leaking over. Its defaults also show in the
        // reply: no library total and no count running.
        lrs::AlbumsCache cache;
        cache.albums = c.albums;
        cache.counts = c.counts;
        const Json j = lrs::albums_json(cache);
        EXPECT_EQ(shape(j["albums"]), c.shape);
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["approxBytesPerPhoto"], 350000);
        EXPECT_EQ(j["libraryTotal"], nullptr);
        EXPECT_EQ(j["counting"], false);
    }
    lrs::AlbumsCache cache;
    cache.library_total = 12;
    cache.counting = true;
    cache.albums = {album("a", "")};
    const Json j = lrs::albums_json(cache);
    EXPECT_EQ(j["libraryTotal"], 12);
    EXPECT_EQ(j["counting"], true);
    // The whole node is compared, so an added or missing field fails too. An empty title is passed
    // on as it is, and the unknown count is null rather than 0.
    EXPECT_EQ(j["albums"][0], (Json{{"children", Json::array()}, {"count", nullptr}, {"id", "a"},
                                    {"isFolder", false}, {"title", ""}}));
}

// A count is due again once more than 600 seconds have passed: from 1000, the time 1600 is still
// too early and 1601 is due. A clock that reads earlier than the last count, 900 against 1000,
// must not make it due, which a plain unsigned subtraction would do by wrapping round.
TEST(AlbumsJson, RecountRule) {
    struct Case {
        std::uint64_t counted_at, now;
        bool due;
    } cases[] = {{0, 1000, true}, {1000, 1600, false}, {1000, 1601, true}, {1000, 900, false}, {1000, 1000, false}};
    for (const auto& c : cases) {
        lrs::AlbumsCache cache;
        cache.counted_at = c.counted_at;
        EXPECT_EQ(lrs::count_is_due(cache, c.now), c.due) << c.counted_at << " " << c.now;
    }
}

namespace {

// Stands in for the sign-in. A test sets fail to have the next token request refused; the client
// holds the same object through the shared pointer, so the change takes effect without a new
// setup.
struct Tokens : quillo_tauri::lrcloud::TokenSource {
    std::optional<api::ApiError> fail;
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override {
        if (fail) return std::unexpected(*fail);
        return std::string("tok");
    }
};

struct AlbumCount : ::testing::Test {
    quillo_test::TempDir tmp;
    LrCloudStandIn server;
    std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
    std::optional<quillo_tauri::server::ServerState> state;
    lrs::CloudContext ctx;

    void SetUp() override {
        auto gate = quillo_core::db::DbGate::open((tmp.path() / "q.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        {
            // The inner block gives the writer back before the state is built on the same gate.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp.path() / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
        state->lrcloud = lrs::LrCloudState::new_(true, std::make_shared<quillo_tauri::platform::FakeSecretStore>());
        // The override has to be in place before the first picker request, because that request
        // starts a count which already talks to the service.
        state->lrcloud->test_override.set(lrs::ClientOverride{server.base() + "/v2", "standin-client", tokens});
        ctx = lrs::CloudContext(*state);

        server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-1"})")});
        server.on("GET", "/v2/catalogs/cat-1/albums",
                  {Reply::ok(Json{{"resources",
                                   {{{"id", "f"}, {"subtype", "collection_set"}, {"payload", {{"name", "Trips"}}}},
                                    {{"id", "a1"}, {"subtype", "collection"},
                                     {"payload", {{"name", "Kenya"}, {"parent", {{"id", "f"}}}}}},
                                    {{"id", "a2"}, {"subtype", "collection"}, {"payload", {{"name", "birds"}}}}}}}
                                 .dump())});
        // x1 is listed twice on purpose: Kenya must come out as 2, the number of different photos,
        // not 3.
        server.on("GET", "/v2/catalogs/cat-1/albums/a1/assets",
                  {Reply::ok(R"({"resources":[{"asset":{"id":"x1"}},{"asset":{"id":"x2"}},{"asset":{"id":"x1"}}]})")});
        server.on("GET", "/v2/catalogs/cat-1/albums/a2/assets", {Reply::ok(R"({"resources":[{"asset":{"id":"x3"}}]})")});
        std::vector<CatalogAsset> assets;
        for (int i = 0; i < 5; ++i) {
            CatalogAsset a;
            a.id = "x" + std::to_string(i);
            a.updated = "2024-01-01T00:00:0" + std::to_string(i) + "Z";
            assets.push_back(a);
        }
        // One of the five assets is a video and is left out of the library total, which is why the
        // tests expect 4.
        assets[4].subtype = "video";
        server.set_catalog("cat-1", assets, 2);
    }

    // Asks the picker until the count has ended.
    Json settle() {
        // Waits at most 400 times 25 ms, about ten seconds, and then asks anyway, so a stuck count
        // shows up as a failed comparison instead of a hang.
        for (int i = 0; i < 400; ++i) {
            if (!ctx.lrcloud->albums.get().counting) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // This is a full picker request, not a plain read: it hands over a pending error and may
        // start a new count.
        return lrs::handle_albums(ctx);
    }
    // In these tests a count reads the catalog once, so this number tells how many counts were
    // started.
    std::size_t catalog_reads() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == "/v2/catalog";
        return n;
    }
    // A failed query gives -1, which can never equal a library total.
    std::int64_t live_rows() {
        auto w = state->writer->lock();
        return w->query_i64("SELECT count(*) FROM lrcloud_assets WHERE catalog_id = 'cat-1' AND NOT deleted")
            ->value_or(-1);
    }
};

}  // namespace

// The first reply does not wait for the count: it has no total yet and says that counting is under
// way. The numbers appear in a later request.
TEST_F(AlbumCount, CountsAlbumsAndTheLibraryFromTheMirror) {
    const Json first = lrs::handle_albums(ctx);
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["libraryTotal"], nullptr);
    EXPECT_EQ(first["counting"], true);
    // A second request while the count runs starts no other.
    lrs::handle_albums(ctx);

    const Json done = settle();
    ASSERT_EQ(done["ok"], true) << done.dump();
    // Trips holds Kenya alone and so shows its 2.
    EXPECT_EQ(shape(done["albums"]), "Trips=2[Kenya=2] birds=1");
    EXPECT_EQ(done["counting"], false);
    // The total is compared with the mirrored rows first and the plain number second, so a failure
    // tells a wrong sum from a wrong mirror.
    EXPECT_EQ(done["libraryTotal"], live_rows());
    EXPECT_EQ(done["libraryTotal"], 4);
    // Three picker requests have been made by now, and they shared one count.
    EXPECT_EQ(catalog_reads(), 1u);
    EXPECT_EQ(server.requests_to("/v2/catalogs/cat-1/albums/a1/assets").size(), 1u);
    // Counted just now: not counted again.
    lrs::handle_albums(ctx);
    EXPECT_FALSE(ctx.lrcloud->albums.get().counting);
    EXPECT_EQ(catalog_reads(), 1u);
}

TEST_F(AlbumCount, AFailedSyncReportsOnceAndKeepsWhatWasCounted) {
    lrs::handle_albums(ctx);
    ASSERT_EQ(settle()["libraryTotal"], 4);
    // Moves the last count far into the past, so that the next request finds a recount due without
    // any waiting.
    ctx.lrcloud->albums.with([](lrs::AlbumsCache& c) { c.counted_at = 1; });
    server.fail_asset_pages_from(1);
    lrs::handle_albums(ctx);
    const Json failed = settle();
    EXPECT_EQ(failed, (Json{{"error", "lrcloud_network"}, {"ok", false}}));
    // That request started a new count; the one after shows the albums,
    // their counts and the total kept from before.
    server.fail_asset_pages_from(std::nullopt);
    // The error was handed over by the request before, so this one answers normally even though
    // the new count may still be running.
    const Json again = lrs::handle_albums(ctx);
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["libraryTotal"], 4);
    EXPECT_EQ(shape(again["albums"]), "Trips=2[Kenya=2] birds=1");
    // Lets the restarted count finish, which also shows that a failure does not stop later counts
    // from succeeding.
    EXPECT_EQ(settle()["ok"], true);
}

// A refused sign-in ends the connection, both in memory and in the settings.
TEST_F(AlbumCount, SignInRequiredDisconnects) {
    tokens->fail = api::ApiError::of(api::ApiError::Kind::SignInRequired);
    lrs::handle_albums(ctx);
    // The reply says "not connected" because the flag is already down by the time of this request,
    // while the reason itself stays in the cache.
    EXPECT_EQ(settle(), (Json{{"error", "lrcloud_not_connected"}, {"ok", false}}));
    EXPECT_EQ(ctx.lrcloud->albums.get().error, "lrcloud_reauth_required");
    EXPECT_FALSE(ctx.lrcloud->connected.get());
    auto w = state->writer->lock();
    // The default "absent" separates a setting that was never written from a stored "0".
    EXPECT_EQ(quillo_core::database_migrations::get_setting(*w, "lrcloud_connected", "absent"), "0");
}

// The switch and the connection are checked before anything is started, so a refusal reaches
// neither the service nor the count.
TEST_F(AlbumCount, RefusedWhenSwitchedOffOrNotConnected) {
    state->batches->switches.lrcloud.set(false);
    EXPECT_EQ(lrs::handle_albums(ctx), (Json{{"error", "lrcloud_import_disabled"}, {"ok", false}}));
    // The switch goes back on so that the second refusal can come from the connection alone.
    state->batches->switches.lrcloud.set(true);
    ctx.lrcloud->connected.set(false);
    EXPECT_EQ(lrs::handle_albums(ctx), (Json{{"error", "lrcloud_not_connected"}, {"ok", false}}));
    EXPECT_TRUE(server.requests().empty());
}
