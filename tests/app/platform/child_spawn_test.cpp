// What a child of the program starts with, seen from inside the child
// (/proc/self): no descriptor of the database or of a socket, even one the
// program opened without close-on-exec (a library's), no blocked signal
// and no ignored one, while the program itself blocks SIGTERM and ignores
// SIGPIPE as it does at run time.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/platform/dialog_program.h"
#include "app/platform/script_runner.h"
#include "core/db/duckdb.h"
#include "support/test_support.h"

namespace platform = quillo_tauri::platform;
namespace fs = std::filesystem;

namespace {

// A script that writes, one a line, where each of its descriptors leads
// and its blocked and ignored signal masks, on the stream it is given. The
// masks are read by the shell itself: the shell blocks every signal while
// it forks a command, so a command that read them (grep) could catch the
// shell inside that moment under load.
constexpr const char* kReport =
    "#!/bin/sh\n"
    "for f in /proc/$$/fd/*; do readlink \"$f\"; done >&$1\n"
    "while IFS= read -r l; do case $l in SigBlk:*|SigIgn:*) echo \"$l\";; esac; done </proc/$$/status >&$1\n";

// The program's run-time signal state, for the length of a test.
struct ProgramSignals {
    ProgramSignals() {
        sigset_t quit;
        sigemptyset(&quit);
        sigaddset(&quit, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &quit, &old_mask);
        old_pipe = ::signal(SIGPIPE, SIG_IGN);
    }
    ~ProgramSignals() {
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        ::signal(SIGPIPE, old_pipe);
    }
    sigset_t old_mask;
    sighandler_t old_pipe;
};

}  // namespace

TEST(ChildSpawn, ChildHoldsNoDescriptorOfTheDatabaseOrASocketAndDefaultSignals) {
    quillo_test::TempDir dir;
    const fs::path db_file = dir / "quillo.duckdb";
    auto db = quillo_core::db::Database::open(db_file.string());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = quillo_core::db::Connection::open(*db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));
    // A socket and a file opened without close-on-exec, as a library may.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const int plain = ::open(db_file.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    ProgramSignals signals;

    const fs::path script = dir / "report.sh";
    std::ofstream(script) << kReport;
    fs::permissions(script, fs::perms::owner_all);

    struct Road {
        const char* name;
        std::function<std::string()> run;
    };
    const Road roads[] = {
        {"dialog program", [&] { return platform::run_dialog({script.string(), "1"}).out; }},
        {"script runner",
         [&] {
             // The runner passes "-e" and the script: the report goes to
             // standard error, which the runner reads back.
             const fs::path wrapper = dir / "runner.sh";
             std::ofstream(wrapper) << "#!/bin/sh\nexec " << script.string() << " 2\n";
             fs::permissions(wrapper, fs::perms::owner_all);
             auto ran = platform::CommandScriptRunner(wrapper).run("ignored");
             return ran ? ran->stderr_text : std::string("did not run: ") + ran.error().to_string();
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string report = road.run();
        ASSERT_NE(report.find("SigBlk:"), std::string::npos) << report;
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
                // Signals 32 and 33 are the C library's own (below SIGRTMIN),
                // set as it needs them in every process; the others count.
                const auto mask = std::stoull(line.substr(7), nullptr, 16) & ~((1ULL << 31) | (1ULL << 32));
                EXPECT_EQ(mask, 0u) << line;
                continue;
            }
            EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
            // The database file and its write-ahead log.
            EXPECT_FALSE(line.starts_with(db_file.string())) << line;
        }
    }
    ::close(plain);
    ::close(sock);
}
