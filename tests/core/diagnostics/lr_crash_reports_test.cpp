// Crash reports: synthetic .ips files in the layout macOS writes (a header
// line, then the report body), their times set with touch(1).
#include "core/diagnostics/lr_crash_reports.h"

#include <fstream>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace cr = quillo_core::diagnostics::lr_crash_reports;
using nlohmann::json;

// A fixed clock keeps the ages exact to the second, which the 30-day edge needs.
constexpr long long kNow = 1'780'000'000;  // the clock the listing is given

std::chrono::system_clock::time_point at(long long seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Creates missing parent folders, such as Retired. The stream is a temporary, so the file is
// closed when the statement ends and no late write can move a time set afterwards.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Takes seconds since the epoch, the scale that at() uses. Call it after write_file, because
// writing sets the time anew. A failed ASSERT leaves only this helper, and the calling test runs
// on.
void set_mtime(const fs::path& p, long long seconds) {
    ASSERT_TRUE(quillo_test::command_output({"touch", "-m", "-d", fmt::format("@{}", seconds), p.string()}))
        << p;
}

// The argument is spliced in as raw text and must bring its own trailing comma; an empty one
// leaves the member out. The result has no line feed, so callers add the one that parts header
// from body.
std::string header(std::string_view bug_type_member = R"J("bug_type":"309",)J") {
    return fmt::format(R"J({{"app_name":"Adobe Lightroom Classic",{}"timestamp":"2026-12-01 10:11:12.00 +0100",)J"
                       R"J("app_version":"14.1","os_version":"macOS 15.2 (24C101)","incident_id":"X"}})J",
                       bug_type_member);
}

// A report whose thread 0 has the given frames.
std::string report_with_frames(const json& frames, std::string_view head = {}) {
    // One thread and one image, so a frame with imageIndex 0 resolves to "ImageA" and any other
    // index has no name.
    json body = {{"faultingThread", 0},
                 {"threads", json::array({{{"frames", frames}}})},
                 {"usedImages", json::array({{{"name", "ImageA"}}})}};
    return std::string(head.empty() ? header() : std::string(head)) + "\n" + body.dump();
}

// Drops the folder, which differs with each temporary home, and keeps the order, which the listing
// test compares.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// Members are initialised in the order they are declared, so home must stay above dir, and dir
// above retired.
struct LrCrashReportFiles : ::testing::Test {
    quillo_test::IsolatedHome home;
    fs::path dir = home.path() / "Library/Logs/DiagnosticReports";
    fs::path retired = dir / "Retired";
};

TEST_F(LrCrashReportFiles, ListsOnlyTheApplicationsRecentIpsFilesNewestFirst) {
    struct File {
        fs::path path;
        long long mtime;
    };
    // The files that must be left out for their name or extension are newer than the ones that
    // belong, so one that slipped through would head the list. The age limit is inclusive: 30 days
    // are 30 * 86,400 = 2,592,000 seconds, and one second more drops the file.
    const std::vector<File> files = {
        {dir / "Adobe Lightroom Classic-2026-12-01-101112.ips", kNow - 100},
        {dir / "Adobe Lightroom Classic-2026-12-02-101112.ips", kNow - 10},
        // Equal times keep their order: the main folder before Retired.
        {retired / "Adobe Lightroom Classic-2026-11-30-101112.ips", kNow - 100},
        {dir / "Adobe Lightroom Classic-2026-12-03.crash", kNow - 1},   // wrong extension
        {dir / "adobe lightroom classic-2026-12-03.ips", kNow - 1},     // prefix in the wrong case
        {dir / "Quillo-2026-12-03-101112.ips", kNow - 1},               // another application
        {dir / "Adobe Lightroom Classic-old.ips", kNow - 2'592'001},    // a second past 30 days
        {dir / "Adobe Lightroom Classic-edge.ips", kNow - 2'592'000},   // exactly 30 days
    };
    for (const auto& f : files) {
        write_file(f.path, report_with_frames(json::array()));
        set_mtime(f.path, f.mtime);
    }
    EXPECT_EQ(names(cr::recent_ips_files(cr::kLightroomPrefix, at(kNow))),
              (std::vector<std::string>{"Adobe Lightroom Classic-2026-12-02-101112.ips",
                                        "Adobe Lightroom Classic-2026-12-01-101112.ips",
                                        "Adobe Lightroom Classic-2026-11-30-101112.ips",
                                        "Adobe Lightroom Classic-edge.ips"}));
    // The same folder with the other prefix gives the file that the first listing left out.
    EXPECT_EQ(names(cr::recent_ips_files(cr::kQuilloPrefix, at(kNow))),
              (std::vector<std::string>{"Quillo-2026-12-03-101112.ips"}));
}

TEST_F(LrCrashReportFiles, WithoutHomeThereAreNoReports) {
    // A matching, freshly written report is in place, so the empty results below come from the
    // missing HOME and not from an empty folder.
    write_file(dir / "Quillo-a.ips", report_with_frames(json::array()));
    quillo_test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_TRUE(cr::recent_ips_files(cr::kQuilloPrefix).empty());
    EXPECT_FALSE(cr::newest_crash_report(cr::kQuilloPrefix));
}

TEST_F(LrCrashReportFiles, TheNewestReportPassesOverLargeUnreadableAndOtherReports) {
    // newest_crash_report is given no clock here, so the ages count back from the real time. Times
    // based on kNow could fall outside the 30 days.
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string wanted = report_with_frames(json::array({{{"imageIndex", 0}, {"imageOffset", 1}}}));
    // Blanks after the body still parse, so size alone rules this report out.
    std::string big = report_with_frames(json::array());
    big.append(6 * 1024 * 1024, ' ');
    struct File {
        std::string name;
        std::string text;
        long long age;
    };
    // The wanted report is the oldest, at 500 seconds. The search has to step past four newer
    // ones, each unfit for its own reason: no body after the header, bug type 288, a stray byte
    // that is not UTF-8, and size.
    const std::vector<File> files = {
        {"Quillo-wanted.ips", wanted, 500},
        {"Quillo-big.ips", big, 40},                                          // 6 MiB
        {"Quillo-latin1.ips", report_with_frames(json::array()) + "\xe9", 30},  // not UTF-8
        {"Quillo-hang.ips", report_with_frames(json::array(), header(R"J("bug_type":"288",)J")), 20},
        {"Quillo-one-line.ips", header(), 10},
    };
    for (const auto& f : files) {
        write_file(dir / f.name, f.text);
        set_mtime(dir / f.name, now - f.age);
    }
    const auto got = cr::newest_crash_report(cr::kQuilloPrefix);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->file_name, "Quillo-wanted.ips");
    // The text comes back whole, header line included. The single frame in the wanted report sets
    // its text apart from the others.
    EXPECT_EQ(got->text, wanted);
}

TEST(LrCrashReports, SummarisesTheFaultingThread) {
    // faultingThread is a position in threads, not an id: 1 picks the second entry, "worker",
    // although the first one carries id 1.
    const std::string body = R"J({
  "exception" : {"codes":"0x1","type":"EXC_BAD_ACCESS","signal":"SIGSEGV","subtype":"KERN_INVALID_ADDRESS"},
  "faultingThread" : 1,
  "usedImages" : [{"name":"CoreFoundation"},{"name":"libduckdb.dylib"},{"size":4}],
  "threads" : [
    {"id":1,"queue":"com.apple.main-thread","frames":[{"imageIndex":0,"imageOffset":1}]},
    {"id":2,"queue":"worker","frames":[
      {"imageIndex":1,"symbol":"duckdb::PipelineTask::ExecuteTask(duckdb::TaskExecutionMode)","symbolLocation":120,"imageOffset":9},
      {"imageIndex":2,"imageOffset":4096},
      {"imageIndex":7,"symbol":"duckdb::PipelineExecutor::~PipelineExecutor()"},
      {"symbol":"start_wqthread","symbolLocation":8},
      {"imageOffset":77}]}
  ]
})J";
    const auto summary = cr::parse_ips(header() + "\n" + body, "Adobe Lightroom Classic-x.ips");
    ASSERT_TRUE(summary);
    // The frames show each fallback. Image 2 has no name and image 7 is past the list, so both
    // print as "image#" and the index; a frame with no imageIndex but a symbol gets "(?)", and one
    // with neither prints "? + 77". Without a symbol the imageOffset is printed, otherwise
    // symbolLocation, or 0 when that is missing. The whole object is compared, so an added key
    // fails the test too.
    const json expected = {
        {"app", "Adobe Lightroom Classic"},
        {"appVersion", "14.1"},
        {"exceptionType", "EXC_BAD_ACCESS"},
        {"faultingThreadName", "worker"},
        {"file", "Adobe Lightroom Classic-x.ips"},
        {"knownCfstreamRace", false},
        {"knownDuckdbOptimizer", false},
        {"knownDuckdbTeardown", true},
        {"osVersion", "macOS 15.2 (24C101)"},
        {"signal", "SIGSEGV"},
        {"timestamp", "2026-12-01 10:11:12.00 +0100"},
        {"topFrames",
         {"duckdb::PipelineTask::ExecuteTask(duckdb::TaskExecutionMode) + 120 (libduckdb.dylib)", "image#2 + 4096",
          "duckdb::PipelineExecutor::~PipelineExecutor() + 0 (image#7)", "start_wqthread + 8 (?)", "? + 77"}},
    };
    EXPECT_EQ(*summary, expected);
}

TEST(LrCrashReports, AcceptsOnlyCrashReportsOfTwoJsonDocuments) {
    const std::string body = R"J({"threads":[{"frames":[]}]})J";
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The text is split at a line feed into header and body, and both must parse. A bug type of
    // "288" is refused, while a missing, empty or numeric one passes. The body may be any JSON,
    // even an array, since its shape is not a reason to refuse it.
    const std::vector<Case> cases = {
        {"bug type 309", header() + "\n" + body, true},
        {"bug type 288", header(R"J("bug_type":"288",)J") + "\n" + body, false},
        {"no bug type", header("") + "\n" + body, true},
        {"bug type as a number", header(R"J("bug_type":309,)J") + "\n" + body, true},
        {"empty bug type", header(R"J("bug_type":"",)J") + "\n" + body, true},
        {"no line feed", header() + body, false},
        {"header not JSON", "{\"bug_type\":\n" + body, false},
        {"body not JSON", header() + "\n{\"threads\":", false},
        {"white space around both", "  " + header() + " \r\n\n " + body + "\n\n", true},
        {"body of another shape", header() + "\n[1,2]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(cr::parse_ips(c.text, "f.ips").has_value(), c.accepted) << c.name;
}

TEST(LrCrashReports, MembersThatAreNotTextsAreNull) {
    // A number, an object, a null and an array stand where texts are expected. There is no
    // bug_type, which parse_ips accepts.
    const std::string head = R"J({"app_name":7,"app_version":{"v":1},"os_version":null,"timestamp":["t"]})J";
    struct Case {
        const char* name;
        std::string body;
        json thread_name;
        json frames;
    };
    // An index of -1, a missing one and 1.0 lead to thread 0, but 2 with one thread leads to no
    // thread at all: the name is null and the frames are empty, although thread 0 has a frame. In
    // the first case name wins over queue, and the image name 3 is not text, so the frame reads
    // "image#0 + 0". The braces around that text build an array of one.
    const std::vector<Case> cases = {
        {"thread -1 means thread 0",
         R"J({"faultingThread":-1,"exception":{"type":5},"threads":[{"name":"main","queue":"q","frames":[{"imageIndex":0}]},{"name":"other"}],"usedImages":[{"name":3}]})J",
         "main", {"image#0 + 0"}},
        {"no faulting thread means thread 0", R"J({"threads":[{"queue":"q0"},{"queue":"q1"}]})J", "q0", json::array()},
        {"a name that is not text is not replaced by the queue", R"J({"threads":[{"name":1,"queue":"q"}]})J", nullptr,
         json::array()},
        {"index past the threads", R"J({"faultingThread":2,"threads":[{"name":"a","frames":[{}]}]})J", nullptr,
         json::array()},
        {"fractional index means thread 0", R"J({"faultingThread":1.0,"threads":[{"name":"a"},{"name":"b"}]})J", "a",
         json::array()},
    };
    for (const auto& c : cases) {
        const auto s = cr::parse_ips(head + "\n" + c.body, "f.ips");
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ((*s)["faultingThreadName"], c.thread_name) << c.name;
        EXPECT_EQ((*s)["topFrames"], c.frames) << c.name;
        // s is const, and operator[] on a const json does not add a missing key, so parse_ips must
        // write these keys as null and not leave them out.
        for (const char* key : {"app", "appVersion", "osVersion", "timestamp", "exceptionType", "signal"})
            EXPECT_TRUE((*s)[key].is_null()) << c.name << " " << key;
    }
}

TEST(LrCrashReports, KnownSignaturesLookAtTheTenTopFramesOnly) {
    // No symbolLocation is given, so these frames are listed with "+ 0".
    const auto frame = [](std::string symbol) { return json{{"imageIndex", 0}, {"symbol", std::move(symbol)}}; };
    const auto filler = [&](std::size_t n) {
        json frames = json::array();
        for (std::size_t i = 0; i < n; ++i) frames.push_back(frame("f"));
        return frames;
    };
    struct Case {
        const char* name;
        std::vector<std::string> symbols;
        std::size_t filler_before;
        bool cfstream, teardown, optimizer;
    };
    // The stream race needs both of its symbols, and the teardown needs ExecuteTask together with
    // a destructor further down, while one symbol is enough for the optimizer. In the last case
    // nine fillers put CFStreamClose at frame 10, the last one looked at, and the other two
    // symbols at 11 and 12, so no flag is set.
    const std::vector<Case> cases = {
        {"stream race", {"CFStreamClose", "CFArrayGetCount"}, 0, true, false, false},
        {"stream close alone", {"CFStreamClose"}, 0, false, false, false},
        {"array count alone", {"CFArrayGetCount"}, 0, false, false, false},
        {"teardown with expression state", {"duckdb::PipelineTask::ExecuteTask", "duckdb::ExpressionState::~ExpressionState"}, 0,
         false, true, false},
        {"task alone", {"duckdb::PipelineTask::ExecuteTask"}, 0, false, false, false},
        {"optimizer", {"duckdb::Optimizer::Optimize"}, 0, false, false, true},
        {"rewriter", {"duckdb::ExpressionRewriter::Apply"}, 0, false, false, true},
        {"matcher", {"duckdb::ExpressionMatcher::Match"}, 0, false, false, true},
        {"prepare", {"duckdb::ClientContext::CreatePreparedStatement"}, 0, false, false, true},
        {"case matters", {"cfstreamclose", "cfarraygetcount", "optimizer::x"}, 0, false, false, false},
        // Frames 11 and later of a 25-frame thread are neither listed nor tested.
        {"past the tenth frame", {"CFStreamClose", "CFArrayGetCount", "duckdb::Optimizer::Optimize"}, 9, false, false,
         false},
    };
    for (const auto& c : cases) {
        // Fillers come first, then the symbols under test, then padding up to 25 frames, so
        // topFrames must be cut to exactly ten in each case.
        json frames = filler(c.filler_before);
        for (const auto& s : c.symbols) frames.push_back(frame(s));
        while (frames.size() < 25) frames.push_back(frame("g"));
        const auto s = cr::parse_ips(report_with_frames(frames), "f.ips");
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ((*s)["topFrames"].size(), 10u) << c.name;
        EXPECT_EQ((*s)["knownCfstreamRace"], c.cfstream) << c.name;
        EXPECT_EQ((*s)["knownDuckdbTeardown"], c.teardown) << c.name;
        EXPECT_EQ((*s)["knownDuckdbOptimizer"], c.optimizer) << c.name;
    }
    // A thread with fewer than ten frames is listed as it is, without padding.
    const auto s = cr::parse_ips(report_with_frames(json::array({frame("CFStreamClose")})), "f.ips");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["topFrames"], json::array({"CFStreamClose + 0 (ImageA)"}));
}

}  // namespace
