// The report road's memory (ids, keys checked against b3sum, slots, phases)
// and the texts of a report kept locally (the mail link checked against
// Python's quoting).
#include "core/diagnostics/report_fallback.h"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace {

namespace rf = quillo_core::diagnostics::report_fallback;
namespace dg = quillo_core::diagnostics;
using namespace std::chrono_literals;

// Only ASCII letters, digits and dashes appear in any expected key, and the cut comes at 80
// characters. So "r/é.1:x" loses the slash, é, dot and colon and gives "r1x", while "_ é.:" keeps
// nothing and yields no key rather than an empty one.
TEST(ReportFallback, PhaseKeys) {
    const struct Case {
        std::string id;
        std::optional<std::string> key;
    } cases[] = {
        {"ab-1", "ab-1"},
        {"  ab_-1 ", "ab-1"},
        {"r/é.1:x", "r1x"},
        {std::string(90, 'a'), std::string(80, 'a')},
        {"_ é.:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rf::phase_key(c.id), c.key) << c.id;
}

// b3sum of the bytes, as Debian's tool prints it.
std::string b3sum(const std::string& bytes) {
    quillo_test::TempDir dir;
    // Binary mode matters because the hashed bytes hold NULs and must reach the tool unchanged.
    std::ofstream(dir / "content", std::ios::binary) << bytes;
    auto out = quillo_test::command_output({"b3sum", "--no-names", (dir / "content").string()});
    // The first 64 characters are the hex digest, without the line end that follows. If the tool
    // can't run, the empty result leaves only the "r-1:" prefix to compare with, so the test fails
    // instead of passing unchecked.
    return out ? out->substr(0, 64) : "";
}

TEST(ReportFallback, DedupeKeysAgainstB3sum) {
    using namespace std::string_literals;
    // The digest covers kind, title, description and e-mail, each closed by a NUL, and a missing
    // kind counts as "bug". The s suffix is needed: a plain literal would convert to std::string
    // only up to its first NUL, leaving just "bug".
    EXPECT_EQ(rf::dedupe_key("r-1", std::nullopt, "T", "D", "a@b.c"), "r-1:" + b3sum("bug\0T\0D\0a@b.c\0"s));
    // Trimmed here whatever the caller did; the id normalised.
    EXPECT_EQ(rf::dedupe_key(" r_1 ", std::string(" suggestion "), " T\n", "\tD", " a@b.c "),
              "r1:" + b3sum("suggestion\0T\0D\0a@b.c\0"s));
    // Title and e-mail keep their case in the key. An explicit "bug " equals a missing kind, so
    // the difference two checks below comes from the capital A in the address alone.
    const auto base = rf::dedupe_key("r-1", std::nullopt, "T", "D", "a@b.c");
    EXPECT_NE(rf::dedupe_key("r-1", std::nullopt, "t", "D", "a@b.c"), base);
    EXPECT_NE(rf::dedupe_key("r-1", std::string("bug "), "T", "D", "A@b.c"), base);
    EXPECT_EQ(rf::dedupe_key("r-1", std::string("bug "), "T", "D", "a@b.c"), base);
    // With no id, or one such as "__" that normalises to nothing, there is no key at all, even
    // though the other fields could be hashed.
    EXPECT_EQ(rf::dedupe_key(std::nullopt, std::nullopt, "T", "D", ""), std::nullopt);
    EXPECT_EQ(rf::dedupe_key("__", std::nullopt, "T", "D", ""), std::nullopt);
}

dg::WebToCaseError refused() { return dg::WebToCaseError::refused(500); }

TEST(ReportFallback, SendOncePerSlot) {
    rf::ReportSlots slots;
    // Every slot lookup below gets its time as an offset from t0, so a whole day passes without
    // waiting.
    const auto t0 = rf::Clock::now();
    int runs = 0;
    bool fail = true;
    const rf::ReportTask task = [&]() -> std::expected<void, dg::WebToCaseError> {
        ++runs;
        if (fail) return std::unexpected(refused());
        return {};
    };
    auto s = slots.slot("k", t0);
    // A failed send leaves the slot open; the next sends; the one after is
    // dropped unrun.
    EXPECT_FALSE(rf::send_once(s, task));
    fail = false;
    EXPECT_EQ(rf::send_once(slots.slot("k", t0 + 1s), task), rf::Sent::now);
    // The day runs from the slot's creation at t0, not from the successful send at t0 + 1s. At
    // 86,399 s the slot still stands and the task is skipped; at 86,400 s it is replaced, though
    // the send is then only 86,399 s old.
    EXPECT_EQ(rf::send_once(slots.slot("k", t0 + 86'399s), task), rf::Sent::already);
    EXPECT_EQ(runs, 2);
    // A day after its creation the slot is made afresh.
    EXPECT_EQ(rf::send_once(slots.slot("k", t0 + 86'400s), task), rf::Sent::now);
    EXPECT_EQ(runs, 3);
    // Without a slot every call runs.
    EXPECT_EQ(rf::send_once(nullptr, task), rf::Sent::now);
    EXPECT_EQ(rf::send_once(nullptr, task), rf::Sent::now);
    EXPECT_EQ(runs, 5);
}

TEST(ReportFallback, ASecondSubmissionWaitsForTheFirst) {
    rf::ReportSlots slots;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> runs{0};
    std::promise<void> started;
    // The task signals that it has begun, then blocks until released. If it ran a second time,
    // set_value would throw std::future_error on the already satisfied promise, so a duplicate
    // send shows up as more than a wrong count.
    const rf::ReportTask slow = [&]() -> std::expected<void, dg::WebToCaseError> {
        ++runs;
        started.set_value();
        released.wait();
        return {};
    };
    auto first = std::async(std::launch::async, [&] { return rf::send_once(slots.slot("k"), slow); });
    // The second call may start only once the first is inside the task and holds the slot;
    // otherwise the second thread could get there first and the results would swap.
    started.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return rf::send_once(slots.slot("k"), slow); });
    // The second is held by the slot while the first sends.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    // Release must come before either get(), which would otherwise wait for good. The timeout
    // check above is an EXPECT for the same reason: leaving the test early would block in the
    // destructors of the std::async futures while the task still waits.
    release.set_value();
    EXPECT_EQ(first.get(), rf::Sent::now);
    EXPECT_EQ(second.get(), rf::Sent::already);
    EXPECT_EQ(runs, 1);
}

TEST(ReportFallback, Phases) {
    quillo_test::IsolatedHome home;  // set_phase writes the durable log
    rf::ReportPhases phases;
    const auto t0 = rf::Clock::now();
    phases.set_phase(std::string("ab-1"), rf::collecting, t0);
    // This spelling normalises to the same key, so it replaces the first phase. The age read at t0
    // + 5s is therefore 5 − 2 = 3 s, counted from the latest phase and not from the first.
    phases.set_phase(std::string(" ab_-1"), rf::sending, t0 + 2s);
    auto p = phases.phase_of("ab-1", t0 + 5s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, rf::sending);
    EXPECT_EQ(p->second, 3s);
    // Without a usable key nothing is stored to look up later, yet both calls still write a log
    // line, under "(no id)".
    phases.set_phase(std::string("__"), rf::done, t0);
    phases.set_phase(std::nullopt, rf::error, t0);
    EXPECT_FALSE(phases.phase_of("__", t0));
    EXPECT_FALSE(phases.phase_of("other", t0));
    // Older than a day: still seen until the next phase recorded, then gone.
    EXPECT_TRUE(phases.phase_of("ab-1", t0 + 100'000s));
    // Expiry happens on recording, not on reading: at t0 + 100,000s the entry was 99,998 s old and
    // still returned. Recording "z" exactly 86,400 s after the last "ab-1" phase drops that entry,
    // so the limit itself counts as expired.
    phases.set_phase(std::string("z"), rf::done, t0 + 2s + 86'400s);
    EXPECT_FALSE(phases.phase_of("ab-1", t0 + 2s + 86'400s));
    EXPECT_TRUE(phases.phase_of("z", t0 + 2s + 86'400s));
    EXPECT_EQ(rf::phase_name(rf::error), "error");

    auto log = quillo_core::read_file(*quillo_core::applog::log_path());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("[report-bug] ab-1 → collecting\n"), std::string::npos);
    EXPECT_NE(log->find("[report-bug] ab-1 → sending\n"), std::string::npos);
    EXPECT_NE(log->find("[report-bug] (no id) → done\n"), std::string::npos);
    EXPECT_NE(log->find("[report-bug] (no id) → error\n"), std::string::npos);
}

TEST(ReportFallback, ReportText) {
    rf::FallbackReport r;
    r.kind = " SUGGESTION ";
    r.title = " Dark mode ";
    r.email = "";
    r.failure = " Zoho returned 500\n";
    r.description = "\nPlease.\n";
    // Kind, title, failure and description are trimmed, and the kind ignores case. An empty macOS
    // version leaves "macos " with its trailing space, and an unset report id leaves out its whole
    // line.
    EXPECT_EQ(rf::report_text(r, ""),
              "Quillo Suggestion\n\nTitle: Dark mode\nE-mail: \nQuillo 1.0.1 · macos \n"
              "Not sent from the app: Zoho returned 500\n\nPlease.\n");
    r.kind = "suggestions";
    // Unlike the e-mail, the id is printed exactly as given, spaces included. "suggestions" is not
    // the suggestion kind, so the heading falls back to the bug report.
    r.report_id = " r 1 ";
    r.email = " a@b.c";
    EXPECT_EQ(rf::report_text(r, "15.1"),
              "Quillo Bug report\n\nTitle: Dark mode\nE-mail: a@b.c\nQuillo 1.0.1 · macos 15.1\nReport id:  r 1 \n"
              "Not sent from the app: Zoho returned 500\n\nPlease.\n");
    // An id that is set but empty still gets its line; only an unset one drops it.
    r.report_id = "";
    r.kind.reset();
    EXPECT_NE(rf::report_text(r, "").find("Quillo Bug report\n"), std::string::npos);
    EXPECT_NE(rf::report_text(r, "").find("\nReport id: \n"), std::string::npos);
}

// Python's quoting of the text with every line ended by CRLF.
std::string python_quote(const std::string& text) {
    quillo_test::TempDir dir;
    std::ofstream(dir / "t", std::ios::binary) << text;
    // CRLF is first reduced to LF so that expanding LF afterwards can't double the CR; a lone CR
    // stays as it is. The safe list is given because quote() leaves "/" unescaped by default.
    const char* script = R"(
import sys, urllib.parse
t = open(sys.argv[1], 'rb').read().replace(b'\r\n', b'\n').replace(b'\n', b'\r\n')
sys.stdout.write(urllib.parse.quote(t, safe='-._~'))
)";
    // The fallback text holds "<" and a space, which percent-encoded output can't contain, so a
    // failed run can't pass for a match.
    return quillo_test::command_output({"python3", "-c", script, (dir / "t").string()}).value_or("<python failed>");
}

TEST(ReportFallback, MailtoEncode) {
    // RFC 6068's examples (section 6.1 and 6.2), and the line ends.
    EXPECT_EQ(rf::mailto_encode("send current-issue"), "send%20current-issue");
    EXPECT_EQ(rf::mailto_encode("<3469A91.D10AF4C@example.com>"), "%3C3469A91.D10AF4C%40example.com%3E");
    EXPECT_EQ(rf::mailto_encode("caf\xc3\xa9"), "caf%C3%A9");
    // LF and CRLF both become one %0D%0A, while the lone CR stays a single %0D.
    EXPECT_EQ(rf::mailto_encode("a\nb\r\nc\rd"), "a%0D%0Ab%0D%0Ac%0Dd");
    EXPECT_EQ(rf::mailto_encode("-._~"), "-._~");
    for (std::string t : {std::string("Title: Crash?\n\nIt stops & starts = 100%\r\n"), std::string("日本 /+#\t\x01\x7f\xff")})
        EXPECT_EQ(rf::mailto_encode(t), python_quote(t)) << t;
}

TEST(ReportFallback, AttachmentEntriesNeverClash) {
    // Eight files go in and six entries come out: the undecodable and the empty one are skipped
    // without failing the rest. Folders are stripped before names are compared, so
    // "a/Screenshot.png" clashes with the first file and takes "Screenshot (2).png", which pushes
    // the later file of that very name to "Screenshot (2) (2).png".
    const std::vector<dg::ReportBugAttachment> files{
        {"Screenshot.png", "Zm9v"},       {"a/Screenshot.png", "YmFy"}, {"bad.bin", "!!"},
        {"empty.bin", ""},                {"quillo-report.txt", "eA=="}, {"Screenshot (2).png", "eQ=="},
        {std::string(114, 'n') + ".txt", "eg=="}, {std::string(114, 'n') + ".txt", "eg=="},
    };
    const auto entries = rf::attachment_entries(files, {"quillo-report.txt", "quillo-app.log"});
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // A second 118-character name: the stem gives way so the number stays within 120 characters.
    const std::string long_name = std::string(114, 'n') + ".txt";
    // Adding " (2)" to the 118-character name would make 122, so the stem loses two characters:
    // 112 + 4 + 4 = 120, with the extension kept whole.
    EXPECT_EQ(names, (std::vector<std::string>{"Screenshot.png", "Screenshot (2).png", "quillo-report (2).txt",
                                               "Screenshot (2) (2).png", long_name,
                                               std::string(112, 'n') + " (2).txt"}));
    EXPECT_EQ(entries[1].data, "bar");
    // The archive takes them all.
    std::vector<dg::ZipEntry> all{{"quillo-report.txt", "r"}, {"quillo-app.log", "l"}};
    // The archive's own two names are the ones passed as taken above, so the joined list holds no
    // name twice.
    all.insert(all.end(), entries.begin(), entries.end());
    EXPECT_TRUE(dg::zip_diagnostics(all));
}

}  // namespace
