// The analysis dump killed with SIGKILL while eight threads append to it:
// every line of analysis_diag.csv stays a whole row (Python's csv reads 16
// fields, the last a whole journey sentence), and the header is written
// once, however many rounds reopen the same folder.
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/analysis/diag_dump.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo_tauri::server;
using nlohmann::json;

// The variables carry the parent's choices into the child process and also tell the two apart: the
// child test skips when the folder is unset, the parent test when it is set.
constexpr const char* kDirEnv = "QUILLO_DIAG_CRASH_DIR";
constexpr const char* kRoundEnv = "QUILLO_DIAG_CRASH_ROUND";
constexpr int kThreads = 8;
constexpr int kRounds = quillo_test::kSanitized ? 3 : 10;

TEST(DiagDumpCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    const std::string round = std::getenv(kRoundEnv) ? std::getenv(kRoundEnv) : "0";
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> frame(64 * 48 * 4);
            for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + t);
            quillo_core::inference::Detection box;
            box.className = "bird";
            box.confidence = 0.9f;
            box.x1 = 0.1f, box.y1 = 0.1f, box.x2 = 0.6f, box.y2 = 0.6f;
            // No exit condition: the threads append until SIGKILL ends the process, so the join
            // below never returns and the kill can fall at any point of a write.
            for (int n = 0;; ++n) {
                DiagRecord r;
                r.tag = (n % 2) ? "source" : "plugin";
                // An id such as r2-t5-17 names round, thread and counter, so no two records share
                // one. source_path is built from it, which lets the parent spot a row mixed from
                // two records.
                r.lr_id = "r" + round + "-t" + std::to_string(t) + "-" + std::to_string(n);
                r.pixel_source = "master";
                r.source_path = "/photos/" + r.lr_id + ".jpg";
                r.orientation = "AB";
                r.frame = frame;
                r.frame_w = 64;
                r.frame_h = 48;
                r.boxes = {box};
                r.best_species = std::pair{std::string("Erithacus rubecula"), 0.7f};
                diag_dump_analysis(dir, r);
                // Only thread 0 reports, after its fourth record (n = 0 to 3), so the parent never
                // kills a child that has not yet dumped anything.
                if (t == 0 && n == 3) quillo_test::tell_parent("ready");
            }
        });
    for (auto& th : threads) th.join();
}

// The CSV as Python's csv module reads it: the rows, and whether the text
// ends with a line feed.
json read_csv(const fs::path& file) {
    // newline='' stops Python from translating line ends, so endsWithNewline judges the text as
    // written.
    const char* script = R"(
import csv, json, sys
raw = open(sys.argv[1], newline='', encoding='utf-8').read()
print(json.dumps({'rows': list(csv.reader(raw.splitlines(keepends=True))), 'endsWithNewline': raw.endswith('\n')}))
)";
    auto out = quillo_test::command_output({"python3", "-c", script, file.string()});
    // A failed command gives a null value, which the caller's is_object check tells apart from a
    // CSV with wrong content.
    if (!out) return json();
    return json::parse(*out);
}

TEST(DiagDumpCrash, EveryLineIsAWholeRowUnderOneHeader) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::TempDir tmp;
    const fs::path dir = tmp / "analysis_diag";
    const json header = {"tag",      "id_global", "filename", "source",    "src_path",  "preview_edge",
                         "orient",   "frame_w",   "frame_h",  "n_boxes",   "top_class", "top_conf",
                         "top_cosine", "all_confs", "frame_png", "journey"};
    // The fixed seed repeats the same delays (50 to 449 ms) in each run; where the kill lands
    // among the writes still varies with thread scheduling.
    std::mt19937 rng(20261228);
    std::size_t rows_before = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        quillo_test::CrashChild child("DiagDumpCrashChild.Run",
                                      {{kDirEnv, dir.string()}, {kRoundEnv, std::to_string(round)}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
        child.kill();
        EXPECT_TRUE(child.killed_by_signal());

        const json csv = read_csv(dir / "analysis_diag.csv");
        ASSERT_TRUE(csv.is_object()) << "python could not read the CSV";
        EXPECT_EQ(csv["endsWithNewline"], true);
        const json& rows = csv["rows"];
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], header);
        // Thread 0 alone adds four rows before "ready": the first round has at least 1 + 4 = 5,
        // more than 0 + 3, and a later one at least rows_before + 4.
        EXPECT_GT(rows.size(), rows_before + 3) << "the round appended rows";
        rows_before = rows.size();
        // Starts past the header and goes over the rows of earlier rounds again, so damage done by
        // reopening the file shows up too.
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const json& row = rows[i];
            ASSERT_EQ(row.size(), 16u) << "line " << i << ": " << row.dump();
            EXPECT_NE(row, header) << "a second header at line " << i;
            const std::string id = row[1];
            EXPECT_EQ(row[4], "/photos/" + id + ".jpg") << "line " << i;
            const std::string journey = row[15];
            // The journey is the last column and this its closing sentence, so a row cut short
            // fails here even if its fields still count 16.
            EXPECT_TRUE(journey.ends_with("The photo SHOWS UP in Quillo.")) << "line " << i << ": " << journey;
        }
    }
}

}  // namespace
