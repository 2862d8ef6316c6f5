// POST /report-bug and its three roads against a stand-in help desk on
// 127.0.0.1: the parts the desk receives (read by Python's e-mail parser,
// the bundle by its zipfile), the answers, the phases and the log lines.
#include "app/diagnostics/report_bug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/http/test_client.h"
#include "app/http/test_server.h"
#include "app/runtime/gates.h"
#include "app/batch/batch_state.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/support/applog.h"
#include "core/support/config.h"
#include "support/help_desk_fake.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using namespace quillo_tauri::server;
namespace dg = quillo_core::diagnostics;

// Reads the whole log again on each call, so text found after a later request may come from an
// earlier one. Without a log path, or before the file exists, the result is an empty string, and a
// search in it fails the check instead of crashing the test.
std::string log_text() {
    auto path = quillo_core::applog::log_path();
    if (!path) return {};
    std::ifstream in(*path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Members are destroyed in reverse order, so the client and the server go before the state they
// use, and the temporary folder with the database outlives all three. Keep that order when adding
// a member. The late ones are optional because they can only be built once SetUp has the desk's
// address, the database and the port.
struct ReportRoutes : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    quillo_test::HelpDeskFake desk;
    std::optional<quillo_test::ScopedEnv> desk_url;
    std::optional<ServerState> state;
    quillo_test::TestServer served;
    std::optional<quillo_test::Client> client;

    void SetUp() override {
        desk_url.emplace("QUILLO_HELP_DESK_URL", desk.origin().c_str());
        // The reset comes after the variable is set, so that settings read from here on can pick
        // up the fake desk's address.
        quillo_core::config::reset_for_tests();
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate);
        {
            // The writer lock lives only in this block: it must be free again before the server
            // state is built on the same gate.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state.emplace(std::move(*s));
        // The routes are made from the state in its final place in the fixture, not from the local
        // `s`, which has been moved from.
        served = quillo_test::serve_routes(*state);
        ASSERT_NE(served.port, 0);
        client.emplace(served.port);
    }
    // The server stops first, while its state and the desk's address still exist. Then the
    // variable goes, and only then are the settings reset, so the next test does not start with
    // this desk's address.
    void TearDown() override {
        served.server.reset();
        desk_url.reset();
        quillo_core::config::reset_for_tests();
    }

    std::pair<long, json> post(const json& body) {
        // The minute allowed here is far above the roughly five seconds that the stuck log costs,
        // so a slow report shows up as a failed check on the time and not as a client timeout.
        auto r = client->request("POST", "/report-bug", {"Content-Type: application/json"}, body.dump(), 60'000);
        // Parsing without exceptions turns a body that is no JSON into a discarded value, so a
        // test that looks only at the status code, as the one for 422 does, still works.
        auto j = json::parse(r.body, nullptr, false);
        return {r.status, j};
    }
    // The id goes into the query as it is, without escaping, so tests must use ids made of plain
    // characters such as r-1.
    json status(const std::string& id) {
        return json::parse(client->request("GET", "/report-bug/status?id=" + id).body, nullptr, false);
    }
    // The desk's parts as [name, file name, content type, data]; a ZIP's
    // data is its entries as [name, text].
    json parts(std::size_t i = 0) {
        const auto reqs = desk.requests();
        // A request that never arrived gives null. Looping over null visits nothing, so `part`
        // then answers null as well and the checks fail with a message.
        if (reqs.size() <= i) return json();
        return quillo_test::parse_multipart(reqs[i]);
    }
    // Returns the first part of that name, or null when there is none. Tests rely on the null to
    // prove that a part was not sent. Indexing the returned null with [3] yields null again, so a
    // comparison on a missing part fails without throwing.
    static json part(const json& parts, const std::string& name) {
        for (const auto& p : parts)
            if (p[0] == name) return p;
        return json();
    }
};

TEST_F(ReportRoutes, BugReportSendsTheBundleAndTheFilesOnceAndWalksThePhases) {
    const json body = {{"title", "  Crash on import  "},
                       {"description", "It stops."},
                       {"email", " a@b.c "},
                       {"report_id", "r-1"},
                       {"attachments", json::array({{{"name", "shot.png"}, {"data", "aGVsbG8="}}})}};
    auto [code, answer] = post(body);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(answer, json({{"ok", true}}));

    const json got = parts();
    ASSERT_TRUE(got.is_array()) << got;
    EXPECT_EQ(part(got, "Subject")[3], "Crash on import");
    EXPECT_EQ(part(got, "Email")[3], "a@b.c");
    EXPECT_EQ(part(got, "Description")[3], std::string("It stops.\n\n— Quillo ") + std::string(dg::app_version()));
    EXPECT_TRUE(part(got, "MacOS Version").is_null());
    // Number 1 is the bundle, the user's file comes second.
    const json bundle = part(got, "attachment_1");
    ASSERT_FALSE(bundle.is_null()) << got;
    EXPECT_EQ(bundle[1], "quillo-diagnostics.zip");
    EXPECT_EQ(bundle[2], "application/zip");
    std::vector<std::string> names;
    // Stays null if the bundle has no such entry, and `contains` on null is false, so the check
    // below fails cleanly.
    json diagnostics;
    for (const auto& e : bundle[3]) {
        names.push_back(e[0]);
        if (e[0] == "quillo-diagnostics.json") diagnostics = json::parse(e[1].get<std::string>());
    }
    ASSERT_FALSE(names.empty());
    // Entries are listed in archive order, so this pins the diagnostics behind the logs.
    EXPECT_EQ(names.back(), "quillo-diagnostics.json");
    EXPECT_NE(std::find(names.begin(), names.end(), "quillo-requests.log"), names.end());
    EXPECT_TRUE(diagnostics.contains("partial")) << diagnostics;
    EXPECT_EQ(part(got, "attachment_2"), json({"attachment_2", "shot.png", "application/octet-stream", "hello"}));
    EXPECT_EQ(got.back()[0], "attachment_2");

    EXPECT_EQ(status("r-1")["phase"], "done");
    const std::string log = log_text();
    const auto c = log.find("[report-bug] r-1 → collecting"), s = log.find("[report-bug] r-1 → sending"),
               d = log.find("[report-bug] r-1 → done");
    // A missing line gives npos, the largest value there is. So c < s < d together with d != npos
    // proves that all three lines exist and stand in that order.
    EXPECT_TRUE(c != std::string::npos && c < s && s < d && d != std::string::npos) << log;
    EXPECT_NE(log.find("[report-bug] received: bug · id r-1 · 1 attachment(s)\n"), std::string::npos);
    EXPECT_NE(log.find(" ms · zoho accepted\n"), std::string::npos) << log;

    // The same report again: nothing more reaches the desk.
    auto [again, again_answer] = post(body);
    EXPECT_EQ(again, 200);
    EXPECT_EQ(again_answer, json({{"ok", true}, {"alreadySent", true}}));
    // The desk's count is what proves the point: the answer alone could say alreadySent after a
    // second delivery.
    EXPECT_EQ(desk.requests().size(), 1u);
    EXPECT_NE(log_text().find("[report-bug] bug: already sent, not sent again"), std::string::npos);
}

TEST_F(ReportRoutes, AStuckLogFileLeavesTheLogsOutAndTheReportGoes) {
    // A FIFO nobody writes to as the performance log: reading it waits.
    const auto fifo = *quillo_core::applog::perf_log_path();
    // mkfifo does not create folders, so the log folder must be there first.
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    auto [code, answer] = post({{"title", "Stuck"}, {"report_id", "f-1"}});
    const auto took = std::chrono::steady_clock::now() - started;
    // Let the abandoned read end.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);

    EXPECT_EQ(code, 200) << answer;
    // The lower bound shows that the report really waited for the logs, about five seconds. The
    // upper one leaves no room for a second wait of that length, which would bring the total to
    // 9.8 seconds or more.
    EXPECT_GE(took, std::chrono::milliseconds(4'900));
    EXPECT_LT(took, std::chrono::seconds(9));
    // Giving up drops the logs as a set: even quillo-requests.log, which does not come from the
    // stuck file, is missing from this bundle.
    const json bundle = part(parts(), "attachment_1");
    ASSERT_FALSE(bundle.is_null());
    // No log reached the bundle, only the diagnostics.
    ASSERT_EQ(bundle[3].size(), 1u) << bundle[3];
    EXPECT_EQ(bundle[3][0][0], "quillo-diagnostics.json");
    EXPECT_EQ(status("f-1")["phase"], "done");
}

TEST_F(ReportRoutes, HeldRemovalGateAndBatchStillAnswerTheSnapshotInTime) {
    // Both locks are held by the test thread during the whole request, so the snapshot can be
    // answered only by giving up on what they guard.
    auto removal = state->gates->removal_gate.write();
    auto batch = state->batches->batch.hold();
    const auto started = std::chrono::steady_clock::now();
    // The request runs on a thread of its own, apart from the one that owns the locks, and get()
    // waits for it before anything is released.
    const auto r = std::async(std::launch::async, [this] {
                       return client->request("GET", "/debug/diagnostics", {}, "", 20'000);
                   }).get();
    const auto took = std::chrono::steady_clock::now() - started;
    // Released before the first ASSERT, which may leave the function early.
    removal.release();
    batch.unlock();
    ASSERT_EQ(r.status, 200) << r.body;
    const json d = json::parse(r.body);
    EXPECT_LT(took, std::chrono::seconds(8));
    const auto& partial = d["partial"];
    // Each section that could not be read is named in `partial`, so a reader of the report can
    // tell "not available" from "empty". The batch is null and the database has its own flag as
    // well.
    EXPECT_NE(std::find(partial.begin(), partial.end(), "database"), partial.end()) << partial;
    EXPECT_NE(std::find(partial.begin(), partial.end(), "batch"), partial.end()) << partial;
    EXPECT_TRUE(d["batch"].is_null());
    EXPECT_EQ(d["dbTimedOut"], true);
}

TEST_F(ReportRoutes, SkippedDiagnosticsSendNoBundle) {
    auto [code, answer] = post({{"title", "Busy"},
                                {"skip_diagnostics", true},
                                {"report_id", "r-2"},
                                {"attachments", json::array({{{"name", "a.txt"}, {"data", "eA=="}}})}});
    EXPECT_EQ(code, 200) << answer;
    const json got = parts();
    // Number 1 stays reserved for the bundle even when none is sent, so the user's first file is
    // still attachment_2.
    EXPECT_TRUE(part(got, "attachment_1").is_null()) << got;
    EXPECT_EQ(part(got, "attachment_2"), json({"attachment_2", "a.txt", "application/octet-stream", "x"}));
    EXPECT_TRUE(part(got, "Description")[3].get<std::string>().ends_with(" · sent WITHOUT logs (Quillo was busy)"));
    const std::string log = log_text();
    EXPECT_NE(log.find("[report-bug] received: bug · id r-2 · 1 attachment(s) · WITHOUT logs (asked)"),
              std::string::npos);
    // Skipping costs no time at all, yet the report still passes through the collecting phase
    // before sending, so anyone polling the status sees the same sequence.
    EXPECT_NE(log.find("[report-bug] diagnostics 0 ms · files 0 ms · total "), std::string::npos) << log;
    EXPECT_LT(log.find("[report-bug] r-2 → collecting"), log.find("[report-bug] r-2 → sending"));
}

// Validation comes before the first phase is recorded. That is why a refused id is still "unknown"
// afterwards, as if it had never been used.
TEST_F(ReportRoutes, RefusalsLeaveNoPhaseAndSendNothing) {
    // A valid attachment that is no template file, for the last row.
    const json png = {{"name", "a.png"}, {"data", "aGk="}};
    struct Row {
        const char* name;
        json body;
        long status;
        json answer;
    };
    // Each row passes the checks that the rows before it fail, so the order of the checks matters:
    // title, e-mail, author, file. The blank title is not empty but only spaces and a tab. The
    // third row writes "Template" with a capital and still gets a template's error, so the kind is
    // matched regardless of that capital.
    const Row rows[] = {
        {"blank title", {{"title", " \t "}, {"report_id", "x1"}}, 400, {{"ok", false}, {"error", "title required"}}},
        {"template without e-mail",
         {{"title", "T"}, {"kind", "template"}, {"report_id", "x2"}},
         400,
         {{"ok", false}, {"error", "email_required"}}},
        {"template without author",
         {{"title", "T"}, {"kind", "Template"}, {"email", "a@b.c"}, {"report_id", "x3"}},
         400,
         {{"ok", false}, {"error", "author_required"}}},
        {"template without its file",
         {{"title", "T"},
          {"kind", "template"},
          {"email", "a@b.c"},
          {"author", {{"first", "A"}, {"last", "B"}}},
          {"attachments", json::array({png})},
          {"report_id", "x4"}},
         400,
         {{"ok", false}, {"error", "template_file_required"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto [code, answer] = post(r.body);
        EXPECT_EQ(code, r.status);
        EXPECT_EQ(answer, r.answer);
        EXPECT_EQ(status(r.body["report_id"]), json({{"ok", true}, {"phase", "unknown"}}));
    }
    // Files that are not strict base64 are refused by the decoder.
    auto [code, answer] = post({{"title", "T"}, {"attachments", json::array({{{"name", "a"}, {"data", "a==="}}})}});
    EXPECT_EQ(code, 400) << answer;
    EXPECT_EQ(answer["ok"], false);
    // A body without a title never reaches the handler.
    EXPECT_EQ(post({{"description", "d"}}).first, 422);
    EXPECT_TRUE(desk.requests().empty());
}

TEST_F(ReportRoutes, DeskRefusalAnswers502AndEndsInError) {
    desk.reply({403, std::nullopt, false});
    auto [code, answer] = post({{"title", "Idea"}, {"kind", "suggestion"}, {"report_id", "s-1"}});
    EXPECT_EQ(code, 502);
    // The caller gets 502 because the failure lies with the desk, and the desk's own 403 travels
    // in the body.
    EXPECT_EQ(answer, json({{"ok", false}, {"error", "zoho_refused"}, {"status", 403}}));
    EXPECT_EQ(status("s-1")["phase"], "error");
    EXPECT_NE(log_text().find("[report-bug] suggestion · zoho error: Zoho returned 403"), std::string::npos);
    // A failed report may be sent again.
    desk.reply({200, std::nullopt, false});
    EXPECT_EQ(post({{"title", "Idea"}, {"kind", "suggestion"}, {"report_id", "s-1"}}).second, json({{"ok", true}}));
    // The refused attempt counts too, since the desk did receive it. The same id s-1 goes through
    // the second time because only a delivered report blocks a repeat.
    EXPECT_EQ(desk.requests().size(), 2u);
}

// These two kinds carry no diagnostics bundle, so number 1 is free for the user's first file,
// unlike in a bug report.
TEST_F(ReportRoutes, SuggestionAndTemplateNumberTheirFilesFromOne) {
    auto [code, answer] = post({{"title", "Idea"},
                                {"kind", "suggestion"},
                                {"attachments", json::array({{{"name", "a.png"}, {"data", "eA=="}}})}});
    ASSERT_EQ(code, 200) << answer;
    EXPECT_EQ(part(parts(0), "attachment_1"), json({"attachment_1", "a.png", "application/octet-stream", "x"}));

    const std::string spec = R"({"name":"Card"})";
    const std::string spec64 = "eyJuYW1lIjoiQ2FyZCJ9";  // base64 of `spec`
    std::tie(code, answer) = post({{"title", "My card"},
                                   {"kind", "template"},
                                   {"email", "a@b.c"},
                                   {"author", {{"first", "Ann"}, {"last", "Bee"}}},
                                   {"attachments", json::array({{{"name", "card.quillo-template.json"}, {"data", spec64}},
                                                                {{"name", "p.png"}, {"data", "eA=="}},
                                                                {{"name", "q.PNG"}, {"data", "eA=="}}})}});
    ASSERT_EQ(code, 200) << answer;
    // Index 1 is the template, the second request of this test; the suggestion was index 0.
    const json got = parts(1);
    EXPECT_EQ(part(got, "attachment_1"), json({"attachment_1", "card.quillo-template.json", "application/json", spec}));
    // Types are given by file name, and only in a template: p.png becomes image/png, while q.PNG
    // in capitals stays application/octet-stream, as did a.png in the suggestion.
    EXPECT_EQ(part(got, "attachment_2")[2], "image/png");
    EXPECT_EQ(part(got, "attachment_3")[2], "application/octet-stream");
    EXPECT_TRUE(part(got, "attachment_4").is_null());
}

TEST(BugReportDescription, InterfaceNotesAreCleanedAndTheWholeIsCut) {
    // Built from the running version, so a version change does not break the expected texts.
    const std::string footer = std::string("\n\n— Quillo ") + std::string(dg::app_version());
    struct Row {
        const char* name;
        dg::ReportBugBody body;
        std::string want;
    };
    auto body = [](std::string d, std::optional<std::string> locales, std::optional<std::string> ui, bool skip) {
        dg::ReportBugBody b;
        b.description = std::move(d);
        b.ui_locales = std::move(locales);
        b.ui_state = std::move(ui);
        b.skip_diagnostics = skip;
        return b;
    };
    // With "fr\n" in front this makes 48 characters. The newline is removed first, leaving 47, and
    // the cut to 40 then keeps "fr" and 38 of the 45 letters. Cutting before cleaning would keep
    // only 37.
    const std::string long_locales(45, 'f');
    // Notes follow the footer in a fixed order: interface locales, interface state, then the
    // remark about missing logs. A note that is empty after cleaning loses its label too. The
    // bytes c2 85 are one control character in UTF-8, so cleaning must work on characters, not on
    // bytes.
    const Row rows[] = {
        {"trimmed description", body("  x \n", std::nullopt, std::nullopt, false), "x" + footer},
        {"controls only add nothing", body("x", "\x01\n\x7f\xc2\x85", std::nullopt, false), "x" + footer},
        {"locales cut to 40 without controls", body("x", "fr\n" + long_locales, std::nullopt, false),
         "x" + footer + " · langues UI : fr" + long_locales.substr(0, 38)},
        {"state and the note", body("x", std::nullopt, "tab=review", true),
         "x" + footer + " · UI : tab=review · sent WITHOUT logs (Quillo was busy)"},
    };
    for (const auto& r : rows) EXPECT_EQ(bug_report_description(r.body, std::nullopt), r.want) << r.name;

    // 2,998 characters of "é" and the footer: the cut keeps 3,000 characters.
    const std::string longer = [] {
        std::string s;
        for (int i = 0; i < 2'998; ++i) s += "\xc3\xa9";
        return s;
    }();
    const auto cut = bug_report_description(body(longer, std::nullopt, std::nullopt, false), std::nullopt);
    // Only the footer's two newlines fit: 2,998 + 2 = 3,000. The result is 5,998 bytes long, so a
    // limit counted in bytes would fail here.
    EXPECT_EQ(cut, longer + "\n\n");
}

}  // namespace
