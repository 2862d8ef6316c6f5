// The relaunch after a self-update, on the real program: a copy of it in an
// install folder of its own takes a signed update from the loopback server
// (the user answering "Install and Restart"), and the process it becomes
// runs the new program from that folder, not the old one it was.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/app/quillo_process.h"
#include "tests/support/file_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                              fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, perms);
}

// The installed copy started as the process tests start the built one:
// HOME and the data folder in `home`, stderr to a file, a small environment.
quillo_test::Proc start_installed(const fs::path& home, const fs::path& exe, std::vector<std::string> env_s) {
    quillo_test::Proc p;
    p.err = home / "relaunch.stderr";
    std::string program = exe.string();
    std::vector<char*> argv{program.data(), nullptr};
    env_s.push_back("HOME=" + home.string());
    env_s.push_back("QUILLO_DATA_DIR=" + (home / "data").string());
    env_s.push_back("QUILLO_PORT=" + std::to_string(quillo_test::test_port()));
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(SelfUpdateRelaunch, TheRestartedProcessRunsTheNewProgramFromTheInstallFolder) {
    const fs::path built = fs::path(QUILLO_BIN_DIR) / "quillo";
    const fs::path standin = fs::path(QUILLO_BIN_DIR) / "update_standin";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({built, standin}, "build the quillo and update_standin targets"));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/minisign"}, "run scripts/bootstrap (minisign)"));
    quillo_test::TempDir tmp;

    // The installed program: the built one with its libraries beside it,
    // as RUNPATH $ORIGIN/../lib expects.
    const fs::path install = tmp / "opt/quillo";
    fs::create_directories(install / "bin");
    fs::copy_file(built, install / "bin/quillo");
    const fs::path libs = fs::path(QUILLO_BIN_DIR).parent_path() / "lib";
    fs::create_directories(install / "lib");
    if (fs::is_directory(libs))
        for (const auto& e : fs::directory_iterator(libs))
            if (e.path().filename().string().find(".so") != std::string::npos)
                fs::copy(e.path(), install / "lib" / e.path().filename(), fs::copy_options::copy_symlinks);
    write_text(install / "share/quillo/VERSION", "1.0.1\n");

    // The update: version 2.0.0 whose program is the stand-in, signed with
    // a key made for this test.
    const fs::path fresh = tmp / "fresh";
    fs::create_directories(fresh / "bin");
    fs::copy_file(standin, fresh / "bin/quillo");
    write_text(fresh / "share/quillo/VERSION", "2.0.0\n");
    const fs::path archive = tmp / "quillo-2.0.0.tar.gz";
    ASSERT_TRUE(quillo_test::command_output({"tar", "--owner=0", "--group=0", "-czf", archive.string(), "-C",
                                             fresh.string(), "."}));
    ASSERT_TRUE(quillo_test::command_output({"minisign", "-G", "-W", "-p", (tmp / "k.pub").string(), "-s",
                                             (tmp / "k.key").string()}));
    ASSERT_TRUE(quillo_test::command_output({"minisign", "-S", "-s", (tmp / "k.key").string(), "-m",
                                             archive.string(), "-t", "quillo 2.0.0"}));
    const auto pub = lines_of(quillo_test::slurp(tmp / "k.pub"));
    ASSERT_EQ(pub.size(), 2u);
    quillo_test::FileServer server;
    server.serve_file("quillo-2.0.0.tar.gz", archive);
    server.serve_bytes("latest.json",
                       nlohmann::json{{"version", "2.0.0"},
                                      {"notes", "Newer."},
                                      {"url", server.base() + "quillo-2.0.0.tar.gz"},
                                      {"signature", quillo_test::slurp(fs::path(archive.string() + ".minisig"))}}
                           .dump());

    // The user's answer to the offer: zenity's "yes".
    write_text(tmp / "fakebin/zenity", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    const fs::path out = tmp / "standin.out";
    quillo_test::Proc proc = start_installed(
        tmp.path(), install / "bin/quillo",
        {"QUILLO_UPDATE_ENDPOINT=" + server.base() + "latest.json", "QUILLO_UPDATE_PUBLIC_KEY=" + pub[1],
         "DISPLAY=:0", "PATH=" + (tmp / "fakebin").string() + ":/usr/bin:/bin",
         "QUILLO_UPDATE_STANDIN_OUT=" + out.string()});
    ASSERT_GT(proc.pid, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGKILL);
            quillo_test::wait_exit(pid);
        }
    } stop{proc.pid};

    // Either the new program reports, or the old one comes up a second time.
    bool reported = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!reported && std::chrono::steady_clock::now() < end) {
        reported = lines_of(quillo_test::slurp(out)).size() == 3;
        const std::string err = quillo_test::slurp(proc.err);
        const auto first = err.find("listening on");
        if (first != std::string::npos && err.find("listening on", first + 1) != std::string::npos) break;
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reported) << quillo_test::slurp(proc.err);
    const auto got = lines_of(quillo_test::slurp(out));
    EXPECT_EQ(got[0], "2.0.0");
    // The same process, now running the file the update put in place.
    EXPECT_EQ(got[1], std::to_string(proc.pid));
    const fs::path now = fs::canonical(install / "bin/quillo");
    EXPECT_EQ(got[2], now.string());
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", proc.pid), ec), now);
    EXPECT_EQ(quillo_test::slurp(install / "share/quillo/VERSION"), "2.0.0\n");
}

}  // namespace
