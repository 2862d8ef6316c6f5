/*
 * Checks how a request to open a catalog is answered, first by calling the procedure directly and
 * then through `POST /catalog/open`. The catalogs are small temporary files, and a recording
 * launcher keeps the paths it is handed instead of starting Lightroom. Each case sets up what the
 * plug-in has reported and what the launcher will say, makes the call, then compares the JSON
 * answer with the launches recorded. Server state and launcher are shared by the cases of a test,
 * so reports are cleared before each case and launches are counted from a number taken just before
 * the call.
 */
#include "app/bridge/open_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/analysis/identify_session.h"
#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/platform/lightroom.h"
#include "core/support/applog.h"
#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/app/analysis/ingest_support.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
using quillo_tauri::platform::RecordingLightroom;

// The order of members matters at the end too: `state` is destroyed before `tmp`, whose folder
// holds the files it was opened on, and `home` goes last.
struct OpenCatalogTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    std::shared_ptr<RecordingLightroom> lr = std::make_shared<RecordingLightroom>();
    fs::path catalog, other;

    void SetUp() override {
        fs::create_directories(tmp.path() / "app");
        state = quillo_test::open_ingest_state(tmp.path() / "app");
        state.batches->lightroom.set(lr);
        fs::create_directories(tmp.path() / "Photos");
        catalog = tmp.path() / "Photos" / "Birds.lrcat";
        other = tmp.path() / "Photos" / "Other.lrcat";
        std::ofstream(catalog) << "catalog";
        std::ofstream(other) << "catalog";
        // The link gives the same file a second path, so a comparison of path text alone would
        // take it for another catalog.
        fs::create_symlink(catalog, tmp.path() / "link.lrcat");
    }
    // Acts as a plug-in connected on the given catalog: the name is the file name without its
    // extension ("Birds"), the path is the whole path. A heartbeat has several traces in the
    // state, and the cases clear them together, so a new trace added here needs clearing there as
    // well.
    void heartbeat(const fs::path& on) {
        note_lr_catalog(state, on.stem().string(), on.string());
        note_plugin_seen(state);
        quillo_test::plugin_heartbeat(state, on.stem().string());
    }
};

TEST_F(OpenCatalogTest, AnswersByWhatTheHeartbeatAndTheProcessSay) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> heartbeat_on;  // before the call
        bool running;
        int heartbeat_after_sleeps;  // a heartbeat on `catalog` after this many sleeps; -1 never
        std::optional<std::string> launch_error;
        std::string answer;  // "not_a_catalog", "already_open", "launched", "lr_launch_failed"
        int sleeps;
    };
    const std::string c = catalog.string();
    // Names that differ only in letter case are two catalogs on this file
    // system: BIRDS.LRCAT is another file beside Birds.lrcat.
    std::string upper = c;
    // Only the last 11 characters, the file name, are replaced, so the folder keeps its spelling.
    // This needs a file system that tells case apart: on another one, both spellings would name
    // the same file and the expected launch would not happen.
    upper.replace(upper.size() - std::string("Birds.lrcat").size(), 11, "BIRDS.LRCAT");
    std::ofstream(upper) << "another catalog";
    // The file is checked first: a missing catalog is refused even while another one is open.
    // Waiting happens only when Lightroom runs but no heartbeat is known; with a heartbeat on
    // another catalog the launch follows at once. The full wait is 40 sleeps of 300 ms, 12 s,
    // after which the catalog is launched anyway. A heartbeat during the third sleep ends the wait
    // there, with "already_open".
    const Case cases[] = {
        {"a missing catalog", (tmp.path() / "gone.lrcat").string(), c, true, -1, std::nullopt, "not_a_catalog", 0},
        {"a folder", (tmp.path() / "Photos").string(), std::nullopt, false, -1, std::nullopt, "not_a_catalog", 0},
        {"the same file", c, c, false, -1, std::nullopt, "already_open", 0},
        {"another catalog whose name differs only in case", c, upper, false, -1, std::nullopt, "launched", 0},
        {"a file path with a trailing slash names no file", c, c + "/", false, -1, std::nullopt, "launched", 0},
        {"the same file through a link", (tmp.path() / "link.lrcat").string(), c, false, -1, std::nullopt,
         "already_open", 0},
        {"another catalog open", c, other.string(), true, -1, std::nullopt, "launched", 0},
        {"nothing runs", c, std::nullopt, false, -1, std::nullopt, "launched", 0},
        {"running, its heartbeat arrives in the wait", c, std::nullopt, true, 3, std::nullopt, "already_open", 3},
        {"running, no heartbeat ever", c, std::nullopt, true, -1, std::nullopt, "launched", 40},
        {"the launch fails", c, std::nullopt, false, -1,
         "the launch was accepted but no Lightroom Classic process appeared within 8 s", "lr_launch_failed", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Anything left from the case before would decide this one: a remembered heartbeat on
        // Birds.lrcat would turn "nothing runs" into "already_open".
        state.identify->plugin_last_seen.set(std::nullopt);
        quillo_test::set_reported_name(state, std::nullopt);
        quillo_test::set_reported_path(state, std::nullopt);
        {
            std::lock_guard lock(state.plugin->heartbeat_mu);
            state.plugin->lr_heartbeat_at.reset();
            state.plugin->lr_catalog.reset();
        }
        if (k.heartbeat_on) heartbeat(*k.heartbeat_on);
        lr->set_process_running(k.running);
        lr->set_launch_result(k.launch_error);
        const std::size_t launches_before = lr->launches().size();
        int sleeps = 0;
        OpenCatalogWait wait;
        // Replaces the real sleep, so 40 rounds take no time. The counter goes up before the
        // comparison, so a value of 3 delivers the heartbeat within the third sleep, and -1 is
        // never met.
        wait.sleep = [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), 300);
            if (++sleeps == k.heartbeat_after_sleeps) heartbeat(catalog);
        };
        const auto out = open_catalog_path_as(state, k.path, wait);
        // The answer repeats the path as it was asked for, so a request through the link gets the
        // link's path back and not the file's.
        EXPECT_EQ(out.value("path", ""), k.path);
        EXPECT_EQ(sleeps, k.sleeps);
        const auto launches = lr->launches();
        const bool launched = launches.size() > launches_before;
        if (k.answer == "not_a_catalog" || k.answer == "already_open") {
            EXPECT_FALSE(launched);
            EXPECT_EQ(out.value("ok", true), k.answer == "already_open");
            if (k.answer == "already_open") {
                // The default is the opposite of what is expected, so an answer that lacks the
                // member fails as well.
                EXPECT_EQ(out.value("already_open", false), true);
            } else {
                EXPECT_EQ(out.value("error", ""), "not_a_catalog");
            }
            continue;
        }
        // An assertion that stops the test is needed here, since `back()` on an empty list is
        // undefined.
        ASSERT_TRUE(launched);
        // The launcher gets the catalog as one absolute path.
        EXPECT_EQ(launches.back(), fs::absolute(k.path).string());
        if (k.answer == "launched") {
            // Comparing the whole object also rules out extra members, such as `already_open` on a
            // catalog that was just launched.
            EXPECT_EQ(out, (nlohmann::json{{"ok", true}, {"path", k.path}}));
        } else {
            EXPECT_EQ(out.value("ok", true), false);
            EXPECT_EQ(out.value("error", ""), "lr_launch_failed");
            EXPECT_EQ(out.value("detail", ""), *k.launch_error);
        }
    }
}

TEST_F(OpenCatalogTest, OnThisSystemACatalogIsNeverOpenedInLightroom) {
    // The catalog is a real file and no heartbeat was given, so neither the file check nor
    // "already_open" can answer first and the call gets as far as the launcher. The launcher's own
    // text has to come back unchanged as the detail.
    state.batches->lightroom.set(std::make_shared<quillo_tauri::platform::UnavailableLightroom>());
    const auto out = open_catalog_path_as(state, catalog.string());
    EXPECT_EQ(out.value("error", ""), "lr_launch_failed");
    EXPECT_EQ(out.value("detail", ""), std::string(quillo_tauri::platform::kLightroomUnavailable));
}

TEST_F(OpenCatalogTest, TheRouteResolvesANameOrAPathAndAnswersEveryOutcomeWith200) {
    // A folder with the right extension shows that the name alone does not make a catalog.
    fs::create_directories(tmp.path() / "Photos" / "Folder.lrcat");
    const fs::path upper = tmp.path() / "Photos" / "LOUD.LRCAT";
    std::ofstream(upper) << "catalog";
    {
        // The block gives the writer lock back before the server starts, so no request can be left
        // waiting for it. The three rows are a usable path, an empty path and a null one; the last
        // two must be answered like an unknown name.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path) VALUES (?, ?), ('Blank', ''), ('Null', NULL)",
                               quillo_core::db::params("Birds", catalog.string())));
    }
    // No sleep function is replaced on this way in. With Lightroom reported as not running, no
    // case enters the wait for a heartbeat.
    lr->set_process_running(false);
    auto server = quillo_test::serve_routes(state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);

    const std::string c = catalog.string(), o = other.string();
    const nlohmann::json unknown = {{"error", "unknown catalog path"}, {"ok", false}};
    const auto opened = [](const std::string& p) { return nlohmann::json{{"ok", true}, {"path", p}}; };
    // The last two members have defaults, so most rows can stop after the expected launch. No
    // expected launch means that the launcher must not be called at all.
    struct Case {
        const char* name;
        nlohmann::json body;
        nlohmann::json answer;
        std::optional<std::string> launched;  // what the launcher was handed
        std::optional<std::string> launch_error = std::nullopt;
        bool open_on_catalog = false;         // the plug-in connected on `catalog`
    };
    // A usable path decides over a name, and an empty path counts as not given. Members the route
    // does not know, here "other", are ignored and do not cause a refusal.
    const std::vector<Case> cases = {
        {"a name", {{"name", "Birds"}}, opened(c), c},
        {"a path", {{"path", o}}, opened(o), o},
        {"a path wins over a name", {{"name", "Birds"}, {"path", o}}, opened(o), o},
        {"null members", {{"name", nullptr}, {"path", o}, {"other", {1, 2}}}, opened(o), o},
        {"an empty body", nlohmann::json::object(), unknown, std::nullopt},
        {"an empty name", {{"name", ""}}, unknown, std::nullopt},
        {"an unknown name", {{"name", "Nope"}}, unknown, std::nullopt},
        {"a stored empty path", {{"name", "Blank"}}, unknown, std::nullopt},
        {"a stored null path", {{"name", "Null"}}, unknown, std::nullopt},
        {"an empty path falls back on the name", {{"name", "Birds"}, {"path", ""}}, opened(c), c},
        {"the extension in capitals", {{"path", upper.string()}}, opened(upper.string()), upper.string()},
        {"a folder named .lrcat", {{"path", (tmp.path() / "Photos" / "Folder.lrcat").string()}},
         {{"error", "not_a_catalog"}, {"ok", false}, {"path", (tmp.path() / "Photos" / "Folder.lrcat").string()}},
         std::nullopt},
        // The answer keeps the path as given; the launcher gets it trimmed.
        {"white space around the path", {{"path", "  " + o + " "}}, opened("  " + o + " "), o},
        // The check and the launch trim alike: the file checked is the file opened.
        {"a no-break space after the path", {{"path", o + "\u00a0"}}, opened(o + "\u00a0"), o},
        {"an ideographic space before the path", {{"path", "\u3000" + o}}, opened("\u3000" + o), o},
        {"the launcher fails", {{"path", o}},
         {{"detail", "no open"}, {"error", "lr_launch_failed"}, {"ok", false}, {"path", o}}, o, "no open"},
        {"already open", {{"name", "Birds"}}, {{"already_open", true}, {"ok", true}, {"path", c}}, std::nullopt,
         std::nullopt, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        state.identify->plugin_last_seen.set(std::nullopt);
        quillo_test::set_reported_path(state, std::nullopt);
        {
            std::lock_guard lock(state.plugin->heartbeat_mu);
            state.plugin->lr_heartbeat_at.reset();
            state.plugin->lr_catalog.reset();
        }
        if (k.open_on_catalog) heartbeat(catalog);
        lr->set_launch_result(k.launch_error);
        const std::size_t before = lr->launches().size();
        const auto r = client.request("POST", "/catalog/open", {"Content-Type: application/json"}, k.body.dump());
        EXPECT_EQ(r.status, 200);
        // Parsing without exceptions turns a body that is not JSON into a discarded value, which
        // equals no expected answer. The case then fails with the body shown, and the loop goes
        // on.
        EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), k.answer) << r.body;
        const auto launches = lr->launches();
        if (k.launched) {
            // Exactly one more launch is asked for, so a second call of the launcher for the same
            // request would fail too.
            ASSERT_EQ(launches.size(), before + 1);
            EXPECT_EQ(launches.back(), *k.launched);
        } else {
            EXPECT_EQ(launches.size(), before);
        }
    }

    // Bodies of the wrong shape never reach the procedure.
    const std::size_t before = lr->launches().size();
    // Valid JSON of the wrong shape gives 422: a member named twice, a number or a list where text
    // belongs, or a list as the whole body. Text that breaks off and is not JSON gives 400.
    const struct {
        const char* body;
        long status;
    } refused[] = {
        {R"({"name":"Birds","name":"Other"})", 422},
        {R"({"path":5})", 422},
        {R"({"name":["Birds"]})", 422},
        {R"(["Birds"])", 422},
        {R"({"path":)", 400},
    };
    for (const auto& b : refused) {
        const auto r = client.request("POST", "/catalog/open", {"Content-Type: application/json"}, b.body);
        EXPECT_EQ(r.status, b.status) << b.body;
    }
    EXPECT_EQ(lr->launches().size(), before);

    // The durable log tells what was asked, what it resolved to, and the answer.
    const auto log = quillo_core::applog::log_path();
    ASSERT_TRUE(log);
    std::ifstream in(*log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find("[open-in-lr] catalog/open: ") != std::string::npos) lines.push_back(line);
    // Counts lines that contain the text, not occurrences within a line. The totals below follow
    // from the case table, so adding or changing a case can change them.
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("catalog/open: refused, unknown catalog path for name None"), 1);
    EXPECT_EQ(count("catalog/open: refused, unknown catalog path for name Some(\"\")"), 1);
    EXPECT_EQ(count("catalog/open: refused, unknown catalog path for name Some(\"Nope\")"), 1);
    EXPECT_EQ(count("catalog/open: name Some(\"Birds\") \u2192 \"" + o + "\""), 1);
    // Three cases give this exact path without a name: "a path", "null members" and "the launcher
    // fails". The ones with white space are logged with it inside the quotes, so they do not
    // match.
    EXPECT_EQ(count("catalog/open: name None \u2192 \"" + o + "\""), 3);
    // The two answers come from "a name" and from the empty path that falls back on the name.
    // Members are written in alphabetical order, so the already open answer starts with another
    // member and is counted on its own.
    EXPECT_EQ(count("catalog/open: answer {\"ok\":true,\"path\":\"" + c + "\"}"), 2);
    EXPECT_EQ(count("catalog/open: answer {\"already_open\":true,\"ok\":true,\"path\":\"" + c + "\"}"), 1);
}

}  // namespace
