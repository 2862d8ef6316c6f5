// The log entries of a report: which sources, in which order, capped to
// their last 128 KiB, and the bounded read that gives up on a stuck file.
#include "app/diagnostics/report_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/support/applog.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
using quillo_core::diagnostics::ZipEntry;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

const ZipEntry* find(const std::vector<ZipEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

TEST(ReportLogs, SourcesInOrderWithTheirTails) {
    quillo_test::IsolatedHome home;
    // The Documents copy wins over the OneDrive one; one byte over the cap
    // loses its first byte, a log at the cap stays whole.
    write(home.path() / "Documents" / "quillo-plugin.log", "X" + std::string(131'072, 'p'));
    write(home.path() / "OneDrive" / "Documents" / "quillo-plugin.log", "onedrive");
    write(*quillo_core::applog::log_path(), "A" + std::string(131'071, 'a'));
    write(*quillo_core::applog::perf_log_path(), "perf line\n");
    srv::request_journal::RequestJournal journal;
    journal.record(std::chrono::system_clock::now(), "GET", "/stats?token=secret", 200, 3);

    const auto entries = srv::report_log_files(journal);
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"quillo-plugin.log", "quillo-app.log", "quillo-perf.log", "quillo-requests.log"}));
    EXPECT_EQ(find(entries, "quillo-plugin.log")->data, std::string(131'072, 'p'));
    EXPECT_EQ(find(entries, "quillo-app.log")->data, "A" + std::string(131'071, 'a'));
    EXPECT_EQ(find(entries, "quillo-perf.log")->data, "perf line\n");
    const std::string& requests = find(entries, "quillo-requests.log")->data;
    EXPECT_NE(requests.find("/stats"), std::string::npos);
    EXPECT_EQ(requests.find("secret"), std::string::npos);

    auto tail = srv::read_app_log_tail();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->name, "quillo-app.log");
}

TEST(ReportLogs, OnlyTheRequestJournalWhenNothingElseIsThere) {
    quillo_test::IsolatedHome home;
    // A folder of the plug-in log's name is no file: the OneDrive copy counts.
    fs::create_directories(home.path() / "Documents" / "quillo-plugin.log");
    write(home.path() / "OneDrive" / "Documents" / "quillo-plugin.log", "onedrive");
    srv::request_journal::RequestJournal journal;
    const auto entries = srv::report_log_files(journal);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"quillo-plugin.log", "quillo-requests.log"}));
    EXPECT_EQ(entries[0].data, "onedrive");
    EXPECT_FALSE(srv::read_app_log_tail());
}

TEST(ReportLogs, BoundedReadGivesUpOnAStuckFile) {
    quillo_test::IsolatedHome home;
    write(*quillo_core::applog::log_path(), "app\n");
    // A FIFO nobody writes to: opening it for reading waits forever.
    const fs::path fifo = *quillo_core::applog::perf_log_path();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    srv::BlockingPool pool;
    auto journal = std::make_shared<srv::request_journal::RequestJournal>();
    EXPECT_TRUE(srv::read_report_log_files_bounded(pool, journal, std::chrono::milliseconds(300)).empty());
    // Let the abandoned read finish, so the pool can be joined.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ::close(w);
    fs::remove(fifo);
    const auto entries = srv::read_report_log_files_bounded(pool, journal, std::chrono::milliseconds(5'000));
    EXPECT_EQ(names(entries), (std::vector<std::string>{"quillo-app.log", "quillo-requests.log"}));
}

}  // namespace
