/*
 * Tests the in-memory list of recent requests through the text it dumps. The first two tests pass
 * fixed times, so the text can be compared exactly; the last uses the functions that take the
 * current time themselves. Queries must not reach the dump, since they can carry a token.
 */
#include "app/http/request_journal.h"

#include <gtest/gtest.h>

using namespace quillo_tauri::server::request_journal;
using namespace std::chrono_literals;

namespace {

// `/old` is in the list but not in the table, which covers one minute. `/stats` adds up to 40 + 2
// = 42 ms and ranks first by its two requests, although `/identify` took longer.
TEST(RequestJournal, DumpListsRecentRequestsThenBusiestPaths) {
    RequestJournal j;
    const auto t0 = RequestJournal::Clock::time_point{} + 1'700'000'000s;
    j.record(t0 - 120s, "GET", "/old", 200, 5);  // outside the last minute
    j.record(t0 - 30s, "GET", "/stats?token=secret&code=x", 200, 40);
    j.record(t0 - 20s, "POST", "/identify", 200, 900);
    j.record(t0 - 10s + 5ms, "GET", "/stats", 304, 2);
    j.record(t0 - 5s, "GET", "/bad\r\nPANIC at x", 404, 1);

    EXPECT_EQ(j.dump(t0),
              "Last 5 requests (UTC, oldest first):\n"
              "  2023-11-14T22:11:20.000Z GET /old 200 5 ms\n"
              "  2023-11-14T22:12:50.000Z GET /stats 200 40 ms\n"
              "  2023-11-14T22:13:00.000Z POST /identify 200 900 ms\n"
              "  2023-11-14T22:13:10.005Z GET /stats 304 2 ms\n"
              "  2023-11-14T22:13:15.000Z GET /bad??PANIC at x 404 1 ms\n"
              "\n"
              "Last minute, by path (requests, total ms):\n"
              "  /stats 2 42\n"
              "  /identify 1 900\n"
              "  /bad??PANIC at x 1 1\n");
}

TEST(RequestJournal, BoundsWhatItShows) {
    RequestJournal j;
    const auto t0 = RequestJournal::Clock::time_point{} + 1'700'000'000s;
    // 300 records over 12 paths make 25 each, so `/p11` totals 25 × 11 = 275 ms. The table counts
    // all 300 although the list stops at 200, and `/p0` and `/p1`, with the smallest totals, drop
    // out of the ten.
    for (int i = 0; i < 300; ++i) j.record(t0 - 1s, "GET", "/p" + std::to_string(i % 12), 200, i % 12);
    auto text = j.dump(t0);
    EXPECT_EQ(text.rfind("Last 200 requests (UTC, oldest first):\n", 0), 0u);
    auto by_path = text.substr(text.find("Last minute"));
    // Twelve paths, ten shown: equal counts rank by total time.
    EXPECT_EQ(std::count(by_path.begin(), by_path.end(), '\n'), 11);
    EXPECT_NE(by_path.find("  /p11 25 275\n"), std::string::npos) << by_path;
    EXPECT_EQ(by_path.find("/p0 "), std::string::npos);
    // The space after the name keeps `/p1` from matching `/p10` and `/p11`.
    EXPECT_EQ(by_path.find("/p1 "), std::string::npos);
}

TEST(RequestJournal, RecordsNowIntoTheJournalItIsGiven) {
    RequestJournal j;
    record(j, "GET", "/health", 200, 1);
    EXPECT_NE(dump(j).find("GET /health 200 1 ms"), std::string::npos);

    // The request log's hook: whole milliseconds, the path without its query.
    auto shared = std::make_shared<RequestJournal>();
    // 7.9 ms is cut to 7, not rounded to 8.
    recorder(shared)(quillo_tauri::server::RequestRecord{"POST", "/identify?token=secret", 201, 7.9, 0});
    const auto text = dump(*shared);
    EXPECT_NE(text.find("POST /identify 201 7 ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(dump(j).find("/identify"), std::string::npos);
}

}  // namespace
