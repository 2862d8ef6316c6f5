#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "app/terrain/pack_download.h"
#include "app/terrain/routes.h"
#include "app/terrain/terrain_state.h"
#include "core/terrain/layers.h"
#include "core/terrain/pack_writer.h"
#include "core/terrain/png_writer.h"
#include "support/eventually.h"
#include "support/file_server.h"
#include "support/test_support.h"

using namespace quillo_terrain;
using quillo_tauri::server::ResponseHead;
using nlohmann::json;

namespace {

// Returns what a shell command writes to its standard output, or an empty string when the command
// cannot be started. The exit status is not looked at, so a failing command shows only through its
// missing output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// A base pack (levels 0–5, every tile flat at 500 m) followed by `padding`
// bytes of tile data no entry uses, so that a transfer takes many chunks.
std::string base_pack_bytes(std::size_t padding = 0) {
    // In Terrarium colours the height is red × 256 + green + blue / 256 − 32768, here 129 × 256 +
    // 244 + 0 − 32768 = 500 m.
    const auto png = quillo_test::flat_terrarium(129, 244, 0);
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 5, .tiles = {}, .raw_entries = {}};
    s.tiles[{0, 0, 0}] = png;
    // Levels 0 to 5 hold 1 + 4 + 16 + 64 + 256 + 1024 = 1365 tiles. Entry 0 is the one real tile;
    // the other 1364 entries point at the same bytes, at offset 16 + 12 × 1365 = 16396, just
    // behind the index. Changing the zoom range means changing this count and the offset together.
    for (std::size_t i = 1; i < 1365; ++i) s.raw_entries[i] = {16 + 12 * 1365, static_cast<std::uint32_t>(png.size())};
    std::string bytes = quillo_test::pack_bytes(s);
    // The padding goes behind everything the index refers to, so the pack stays valid: bytes past
    // the indexed end do not stop an installation, whereas missing ones do.
    for (std::size_t i = 0; i < padding; ++i) bytes.push_back(quillo_test::FileServer::generated_byte(i));
    return bytes;
}

// sha256sum's line for a file: "hex  name".
std::string sha256sum_line(const std::filesystem::path& file) { return run("sha256sum " + file.string()); }

// A pack on disk, a server offering it and a copy of its bytes to compare with. Members are
// destroyed in reverse order, so the server goes before the folder whose file it serves.
struct Served {
    quillo_test::TempDir src;
    quillo_test::FileServer server;
    std::string bytes;

    // The file must be written before its digest is taken, since sha256sum reads it from disk. The
    // digest therefore matches whatever bytes are given, even those that are no pack, and a test
    // wanting a wrong digest has to replace the served text.
    explicit Served(std::string pack, const char* file = "terrain-base.pack") : bytes(std::move(pack)) {
        quillo_test::write_file(src / file, bytes);
        server.serve_file(file, src / file);
        server.serve_bytes(std::string(file) + ".sha256", sha256sum_line(src / file));
    }
};

// Waits for the download to end, well or badly, and returns its final status. EXPECT is used
// because an ASSERT cannot return from a function that has a result; after a timeout the caller
// still gets the status as it stands.
DownloadStatus wait_settled(TerrainState& st) {
    EXPECT_TRUE(quillo_test::eventually([&] { return !st.busy(); }));
    return st.download();
}

TEST(TerrainState, StatusWithoutPacks) {
    quillo_test::TempDir dir;
    auto st = TerrainState::open(dir.path());
    // Without a file, "bytes" is the nominal size of the part; once a pack is installed it becomes
    // the real size of the file. maxLevel is 0 here too, so only "ready" tells an empty folder
    // from a usable one.
    EXPECT_EQ(st->status_json(), json::parse(R"({
        "ready": false, "maxLevel": 0,
        "parts": [{"name": "base", "minZoom": 0, "maxZoom": 5, "installed": false, "bytes": 90000000},
                  {"name": "detail", "minZoom": 6, "maxZoom": 7, "installed": false, "bytes": 910000000}],
        "download": {"part": null, "done": 0, "total": 0, "bytes": 0, "state": "idle"}})"));
    // The first tile of level 0 and the last one of level 5 are both inside the grid, so the
    // refusal comes from the missing pack and not from the coordinates.
    for (auto [z, x, y] : {std::tuple{0, 0u, 0u}, std::tuple{5, 63u, 31u}}) {
        auto r = handle_geo_terrain(*st, static_cast<std::uint8_t>(z), x, y);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "niveau non installé");
    }
}

// The status names every data set the build lacked, and only those: a
// data set compiled in is never empty.
TEST(TerrainState, StatusNamesTheDataSetsTheBuildLacked) {
    namespace gd = quillo_core::terrain::geodata;
    const std::pair<const char*, std::string_view> sets[] = {
        {"ne_10m_land.geojson", gd::land()},
        {"ne_10m_lakes.geojson", gd::lakes()},
        {"lake_levels.json", gd::lake_levels()},
        {"ne_10m_playas.geojson", gd::playas()},
        {"ne_10m_admin_0_boundary_lines_land.geojson", gd::boundary_lines()},
        {"ice.geojson", gd::ice()},
    };
    const auto missing = gd::missing();
    json named = json::array();
    for (auto m : missing) named.push_back(std::string(m));
    // Two rules are checked: a set with data is not listed as missing, and as soon as one set is
    // missing all six are empty. A build thus carries these sets together or not at all.
    for (const auto& [name, data] : sets) {
        SCOPED_TRACE(name);
        const bool listed = std::find(missing.begin(), missing.end(), std::string_view(name)) != missing.end();
        if (!data.empty()) {
            EXPECT_FALSE(listed);
        }
        if (!missing.empty()) {
            EXPECT_TRUE(data.empty());
        }
    }
    quillo_test::TempDir dir;
    const auto status = TerrainState::open(dir.path())->status_json();
    // With nothing missing the key is left out altogether rather than set to an empty array.
    // Otherwise the names come in the order missing() gives them, as JSON arrays compare in order.
    if (missing.empty()) {
        EXPECT_FALSE(status.contains("missingDataSets")) << status.dump();
    } else {
        EXPECT_EQ(status["missingDataSets"], named) << status.dump();
    }
}

TEST(TerrainState, TilesOfTheInstalledLevelsOnly) {
    quillo_test::TempDir dir;
    quillo_test::write_file(dir / "terrain-base.pack", base_pack_bytes());
    auto st = TerrainState::open(dir.path());
    EXPECT_TRUE(st->ready());
    EXPECT_EQ(st->max_level(), 5);
    EXPECT_TRUE(st->is_installed("base"));
    EXPECT_FALSE(st->is_installed("detail"));
    EXPECT_FALSE(st->is_installed("other"));
    const auto status = st->status_json();
    EXPECT_EQ(status["parts"][0]["bytes"], std::filesystem::file_size(dir / "terrain-base.pack"));
    EXPECT_EQ(status["parts"][0]["installed"], true);

    // Level 6 belongs to the detail part, so a base pack alone answers that the level is not
    // installed.
    auto not_installed = handle_geo_terrain(*st, 6, 0, 0);
    EXPECT_EQ(not_installed.status, 404u);
    EXPECT_EQ(not_installed.body, "niveau non installé");
    // At level 5 x runs from 0 to 63, so 64 is the first column outside. The level is installed,
    // hence the other message with the same 404.
    auto outside = handle_geo_terrain(*st, 5, 64, 0);
    EXPECT_EQ(outside.status, 404u);
    EXPECT_EQ(outside.body, "tuile hors grille");
    auto served = handle_geo_terrain(*st, 5, 63, 31);
    ASSERT_EQ(served.status, 200u);
    EXPECT_TRUE(served.body.size() == 347425u || served.body.size() == 478497u) << served.body.size();
    // Calling back() on an empty list is undefined, so the test stops here if there are no
    // headers.
    ASSERT_FALSE(served.headers.empty());
    EXPECT_EQ(served.headers.back().second, "application/octet-stream");
}

TEST(TerrainState, ADetailPackAloneIsNotReadyAndABrokenBaseIsLogged) {
    quillo_test::TempDir dir;
    // An index without a single tile is enough for the part to count as installed; only the base
    // is meant to fail in this test.
    quillo_test::write_pack(dir / "terrain-detail.pack",
                            quillo_test::PackSpec{.version = 2, .min_zoom = 6, .max_zoom = 7, .tiles = {}, .raw_entries = {}});
    quillo_test::write_file(dir / "terrain-base.pack", "not a pack at all");
    testing::internal::CaptureStderr();
    auto st = TerrainState::open(dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    // The path appears twice: once from the log line's own prefix and once from the pack error it
    // carries.
    EXPECT_EQ(err, "[terrain] " + (dir / "terrain-base.pack").string() + ": " + (dir / "terrain-base.pack").string() +
                       " n'est pas un pack de relief\n");
    EXPECT_FALSE(st->ready());
    EXPECT_EQ(st->max_level(), 0);
    EXPECT_FALSE(st->is_installed("base"));
    EXPECT_TRUE(st->is_installed("detail"));
    // Levels 6 and 7 are refused although the detail pack is installed: without a base no level is
    // served.
    for (std::uint8_t z : {0, 6, 7}) EXPECT_EQ(handle_geo_terrain(*st, z, 0, 0).body, "niveau non installé");
}

TEST(ReliefDownload, RouteAnswers) {
    quillo_test::TempDir dir;
    quillo_test::write_file(dir / "terrain-base.pack", base_pack_bytes());
    quillo_test::FileServer server;
    server.serve_bytes("terrain-detail.pack.sha256", std::string(64, 'a') + "\n");
    // Queued faults are used up one per request, in order. The stall keeps the first detail
    // download busy long enough for the second start below to meet it and get the 409.
    server.queue(quillo_test::Fault::of(quillo_test::Fault::stall));  // the digest request hangs
    // The second limit is the longest silence accepted from the server. The message gives it in
    // whole seconds, so 1500 ms reads "1 s" below.
    auto st = TerrainState::open(dir.path(), DownloadLimits{std::chrono::seconds(30), std::chrono::milliseconds(1500)});
    auto r = handle_relief_download(*st, "foo", server.base());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(json::parse(r.body), json({{"error", "part : base ou detail"}}));
    r = handle_relief_download(*st, "base", server.base());
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body), json({{"started", false}, {"alreadyInstalled", true}}));
    r = handle_relief_download(*st, "detail", server.base());
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(json::parse(r.body), json({{"started", true}}));
    r = handle_relief_download(*st, "detail", server.base());
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(json::parse(r.body), json({{"error", "un téléchargement est déjà en cours"}}));
    // The stalled digest request ends the download; later starts are taken.
    auto d = wait_settled(*st);
    EXPECT_EQ(d.state, "error");
    EXPECT_EQ(d.error, "lecture de " + server.base() + "terrain-detail.pack.sha256: aucune donnée reçue depuis 1 s");
    // std::nullopt means the start was accepted, and a text is the reason for a refusal. Only
    // acceptance matters here: the pack itself is not served, and how this second download ends is
    // not checked.
    EXPECT_EQ(st->start_download("detail", server.base()), std::nullopt);
    wait_settled(*st);
    EXPECT_EQ(st->start_download("nope", server.base()), "partie inconnue : nope");
}

TEST(ReliefDownload, FetchesChecksInstallsAndServes) {
    Served s(base_pack_bytes());
    quillo_test::TempDir dir;
    auto st = TerrainState::open(dir / "terrain");  // created by the download
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    auto d = wait_settled(*st);
    // Success is reported as "idle", the same state as before any download; part, done and total
    // keep the values of the finished transfer, which tells the two apart.
    EXPECT_EQ(d.state, "idle") << d.error.value_or("");
    EXPECT_EQ(d.done, s.bytes.size());
    EXPECT_EQ(d.total, s.bytes.size());
    EXPECT_EQ(d.part, "base");
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(st->ready());
    EXPECT_EQ(st->max_level(), 5);
    EXPECT_TRUE(st->is_installed("base"));
    EXPECT_FALSE(std::filesystem::exists(dir / "terrain" / "pack-download"));
    // Reading from standard input makes sha256sum print "-" as the name, so only the 64 hex digits
    // at the start of both lines are compared.
    EXPECT_EQ(run("sha256sum < " + (dir / "terrain" / "terrain-base.pack").string()).substr(0, 64),
              sha256sum_line(s.src / "terrain-base.pack").substr(0, 64));
    EXPECT_EQ(handle_geo_terrain(*st, 5, 63, 31).status, 200u);
    const auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/terrain-base.pack.sha256");
    EXPECT_EQ(reqs[1].path, "/terrain-base.pack");
    // With no partial file there is nothing to resume, so the pack is asked for without a Range
    // header.
    EXPECT_FALSE(reqs[1].range);
}

// A body goes no further than its part's size allows: an endless answer,
// or one that declares more, is stopped, and nothing of it is kept.
TEST(PackDownload, ABodyPastItsCapIsStoppedAndNotKept) {
    const std::uint64_t nominal = 100'000;
    // Ties the 200000 in the expected messages to the nominal size of 100000; if the cap rule
    // changes, this stops the test before the texts are compared.
    ASSERT_EQ(body_cap(nominal), 200'000u);
    struct Case {
        const char* name;
        std::optional<quillo_test::Fault> fault;
        std::string want;  // after "{pack address} : "
    };
    // Without a declared length the excess shows only while bytes arrive, so the count stops it.
    // With a declared length of 50000000 the answer is refused on that figure.
    const std::vector<Case> cases = {
        {"an endless body without a length", quillo_test::Fault::of(quillo_test::Fault::no_content_length),
         "plus de 200000 octets reçus, le téléchargement s'arrête"},
        {"a body declaring more", std::nullopt, "taille annoncée 50000000 octets, au-delà des 200000 attendus au plus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::FileServer server;
        server.serve_generated("terrain-base.pack", 50'000'000);
        server.serve_bytes("terrain-base.pack.sha256", std::string(64, 'a') + "\n");
        if (c.fault) {
            // An empty fault lets the digest request through normally, so that the next one falls
            // on the pack.
            server.queue({});
            server.queue(*c.fault);
        }
        quillo_test::TempDir dir;
        auto st = TerrainState::open(dir.path());
        // Called directly, on the test's own thread, because start_download takes no nominal size;
        // no waiting is needed and the error comes back as the result.
        auto r = download_part(dir.path(), "terrain-base.pack", nominal, server.base(), *st);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), server.base() + "terrain-base.pack : " + c.want);
        // Unlike a cut transfer, whose bytes are kept for resuming, an oversized one leaves no
        // partial file behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "pack-download" / "terrain-base.pack.partial"));
        EXPECT_FALSE(std::filesystem::exists(dir / "terrain-base.pack"));
    }
}

// A file that matches its digest but is no whole relief pack is removed,
// never installed: not ready, nothing left in the terrain folder. A pack cut
// short that lies there already is not taken as installed either.
TEST(ReliefDownload, APackThatIsNoWholeReliefPackIsRemovedNotInstalled) {
    const std::string whole = base_pack_bytes();
    std::string cut = whole;
    // The pack has no padding, so the 100 bytes removed belong to the tile itself. The index stays
    // whole and announces more than the file holds, which is how the cut is noticed.
    cut.resize(whole.size() - 100);
    struct Case {
        const char* name;
        std::string bytes;
        std::string want_end;  // of the error, after "installation de terrain-base.pack: "
    };
    const std::vector<Case> cases = {
        {"not a relief pack", std::string(5000, 'x'), " n'est pas un pack de relief"},
        {"shorter than its index says", cut,
         fmt::format("pack tronqué : son index annonce {} octets, le fichier en a {}", whole.size(), cut.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The digest is computed from these same bad bytes, so the digest check passes and only
        // the pack check at installation can refuse them.
        Served s(c.bytes);
        quillo_test::TempDir dir;
        auto st = TerrainState::open(dir.path());
        testing::internal::CaptureStderr();
        ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
        auto d = wait_settled(*st);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.state, "error");
        const std::string error = d.error.value_or("");
        EXPECT_TRUE(error.starts_with("installation de terrain-base.pack: ")) << error;
        EXPECT_TRUE(error.ends_with(c.want_end)) << error;
        EXPECT_FALSE(st->ready());
        EXPECT_FALSE(st->is_installed("base"));
        EXPECT_FALSE(std::filesystem::exists(dir / "terrain-base.pack"));
        EXPECT_FALSE(std::filesystem::exists(dir / "pack-download" / "terrain-base.pack.partial"));
    }

    // The same cut pack, now already in the folder at launch: opening it logs the reason and
    // leaves the base uninstalled, with no download involved.
    quillo_test::TempDir dir;
    quillo_test::write_file(dir / "terrain-base.pack", cut);
    testing::internal::CaptureStderr();
    auto st = TerrainState::open(dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, fmt::format("[terrain] {}: pack tronqué : son index annonce {} octets, le fichier en a {}\n",
                               (dir / "terrain-base.pack").string(), whole.size(), cut.size()));
    EXPECT_FALSE(st->ready());
    EXPECT_FALSE(st->is_installed("base"));
    EXPECT_EQ(handle_geo_terrain(*st, 0, 0, 0).body, "niveau non installé");
}

// A quit during a download cancels it and waits for its thread, which is
// joined rather than left running; no download starts after it, and what
// arrived stays for the next launch.
TEST(ReliefDownload, AQuitMidDownloadStopsItAndWaitsForItsThread) {
    Served s(base_pack_bytes(4'000'000));
    // Slowed down so that the transfer is still under way when the stop arrives.
    s.server.throttle(400'000);
    quillo_test::TempDir dir;
    auto st = TerrainState::open(dir.path());
    testing::internal::CaptureStderr();
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    // Waiting for the first bytes ensures there is something to keep; stopping earlier could leave
    // no partial file to check.
    ASSERT_TRUE(quillo_test::eventually([&] { return st->download().done > 0; }));
    // True means the thread ended within the time allowed. It writes its log line before that, so
    // the captured text can be read straight afterwards.
    EXPECT_TRUE(st->stop_downloads(std::chrono::seconds(60)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(st->busy());
    const auto d = st->download();
    EXPECT_EQ(d.state, "cancelled");
    EXPECT_LT(d.done, s.bytes.size());
    EXPECT_NE(err.find("[terrain] téléchargement base annulé : annulé"), std::string::npos) << err;
    EXPECT_FALSE(st->ready());
    EXPECT_EQ(st->start_download("base", s.server.base()), "l'application se ferme");
    EXPECT_TRUE(std::filesystem::exists(dir / "pack-download" / "terrain-base.pack.partial"));
    EXPECT_FALSE(std::filesystem::exists(dir / "terrain-base.pack"));
}

TEST(ReliefDownload, ACutTransferKeepsItsBytesAndTheNextStartResumes) {
    Served s(base_pack_bytes(200000));
    quillo_test::TempDir dir;
    auto st = TerrainState::open(dir.path());
    s.server.queue({});  // the digest
    // The server drops the connection after 40 % of the body.
    s.server.queue(quillo_test::Fault::drop(0.4));
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    auto d = wait_settled(*st);
    EXPECT_EQ(d.state, "error");
    const auto partial = dir / "pack-download" / "terrain-base.pack.partial";
    ASSERT_TRUE(std::filesystem::exists(partial));
    const auto kept = std::filesystem::file_size(partial);
    // The product is cut to a whole number just as a byte count is: a pack of 250001 bytes would
    // leave 100000.
    EXPECT_EQ(kept, static_cast<std::uint64_t>(static_cast<double>(s.bytes.size()) * 0.4));
    EXPECT_FALSE(std::filesystem::exists(dir / "terrain-base.pack"));

    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    d = wait_settled(*st);
    EXPECT_EQ(d.state, "idle") << d.error.value_or("");
    const auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The four requests are digest, pack, digest, pack, so index 3 is the resumed transfer. It
    // begins at the byte after those kept: 100000 kept bytes, numbered 0 to 99999, give
    // "bytes=100000-".
    EXPECT_EQ(reqs[3].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(std::filesystem::file_size(dir / "terrain-base.pack"), s.bytes.size());
    EXPECT_TRUE(st->ready());
}

TEST(ReliefDownload, FailuresEndInErrorAndSaySo) {
    struct Case {
        const char* name;
        std::string digest;                  // served as the .sha256
        std::optional<quillo_test::Fault> pack_fault;
        std::string want_prefix;
        bool partial_left;
    };
    // One server is shared by all the cases. Each round replaces the served digest and uses a
    // fresh folder and state, so nothing from an earlier failure can be resumed.
    Served probe(base_pack_bytes());
    const std::string good = sha256sum_line(probe.src / "terrain-base.pack");
    const std::string base = probe.server.base();
    const std::vector<Case> cases = {
        {"63 digits", std::string(63, 'a'), std::nullopt,
         base + "terrain-base.pack.sha256 ne contient pas de sha256 valide", false},
        {"a g in the digest", std::string(63, 'a') + "g  terrain-base.pack\n", std::nullopt,
         base + "terrain-base.pack.sha256 ne contient pas de sha256 valide", false},
        {"404 for the pack", good, quillo_test::Fault::of_status(404), base + "terrain-base.pack : HTTP 404", false},
        {"wrong digest", std::string(64, 'b') + "  terrain-base.pack\n", std::nullopt,
         "empreinte sha256 fausse pour terrain-base.pack (attendue " + std::string(64, 'b') + ", reçue " +
             good.substr(0, 64) + ")",
         false},
    };
    for (const auto& c : cases) {
        quillo_test::TempDir dir;
        probe.server.serve_bytes("terrain-base.pack.sha256", c.digest);
        if (c.pack_fault) {
            probe.server.queue({});
            probe.server.queue(*c.pack_fault);
        }
        auto st = TerrainState::open(dir.path());
        // The download's thread may fail and say so before start_download
        // returns: the capture starts first.
        testing::internal::CaptureStderr();
        const auto refused = st->start_download("base", base);
        auto d = wait_settled(*st);
        const std::string err = testing::internal::GetCapturedStderr();
        // Checked only now because a failed ASSERT leaves the test at once, which before the
        // capture was read would keep stderr captured for the tests that follow.
        ASSERT_EQ(refused, std::nullopt) << c.name;
        EXPECT_EQ(d.state, "error") << c.name;
        // The whole text must match here, not just its beginning, and the log line below carries
        // the same text behind its own prefix.
        EXPECT_EQ(d.error.value_or(""), c.want_prefix) << c.name;
        EXPECT_EQ(err, "[terrain] téléchargement base en échec : " + c.want_prefix + "\n") << c.name;
        EXPECT_EQ(std::filesystem::exists(dir / "pack-download" / "terrain-base.pack.partial"), c.partial_left) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "terrain-base.pack")) << c.name;
        EXPECT_FALSE(st->ready()) << c.name;
    }
    // Without an address the download ends at once; a plain-http address
    // off this machine is refused before any request.
    quillo_test::TempDir dir;
    auto st = TerrainState::open(dir.path());
    // A bad or absent address does not refuse the start: the download is accepted and the reason
    // appears in its status, so callers have to look there too.
    ASSERT_EQ(st->start_download("base", std::nullopt), std::nullopt);
    EXPECT_EQ(wait_settled(*st).error, "no resource server address configured");
    ASSERT_EQ(st->start_download("base", "http://packs.example.org/terrain/"), std::nullopt);
    EXPECT_EQ(wait_settled(*st).error, "plain http is refused for packs.example.org: only https is used");
    EXPECT_FALSE(std::filesystem::exists(dir / "pack-download" / "terrain-base.pack.partial"));
}

TEST(ReliefDownload, ACancelledDownloadResumesOnTheNextStart) {
    Served s(base_pack_bytes(3'000'000));
    s.server.throttle(1'000'000);
    quillo_test::TempDir dir;
    auto st = TerrainState::open(dir.path());
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    ASSERT_TRUE(quillo_test::eventually([&] { return st->download().done > 0; }));
    // The capture begins after the download is running and before the cancel, so the cancellation
    // is the only line expected in it.
    testing::internal::CaptureStderr();
    // This only asks for the stop; the thread notices it later, hence the wait before the state
    // and the partial file are read.
    st->cancel();
    auto d = wait_settled(*st);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.state, "cancelled");
    EXPECT_EQ(err, "[terrain] téléchargement base annulé : annulé\n");
    const auto partial = dir / "pack-download" / "terrain-base.pack.partial";
    ASSERT_TRUE(std::filesystem::exists(partial));
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, s.bytes.size());

    s.server.throttle(0);
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    // A new start has to clear the earlier request, or the flag left by cancel() would still apply
    // to the new download.
    EXPECT_FALSE(st->cancel_requested());
    d = wait_settled(*st);
    EXPECT_EQ(d.state, "idle") << d.error.value_or("");
    EXPECT_EQ(s.server.requests().back().range, "bytes=" + std::to_string(kept) + "-");
}

TEST(ReliefDownload, ACompletePartialAnswered416IsCheckedAndInstalled) {
    Served s(base_pack_bytes());
    quillo_test::TempDir dir;
    std::filesystem::create_directories(dir / "pack-download");
    // The partial is already the whole pack, so the range asked for starts past the last byte:
    // 1000 bytes are numbered 0 to 999 and "bytes=1000-" covers none. The server answers 416, and
    // the download goes on to the digest check and installation instead of failing.
    quillo_test::write_file(dir / "pack-download" / "terrain-base.pack.partial", s.bytes);
    auto st = TerrainState::open(dir.path());
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    auto d = wait_settled(*st);
    EXPECT_EQ(d.state, "idle") << d.error.value_or("");
    EXPECT_TRUE(st->ready());
    EXPECT_EQ(s.server.requests().back().range, "bytes=" + std::to_string(s.bytes.size()) + "-");
}

TEST(ReliefDownload, AStalledBodyFailsAndTheNextStartResumes) {
    Served s(base_pack_bytes(100000));
    quillo_test::TempDir dir;
    std::filesystem::create_directories(dir / "pack-download");
    // These are the pack's true first 1000 bytes; after resuming, the digest is taken over the
    // joined file and would not match with other content.
    quillo_test::write_file(dir / "pack-download" / "terrain-base.pack.partial", s.bytes.substr(0, 1000));
    auto st = TerrainState::open(dir.path(), DownloadLimits{std::chrono::seconds(30), std::chrono::milliseconds(1000)});
    s.server.queue({});
    s.server.queue(quillo_test::Fault::of(quillo_test::Fault::stall));
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    auto d = wait_settled(*st);
    EXPECT_EQ(d.state, "error");
    // A stall in the body gives the bare reason, while a stalled digest request also names the
    // address being read.
    EXPECT_EQ(d.error, "aucune donnée reçue depuis 1 s");
    ASSERT_EQ(st->start_download("base", s.server.base()), std::nullopt);
    d = wait_settled(*st);
    EXPECT_EQ(d.state, "idle") << d.error.value_or("");
    // The stalled attempt neither added to the 1000 bytes nor removed them, so the second start
    // asks from the same place.
    EXPECT_EQ(s.server.requests().back().range, "bytes=1000-");
}

TEST(PackDownload, TotalFromContentRangeOrLength) {
    struct Case { std::optional<std::string> range; std::optional<std::uint64_t> length; std::uint64_t offset; std::optional<std::uint64_t> want; };
    // The figure after the slash wins when Content-Range is readable; spaces and a plus sign
    // around it are accepted. A "*" or a malformed figure gives no total, even where offset +
    // length would. Without a usable header the total is offset + length, as in 500 + 500 = 1000
    // or 7 + 2 = 9, unless the sum overflows 64 bits.
    for (const auto& c : std::vector<Case>{
             {"bytes 500-999/1000", 500, 500, 1000},
             {"bytes 500-999/*", 500, 500, std::nullopt},
             {"bytes */ +1000 ", std::nullopt, 0, 1000},
             {"bytes 0-1/1x", 2, 0, std::nullopt},
             {"bytes 0-1/\xc3\xa9", 2, 7, 9},  // not visible ASCII: the length counts
             {std::nullopt, 1000, 0, 1000},
             {std::nullopt, 500, 500, 1000},
             {std::nullopt, std::nullopt, 5, std::nullopt},
             // A length that wraps past 2^64 with the offset is no size.
             {std::nullopt, UINT64_MAX, 1, std::nullopt},
             {std::nullopt, UINT64_MAX - 1, 1, UINT64_MAX},
         }) {
        ResponseHead h;
        h.content_range = c.range;
        h.content_length = c.length;
        EXPECT_EQ(total_from(h, c.offset), c.want) << c.range.value_or("-");
    }
}

TEST(PackDownload, DigestTextsAndFiles) {
    const std::string hex = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    std::string lower = hex;
    // tolower is undefined for negative values, which a plain char may hold, hence the cast.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case { std::string text; std::optional<std::string> want; };
    // The digest is the first word of the text, returned in lower case. Unicode spaces separate
    // words as well: the third case has a no-break space before the digits and an em space after
    // them. Sixty-three digits, or a letter beyond f, give nothing.
    for (const auto& c : std::vector<Case>{{hex + "  terrain-base.pack\n", lower},
                                           {"\n\t " + lower, lower},
                                           {"\xc2\xa0" + lower + "\xe2\x80\x83x", lower},
                                           {hex.substr(1), std::nullopt},
                                           {hex.substr(1) + "g", std::nullopt},
                                           {"", std::nullopt},
                                           {"   ", std::nullopt}})
        EXPECT_EQ(parse_sha256(c.text), c.want) << c.text;

    quillo_test::TempDir dir;
    std::string big;
    // The 17 bytes beyond 3 MiB make the size 3145745, no multiple of a usual buffer size, so the
    // last read is a short one whose length must be respected.
    for (std::size_t i = 0; i < 3 * 1048576 + 17; ++i) big.push_back(quillo_test::FileServer::generated_byte(i));
    quillo_test::write_file(dir / "big", big);
    quillo_test::write_file(dir / "empty", "");
    for (const char* name : {"big", "empty"}) {
        auto got = sha256_file(dir / name);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, sha256sum_line(dir / name).substr(0, 64)) << name;
    }
    // A file that cannot be read is an error, distinct from the empty file above, which does have
    // a digest.
    EXPECT_FALSE(sha256_file(dir / "absent"));
}

TEST(PackDownload, BaseUrlFromTheEnvironment) {
    // Keeps the user's real configuration out of the test: base_url() falls back to a file in the
    // home folder when the variable gives no address.
    quillo_test::IsolatedHome home;
    {
        quillo_test::ScopedEnv env("QUILLO_TERRAIN_URL", "http://127.0.0.1:9/packs");
        // The missing final slash is added, since pack names are appended directly to the address.
        EXPECT_EQ(base_url(), "http://127.0.0.1:9/packs/");
    }
    {
        quillo_test::ScopedEnv env("QUILLO_TERRAIN_URL", "   ");
        EXPECT_EQ(base_url(), std::nullopt);  // no configured address either
    }
    // The temporary stream is destroyed at the end of this statement, so the file is closed and
    // complete before base_url() reads it.
    std::ofstream(home.path() / ".quillo-config.json") << R"({"resource_server_url": "https://res.example.org/q"})";
    quillo_test::ScopedEnv env("QUILLO_TERRAIN_URL", "   ");
    // A blank variable counts as unset, so the configured server is used with "/terrain/" added.
    // The same call gave nothing before the file existed, which shows the configuration is read
    // anew.
    EXPECT_EQ(base_url(), "https://res.example.org/q/terrain/");
}

}  // namespace
