/*
 * Checks how exports and shared files reach the disk: which name they take, when they replace a
 * file, what is logged, and that a killed write leaves nothing half done under a final name. A
 * scripted save panel hands out queued paths in order and records what it was asked. Report tests
 * add a server, either a small recording one or the running program, reached through the address
 * and token set on the context. The crash test starts a second test as a child process and tells
 * it through an environment variable which folder to fill.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/save_panel.h"
#include "app/shell/save_panels.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/crash_child.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ScriptedSavePanel;

// A file that cannot be opened reads as an empty string, so tests that expect nothing to be
// written ask fs::exists instead.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Names in the folder, without the temporary siblings (none may be left).
std::vector<std::string> names_in(const fs::path& dir) {
    // Nothing is filtered out here: hidden names are listed too, so a leftover temporary file
    // makes the comparisons below fail. The folder's own order is unspecified, hence the sort.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ExportImageName, ExtensionAndStemOfTheGivenName) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"IMG_1.JPEG", "IMG_1", "jpg"}, {"  .png", "photo", "png"},   {"a/b/owl.tif", "owl", "png"},
        {"heron.jpg", "heron", "jpg"},  {"heron", "heron", "png"},    {"", "photo", "png"},
        {" Kite .JpG", "Kite", "jpg"},  {"x.tar.jpeg", "x.tar", "jpg"}, {"\xff.jpg", "photo", "jpg"},
    };
    for (const auto& [name, stem, ext] : cases)
        EXPECT_EQ(export_image_name(name), (ExportImageName{stem, ext})) << '"' << name << '"';
}

// Numbering starts at 2: with owl.png and owl-2.png taken, the third image becomes owl-3.png. The
// returned path is the only way for a caller to learn the name really used.
TEST(WritePng, TakesTheNextFreeNameAndKeepsWhatIsThere) {
    quillo_test::TempDir dir;
    put(dir / "owl.png", "first");
    put(dir / "owl-2.png", "second");
    auto r = write_png(dir.path(), "owl.png", "third");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (dir / "owl-3.png").string());
    EXPECT_EQ(read(dir / "owl.png"), "first");
    EXPECT_EQ(read(dir / "owl-2.png"), "second");
    EXPECT_EQ(read(dir / "owl-3.png"), "third");
    // A dangling link holds its name too: nothing is written through it.
    fs::create_symlink(dir / "elsewhere.png", dir / "kite.png");
    auto k = write_png(dir.path(), "kite.JPEG", "jpeg bytes");
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, (dir / "kite.jpg").string());
    // The earlier JPEG took kite.jpg without a number, since a name counts as taken only together
    // with its extension. This one wants kite.png, which the link holds, and so moves on to
    // kite-2.png.
    auto l = write_png(dir.path(), "kite", "png bytes");
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, (dir / "kite-2.png").string());
    EXPECT_FALSE(fs::exists(dir / "elsewhere.png"));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"kite-2.png", "kite.jpg", "kite.png", "owl-2.png", "owl-3.png", "owl.png"}));
}

TEST(WritePng, AMissingFolderIsAnErrorAndIsNotCreated) {
    quillo_test::TempDir dir;
    auto r = write_png(dir / "gone", "owl.png", "x");
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

// Exports of one name at the same moment each get a file of their own.
TEST(WritePng, ConcurrentExportsOfOneNameNeverOverwriteEachOther) {
    quillo_test::TempDir dir;
    constexpr int kWriters = 12;
    std::vector<std::string> got(kWriters);
    {
        // The threads join when this block ends, so got is complete before it is read. Each thread
        // writes just its own element, which needs no lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kWriters; ++i)
            threads.emplace_back([&, i] { got[i] = write_png(dir.path(), "burst.png", std::string(5000, char('a' + i))).value_or(""); });
    }
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
    // Each writer has its own letter, so a mixed or overwritten file shows up here. A failed
    // export left an empty path, which reads as empty and fails too.
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(read(got[i]), std::string(5000, char('a' + i)));
    EXPECT_EQ(names_in(dir.path()).size(), static_cast<std::size_t>(kWriters));
}

// The panel is declared first because ctx copies its pointer. The base address and token stay
// empty until a report test sets them.
struct PanelFixture {
    std::shared_ptr<ScriptedSavePanel> panel = std::make_shared<ScriptedSavePanel>();
    SavePanelsContext ctx{panel, {}, {}};
};

// The suggested name and the chosen path are treated differently. A suggestion gets .png added, so
// x.jpg is offered as x.jpg.png, while a chosen shot.jpeg has its extension replaced. A .PNG in
// capitals is left alone in both. The relative path queued last is refused with an error.
TEST(SaveSharePng, SuggestsAPngNameAndForcesTheExtension) {
    quillo_test::TempDir dir;
    PanelFixture f;
    put(dir / "shot.png", "keep me");
    f.panel->script(dir / "shot.jpeg");     // typed another extension
    f.panel->script(dir / "Owl.PNG");       // a png name in capitals
    f.panel->script(dir / "plain");         // no extension
    f.panel->script(std::nullopt);          // cancelled
    f.panel->script(fs::path("relative.png"));
    auto a = save_share_png(f.ctx, "owl", "A");
    auto b = save_share_png(f.ctx, "Owl.PNG", "B");
    auto c = save_share_png(f.ctx, "x.jpg", "C");
    auto d = save_share_png(f.ctx, "y", "D");
    auto e = save_share_png(f.ctx, "z", "E");
    const std::vector<ScriptedSavePanel::Asked> asked = f.panel->asked();
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0], (ScriptedSavePanel::Asked{"owl.png", "PNG Image", {"png"}}));
    EXPECT_EQ(asked[1].suggested_name, "Owl.PNG");
    EXPECT_EQ(asked[2].suggested_name, "x.jpg.png");
    // shot.png was never shown to the user: it stays, and the image takes
    // the next free name, which the answer names.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (dir / "shot-2.png").string());
    EXPECT_EQ(read(dir / "shot.png"), "keep me");
    EXPECT_EQ(read(dir / "shot-2.png"), "A");
    EXPECT_EQ(b.value_or("?"), (dir / "Owl.PNG").string());
    EXPECT_EQ(read(dir / "Owl.PNG"), "B");
    EXPECT_EQ(c.value_or("?"), (dir / "plain.png").string());
    EXPECT_EQ(d.value_or("?"), "");
    EXPECT_FALSE(e.has_value());
}

// Here the panel's answer already ends in .png, so it is the very file the user agreed to replace,
// and no numbered name is used. The listing also shows that no temporary file stays behind.
TEST(SaveSharePng, ReplacesTheFileThePanelAskedAbout) {
    quillo_test::TempDir dir;
    PanelFixture f;
    put(dir / "recap.png", "old");
    ::chmod((dir / "recap.png").c_str(), 0600);
    f.panel->script(dir / "recap.png");
    auto r = save_share_png(f.ctx, "recap", "new");
    EXPECT_EQ(r.value_or("?"), (dir / "recap.png").string());
    EXPECT_EQ(read(dir / "recap.png"), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"recap.png"});
}

// The filter keeps the extension's case, so x.BIN asks for BIN, and a name without an extension
// gets no filter. A cancel is an empty success; a missing folder is an error.
TEST(SaveShareFile, FilterFromTheExtensionAndTheLogLines) {
    quillo_test::TempDir dir;
    PanelFixture f;
    f.panel->script(dir / "photos.zip");
    f.panel->script(std::nullopt);
    f.panel->script(dir / "gone" / "x.bin");
    testing::internal::CaptureStderr();
    auto a = save_share_file(f.ctx, "photos.zip", "PK");
    auto b = save_share_file(f.ctx, "README", "text");
    auto c = save_share_file(f.ctx, "x.BIN", "abc");
    const std::string err = testing::internal::GetCapturedStderr();
    const auto asked = f.panel->asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], (ScriptedSavePanel::Asked{"photos.zip", "zip file", {"zip"}}));
    EXPECT_EQ(asked[1], (ScriptedSavePanel::Asked{"README", "", {}}));
    EXPECT_EQ(asked[2], (ScriptedSavePanel::Asked{"x.BIN", "BIN file", {"BIN"}}));
    EXPECT_EQ(a.value_or("?"), (dir / "photos.zip").string());
    EXPECT_EQ(read(dir / "photos.zip"), "PK");
    EXPECT_EQ(b.value_or("?"), "");
    EXPECT_FALSE(c.has_value());
    EXPECT_NE(err.find("[share] save_share_file demandé: photos.zip (2 octets)"), std::string::npos) << err;
    EXPECT_NE(err.find("[share] écrit " + (dir / "photos.zip").string() + " (2 octets)"), std::string::npos) << err;
    EXPECT_NE(err.find("[share] enregistrement annulé par l'utilisateur"), std::string::npos) << err;
    // Path and size are fixed, but the reason after the colon is left open.
    EXPECT_NE(err.find("[share] ÉCHEC d'écriture " + (dir / "gone" / "x.bin").string() + " (3 octets): "), std::string::npos)
        << err;
}

TEST(AvailableDiskBytes, AnswersForAFolderAndNothingForAMissingPath) {
    quillo_test::TempDir dir;
    auto free = available_disk_bytes(dir.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    EXPECT_EQ(available_disk_bytes(dir / "missing" / "x"), std::nullopt);
    // The explicit length of 6 keeps the zero byte inside the path. Read as a C string it would
    // end at /tmp, a folder that normally exists, so an answer here would mean the path had been
    // cut short.
    EXPECT_EQ(available_disk_bytes(fs::path(std::string("/tmp\0x", 6))), std::nullopt);
}

// A stand-in server that records each request's head and answers a status.
struct RecordingServer {
    // Guards heads, which the listener's handler fills while the test reads it from its own
    // thread.
    std::mutex mu;
    std::vector<std::string> heads;
    int status = 500;
    // Stays the last member: the handler uses the ones above, so the listener must be built after
    // them and destroyed before them.
    quillo_test::LoopbackListener listener{[this](int c) {
        auto head = quillo_test::LoopbackListener::read_head(c);
        if (!head) return;
        {
            std::lock_guard lk(mu);
            heads.push_back(head->text);
        }
        quillo_test::LoopbackListener::send_all(
            c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }};
};

// Two saves but one recorded request: the cancelled one never reaches the server. The first gets
// status 500, and the chosen path must then not exist, not even as an empty file.
TEST(SaveReportCsv, AServerErrorFailsAndWritesNothing) {
    quillo_test::TempDir dir;
    RecordingServer server;
    PanelFixture f;
    f.ctx.base_url = [&] { return "http://127.0.0.1:" + std::to_string(server.listener.port()); };
    f.ctx.token = [] { return std::string("tok-123"); };
    f.panel->script(dir / "report.csv");
    f.panel->script(std::nullopt);
    testing::internal::CaptureStderr();
    auto failed = save_report_csv(f.ctx, "report.csv", json{{"catalog", "c"}});
    auto cancelled = save_report_csv(f.ctx, "report.csv", json{{"catalog", "c"}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(dir / "report.csv"));
    EXPECT_EQ(cancelled.value_or("?"), "");
    EXPECT_NE(err.find("[share] export du rapport annulé par l'utilisateur"), std::string::npos) << err;
    EXPECT_EQ(f.panel->asked().front(), (ScriptedSavePanel::Asked{"report.csv", "csv file", {"csv"}}));
    std::lock_guard lk(server.mu);
    ASSERT_EQ(server.heads.size(), 1u);
    EXPECT_TRUE(server.heads[0].starts_with("POST /source/report.csv ")) << server.heads[0];
    EXPECT_NE(server.heads[0].find("X-Quillo-Token: tok-123\r\n"), std::string::npos) << server.heads[0];
}

TEST(SaveReportCsv, AnUnreachableServerIsLogged) {
    quillo_test::TempDir dir;
    PanelFixture f;
    int port = 0;
    {
        // Borrows a port from a listener that is gone when the block ends, so the request below
        // goes to a port that was just given up.
        RecordingServer gone;
        port = gone.listener.port();
    }
    f.ctx.base_url = [&] { return "http://127.0.0.1:" + std::to_string(port); };
    f.panel->script(dir / "r.csv");
    testing::internal::CaptureStderr();
    auto r = save_report_csv(f.ctx, "r.csv", json::object());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.has_value());
    EXPECT_NE(err.find("[share] rapport CSV injoignable: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "r.csv"));
}

// Against the running program: the file holds what its report route
// answers, which it gives only to a request carrying the token.
TEST(SaveReportCsvProcess, WritesTheRouteAnswerOfTheRunningProgram) {
    quillo_test::TempDir home;
    quillo_test::Program program(home.path(), "csv");
    ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
    const std::string base = "http://127.0.0.1:" + std::to_string(quillo_test::test_port());
    const json body = {{"catalog", "nothing-here"}, {"headers", {"File", "Reason"}}, {"preamble", {"Report"}}};
    auto client = program.client();
    // Asks the route directly with the same body, which gives the bytes the saved file must equal.
    // The request after it leaves out the token and gets 401, so the save can succeed only by
    // sending one.
    const auto direct = client.request("POST", "/source/report.csv", {program.auth, "Content-Type: application/json"},
                                       body.dump());
    ASSERT_EQ(direct.status, 200) << direct.body;
    const auto refused = client.request("POST", "/source/report.csv", {"Content-Type: application/json"}, body.dump());
    EXPECT_EQ(refused.status, 401);

    PanelFixture f;
    f.ctx.base_url = [&] { return base; };
    f.ctx.token = [&] { return quillo_test::read_token(home.path()); };
    f.panel->script(home / "saved.csv");
    auto r = save_report_csv(f.ctx, "report.csv", body);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (home / "saved.csv").string());
    EXPECT_EQ(read(home / "saved.csv"), direct.body);
}

}  // namespace
}  // namespace quillo_tauri::shell

namespace quillo_tauri::shell {
namespace {

// The name is 254 bytes long, just under the usual limit of 255 for one file name. A temporary
// name made by adding a suffix of two or more bytes to it would no longer fit.
TEST(WritePng, ALongNameStillFits) {
    quillo_test::TempDir dir;
    const std::string stem(250, 'o');
    auto r = write_png(dir.path(), stem + ".png", "x");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (dir / (stem + ".png")).string());
}

// Carries the folder to the child, and its presence decides which of the two crash tests runs in a
// process.
constexpr const char* kKillDirEnv = "QUILLO_SHELL_SAVE_CRASH_DIR";

// Repeats seven consecutive characters from seed, so 'a' gives abcdefgabc and so on. The same
// arguments give the same bytes, which lets the parent rebuild what the child wrote.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 7));
    return s;
}

constexpr std::size_t kBig = 2 * 1024 * 1024;

TEST(SaveFilesCrashChild, Run) {
    const char* dir = std::getenv(kKillDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto panel = std::make_shared<ScriptedSavePanel>();
    SavePanelsContext ctx{panel, {}, {}};
    const std::string fresh = pattern(kBig, 'a');
    // Has no end of its own; the parent kills the process. Each pass queues a fresh answer because
    // a save uses one up, and errors go out as lines since this test never gets to report a
    // result.
    for (int n = 0;; ++n) {
        panel->script(fs::path(dir) / "shared.bin");
        if (auto r = save_share_file(ctx, "shared.bin", fresh); !r) quillo_test::tell_parent("error " + r.error());
        if (auto r = write_png(dir, "export.png", fresh); !r) quillo_test::tell_parent("error " + r.error());
        // Sent after the first full pass, so both kinds of save have been through once before the
        // parent starts its delay.
        if (n == 0) quillo_test::tell_parent("ready");
    }
}

TEST(SaveFilesCrash, AKilledWriteLeavesTheOldFileOrAWholeNewOne) {
    if (std::getenv(kKillDirEnv)) GTEST_SKIP();
    quillo_test::TempDir dir;
    const std::string old = pattern(1000, 'A');
    put(dir / "shared.bin", old);
    // A fixed seed gives the same delays, 0 to 299 ms, on every run, though where the kill lands
    // still varies. The folder is shared by all rounds, so exports pile up and earlier ones are
    // checked again.
    std::mt19937 rng(20261229);
    const int rounds = quillo_test::kSanitized ? 3 : 10;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        quillo_test::CrashChild child("SaveFilesCrashChild.Run", {{kKillDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        child.kill();
        // Read after the kill, when the child can add no more. A save that failed by itself would
        // otherwise pass unnoticed, as the files could still look whole.
        for (const auto& l : child.lines()) EXPECT_FALSE(l.starts_with("error ")) << l;
        const std::string shared = read(dir / "shared.bin");
        EXPECT_TRUE(shared == old || shared == pattern(kBig, 'a')) << shared.size();
        // Every export that took its name is whole; cut writes stay hidden
        // temporary siblings.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".") || name == "shared.bin") continue;
            EXPECT_TRUE(name.starts_with("export")) << name;
            EXPECT_EQ(fs::file_size(e.path()), kBig) << name;
        }
    }
}

}  // namespace
}  // namespace quillo_tauri::shell
