// Lightroom Classic played by the stand-in program (QUILLO_LR_STANDIN)
// under the running program's crash watchdog and liveness watch, at their
// own periods: a stand-in killed during a Lightroom batch is relaunched on
// the catalog the plug-in reported and the batch goes on to its end with
// every photo stored once; a stopped one is reported as silent, left
// running and cleared once it answers again.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/inference/detector.h"
#include "core/migrations/migrations.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/lightroom/lrcat_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace lrt = quillo_test::lrcat;
namespace db = quillo_core::db;
using nlohmann::json;
using namespace std::chrono_literals;

bool within(std::chrono::seconds limit, const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string small_jpeg() {
    std::vector<std::uint8_t> rgb(std::size_t{64} * 64 * 3, 200);
    auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 64, 64, 90);
    return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// A home with a catalog made by tools/make_lrcat (no previews, so a batch
// goes through the plug-in), its row stored, and the stand-in program.
struct WatchHome {
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    fs::path catalog;
    fs::path standin;

    std::optional<std::string> prepare(int photos) {
        const fs::path built = fs::path(QUILLO_BIN_DIR) / "lr_standin";
        if (auto m = quillo_test::missing_fixture({built}, "build the lr_standin target")) return m;
        if (auto m = lrt::missing_lrcat_tools()) return m;
        auto made = lrt::make_catalog(home / "cat", {"--photos", std::to_string(photos), "--no-previews"}, "Birds");
        if (!made) return "tools/make_lrcat failed";
        catalog = *made;
        standin = home / "Adobe Lightroom Classic";
        fs::copy_file(built, standin);
        fs::create_directories(home / "data");
        auto gate = db::DbGate::open((home / "data" / "quillo.duckdb").string());
        if (!gate) return gate.error().to_string();
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return "migrations failed";
        if (!w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                        db::params(catalog.string())))
            return "catalog row not stored";
        return std::nullopt;
    }
    std::vector<std::string> env() const {
        return {"QUILLO_LR_STANDIN=" + standin.string(), "QUILLO_LR_STANDIN_SECONDS=400"};
    }
    // The stand-in's process id once it has written one other than `not_this`.
    int standin_pid(int not_this = 0, std::chrono::seconds limit = 30s) const {
        int pid = 0;
        within(limit, [&] {
            std::ifstream in(home / "data" / "lr_standin.pid");
            pid = 0;
            in >> pid;
            return pid > 0 && pid != not_this;
        });
        return pid != not_this ? pid : 0;
    }
};

struct Session {
    quillo_test::Program& p;
    quillo_test::Client client;
    quillo_test::PluginPoller plugin;

    explicit Session(quillo_test::Program& program)
        : p(program), client(program.client()), plugin{client, program.auth} {}

    json get(const std::string& path) {
        auto r = client.get(path, {p.auth});
        return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
    }
    json post(const std::string& path, const json& body) {
        auto r = client.request("POST", path, {p.auth, "Content-Type: application/json"}, body.dump(), 60000);
        return r.status == 200 ? json::parse(r.body, nullptr, false) : json{{"status", r.status}, {"body", r.body}};
    }
    std::string err() const { return quillo_test::slurp(p.proc.err); }
    // Polls the plug-in's queue until an "analyze_catalog" action with this
    // scope arrives.
    json analyze_action(const std::string& scope, std::chrono::seconds limit) {
        json found;
        within(limit, [&] {
            json actions = plugin.poll(false, 2);
            if (actions.is_array())
                for (const auto& a : actions)
                    if (a.value("type", "") == "analyze_catalog" && a.value("scope", "") == scope) found = a;
            return found.is_object();
        });
        return found;
    }
    // A photo as the plug-in sends it, naming its catalog and the catalog's
    // file; in a batch, its place (from 1) of `total`.
    long send_photo(const std::string& lr_id, std::optional<std::size_t> index, std::size_t total,
                    const std::string& jpeg, const fs::path& catalog) {
        quillo_test::PluginForm form;
        form.field("lr_id", lr_id).field("catalog", "Birds").field("catalog_path", catalog.string());
        if (index) form.field("index", std::to_string(*index)).field("total", std::to_string(total));
        form.image = jpeg;
        return form.post(client, std::nullopt, p.auth).status;
    }
};

// Ends, before the program is stopped, what a test may leave running: a
// batch still running holds back the program's quit, and a stopped
// stand-in would outlive it.
struct EndsWhatRuns {
    Session& s;
    const WatchHome& h;
    ~EndsWhatRuns() {
        (void)s.post("/batch/done", json::object());
        std::ifstream in(h.home / "data" / "lr_standin.pid");
        int pid = 0;
        in >> pid;
        if (pid > 0) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
        }
    }
};

std::vector<std::string> catalog_ids(const fs::path& catalog) {
    std::vector<std::string> ids;
    for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global FROM Adobe_images WHERE id_global IS NOT NULL "
                                                "ORDER BY id_local"))
        ids.push_back(r["id_global"].get<std::string>());
    return ids;
}

}  // namespace

// SIGKILL of the stand-in after 40 of 300 photos: 45 s of silence later the
// watchdog finds the process gone, relaunches it on the same catalog, and
// once it beats again resumes the batch in place; the plug-in carries on
// and every photo of the catalog is stored once.
TEST(LrWatchdogProcess, AKilledLightroomIsRelaunchedOnItsCatalogAndTheBatchEndsWithEveryPhotoOnce) {
    WatchHome h;
    QUILLO_NEED_FIXTURES(h.prepare(300));
    const std::vector<std::string> ids = catalog_ids(h.catalog);
    ASSERT_EQ(ids.size(), 300u);
    const std::string jpeg = small_jpeg();
    ASSERT_FALSE(jpeg.empty());

    quillo_test::Program p(h.home.path(), "lrwatch", h.env());
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    Session s(p);
    EndsWhatRuns ends{s, h};

    // Lightroom Classic opened on the catalog; the batch waits for it.
    json opened = s.post("/catalog/open", {{"name", "Birds"}});
    ASSERT_EQ(opened, (json{{"ok", true}, {"path", h.catalog.string()}})) << s.err();
    const int first_pid = h.standin_pid();
    ASSERT_GT(first_pid, 0) << s.err();
    // The plug-in names its catalog with a photo, as it does on its own.
    ASSERT_EQ(s.send_photo(ids[0], std::nullopt, 0, jpeg, h.catalog), 200);
    json started = s.post("/batch/control", {{"action", "start_lr"}, {"catalog", "Birds"}, {"scope", "all"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    ASSERT_TRUE(s.analyze_action("all", 60s).is_object()) << s.err();
    for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(s.send_photo(ids[i], i + 1, ids.size(), jpeg, h.catalog), 200);
    json b = s.get("/batch");
    ASSERT_EQ(b["kind"], "lr") << b.dump();
    ASSERT_EQ(b["status"], "running") << b.dump();

    // The crash: Lightroom Classic and its plug-in are gone.
    ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
    ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, "attempting auto-recovery (1/3)", 120s)) << s.err();
    // The recovery runs on its own thread, after the watchdog's line.
    EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, "LR crash recovery: relaunching Lightroom on " + h.catalog.string(),
                                           30s))
        << s.err();
    const int second_pid = h.standin_pid(first_pid, 60s);
    ASSERT_GT(second_pid, 0) << s.err();
    // The plug-in of the relaunched Lightroom Classic is handed the resume.
    ASSERT_TRUE(s.analyze_action("resume", 60s).is_object()) << s.err();
    EXPECT_NE(s.err().find("LR crash recovery: reconnected \u2014 RESUMING all in place (scope=resume)"),
              std::string::npos)
        << s.err();
    EXPECT_EQ(occurrences(s.err(), "lr_standin: catalog " + h.catalog.string()), 2u) << s.err();
    b = s.get("/batch");
    EXPECT_EQ(b["status"], "running") << b.dump();
    EXPECT_EQ(b["recoveringLr"], false) << b.dump();

    for (std::size_t i = 40; i < ids.size(); ++i)
        ASSERT_EQ(s.send_photo(ids[i], i + 1, ids.size(), jpeg, h.catalog), 200);
    EXPECT_EQ(s.post("/batch/done", json::object()).value("ok", false), true);
    ASSERT_TRUE(within(60s, [&] {
        b = s.get("/batch");
        return b.is_object() && b["status"] == "done";
    })) << b.dump();
    const json d = s.get("/debug/diagnostics");
    EXPECT_EQ(d["lightroom"]["crashRecovery"]["detected"], 1) << d["lightroom"].dump();
    EXPECT_EQ(d["lightroom"]["crashRecovery"]["resumed"], 1) << d["lightroom"].dump();
    EXPECT_EQ(d["lightroom"]["crashRecovery"]["gaveUp"], 0) << d["lightroom"].dump();
    EXPECT_EQ(occurrences(s.err(), "attempting auto-recovery"), 1u);
    // A photo is stored by its own task after the answer; the program is
    // stopped once each one has been.
    ASSERT_TRUE(within(120s, [&] {
        const std::string log = s.err();
        for (const auto& id : ids)
            if (log.find("identify persisted lr_id=" + id + " ") == std::string::npos) return false;
        return true;
    }));
    ::kill(second_pid, SIGTERM);
    ASSERT_EQ(p.stop(), 0);

    auto gate = db::DbGate::open((h.home / "data" / "quillo.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    auto q = w->query("SELECT lr_id, catalog FROM images ORDER BY lr_id");
    ASSERT_TRUE(q);
    std::map<std::string, int> stored;
    std::string other;
    (void)q->for_each([&](const db::Row& row) {
        ++stored[row.str(0)];
        if (row.str(1) != "Birds") other += row.str(0) + " in " + row.str(1) + "\n";
        return true;
    });
    std::string missing, twice;
    for (const auto& id : ids) {
        if (!stored.contains(id)) missing += id + " ";
        else if (stored[id] > 1) twice += id + " ";
    }
    const std::string log = quillo_test::slurp(p.proc.err);
    EXPECT_EQ(stored.size(), ids.size());
    EXPECT_EQ(missing, "") << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_EQ(twice, "");
    EXPECT_EQ(other, "");
}

// SIGSTOP of the stand-in during a batch: its process still runs, so the
// watchdog only says it is busy; 60 s after the last heartbeat (no poll
// either) GET /heartbeat says "lrStalled": "silent"; SIGCONT clears it.
TEST(LrWatchdogProcess, AStoppedLightroomIsReportedSilentNeverRelaunchedAndClearedOnceItAnswers) {
    WatchHome h;
    QUILLO_NEED_FIXTURES(h.prepare(20));
    quillo_test::Program p(h.home.path(), "lrstop", h.env());
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    Session s(p);
    EndsWhatRuns ends{s, h};

    ASSERT_EQ(s.post("/catalog/open", {{"path", h.catalog.string()}}).value("ok", false), true) << s.err();
    const int pid = h.standin_pid();
    ASSERT_GT(pid, 0) << s.err();
    const std::string jpeg = small_jpeg();
    ASSERT_EQ(s.send_photo(catalog_ids(h.catalog).at(0), std::nullopt, 0, jpeg, h.catalog), 200);
    json started = s.post("/batch/control", {{"action", "start_lr"}, {"catalog", "Birds"}, {"scope", "all"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    ASSERT_TRUE(s.analyze_action("all", 60s).is_object()) << s.err();
    json hb = s.get("/heartbeat");
    ASSERT_TRUE(hb.is_object() && hb.contains("lrStalled")) << hb.dump();
    ASSERT_EQ(s.get("/batch")["status"], "running");
    EXPECT_TRUE(hb["lrStalled"].is_null()) << hb.dump();

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(within(120s, [&] {
        hb = s.get("/heartbeat");
        return hb.is_object() && hb["lrStalled"] == "silent";
    })) << hb.dump() << s.err();
    // The level counts from the last heartbeat, at most a second before the stop.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 59s);
    EXPECT_NE(s.err().find("Lightroom plugin: automatic recovery failed \u2014 showing \u00ab Lightroom ne r\u00e9pond "
                           "plus \u00bb to the user"),
              std::string::npos)
        << s.err();
    EXPECT_NE(s.err().find("but Lightroom is still running (or unknown: Some(true)) \u2014 busy, not crashed; NOT "
                           "relaunching it"),
              std::string::npos)
        << s.err();
    EXPECT_EQ(s.err().find("attempting auto-recovery"), std::string::npos);
    EXPECT_EQ(h.standin_pid(), pid);

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(within(60s, [&] {
        hb = s.get("/heartbeat");
        return hb.is_object() && hb.contains("lrStalled") && hb["lrStalled"].is_null();
    })) << hb.dump();
    EXPECT_TRUE(quillo_test::wait_for_text(p.proc.err, "Lightroom plugin: stall banner cleared", 15s)) << s.err();
    EXPECT_EQ(occurrences(s.err(), "lr_standin: catalog "), 1u) << s.err();
    EXPECT_EQ(s.get("/batch")["status"], "running");
    ::kill(pid, SIGTERM);
}

// A batch whose Lightroom Classic is lost before it finishes a single photo:
// three losses are each recovered, the fourth is left alone (the watchdog
// stops relaunching a batch that never progresses), and a new batch starts
// counting again at 1/3.
TEST(LrWatchdogProcess, ThreeLossesBeforeAnyPhotoAreRecoveredTheFourthIsLeftAndANewBatchStartsAgain) {
    WatchHome h;
    QUILLO_NEED_FIXTURES(h.prepare(20));
    quillo_test::Program p(h.home.path(), "lrlosses", h.env());
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    Session s(p);
    EndsWhatRuns ends{s, h};

    ASSERT_EQ(s.post("/catalog/open", {{"name", "Birds"}}).value("ok", false), true) << s.err();
    int pid = h.standin_pid();
    ASSERT_GT(pid, 0) << s.err();
    ASSERT_EQ(s.send_photo(catalog_ids(h.catalog).at(0), std::nullopt, 0, small_jpeg(), h.catalog), 200);
    json started = s.post("/batch/control", {{"action", "start_lr"}, {"catalog", "Birds"}, {"scope", "all"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    ASSERT_TRUE(s.analyze_action("all", 60s).is_object()) << s.err();

    // Each loss: the plug-in falls silent with its Lightroom Classic, the
    // watchdog counts it, relaunches on the catalog and resumes in place;
    // no photo is ever sent, so the batch never progresses. How long each
    // loss took to be noticed is kept for the fourth.
    std::chrono::steady_clock::duration slowest_notice{};
    for (int loss = 1; loss <= 3; ++loss) {
        SCOPED_TRACE(fmt::format("loss {}", loss));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        const auto killed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(quillo_test::wait_for_text(p.proc.err, fmt::format("attempting auto-recovery ({}/3)", loss), 120s))
            << s.err();
        slowest_notice = std::max(slowest_notice, std::chrono::steady_clock::now() - killed_at);
        const int next = h.standin_pid(pid, 60s);
        ASSERT_GT(next, 0) << s.err();
        pid = next;
        ASSERT_TRUE(s.analyze_action("resume", 60s).is_object()) << s.err();
        ASSERT_TRUE(within(30s, [&] {
            return occurrences(s.err(), "LR crash recovery: reconnected \u2014 RESUMING all in place") ==
                   static_cast<std::size_t>(loss);
        })) << s.err();
        EXPECT_EQ(s.get("/batch")["status"], "running");
    }

    // The fourth loss: nothing is relaunched, looked at for as long as the
    // slowest of the three losses took to be noticed here plus one more look
    // of the watchdog (every 10 s), so a fourth recovery would have shown by
    // then however loaded the machine is; one that shows ends the wait.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto left_until = std::chrono::steady_clock::now() + slowest_notice + 10s;
    while (std::chrono::steady_clock::now() < left_until && occurrences(s.err(), "attempting auto-recovery") == 3)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(occurrences(s.err(), "attempting auto-recovery"), 3u) << s.err();
    EXPECT_EQ(occurrences(s.err(), "lr_standin: catalog "), 4u) << s.err();
    json d = s.get("/debug/diagnostics");
    EXPECT_EQ(d["lightroom"]["crashRecovery"]["detected"], 3) << d["lightroom"].dump();
    EXPECT_EQ(d["lightroom"]["crashRecovery"]["resumed"], 3) << d["lightroom"].dump();
    EXPECT_EQ(d["lightroom"]["crashRecovery"]["gaveUp"], 0) << d["lightroom"].dump();
    EXPECT_EQ(s.get("/batch")["status"], "running");

    // A new batch: it opens Lightroom Classic on its catalog again, and its
    // first loss is counted from one.
    ASSERT_EQ(s.post("/batch/done", json::object()).value("ok", false), true);
    ASSERT_TRUE(within(60s, [&] { return s.get("/batch")["status"] == "done"; }));
    started = s.post("/batch/control", {{"action", "start_lr"}, {"catalog", "Birds"}, {"scope", "all"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump() << s.err();
    const int relaunched = h.standin_pid(pid, 90s);
    ASSERT_GT(relaunched, 0) << s.err();
    pid = relaunched;
    ASSERT_TRUE(s.analyze_action("all", 90s).is_object()) << s.err();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(within(120s, [&] { return occurrences(s.err(), "attempting auto-recovery (1/3)") == 2; })) << s.err();
    EXPECT_EQ(occurrences(s.err(), "attempting auto-recovery"), 4u) << s.err();
    // Let the recovery end before the program is stopped.
    const int last = h.standin_pid(pid, 60s);
    ASSERT_GT(last, 0) << s.err();
    EXPECT_TRUE(s.analyze_action("resume", 60s).is_object()) << s.err();
    d = s.get("/debug/diagnostics");
    EXPECT_EQ(d["lightroom"]["crashRecovery"]["detected"], 4) << d["lightroom"].dump();
}
