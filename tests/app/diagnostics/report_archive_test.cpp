// The ZIP of a report kept locally, read back by Python's zipfile: its
// entries in order, the live diagnostics fetched with the local token, and
// what a refused or silent route leaves out.
#include "app/diagnostics/report_archive.h"

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/support/applog.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

namespace {

namespace srv = quillo_tauri::server;
namespace rf = quillo_core::diagnostics::report_fallback;
using nlohmann::json;
using namespace std::chrono_literals;

// The line breaks and spaces matter: the archive entry is compared with this text, so a document
// parsed and written again in another layout would fail.
constexpr const char* kDiagnostics = "{\n  \"app\": {\"version\": \"1.0.1\"}\n}";

// The program's own route as the fallback sees it: the document for the
// right token, 403 otherwise; or no answer at all.
class FakeApp {
public:
    explicit FakeApp(bool silent = false) : silent_(silent) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mu_);
        return targets_;
    }

private:
    // Records the target before deciding on an answer, so refused and silent requests are counted
    // as well.
    void serve(int c) {
        auto head = quillo_test::LoopbackListener::read_head(c);
        if (!head) return;
        {
            std::lock_guard lock(mu_);
            targets_.push_back(head->target);
        }
        if (silent_) {
            // Keeps the connection open without answering, so the client runs into its own timeout
            // instead of seeing a close. recv gives 0 once the client hangs up and -1 while
            // nothing has come; the stopping check lets the listener end even if the client stays.
            char b;
            while (!listener_.stopping() && ::recv(c, &b, 1, MSG_DONTWAIT) != 0) std::this_thread::sleep_for(20ms);
            return;
        }
        // The line breaks on both sides make this match the whole header line, so a token with
        // extra characters is refused too.
        const bool ok = head->text.find("\r\nX-Quillo-Token: secret-token\r\n") != std::string::npos &&
                        head->target == "/debug/diagnostics";
        const std::string body = ok ? kDiagnostics : "forbidden";
        quillo_test::LoopbackListener::send_all(
            c, fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           ok ? "200 OK" : "403 Forbidden", body.size(), body));
    }
    bool silent_;
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    // Declared last, so it is created after the members its handler uses and destroyed before
    // them.
    quillo_test::LoopbackListener listener_{[this](int c) { serve(c); }};
};

// Packs three bytes into 24 bits and writes them as four characters, with = for each missing byte.
// For "x", 0x78, the groups are 30 and 0, which gives "eA==". The casts to unsigned char keep
// bytes above 127 from setting higher bits through their sign.
std::string base64(std::string_view in) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// [[name, data], …] of the archive.
json members(const std::string& zip) {
    quillo_test::TempDir dir;
    // The temporary stream is closed at the end of the statement, so Python finds the whole file.
    std::ofstream(dir / "r.zip", std::ios::binary) << zip;
    // Latin-1 maps each byte to one character, so binary data passes through JSON without a
    // decoding error.
    const char* script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, z.read(i).decode('latin-1')] for i in z.infolist()]))
)";
    auto out = quillo_test::command_output({"python3", "-c", script, (dir / "r.zip").string()});
    // If Python fails the result is null, names_of then gives an empty list, and the comparison in
    // the test fails.
    return out ? json::parse(*out) : json();
}

std::vector<std::string> names_of(const json& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(e[0]);
    return out;
}

// The attachments cover three cases: "foo" under a free name, "bar" under the name the archive
// uses for its own text, and data that is not base64.
rf::FallbackReport bug_report() {
    rf::FallbackReport r;
    r.title = "Crash";
    r.failure = "Zoho returned 500";
    r.report_id = "r-1";
    r.attachments = {{"Screenshot.png", "Zm9v"}, {"quillo-report.txt", "YmFy"}, {"bad", "!!"}};
    return r;
}

class ReportArchive : public ::testing::Test {
protected:
    // The pool is lent by pointer and the journal is shared, so both stay with the fixture across
    // several archives in one test.
    srv::FallbackCollectionContext ctx(const FakeApp& app, std::string token = "secret-token") {
        srv::FallbackCollectionContext c;
        c.pool = &pool_;
        c.journal = journal_;
        c.base_url = app.base();
        c.token = std::move(token);
        c.fetch_timeout = 1'000ms;
        return c;
    }
    quillo_test::IsolatedHome home_;
    srv::BlockingPool pool_;
    std::shared_ptr<srv::request_journal::RequestJournal> journal_ =
        std::make_shared<srv::request_journal::RequestJournal>();
};

TEST_F(ReportArchive, BugReportWithLogsDiagnosticsAndFiles) {
    // Without a line in the log there is no quillo-app.log entry, as the refused case further down
    // shows.
    quillo_core::applog::durable("before the report");
    FakeApp app;
    auto zip = srv::build_archive(bug_report(), ctx(app));
    ASSERT_TRUE(zip) << zip.error().to_string();
    const json m = members(*zip);
    // The clashing attachment gets " (2)" before its extension, and the one that cannot be decoded
    // is left out without failing the archive.
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"quillo-report.txt", "quillo-app.log", "quillo-requests.log",
                                                     "quillo-diagnostics.json", "Screenshot.png",
                                                     "quillo-report (2).txt"}));
    EXPECT_EQ(m[3][1], kDiagnostics);
    EXPECT_EQ(m[5][1], "bar");
    EXPECT_NE(m[0][1].get<std::string>().find("Report id: r-1\nNot sent from the app: Zoho returned 500\n"),
              std::string::npos);
    EXPECT_EQ(app.targets(), (std::vector<std::string>{"/debug/diagnostics"}));
}

// The home folder names the user: what the report carries of the program
// (its log here) writes it as ~, while the user's own files go as they are.
TEST_F(ReportArchive, HomeFolderIsWrittenAsTilde) {
    const std::string home = home_.path().string();
    // The second path only begins with the same letters as the home folder. It must stay as it is,
    // so the replacement has to stop at a folder boundary.
    quillo_core::applog::durable("thumbnails in " + home + "/Pictures/thumbs, not in " + home + "x/other");
    FakeApp app;
    auto report = bug_report();
    const std::string own = "my notes are in " + home + "/notes";
    report.attachments = {{"notes.txt", base64(own)}};
    auto zip = srv::build_archive(report, ctx(app));
    ASSERT_TRUE(zip) << zip.error().to_string();
    const json m = members(*zip);
    ASSERT_EQ(names_of(m)[1], "quillo-app.log");
    const std::string log = m[1][1];
    EXPECT_NE(log.find("thumbnails in ~/Pictures/thumbs, not in " + home + "x/other"), std::string::npos) << log;
    // The slash keeps this search from hitting the neighbouring path, which rightly still holds
    // the home folder's text.
    EXPECT_EQ(log.find(home + "/"), std::string::npos) << log;
    EXPECT_EQ(m.back()[1], own);
}

TEST_F(ReportArchive, RefusedOrSilentRouteLeavesTheDiagnosticsOut) {
    FakeApp app;
    // The wrong token brings a 403. The archive is still built, and the forbidden text must not
    // end up as its diagnostics entry.
    auto refused = srv::build_archive(bug_report(), ctx(app, "wrong"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(names_of(members(*refused)), (std::vector<std::string>{"quillo-report.txt", "quillo-requests.log",
                                                                     "Screenshot.png", "quillo-report (2).txt"}));
    FakeApp silent(true);
    auto c = ctx(silent);
    // Shortens the wait, since the silent route uses up the whole fetch timeout.
    c.fetch_timeout = 300ms;
    auto late = srv::build_archive(bug_report(), c);
    ASSERT_TRUE(late);
    EXPECT_EQ(names_of(members(*late)).size(), 4u);
    // The request did arrive and was not repeated after the timeout.
    EXPECT_EQ(silent.targets().size(), 1u);
}

TEST_F(ReportArchive, SuggestionHoldsItsTextAndFilesOnly) {
    FakeApp app;
    auto r = bug_report();
    // The leading space and the capital check that the kind is trimmed and compared without regard
    // to case.
    r.kind = " Suggestion";
    auto zip = srv::build_archive(r, ctx(app));
    ASSERT_TRUE(zip);
    EXPECT_EQ(names_of(members(*zip)),
              (std::vector<std::string>{"quillo-report.txt", "Screenshot.png", "quillo-report (2).txt"}));
    // The route is not even asked, so the diagnostics are skipped and not merely dropped
    // afterwards.
    EXPECT_TRUE(app.targets().empty());
}

}  // namespace
