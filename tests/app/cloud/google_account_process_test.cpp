// The Google account through the running program: connect with a fake
// xdg-open recording the sign-in page and curl following it as the browser,
// status across restarts (from the setting, then from the secret store, a
// legacy entry moved), disconnect; no token reaches the program's log.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cloud/google_auth.h"
#include "app/platform/secret_store.h"
#include "core/db/duckdb.h"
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

// A missing or unreadable file comes back as an empty string, so callers compare contents without
// a separate check that the file exists.
std::string slurp_file(const fs::path& p) { return quillo_core::read_file(p).value_or(""); }

// Runs the command through the shell and returns what it printed on standard output. The exit
// status is dropped, so a failed command shows up as empty or unexpected text in the caller's
// checks.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    // fread returns 0 at the end of the pipe, which ends the loop; a short read is appended by its
    // real length n.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
}

// The desktop's link opener: it only writes down the link it was given.
fs::path write_recording_opener(const fs::path& home) {
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run. It appends its first argument and a newline to
    // opened.txt.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened.txt").string()
                                    << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    return bin;
}

// Opens the program's database file directly, so the program must be stopped first: DuckDB does
// not share a file that another process has open for writing. The ASSERT macros return from this
// helper alone and need it to be void; the calling test goes on.
void set_setting_offline(const fs::path& home, const char* sql) {
    auto db = quillo_core::db::Database::open((home / "data/quillo.duckdb").string());
    ASSERT_TRUE(db) << db.error().to_string();
    auto c = quillo_core::db::Connection::open(*db);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute(sql));
}

}  // namespace

TEST(GoogleAccountProcess, ConnectStatusAcrossRestartsAndDisconnect) {
    quillo_test::TempDir home;
    GoogleFake fake;
    const fs::path bin = write_recording_opener(home.path());
    // The recording opener's directory comes first in PATH, so it is found before a system
    // xdg-open. The same variables go to all three starts.
    const std::vector<std::string> env = {
        "PATH=" + bin.string() + ":/usr/bin:/bin",
        "QUILLO_GOOGLE_AUTH_URL=" + fake.base(),
        "QUILLO_GOOGLE_TOKEN_URL=" + fake.token_url(),
        "QUILLO_GOOGLE_PICKER_API=" + fake.picker_api(),
        "QUILLO_GOOGLE_CLIENT_ID=" + fake.client_id,
        "QUILLO_GOOGLE_CLIENT_SECRET=" + fake.client_secret,
    };
    // Waits for the listening line, so requests made after this find an open port. It uses EXPECT
    // because the lambda must still return the process, and prints the log when the wait fails.
    auto start = [&](const char* name) {
        auto p = quillo_test::start_quillo(home.path(), name, {}, env);
        EXPECT_TRUE(quillo_test::wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << slurp_file(p.err);
        return p;
    };
    // Waiting for the exit matters as much as the signal: the next step deletes files, edits the
    // database or starts a successor on the same home.
    auto stop = [](quillo_test::Proc& p) {
        kill(p.pid, SIGTERM);
        EXPECT_EQ(quillo_test::wait_exit(p.pid), 0);
    };
    const auto port = static_cast<std::uint16_t>(quillo_test::test_port());
    quillo_test::Client client(port);
    // A second store object over the program's own secrets directory, which lets the test inspect,
    // remove and plant entries from outside.
    quillo_tauri::platform::FileSecretStore store(home.path() / ".local/share/quillo/secrets");
    const fs::path entry = store.entry_path(google::kSecretService, google::kSecretAccount);
    auto status = [&](const std::string& auth) { return Json::parse(client.get("/google/status", {auth}).body); };
    const Json connected{{"ok", true}, {"connected", true}};

    auto first = start("first");
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    EXPECT_EQ(status(auth), (Json{{"ok", true}, {"connected", false}}));
    // The connect request stays open until the sign-in ends, so it runs on its own thread with its
    // own client while this thread plays the browser. A future from std::async also waits in its
    // destructor, so an early return from the test still waits for the request.
    auto answer = std::async(std::launch::async, [&] {
        quillo_test::Client own(port);
        return own.request("POST", "/google/connect", {auth}, "", 60000);
    });
    ASSERT_TRUE(quillo_test::wait_for_text(home.path() / "opened.txt", "http", std::chrono::seconds(30)));
    std::string url = slurp_file(home.path() / "opened.txt");
    url.erase(url.find('\n'));

    // The authorization request's pairs, as Python's own parser reads them.
    const Json pairs = Json::parse(run("/usr/bin/python3 -c \"import sys, json, urllib.parse as u; "
                                       "print(json.dumps(u.parse_qsl(u.urlsplit(sys.argv[1]).query)))\" '" +
                                       url + "'"));
    // The count must hold before the indexing below. parse_qsl leaves out pairs with a blank
    // value, so an empty parameter would also make this fall short of 9.
    ASSERT_EQ(pairs.size(), 9u) << url;
    const std::vector<std::string> keys = {"client_id",      "redirect_uri",          "response_type",
                                           "scope",          "code_challenge",        "code_challenge_method",
                                           "state",          "access_type",           "prompt"};
    // Compares position by position, so the order of the parameters is fixed too, and the numbered
    // checks below rely on it.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(pairs[i][0], keys[i]);
    EXPECT_EQ(pairs[0][1], fake.client_id);
    EXPECT_TRUE(pairs[1][1].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(pairs[2][1], "code");
    EXPECT_EQ(pairs[3][1], "https://www.googleapis.com/auth/photospicker.mediaitems.readonly");
    EXPECT_EQ(pairs[5][1], "S256");
    EXPECT_EQ(pairs[6][1].get<std::string>().size(), 22u);
    EXPECT_EQ(pairs[7][1], "offline");
    EXPECT_EQ(pairs[8][1], "consent");

    // curl as the browser: the sign-in page's redirect, then the listener's page.
    const std::string page = run("/usr/bin/curl -s -L --noproxy '*' '" + url + "'");
    EXPECT_NE(page.find("connected to Google Photos"), std::string::npos) << page;
    // Collected after curl has run, since the redirect it follows is what lets the connect finish.
    const auto connect = answer.get();
    ASSERT_EQ(connect.status, 200);
    EXPECT_EQ(Json::parse(connect.body), (Json{{"ok", true}, {"connected", true}})) << slurp_file(first.err);
    // Ties the two halves of the sign-in together: hashing the verifier sent to the token endpoint
    // must give the code_challenge from the link, pair 4.
    EXPECT_EQ(GoogleFake::s256(fake.last_verifier()), pairs[4][1].get<std::string>());
    EXPECT_EQ(status(auth), connected);
    struct stat st{};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stop(first);

    // After a restart, the setting answers: the store is not asked.
    const std::string kept = slurp_file(entry);
    fs::remove(entry);
    auto second = start("second");
    const std::string auth2 = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    EXPECT_EQ(status(auth2), connected);
    stop(second);

    // Without the setting, the store answers; a token kept only under the
    // legacy entry is moved to the current one.
    set_setting_offline(home.path(), "DELETE FROM settings WHERE key = 'google_connected'");
    // The current entry was removed before the second start, so the legacy one is now the single
    // copy of the token.
    ASSERT_TRUE(store.write(google::kLegacySecretService, google::kSecretAccount, kept));
    auto third = start("third");
    const std::string auth3 = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    // This question makes the program look in the store, and the move checked below follows from
    // it.
    EXPECT_EQ(status(auth3), connected);
    EXPECT_TRUE(quillo_test::wait_for_text(
        third.err, "[quillo] migrated the Google refresh token to io.brel.Quillo.google-photos", std::chrono::seconds(5)));
    EXPECT_EQ(slurp_file(entry), kept);
    EXPECT_FALSE(fs::exists(store.entry_path(google::kLegacySecretService, google::kSecretAccount)));

    EXPECT_EQ(Json::parse(client.request("POST", "/google/disconnect", {auth3}).body), (Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(status(auth3), (Json{{"ok", true}, {"connected", false}}));
    // An id with the ap: prefix is refused with a fixed error.
    EXPECT_EQ(Json::parse(client.request("POST", "/source/google/reveal", {auth3, "Content-Type: application/json"},
                                         R"({"lr_id":"ap:1"})")
                              .body),
              (Json{{"ok", false}, {"error", "not_google"}}));
    // The last process ends before the logs are read, so what it writes while stopping is searched
    // as well.
    stop(third);

    // No code, verifier, token or client secret reaches the log.
    const std::string log = slurp_file(first.err) + slurp_file(second.err) + slurp_file(third.err);
    // The client secret is searched for separately, on the next line, along with the values the
    // fake lists.
    for (const auto& s : fake.secrets()) EXPECT_EQ(log.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find(fake.client_secret), std::string::npos);
}
