// The relief on the real program with the ETOPO5 base pack served by
// Debian's nginx: a cancelled transfer resumed by one Range request, the
// installed pack's tiles, and SIGKILL during downloads and the rename.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "support/eventually.h"
#include "support/nginx_server.h"
#include "support/relief_pack.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The served folder: the fixture's pack and its sha256sum line.
void serve_pack(const fs::path& dir) {
    // The folder is dereferenced unchecked, so a test must first pass the relief_pack_missing()
    // fixture check. Links spare a copy of the pack, but writing through them would change the
    // fixture itself.
    const fs::path src = *quillo_test::relief_pack_dir();
    fs::create_symlink(src / "terrain-base.pack", dir / "terrain-base.pack");
    fs::create_symlink(src / "terrain-base.pack.sha256", dir / "terrain-base.pack.sha256");
}

// sha256sum prints 64 hex digits before the file name. A failed command gives an empty string,
// which cannot equal a real digest.
std::string sha256_of(const fs::path& file) {
    auto out = quillo_test::command_output({"sha256sum", file.string()});
    return out ? out->substr(0, 64) : std::string();
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the text
// is in the file when the function returns.
void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string listed_sha256() { return quillo_test::slurp(*quillo_test::relief_pack_dir() / "terrain-base.pack.sha256").substr(0, 64); }

// Owns one running program. Several can follow each other on the same home and terrain folders,
// which is how the kill test restarts on what the last process left behind.
struct Running {
    quillo_test::Proc proc;
    std::string auth;
    bool up = false;
    // The token is read only once the program reports that it listens. After 120 seconds without
    // that line, up stays false and auth stays empty, so tests check up before sending requests.
    Running(const fs::path& home, const std::string& name, const fs::path& terrain, const std::string& url)
        : proc(quillo_test::start_quillo(home, name, {},
                                         {"QUILLO_TERRAIN_DIR=" + terrain.string(), "QUILLO_TERRAIN_URL=" + url})) {
        up = quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(120));
        if (up) auth = "X-Quillo-Token: " + quillo_test::read_token(home);
    }
    // Also ends the process when a failed ASSERT leaves the test early.
    ~Running() { stop(SIGTERM); }
    void stop(int sig) {
        // After a stop the pid is -1, which makes the destructor's call do nothing. Without this
        // guard kill(-1) would signal every process the user may signal.
        if (proc.pid <= 0) return;
        kill(proc.pid, sig);
        quillo_test::wait_exit(proc.pid);
        proc.pid = -1;
    }
    // Makes a new client for each call, so parallel threads need not share one.
    quillo_test::Client client() const { return quillo_test::Client(static_cast<std::uint16_t>(quillo_test::test_port())); }
    json status() const { return json::parse(client().get("/geo/relief/status", {auth}).body); }
};

TEST(ReliefRealProcess, Etopo5PackOverNginxCancelledResumedAndServed) {
    QUILLO_NEED_FIXTURES(quillo_test::NginxServer::missing());
    QUILLO_NEED_FIXTURES(quillo_test::relief_pack_missing());
    quillo_test::TempDir served;
    serve_pack(served.path());
    quillo_test::NginxServer nginx(served.path(), "30m");
    ASSERT_TRUE(nginx.up()) << nginx.error_log();
    const auto pack_bytes = fs::file_size(served / "terrain-base.pack");

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    const fs::path terrain = home / "terrain";
    Running q(home.path(), "relief-real", terrain, nginx.base());
    ASSERT_TRUE(q.up) << quillo_test::slurp(q.proc.err);
    auto c = q.client();
    EXPECT_EQ(q.status()["ready"], false);

    EXPECT_EQ(c.request("POST", "/geo/relief/download?part=base", {q.auth}).status, 202);
    // The first transfer is still running here, so a second start is refused with a conflict.
    EXPECT_EQ(c.request("POST", "/geo/relief/download?part=base", {q.auth}).status, 409);
    ASSERT_TRUE(quillo_test::eventually([&] {
        const json d = q.status()["download"];
        // Waits for 40 % in whole numbers: with a pack of 1000 bytes, done must reach 400, as 400
        // * 10 >= 1000 * 4.
        return d["done"].get<std::uint64_t>() * 10 >= pack_bytes * 4;
    })) << q.status().dump();
    EXPECT_EQ(json::parse(c.request("POST", "/geo/relief/cancel", {q.auth}).body), json({{"ok", true}}));
    // The state is polled instead of taking the reply to the cancel as proof that the transfer has
    // ended; the partial file is measured only after that.
    ASSERT_TRUE(quillo_test::eventually([&] { return q.status()["download"]["state"] == "cancelled"; }))
        << q.status().dump();
    const fs::path partial = terrain / "pack-download" / "terrain-base.pack.partial";
    ASSERT_TRUE(fs::exists(partial));
    // The size must lie strictly between nothing and the whole pack, otherwise the next start
    // would not be a real resume.
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, pack_bytes);
    EXPECT_FALSE(fs::exists(terrain / "terrain-base.pack"));
    // Log entries from this index on belong to the resumed download.
    const auto before = nginx.access_log().size();

    EXPECT_EQ(c.request("POST", "/geo/relief/download?part=base", {q.auth}).status, 202);
    ASSERT_TRUE(quillo_test::eventually([&] { return q.status()["download"]["state"] == "idle"; })) << q.status().dump();
    // The resume: the digest, then one request for the rest, which nginx
    // answers 206 from where the partial file ends.
    const auto log = nginx.access_log();
    // Exactly two new requests are allowed: a third would mean a retry or a restart from the first
    // byte.
    ASSERT_EQ(log.size(), before + 2) << nginx.error_log();
    // The "-" is how nginx logs an absent Range header: the digest is fetched whole.
    EXPECT_EQ(log[before], "GET /terrain-base.pack.sha256 200 \"-\" " +
                               std::to_string(fs::file_size(served / "terrain-base.pack.sha256")));
    // With a pack of 1000 bytes and 400 kept, this expects the range "bytes=400-" and 600 bytes
    // sent.
    EXPECT_EQ(log[before + 1], "GET /terrain-base.pack 206 \"bytes=" + std::to_string(kept) + "-\" " +
                                   std::to_string(pack_bytes - kept));
    // The digest covers the joined file, so a gap or an overlap where the two transfers meet would
    // show here.
    EXPECT_EQ(sha256_of(terrain / "terrain-base.pack"), listed_sha256());
    EXPECT_FALSE(fs::exists(partial));

    const json st = q.status();
    EXPECT_EQ(st["ready"], true);
    EXPECT_EQ(st["maxLevel"], 5);
    auto tile = c.get("/geo/terrain/5/63/31", {q.auth});
    EXPECT_EQ(tile.status, 200);
    EXPECT_TRUE(tile.body.size() == 347425u || tile.body.size() == 478497u) << tile.body.size();
    // 64 requests at once around one point: each tile's answers agree.
    const std::vector<std::string> around{"/geo/terrain/5/33/7", "/geo/terrain/5/34/7", "/geo/terrain/5/33/8",
                                          "/geo/terrain/5/34/8"};
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and nothing is reallocated.
    std::vector<quillo_test::Reply> answers(64);
    {
        // The jthreads join at the end of this block, before the answers are read. The index is
        // captured by value because the loop goes on changing it.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < answers.size(); ++i)
            threads.emplace_back([&, i] { answers[i] = q.client().get(around[i % around.size()], {q.auth}); });
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].status, 200) << i;
        // Answer 6 is compared with answer 2, as 6 % 4 = 2 and both asked for 5/33/8. The first
        // four are their own reference.
        EXPECT_EQ(answers[i].body, answers[i % around.size()].body) << i;
    }

    // Level 6 lies above the reported maxLevel of 5. The status is the same 404 as for a tile
    // outside the grid, so the body tells the two apart.
    auto detail = c.get("/geo/terrain/6/0/0", {q.auth});
    EXPECT_EQ(detail.status, 404);
    EXPECT_EQ(detail.body, "niveau non installé");
    // At level 5 column 63 was served above, so 64 is the first one past the edge.
    auto outside = c.get("/geo/terrain/5/64/0", {q.auth});
    EXPECT_EQ(outside.status, 404);
    EXPECT_EQ(outside.body, "tuile hors grille");
}

// A digest that does not match: the download ends in error and leaves
// neither the pack nor its partial file; with the right digest a new start
// is accepted and installs the pack.
TEST(ReliefRealProcess, AWrongDigestRemovesThePartialAndANewStartInstalls) {
    QUILLO_NEED_FIXTURES(quillo_test::NginxServer::missing());
    QUILLO_NEED_FIXTURES(quillo_test::relief_pack_missing());
    quillo_test::TempDir served;
    // Only the pack is linked. The digest must be a file of its own here, since write_text would
    // follow a link and overwrite the fixture.
    fs::create_symlink(*quillo_test::relief_pack_dir() / "terrain-base.pack", served / "terrain-base.pack");
    const std::string right = listed_sha256();
    std::string wrong = right;
    // Changes one digit and keeps the text valid hex of the right length, so the comparison fails
    // and not the parsing: a leading '0' becomes '1', anything else becomes '0'.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    write_text(served / "terrain-base.pack.sha256", wrong + "  terrain-base.pack\n");
    quillo_test::NginxServer nginx(served.path());
    ASSERT_TRUE(nginx.up()) << nginx.error_log();

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    const fs::path terrain = home / "terrain";
    Running q(home.path(), "relief-digest", terrain, nginx.base());
    ASSERT_TRUE(q.up) << quillo_test::slurp(q.proc.err);
    auto c = q.client();
    EXPECT_EQ(c.request("POST", "/geo/relief/download?part=base", {q.auth}).status, 202);
    ASSERT_TRUE(quillo_test::eventually([&] { return q.status()["download"]["state"] == "error"; })) << q.status().dump();
    // Unlike after a cancel, the partial file must go: a resume would build on bytes that have
    // already failed the check.
    EXPECT_FALSE(fs::exists(terrain / "pack-download" / "terrain-base.pack.partial"));
    EXPECT_FALSE(fs::exists(terrain / "terrain-base.pack"));
    EXPECT_EQ(q.status()["ready"], false);

    // The same process goes on with the corrected digest, which shows that the error state does
    // not block a new start.
    write_text(served / "terrain-base.pack.sha256", right + "  terrain-base.pack\n");
    EXPECT_EQ(c.request("POST", "/geo/relief/download?part=base", {q.auth}).status, 202);
    ASSERT_TRUE(quillo_test::eventually([&] { return q.status()["download"]["state"] == "idle"; })) << q.status().dump();
    EXPECT_EQ(q.status()["ready"], true);
    EXPECT_EQ(sha256_of(terrain / "terrain-base.pack"), right);
}

// SIGKILL at ten points of the download, the last ones while the pack is
// checked and renamed: the terrain folder never holds a pack whose digest
// differs, and a start after each kill resumes or finds the pack installed.
TEST(ReliefRealProcess, KilledDuringDownloadAndRenameNeverLeavesABadPack) {
    QUILLO_NEED_FIXTURES(quillo_test::NginxServer::missing());
    QUILLO_NEED_FIXTURES(quillo_test::relief_pack_missing());
    quillo_test::TempDir served;
    serve_pack(served.path());
    quillo_test::NginxServer nginx(served.path(), "60m");
    ASSERT_TRUE(nginx.up()) << nginx.error_log();
    const auto pack_bytes = fs::file_size(served / "terrain-base.pack");
    const std::string want = listed_sha256();

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    const fs::path terrain = home / "terrain";
    const fs::path pack = terrain / "terrain-base.pack";
    // Fractions of the body to reach before the kill; 1.0 waits for the
    // check and rename to begin.
    const std::vector<double> points = quillo_test::kSanitized
                                           ? std::vector<double>{0.3, 0.9, 1.0}
                                           : std::vector<double>{0.05, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 0.97, 1.0, 1.0};
    bool installed = false;
    std::size_t killed_installing = 0;
    for (std::size_t k = 0; k < points.size() && !installed; ++k) {
        Running q(home.path(), "relief-kill-" + std::to_string(k), terrain, nginx.base());
        ASSERT_TRUE(q.up) << quillo_test::slurp(q.proc.err);
        auto c = q.client();
        // An earlier kill came too late to prevent the install, so there is no download left to
        // interrupt.
        if (q.status()["ready"] == true) {
            installed = true;
            break;
        }
        // Measured before the start, because this is the offset the resumed request must ask for.
        // Zero means there is nothing to resume, and the range check below is then skipped.
        const std::uint64_t partial_before = fs::exists(terrain / "pack-download" / "terrain-base.pack.partial")
                                                 ? fs::file_size(terrain / "pack-download" / "terrain-base.pack.partial")
                                                 : 0;
        const auto log_before = nginx.access_log().size();
        ASSERT_EQ(c.request("POST", "/geo/relief/download?part=base", {q.auth}).status, 202);
        const double f = points[k];
        // The result is left unchecked on purpose: the kill follows even if the wait times out.
        // Idle and error end the wait early, since the download makes no more progress in those
        // states.
        quillo_test::eventually([&] {
            const json d = q.status()["download"];
            if (d["state"] == "idle" || d["state"] == "error") return true;
            if (f >= 1.0) return d["state"] == "installing";
            return static_cast<double>(d["done"].get<std::uint64_t>()) >= f * static_cast<double>(pack_bytes);
        });
        // Read again because the wait can also end on a fraction, on idle or on error; only a kill
        // aimed at the install step counts.
        if (q.status()["download"]["state"] == "installing") ++killed_installing;
        // SIGKILL cannot be caught, so the program gets no chance to tidy up. stop() also waits
        // for the exit, so the files no longer change while they are checked.
        q.stop(SIGKILL);
        // A resumed start asks only for the missing bytes.
        const auto log = nginx.access_log();
        for (std::size_t i = log_before; i < log.size(); ++i)
            if (log[i].starts_with("GET /terrain-base.pack ") && partial_before > 0)
                EXPECT_NE(log[i].find("\"bytes=" + std::to_string(partial_before) + "-\""), std::string::npos) << log[i];
        // No pack at all is a valid result of a kill; a pack under its final name must be
        // complete.
        if (fs::exists(pack)) EXPECT_EQ(sha256_of(pack), want) << "after kill " << k;
    }

    // Without this the test could pass although no kill had come during the check and rename.
    EXPECT_GE(killed_installing, 1u);

    // The next start finds the pack installed or completes the download.
    Running q(home.path(), "relief-kill-final", terrain, nginx.base());
    ASSERT_TRUE(q.up);
    // Both outcomes are valid, depending on whether the last kill came before or after the rename.
    if (q.status()["ready"] != true) {
        ASSERT_EQ(q.client().request("POST", "/geo/relief/download?part=base", {q.auth}).status, 202);
        ASSERT_TRUE(quillo_test::eventually([&] { return q.status()["download"]["state"] == "idle"; }))
            << q.status().dump();
    }
    EXPECT_EQ(q.status()["ready"], true);
    EXPECT_EQ(sha256_of(pack), want);
}

}  // namespace
