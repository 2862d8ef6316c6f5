/*
 * Feeds the refusal log with timed notes and compares the lines it writes, using a clock set by
 * hand so that a minute of notes passes without waiting.
 */
#include "app/http/refusal_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quillo_tauri::server::RefusalLog;
using namespace std::chrono_literals;

struct Note {
    std::chrono::milliseconds at;
    const char* kind;
    const char* line;
};

struct Case {
    const char* name;
    std::vector<Note> notes;
    std::vector<std::string> written;  // while noting, then when the log ends
};

// The window is 5 s. In the case over several windows, a2 and a3 are counted, a4 at 5 s brings out
// their line and is itself counted with a5 until a6 at 10 s. In the quiet case a3 at 6 s comes a
// full 5 s after a2, so it opens a new burst and is written whole.
TEST(RefusalLog, FirstOfABurstInFullThenCounts) {
    const std::vector<Case> cases = {
        {"one refusal", {{0ms, "a", "a1"}}, {"a1"}},
        {"a burst in one window",
         {{0ms, "a", "a1"}, {10ms, "a", "a2"}, {4999ms, "a", "a3"}},
         {"a1", "a: 2 more refused since the last line (latest: a3)"}},
        {"a burst over several windows",
         {{0ms, "a", "a1"}, {1s, "a", "a2"}, {3s, "a", "a3"}, {5s, "a", "a4"}, {7s, "a", "a5"}, {10s, "a", "a6"}},
         {"a1", "a: 2 more refused since the last line (latest: a3)",
          "a: 2 more refused since the last line (latest: a5)", "a: 1 more refused since the last line (latest: a6)"}},
        {"quiet for a window starts a new burst",
         {{0ms, "a", "a1"}, {1s, "a", "a2"}, {6s, "a", "a3"}, {60s, "a", "a4"}},
         {"a1", "a: 1 more refused since the last line (latest: a2)", "a3", "a4"}},
        {"refusals a window apart are each written in full",
         {{0ms, "a", "a1"}, {5s, "a", "a2"}, {20s, "a", "a3"}},
         {"a1", "a2", "a3"}},
        {"kinds are counted apart",
         {{0ms, "a", "a1"}, {1ms, "b", "b1"}, {2ms, "a", "a2"}, {3ms, "b", "b2"}, {4ms, "b", "b3"}},
         {"a1", "b1", "a: 1 more refused since the last line (latest: a2)",
          "b: 2 more refused since the last line (latest: b3)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> written;
        RefusalLog::Clock::time_point now{};
        {
            // The block ends the log's life before the comparison, because its destructor writes
            // the counts still pending.
            RefusalLog log([&](std::string_view line) { written.emplace_back(line); }, [&] { return now; });
            for (const auto& n : c.notes) {
                now = RefusalLog::Clock::time_point{} + 1h + n.at;
                log.note(n.kind, n.line);
            }
        }
        EXPECT_EQ(written, c.written) << c.name;
    }
}

}  // namespace
