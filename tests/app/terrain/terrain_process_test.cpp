// The relief on the real program: the pack download from a loopback server,
// cut and resumed, then tiles, status and preferences over HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/app/quillo_process.h"
#include "core/terrain/pack_writer.h"
#include "core/terrain/png_writer.h"
#include "tests/app/http/test_client.h"
#include "support/eventually.h"
#include "support/file_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a small valid pack in memory: one flat PNG serves as every tile, and filler bytes after
// the pack make the file long enough for its transfer to be throttled and cut.
std::string base_pack_bytes(std::size_t padding) {
    const auto png = quillo_test::flat_terrarium(129, 244, 0);
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 5, .tiles = {}, .raw_entries = {}};
    s.tiles[{0, 0, 0}] = png;
    // The 1365 entries are 1 + 4 + 16 + 64 + 256 + 1024, the tiles of zoom 0 to 5. Entries 1 to
    // 1364 repeat the same position, 16 + 12 * 1365 = 16396, and the length of the one PNG.
    for (std::size_t i = 1; i < 1365; ++i) s.raw_entries[i] = {16 + 12 * 1365, static_cast<std::uint32_t>(png.size())};
    std::string bytes = quillo_test::pack_bytes(s);
    for (std::size_t i = 0; i < padding; ++i) bytes.push_back(quillo_test::FileServer::generated_byte(i));
    return bytes;
}

// Returns the whole output line, which is served as the digest file as it stands. Comparisons cut
// it to the 64 digits, because the path after them differs from file to file.
std::string sha256sum_line(const fs::path& file) {
    std::string out;
    FILE* p = popen(("sha256sum " + file.string()).c_str(), "r");
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(ReliefProcess, DownloadCutResumeThenTilesStatusAndPrefs) {
    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    quillo_test::TempDir src;
    const std::string pack = base_pack_bytes(600'000);
    quillo_test::write_file(src / "terrain-base.pack", pack);
    quillo_test::FileServer server;
    server.serve_file("terrain-base.pack", src / "terrain-base.pack");
    server.serve_bytes("terrain-base.pack.sha256", sha256sum_line(src / "terrain-base.pack"));
    // Slows the transfer so that it is still running when the second start is sent.
    server.throttle(400'000);
    const fs::path terrain = home / "terrain";

    auto proc = quillo_test::start_quillo(home.path(), "relief", {},
                                          {"QUILLO_TERRAIN_DIR=" + terrain.string(), "QUILLO_TERRAIN_URL=" + server.base()});
    // Ends the program on each way out of the test, failed ASSERTs included. It is declared after
    // the folders and the server, so it is destroyed first and the program has exited before they
    // go.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            quillo_test::wait_exit(pid);
        }
    } stop{proc.pid};
    ASSERT_TRUE(quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(120))) << quillo_test::slurp(proc.err);
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    quillo_test::Client client(static_cast<std::uint16_t>(quillo_test::test_port()));
    auto status = [&] { return json::parse(client.get("/geo/relief/status", {auth}).body); };

    // Without the token header even the status is refused.
    EXPECT_EQ(client.get("/geo/relief/status").status, 401);
    EXPECT_EQ(status()["ready"], false);
    EXPECT_EQ(client.get("/geo/terrain/0/0/0", {auth}).body, "niveau non installé");

    // The first transfer is cut at 40 %: the bytes stay for the next start.
    server.queue({});
    // Faults are used up in request order: the empty one goes to the digest request and the drop
    // to the pack. In the other order the digest would be cut and no partial pack would remain.
    server.queue(quillo_test::Fault::drop(0.4));
    auto started = client.request("POST", "/geo/relief/download?part=base", {auth});
    EXPECT_EQ(started.status, 202);
    EXPECT_EQ(json::parse(started.body), json({{"started", true}}));
    auto again = client.request("POST", "/geo/relief/download?part=base", {auth});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body), json({{"error", "un téléchargement est déjà en cours"}}));
    ASSERT_TRUE(quillo_test::eventually([&] { return status()["download"]["state"] == "error"; })) << status().dump();
    const fs::path partial = terrain / "pack-download" / "terrain-base.pack.partial";
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    // Every byte sent before the cut must be on disk, with the fraction rounded down: 1003 bytes
    // would give 401.
    EXPECT_EQ(kept, static_cast<std::uint64_t>(static_cast<double>(pack.size()) * 0.4));
    EXPECT_FALSE(fs::exists(terrain / "terrain-base.pack"));

    server.throttle(0);
    EXPECT_EQ(client.request("POST", "/geo/relief/download?part=base", {auth}).status, 202);
    ASSERT_TRUE(quillo_test::eventually([&] { return status()["download"]["state"] == "idle"; })) << status().dump();
    const auto reqs = server.requests();
    // Digest and cut pack, then digest and the rest of the pack: the resumed request is therefore
    // number 3, counted from 0.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].range, "bytes=" + std::to_string(kept) + "-");
    const json st = status();
    EXPECT_EQ(st["ready"], true);
    EXPECT_EQ(st["maxLevel"], 5);
    EXPECT_EQ(st["parts"][0]["installed"], true);
    EXPECT_EQ(st["parts"][0]["bytes"], pack.size());
    // After a resume, done covers the whole pack, with the bytes kept from the first transfer
    // included.
    EXPECT_EQ(st["download"], json({{"part", "base"}, {"done", pack.size()}, {"total", pack.size()},
                                    {"bytes", pack.size()}, {"state", "idle"}}));
    EXPECT_EQ(sha256sum_line(terrain / "terrain-base.pack").substr(0, 64),
              sha256sum_line(src / "terrain-base.pack").substr(0, 64));
    // Starting again with the pack in place is no error: the answer says that nothing was started
    // and why.
    auto installed = client.request("POST", "/geo/relief/download?part=base", {auth});
    EXPECT_EQ(json::parse(installed.body), json({{"started", false}, {"alreadyInstalled", true}}));
    EXPECT_EQ(client.request("POST", "/geo/relief/download?part=foo", {auth}).status, 400);

    auto tile = client.get("/geo/terrain/5/63/31", {auth});
    EXPECT_EQ(tile.status, 200);
    EXPECT_TRUE(tile.body.size() == 347425u || tile.body.size() == 478497u) << tile.body.size();
    EXPECT_EQ(tile.header("content-type"), "application/octet-stream");
    EXPECT_EQ(client.get("/geo/terrain/6/0/0", {auth}).body, "niveau non installé");
    auto outside = client.get("/geo/terrain/5/64/0", {auth});
    EXPECT_EQ(outside.status, 404);
    EXPECT_EQ(outside.body, "tuile hors grille");
    // Level 6 is a valid level that is not installed, while 256 is refused as a bad request.
    EXPECT_EQ(client.get("/geo/terrain/256/0/0", {auth}).status, 400);

    // Cancelling with no download running still answers ok.
    EXPECT_EQ(json::parse(client.request("POST", "/geo/relief/cancel", {auth}).body), json({{"ok", true}}));

    EXPECT_EQ(json::parse(client.get("/geo/relief/prefs", {auth}).body),
              json({{"engine", "standard"}, {"depth", 0.3}, {"shadows", true}, {"detail", "full"}, {"lut", "quillo"}}));
    // Fields left out keep their values, and the depth of 10 comes back clamped to 3.0.
    auto set = client.request("POST", "/geo/relief/prefs", {auth, "Content-Type: application/json"},
                              R"({"engine": "relief", "depth": 10})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(json::parse(set.body)["depth"], 3.0);
    auto bad = client.request("POST", "/geo/relief/prefs", {auth, "Content-Type: application/json"}, "[1]");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body), json({{"error", "le corps doit être un objet JSON"}}));
    // The refused "[1]" body has not disturbed the engine stored just before it.
    EXPECT_EQ(json::parse(client.get("/geo/relief/prefs", {auth}).body)["engine"], "relief");
}

}  // namespace
