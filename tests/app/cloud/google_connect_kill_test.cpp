// Crash safety of connect's store: the running program signs in to the
// stand-in Google (a recording xdg-open, curl as the browser) and is killed
// with SIGKILL at random moments just after the token endpoint has been
// asked for the refresh token, while the program writes it down. After each
// kill the refresh token's file holds one whole token the endpoint issued
// (or is absent before the first store), it and every temporary beside it
// are owner-only, and the next launch never reads as connected without it.
// A last connect stores its token and leaves no temporary behind.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cloud/google_auth.h"
#include "app/platform/secret_store.h"
#include "core/support/atomic_file.h"
#include "support/google_fake.h"
#include "support/test_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"

namespace {

namespace fs = std::filesystem;
namespace google = quillo_tauri::google;
using quillo_test::GoogleFake;
using Json = nlohmann::json;

std::string slurp_file(const fs::path& p) { return quillo_core::read_file(p).value_or(""); }

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The desktop's link opener: it only writes down the link it was given.
fs::path write_recording_opener(const fs::path& home) {
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened.txt").string()
                                    << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    return bin;
}

// The last link the opener was given, once there are `n` of them.
std::string nth_opened(const fs::path& home, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        const std::string all = slurp_file(home / "opened.txt");
        if (static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) >= n) {
            std::string last = all.substr(0, all.size() - 1);
            return last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

}  // namespace

TEST(GoogleConnectKill, KilledWhileStoringTheRefreshTokenLeavesOneWholeOwnerOnlyToken) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/curl"}));
    quillo_test::TempDir home;
    GoogleFake fake;
    const fs::path bin = write_recording_opener(home.path());
    const std::vector<std::string> env = {
        "PATH=" + bin.string() + ":/usr/bin:/bin",
        "QUILLO_GOOGLE_AUTH_URL=" + fake.base(),
        "QUILLO_GOOGLE_TOKEN_URL=" + fake.token_url(),
        "QUILLO_GOOGLE_PICKER_API=" + fake.picker_api(),
        "QUILLO_GOOGLE_CLIENT_ID=" + fake.client_id,
        "QUILLO_GOOGLE_CLIENT_SECRET=" + fake.client_secret,
    };
    quillo_tauri::platform::FileSecretStore store(home.path() / ".local/share/quillo/secrets");
    const fs::path entry = store.entry_path(google::kSecretService, google::kSecretAccount);
    const fs::path folder = entry.parent_path();
    auto issued_refresh_token = [&](const std::string& s) {
        const auto all = fake.secrets();
        return s.starts_with("1//fake-refresh-") && std::find(all.begin(), all.end(), s) != all.end();
    };
    // Status of a fresh launch, against the store: never connected without
    // a stored token. (A kill between the store and the setting's write
    // leaves the setting as it was, so "not connected" beside a token is
    // possible, as after a refused renewal; a new connect settles it.)
    auto check_status = [&](const quillo_test::Program& p) {
        auto client = p.client();
        const Json s = Json::parse(client.get("/google/status", {p.auth}).body);
        ASSERT_EQ(s["ok"], true) << s.dump();
        if (s["connected"] == true) {
            EXPECT_TRUE(fs::exists(entry)) << "connected without a stored token";
        }
    };
    // POST /google/connect, the browser's return; the answer's future.
    std::size_t opened = 0;
    auto connect = [&](const quillo_test::Program& p) {
        const std::string auth = p.auth;
        auto answer = std::async(std::launch::async, [auth] {
            quillo_test::Client own(static_cast<std::uint16_t>(quillo_test::test_port()));
            return own.request("POST", "/google/connect", {auth}, "", 60000);
        });
        const std::string url = nth_opened(home.path(), ++opened);
        EXPECT_FALSE(url.empty()) << "no sign-in page opened";
        auto browser = std::async(std::launch::async, [url] {
            return quillo_test::command_output({"/usr/bin/curl", "-s", "-L", "--noproxy", "*", "-o", "/dev/null",
                                                "-m", "20", url});
        });
        return std::make_pair(std::move(answer), std::move(browser));
    };

    std::mt19937 rng(20261228);
    const int kills = quillo_test::kSanitized ? 3 : 10;
    int landed = 0;  // kills after which the file held a token
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        quillo_test::Program p(home.path(), fmt::format("round{}", round), env);
        ASSERT_TRUE(p.up) << slurp_file(p.proc.err);
        check_status(p);
        const std::size_t asked = fake.count("POST", "/token");
        auto [answer, browser] = connect(p);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fake.count("POST", "/token") == asked && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_GT(fake.count("POST", "/token"), asked) << "the code was never exchanged";
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
        EXPECT_EQ(p.stop(SIGKILL), 128 + SIGKILL);
        browser.wait();
        answer.wait();

        if (fs::exists(entry)) {
            ++landed;
            EXPECT_TRUE(issued_refresh_token(slurp_file(entry))) << "not one whole token: " << slurp_file(entry);
            EXPECT_EQ(mode_of(entry), 0600u);
        }
        if (fs::exists(folder)) {
            EXPECT_EQ(mode_of(folder), 0700u);
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path() << " is readable by others";
        }
    }
    EXPECT_GT(landed, 0) << "no kill came after a store";

    // A launch after the last kill answers from what is stored, and a
    // connect to its end replaces the token and sweeps the temporaries.
    quillo_test::Program p(home.path(), "last", env);
    ASSERT_TRUE(p.up) << slurp_file(p.proc.err);
    check_status(p);
    auto [answer, browser] = connect(p);
    const auto r = answer.get();
    browser.wait();
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"connected", true}})) << r.body;
    EXPECT_TRUE(issued_refresh_token(slurp_file(entry)));
    EXPECT_EQ(mode_of(entry), 0600u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{entry.filename().string()});
    auto client = p.client();
    EXPECT_EQ(Json::parse(client.get("/google/status", {p.auth}).body), (Json{{"ok", true}, {"connected", true}}));
    EXPECT_EQ(p.stop(), 0);
    std::string log;
    for (const auto& e : fs::directory_iterator(home.path()))
        if (e.path().extension() == ".stderr") log += slurp_file(e.path());
    for (const auto& s : fake.secrets()) EXPECT_EQ(log.find(s), std::string::npos) << s;
}
