// The running program killed with SIGKILL at random points while one client
// PUTs share histories of about 700 KB and another PUTs one share thumbnail,
// each value told apart by its number. After every restart GET gives one
// whole value that was sent (never a mix or a truncated text), and never an
// older one than the last PUT the program answered; before any PUT was
// answered it may be null or 404.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ten kills over at most 1,000 PUTs of each value; fewer under the
// sanitizers, where every start takes much longer.
const int kRounds = quillo_test::kSanitized ? 3 : 10;
constexpr int kPutsPerRound = 100;
constexpr const char* kThumbId = "card-7";

// History n: its number and a 700 KB text whose letters follow from it, so
// a value cut short or spliced from two PUTs is seen.
json history_value(int n) {
    std::string pad(700'000, 'a');
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>('a' + (n * 7 + i / 4096) % 26);
    return json{{"n", n}, {"pad", std::move(pad)}, {"tail", n}};
}

// Thumbnail n: a PNG signature, the number and 120 KB of bytes that follow
// from it.
std::string thumb_bytes(int n) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b += fmt::format("{:08d}", n);
    for (int i = 0; i < 120'000; ++i) b += static_cast<char>((n * 31 + i * 7) & 0xFF);
    return b;
}

std::string base64(const std::string& in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// What GET gives after a restart, checked against the values sent: `begun`
// PUTs started so far (numbers below it), `answered` the highest number the
// program confirmed (-1 for none). Returns the number read, -1 for none.
int check_history(quillo_test::Client& c, const std::vector<std::string>& headers, int begun, int answered) {
    const auto got = c.request("GET", "/share/history", headers, "", 20000);
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    const json body = json::parse(got.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("history")) << got.body.substr(0, 200);
    if (!body.is_object() || !body.contains("history")) return -2;
    const json& h = body["history"];
    if (h.is_null()) {
        EXPECT_EQ(answered, -1) << "the history answered as stored is gone";
        return -1;
    }
    EXPECT_TRUE(h.is_object() && h.contains("n") && h["n"].is_number_integer()) << got.body.substr(0, 200);
    if (!h.is_object() || !h.contains("n") || !h["n"].is_number_integer()) return -2;
    const int n = h["n"].get<int>();
    EXPECT_LT(n, begun) << "a history never sent";
    EXPECT_GE(n, answered) << "an older history than the last one answered";
    EXPECT_TRUE(h == history_value(n)) << "history " << n << " is not whole";
    return n;
}

int check_thumb(quillo_test::Client& c, const std::vector<std::string>& headers, int begun, int answered) {
    const auto got = c.request("GET", std::string("/share/thumbs/") + kThumbId, headers, "", 20000);
    if (got.status == 404) {
        EXPECT_EQ(answered, -1) << "the thumbnail answered as stored is gone";
        return -1;
    }
    EXPECT_EQ(got.status, 200);
    EXPECT_GE(got.body.size(), 16u);
    if (got.status != 200 || got.body.size() < 16) return -2;
    const int n = std::stoi(got.body.substr(8, 8));
    EXPECT_LT(n, begun) << "a thumbnail never sent";
    EXPECT_GE(n, answered) << "an older thumbnail than the last one answered";
    EXPECT_TRUE(got.body == thumb_bytes(n)) << "thumbnail " << n << " is not whole";
    return n;
}

}  // namespace

TEST(ShareSettingsKillLoop, KilledWhilePuttingEveryValueIsWholeOrAbsent) {
    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    std::mt19937 rng(20261229);
    std::atomic<int> history_begun{0}, history_answered{-1}, thumb_begun{0}, thumb_answered{-1};
    int history_seen = 0, thumb_seen = 0;
    const auto port = static_cast<std::uint16_t>(quillo_test::test_port());

    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto proc = quillo_test::start_quillo(home.path(), fmt::format("round{}", round));
        ASSERT_TRUE(quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(proc.err);
        const std::vector<std::string> headers{"X-Quillo-Token: " + quillo_test::read_token(home.path()),
                                               "Content-Type: application/json"};
        {
            quillo_test::Client c(port);
            history_seen += check_history(c, headers, history_begun, history_answered) >= 0;
            thumb_seen += check_thumb(c, headers, thumb_begun, thumb_answered) >= 0;
        }
        if (round == kRounds) {
            kill(proc.pid, SIGTERM);
            quillo_test::wait_exit(proc.pid);
            break;
        }

        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        clients.emplace_back([&] {
            quillo_test::Client c(port);
            for (int k = 0; k < kPutsPerRound && !stop; ++k) {
                const int n = history_begun++;
                if (c.request("PUT", "/share/history", headers, history_value(n).dump(), 20000).status == 200)
                    history_answered = n;
            }
        });
        clients.emplace_back([&] {
            quillo_test::Client c(port);
            for (int k = 0; k < kPutsPerRound && !stop; ++k) {
                const int n = thumb_begun++;
                const json body{{"url", "data:image/png;base64," + base64(thumb_bytes(n))}};
                if (c.request("PUT", std::string("/share/thumbs/") + kThumbId, headers, body.dump(), 20000).status ==
                    200)
                    thumb_answered = n;
            }
        });
        // A random point of the round, not a synchronisation: the checks
        // hold wherever the kill lands.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 2500));
        kill(proc.pid, SIGKILL);
        quillo_test::wait_exit(proc.pid);
        stop = true;
        for (auto& t : clients) t.join();
        std::cerr << fmt::format("[round {}] histories begun {} answered up to {}; thumbnails begun {} answered up to {}\n",
                                 round, history_begun.load(), history_answered.load(), thumb_begun.load(),
                                 thumb_answered.load());
    }
    // The kills came while the PUTs went on, and their values landed.
    EXPECT_GT(history_answered.load(), 0);
    EXPECT_GT(thumb_answered.load(), 0);
    EXPECT_GT(history_seen, 0);
    EXPECT_GT(thumb_seen, 0);
}
