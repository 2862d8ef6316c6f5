// Keeping a report the help desk did not get as a ZIP: the save panel
// scripted, the archive read back by `unzip -t` and Python's zipfile, the
// log line, the forced ".zip" that never replaces a file nobody asked
// about, and SIGKILL while an existing ZIP is replaced.
#include "app/diagnostics/report_fallback_commands.h"

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/launcher.h"
#include "app/platform/save_panel.h"
#include "app/platform/window_shell.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace {

namespace srv = quillo_tauri::server;
namespace platform = quillo_tauri::platform;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// An unreadable or absent log counts as empty, so a test can also assert that nothing was logged
// yet.
std::string log_text() {
    auto text = quillo_core::read_file(*quillo_core::applog::log_path());
    return text ? *text : std::string();
}

// The entry names of the ZIP as Python's zipfile reads them (CRCs checked),
// or null when it is no archive.
json zip_names(const fs::path& zip) {
    // The path is passed as an argument and not pasted into the script, so it needs no quoting.
    // testzip reads every entry and returns the name of the first damaged one, or None.
    const char* script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps([i.filename for i in z.infolist()]))
)";
    auto out = quillo_test::command_output({"python3", "-c", script, zip.string()});
    return out ? json::parse(*out) : json();
}

bool unzip_ok(const fs::path& zip) {
    auto out = quillo_test::command_output({"unzip", "-t", zip.string()});
    return out && out->find("No errors detected") != std::string::npos;
}

// The callback below keeps `this` and a pointer to the pool, so a fixture must stay where it was
// built. `commands` is declared last and so destroyed first, before the pool and the journal.
struct SaveFixture {
    srv::BlockingPool pool;
    std::shared_ptr<srv::request_journal::RequestJournal> journal =
        std::make_shared<srv::request_journal::RequestJournal>();
    std::shared_ptr<platform::ScriptedSavePanel> panel = std::make_shared<platform::ScriptedSavePanel>();
    platform::WindowCommands commands;

    SaveFixture() {
        srv::FallbackCommandsContext ctx;
        ctx.launcher = std::make_shared<platform::RecordingLauncher>();
        ctx.save_panel = panel;
        // Called by the command when it needs the context, which is why it is a function and not a
        // ready value.
        ctx.collection = [this] {
            srv::FallbackCollectionContext c;
            c.pool = &pool;
            c.journal = journal;
            c.base_url = "http://127.0.0.1:9";  // nothing listens: no diagnostics
            // Keeps each save short when the diagnostics cannot be fetched.
            c.fetch_timeout = 500ms;
            return c;
        };
        srv::register_report_fallback_commands(commands, std::move(ctx));
    }
    // Waits for the command to finish, so file and log can be checked right after it. The result
    // is the path written, or an empty string when the panel was cancelled.
    platform::WindowCommandResult save(const json& report, const std::string& file_name) {
        return commands.invoke("save_bug_report", json{{"report", report}, {"fileName", file_name}}).get();
    }
};

// The failure has outer spaces and a line break to be cleaned, and the second attachment bears the
// same name as the archive's own first entry.
const json kReport = {{"title", "Crash"},
                      {"failure", " Zoho returned 500\r\nPANIC at x "},
                      {"reportId", "r-1"},
                      {"attachments", json::array({{{"name", "Screenshot.png"}, {"data", "Zm9v"}},
                                                   {{"name", "quillo-report.txt"}, {"data", "YmFy"}}})}};

TEST(SaveBugReport, SavesWhereThePanelSaysAndLogsOnce) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    SaveFixture f;

    // Cancelled: nothing gathered, nothing logged.
    auto r = f.save(kReport, "quillo-report");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "");
    // The suggested name gets ".zip" added here, while "Mine.Zip" further down is left alone: the
    // extension is compared without regard to case.
    EXPECT_EQ(f.panel->asked(), (std::vector<platform::ScriptedSavePanel::Asked>{
                                    {"quillo-report.zip", "Zip", {"zip"}}}));
    EXPECT_EQ(log_text().find("saved locally"), std::string::npos);

    f.panel->script(dir / "r.ZIP");
    r = f.save(kReport, "Mine.Zip");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (dir / "r.ZIP").string());
    EXPECT_EQ(f.panel->asked().back().suggested_name, "Mine.Zip");
    EXPECT_TRUE(unzip_ok(dir / "r.ZIP"));
    const json names = zip_names(dir / "r.ZIP");
    ASSERT_TRUE(names.is_array());
    // The report's own text keeps its name and comes first; the user's file of that name is
    // renamed to "quillo-report (2).txt" instead of hiding it.
    EXPECT_EQ(names.front(), "quillo-report.txt");
    EXPECT_NE(std::find(names.begin(), names.end(), "Screenshot.png"), names.end()) << names;
    EXPECT_NE(std::find(names.begin(), names.end(), "quillo-report (2).txt"), names.end()) << names;
    // The failure is trimmed and made one line: no forged log line.
    const std::string line = fmt::format("[report-bug] fallback: saved locally (Zoho returned 500  PANIC at x) · {} bytes\n",
                                         fs::file_size(dir / "r.ZIP"));
    // CR and LF each turn into a space, hence the two spaces before PANIC. The byte count must
    // match the file on disk.
    EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("\nPANIC at x"), std::string::npos);
}

TEST(SaveBugReport, ForcedZipNeverReplacesAFileThePanelDidNotAskAbout) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    SaveFixture f;
    std::ofstream(dir / "x.zip") << "old";
    std::ofstream(dir / "x-2.zip") << "old too";
    std::ofstream(dir / "kept.zip") << "asked";
    struct Row {
        const char* name;
        fs::path chosen;
        fs::path want;
    };
    // "x.jpg" becomes x.zip, which is taken, then x-2.zip, taken too, so x-3.zip is written.
    // "kept.zip" already ends in .zip, so the name is the one the panel showed and the file is
    // replaced.
    const Row rows[] = {
        {"no extension, free", dir / "y", dir / "y.zip"},
        {"other extension, taken twice", dir / "x.jpg", dir / "x-3.zip"},
        {"the panel asked about this one", dir / "kept.zip", dir / "kept.zip"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        f.panel->script(row.chosen);
        auto r = f.save(kReport, "r");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, row.want.string());
        EXPECT_TRUE(unzip_ok(row.want));
    }
    EXPECT_EQ(*quillo_core::read_file(dir / "x.zip"), "old");
    EXPECT_EQ(*quillo_core::read_file(dir / "x-2.zip"), "old too");
    // Nothing is written under the name as chosen, only under the one with .zip.
    EXPECT_FALSE(fs::exists(dir / "x.jpg"));

    // Failures: a relative choice, and a folder that does not exist.
    f.panel->script(fs::path("relative.zip"));
    auto r = f.save(kReport, "r");
    ASSERT_FALSE(r);
    f.panel->script(dir / "missing" / "r.zip");
    r = f.save(kReport, "r");
    ASSERT_FALSE(r);
    EXPECT_NE(log_text().find("[report-bug] fallback: saved locally (Zoho returned 500  PANIC at x) · error: "),
              std::string::npos)
        << log_text();
}

// Does two jobs: it hands the child its folder, and its presence tells a process that it is the
// child.
constexpr const char* kDirEnv = "QUILLO_SAVE_CRASH_DIR";

TEST(SaveBugReportCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    SaveFixture f;
    // A large file makes the write long enough to be cut.
    std::string big;
    // A fixed seed gives every child the same file.
    std::mt19937 rng(7);
    // 3,145,728 characters from the base64 alphabet, a multiple of four, so they are valid without
    // padding and decode to 2,359,296 bytes. Being random, these hardly compress, and the archive
    // stays large.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) big.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64]);
    json report = kReport;
    report["attachments"].push_back({{"name", "big.bin"}, {"data", big}});
    // Has no end of its own: the child saves over the same file until the parent kills it.
    for (int n = 0;; ++n) {
        f.panel->script(fs::path(dir) / "report.zip");
        auto r = f.save(report, "report");
        if (!r) quillo_test::tell_parent("error " + r.error());
        // Sent only after the first save is complete, so that start-up time does not use up the
        // parent's random delay.
        if (n == 0) quillo_test::tell_parent("ready");
    }
}

TEST(SaveBugReportCrash, AKilledSaveLeavesTheOldZipOrAWholeNewOne) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::TempDir dir;
    // The ZIP already there: a small archive of its own.
    ASSERT_TRUE(quillo_test::command_output({"sh", "-c", "cd '" + dir.path().string() +
                                                             "' && echo first > first.txt && zip -q report.zip first.txt"}));
    std::mt19937 rng(20261228);
    // Fewer rounds in sanitizer builds, where each one is slower.
    const int rounds = quillo_test::kSanitized ? 3 : 10;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // All rounds share one folder, so a child starts on whatever archive the killed one before
        // it left behind.
        quillo_test::CrashChild child("SaveBugReportCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        // Between 0 and 299 ms, to hit different moments of the save.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        child.kill();
        // A save that fails would leave the old archive whole and pass the checks below, so errors
        // must be ruled out here.
        for (const auto& l : child.lines()) EXPECT_FALSE(l.starts_with("error ")) << l;
        ASSERT_TRUE(unzip_ok(dir / "report.zip"));
        const json names = zip_names(dir / "report.zip");
        ASSERT_TRUE(names.is_array());
        // big.bin is the last attachment and the last entry, so seeing it at the end means that
        // the list is complete.
        EXPECT_TRUE(names == json({"first.txt"}) || names.back() == "big.bin") << names;
    }
}

}  // namespace
