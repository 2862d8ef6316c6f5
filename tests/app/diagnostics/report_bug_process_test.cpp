// The running program sends problem reports to a stand-in help desk on
// 127.0.0.1 (the configured address): the bundle and the files as Python's
// e-mail parser, zipfile and `unzip -t` read them, the phases, the three
// roads, a refusal and a desk that never answers.
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/quillo_process.h"
#include "support/help_desk_fake.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using quillo_test::DeskReply;

// Used three times and has to be the same each time: in the configuration, in the returnURL field
// and as the redirect that counts as success.
const std::string kThanks = "https://example.org/quillo-thanks";

// Writes the desk's form identifiers and thank-you page into the test's
// configuration; the address itself comes from QUILLO_HELP_DESK_URL.
void configure_desk(const std::filesystem::path& home) {
    std::ofstream(home / ".quillo-config.json")
        << json{{"help_desk",
                 {{"case_id", "abcde" + std::string(32, '0')},
                  {"form_key", "fghij" + std::string(64, '1')},
                  {"thanks_url", kThanks}}}}
               .dump();
}

// The program is declared last and so is destroyed first, while the desk it talks to and its home
// folder still exist.
struct ReportProgram {
    quillo_test::TempDir home;
    quillo_test::HelpDeskFake desk;
    std::optional<quillo_test::Program> program;

    void start() {
        // The configuration has to be on disk before the program starts with this home folder.
        configure_desk(home.path());
        program.emplace(home.path(), "quillo", std::vector<std::string>{"QUILLO_HELP_DESK_URL=" + desk.origin()});
    }
    std::pair<long, json> post(const json& body, long timeout_ms = 60'000) {
        auto client = program->client();
        auto r = client.request("POST", "/report-bug", {program->auth, "Content-Type: application/json"}, body.dump(),
                                timeout_ms);
        // Parsing without exceptions turns an answer that is not JSON into a discarded value, so
        // the test reports a failed comparison instead of ending in a throw.
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    std::string err() const { return quillo_test::slurp(program->proc.err); }
};

// The parts of a request and its ZIP as Python reads them: the field names
// in order, each part's [name, file name, content type], and for the ZIP
// its entries' names, dates, methods and modes, whether the JSON entry's
// objects list their keys sorted, and `unzip -t`'s verdict.
json inspect(const quillo_test::DeskRequest& req) {
    quillo_test::TempDir dir;
    const auto body = dir / "body";
    // The multipart boundary stands in the request's Content-Type header, not in its body. Putting
    // that header and a blank line in front makes the whole a message the e-mail parser can split.
    std::ofstream(body, std::ios::binary) << "Content-Type: " << req.header("Content-Type").value_or("") << "\r\n\r\n"
                                          << req.body;
    const auto zip = dir / "bundle.zip";
    // Only a part of type application/zip is written to the second path and listed; other files
    // are kept as latin-1 text so that each byte survives. The upper 16 bits of external_attr hold
    // the Unix mode.
    const char* script = R"(
import email, io, json, sys, zipfile
from email import policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.HTTP)
parts = list(msg.iter_parts())
out = {'names': [p.get_param('name', header='content-disposition') for p in parts],
       'parts': [[p.get_param('name', header='content-disposition'), p.get_filename(),
                  p.get_content_type() if p.get('content-type') else None] for p in parts],
       'text': {}, 'files': {}}
for p in parts:
    name = p.get_param('name', header='content-disposition')
    data = p.get_payload(decode=True)
    if p.get_filename() is None:
        out['text'][name] = data.decode('utf-8')
    elif p.get_content_type() == 'application/zip':
        open(sys.argv[2], 'wb').write(data)
        z = zipfile.ZipFile(io.BytesIO(data))
        out['zip'] = [[i.filename, list(i.date_time), i.compress_type, i.external_attr >> 16] for i in z.infolist()]
        def sorted_keys(v):
            if isinstance(v, dict):
                return list(v) == sorted(v) and all(sorted_keys(x) for x in v.values())
            if isinstance(v, list):
                return all(sorted_keys(x) for x in v)
            return True
        doc = json.loads(z.read('quillo-diagnostics.json'))
        out['jsonSorted'] = sorted_keys(doc)
        out['jsonPartial'] = doc.get('partial')
    else:
        out['files'][name] = data.decode('latin-1')
print(json.dumps(out))
)";
    auto printed = quillo_test::command_output({"python3", "-c", script, body.string(), zip.string()});
    // A null result means that Python failed, for example on a ZIP without the diagnostics entry.
    if (!printed) return json();
    json got = json::parse(*printed);
    // A request without a ZIP leaves no file here, so its result has no unzipOk member.
    if (std::filesystem::exists(zip)) {
        auto tested = quillo_test::command_output({"unzip", "-t", zip.string()});
        got["unzipOk"] = tested && tested->find("No errors detected") != std::string::npos;
    }
    return got;
}

TEST(ReportBugProcess, BugReportWithFilesReachesTheDeskOnceAndTheOtherRoadsFollow) {
    ReportProgram p;
    p.start();
    ASSERT_TRUE(p.program->up) << p.err();

    // The attachment data is base64 for "hello" and "x", which the desk must receive decoded.
    const json bug = {{"title", "Crash on import"},
                      {"description", "It stops."},
                      {"email", "a@b.c"},
                      {"report_id", "p-1"},
                      {"attachments", json::array({{{"name", "notes.txt"}, {"data", "aGVsbG8="}},
                                                   {{"name", "shot.png"}, {"data", "eA=="}}})}};
    auto [code, answer] = p.post(bug);
    ASSERT_EQ(code, 200) << answer << p.err();
    EXPECT_EQ(answer, json({{"ok", true}}));
    auto client = p.program->client();
    // The phase can still be asked for after the post has returned.
    auto status = client.request("GET", "/report-bug/status?id=p-1", {p.program->auth});
    EXPECT_EQ(json::parse(status.body, nullptr, false)["phase"], "done") << status.body;
    const std::string log = p.err();
    const auto c = log.find("[report-bug] p-1 → collecting"), s = log.find("[report-bug] p-1 → sending"),
               d = log.find("[report-bug] p-1 → done");
    // A missing text gives npos, the largest value. If "collecting" or "sending" is missing, one
    // of the comparisons fails; a missing "done" would pass them, so it is checked on its own.
    EXPECT_TRUE(c != std::string::npos && c < s && s < d && d != std::string::npos) << log;

    // The whole report, with its bundle and both files, goes out in a single request.
    ASSERT_EQ(p.desk.requests().size(), 1u);
    const auto req = p.desk.requests()[0];
    EXPECT_EQ(req.request_line(), "POST /support/WebToCase HTTP/1.1");
    const json got = inspect(req);
    ASSERT_TRUE(got.is_object()) << "python could not read the request";
    EXPECT_EQ(got["names"], json({"mvSyopsz", "mkXqaTK", "xJdfEaS", "actionType", "returnURL", "Subject",
                                  "Description", "Email", "Contact Name", "Software Name", "attachment_1",
                                  "attachment_2", "attachment_3"}));
    // No author was given, so the e-mail address stands in as the contact name. The template
    // further down has an author and gets "Ann Bee".
    EXPECT_EQ(got["text"]["Contact Name"], "a@b.c");
    EXPECT_EQ(got["text"]["Software Name"], "Quillo");
    EXPECT_EQ(got["text"]["returnURL"], kThanks);
    // Ten text fields come first, so index 10 is the first attachment. The bundle takes that place
    // and the user's files follow in their given order.
    EXPECT_EQ(got["parts"][10], json({"attachment_1", "quillo-diagnostics.zip", "application/zip"}));
    EXPECT_EQ(got["parts"][11], json({"attachment_2", "notes.txt", "application/octet-stream"}));
    EXPECT_EQ(got["parts"][12], json({"attachment_3", "shot.png", "application/octet-stream"}));
    EXPECT_EQ(got["files"]["attachment_2"], "hello");
    EXPECT_EQ(got["files"]["attachment_3"], "x");
    EXPECT_EQ(got["unzipOk"], true);
    ASSERT_TRUE(got["zip"].is_array() && !got["zip"].empty()) << got;
    for (const auto& e : got["zip"]) {
        SCOPED_TRACE(e.dump());
        // The earliest date a ZIP entry can hold, the same for each entry, so the archive does not
        // depend on the time it was made.
        EXPECT_EQ(e[1], json({1980, 1, 1, 0, 0, 0}));
        EXPECT_EQ(e[2], 8);         // Deflate
        EXPECT_EQ(e[3], 0100644);   // a regular file, rw-r--r--
    }
    // The user's files are parts of the form and not ZIP entries, so the diagnostics come last in
    // the bundle.
    EXPECT_EQ(got["zip"].back()[0], "quillo-diagnostics.json");
    EXPECT_EQ(got["jsonSorted"], true);
    EXPECT_TRUE(got["jsonPartial"].is_array());

    // The same report again is not posted again.
    std::tie(code, answer) = p.post(bug);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(answer, json({{"ok", true}, {"alreadySent", true}}));
    // Still one request: the answer came from the program without asking the desk.
    EXPECT_EQ(p.desk.requests().size(), 1u);

    // A suggestion, then a template the desk files with a redirect to its
    // thank-you page.
    std::tie(code, answer) = p.post({{"title", "Idea"}, {"kind", "suggestion"}, {"description", "More maps"}});
    EXPECT_EQ(code, 200) << answer;
    // Set before the post it is meant for. The redirect leads to the configured thank-you page,
    // which is why a 302 counts as success here.
    p.desk.reply({302, kThanks, false});
    std::tie(code, answer) = p.post({{"title", "My card"},
                                     {"kind", "template"},
                                     {"email", "a@b.c"},
                                     {"author", {{"first", "Ann"}, {"last", "Bee"}}},
                                     {"attachments", json::array({{{"name", "card.quillo-template.json"},
                                                                   {"data", "eyJuYW1lIjoiQ2FyZCJ9"}}})}});
    EXPECT_EQ(code, 200) << answer;
    EXPECT_EQ(answer, json({{"ok", true}}));
    ASSERT_EQ(p.desk.requests().size(), 3u);
    const json idea = inspect(p.desk.requests()[1]), card = inspect(p.desk.requests()[2]);
    EXPECT_EQ(idea["text"]["Subject"], "[Suggestion] Idea");
    EXPECT_EQ(card["text"]["Contact Name"], "Ann Bee");
    // A template carries no bundle, so its file takes the first attachment slot, and it is
    // labelled as JSON where the bug report's files were plain octet streams.
    EXPECT_EQ(card["parts"].back(), json({"attachment_1", "card.quillo-template.json", "application/json"}));

    // A redirect anywhere else is a refusal.
    p.desk.reply({302, std::string("https://example.org/error"), false});
    // The status is again 302, so only the target of the redirect tells this refusal from the
    // success above. The program answers 502 and passes the desk's own status on.
    std::tie(code, answer) = p.post({{"title", "Other"}, {"kind", "suggestion"}});
    EXPECT_EQ(code, 502);
    EXPECT_EQ(answer, json({{"ok", false}, {"error", "zoho_refused"}, {"status", 302}}));
    EXPECT_EQ(p.program->stop(), 0);
}

TEST(ReportBugProcessSilentDesk, ASilentDeskEndsIn502AfterThirtySeconds) {
    ReportProgram p;
    p.start();
    ASSERT_TRUE(p.program->up) << p.err();
    // The last member is true here and false in the other replies; it makes the desk take the
    // request and never answer.
    p.desk.reply({200, std::nullopt, true});
    const auto started = std::chrono::steady_clock::now();
    // The client waits 90 seconds, longer than the program waits for the desk, so the 502 is the
    // program's own answer and not a timeout of the test.
    auto [code, answer] = p.post({{"title", "Idea"}, {"kind", "suggestion"}, {"report_id", "q-1"}}, 90'000);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(code, 502) << answer;
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "zoho_unreachable");
    // The lower bound shows that the program really waited, with a second of slack. The upper one
    // is wide enough for a slow machine but would catch a second full wait.
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(60));
    auto client = p.program->client();
    auto status = client.request("GET", "/report-bug/status?id=q-1", {p.program->auth});
    // A failed report keeps its phase too, so whoever polls by id learns of the failure.
    EXPECT_EQ(json::parse(status.body, nullptr, false)["phase"], "error");
    EXPECT_EQ(p.program->stop(), 0);
}

}  // namespace
