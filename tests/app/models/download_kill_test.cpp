// A download killed with SIGKILL at ten random byte counts: each restart
// resumes with a Range from the length of the "{id}.part" file, and the last
// one installs the file with the right digest.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/models/model_downloads.h"
#include "core/models/install.h"
#include "support/file_server.h"
#include "support/test_support.h"

namespace {

using namespace quillo_tauri::server;
namespace models = quillo_core::models;
namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
// Slow enough that the kills land mid-body, fast enough for a short test.
constexpr std::uint64_t kRate = 160ull * 1024 * 1024;

std::string generated_digest(std::uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        for (std::size_t j = 0; j < k; ++j) buf[j] = quillo_test::FileServer::generated_byte(at + j);
        EVP_DigestUpdate(ctx, buf.data(), k);
        at += k;
    }
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// The file server in a process of its own, so that the test process stays
// single-threaded and its children start from a clean fork.
struct ServerProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;

    ServerProcess(const fs::path& request_log) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            alarm(300);
            quillo_test::FileServer server;
            server.serve_generated("big.bin", kSize);
            server.throttle(kRate);
            server.log_requests_to(request_log);
            const std::uint16_t p = server.port();
            if (::write(fds[1], &p, sizeof p) != sizeof p) _exit(2);
            for (;;) pause();
        }
        close(fds[1]);
        if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
        close(fds[0]);
    }
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::uint64_t length_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Starts a child that downloads and installs the big file; exits 0 on success.
pid_t start_download(const std::string& base, const fs::path& models_dir, const models::ResourceSpec& spec) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(120);
    ModelDownloads d;
    d.base = base;
    d.models_dir = models_dir;
    d.pause = [](std::chrono::seconds) {};
    auto client = HttpClient::build(d.base, std::chrono::seconds(60));
    if (!client) _exit(3);
    auto r = download_one(d, *client, spec);
    if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().to_string().c_str());
    _exit(r ? 0 : 1);
}

std::vector<std::string> logged_ranges(const fs::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
    return out;
}

TEST(DownloadKill, TenKillsEachResumeFromThePartLengthAndTheLastInstallsTheRightBytes) {
    quillo_test::TempDir tmp;
    const fs::path models_dir = tmp / "models";
    const fs::path log = tmp / "requests.tsv";
    models::ResourceSpec spec;
    spec.id = "index-rest";
    spec.file = "big.bin";
    spec.install_as = "f30b72.usearch";
    spec.version = "1";
    spec.role = models::Role::Index;
    spec.size = kSize;
    spec.sha256 = generated_digest(kSize);

    ServerProcess server(log);
    ASSERT_GT(server.port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "/";

    std::random_device rd;
    const unsigned seed = rd();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::uint64_t> at(1, kSize - 1);
    std::vector<std::uint64_t> marks(10);
    for (auto& m : marks) m = at(rng);
    std::sort(marks.begin(), marks.end());

    const fs::path part = models_dir / (spec.id + ".part");
    std::vector<std::string> expected_ranges;
    for (const std::uint64_t mark : marks) {
        const std::uint64_t kept = length_of(part);
        if (kept >= mark) continue;  // an earlier kill already passed this mark
        expected_ranges.push_back(kept ? fmt::format("bytes={}-", kept) : "-");
        const pid_t child = start_download(base, models_dir, spec);
        ASSERT_GT(child, 0);
        int status = 0;
        bool ended = false;
        while (length_of(part) < mark) {
            if (waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_FALSE(ended) << "the download ended before byte " << mark << " (status " << status << ")";
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_GE(length_of(part), mark);
    }
    // The last restart runs to the end. A kill that landed after the last
    // byte but before the install leaves a whole part: its resume is
    // answered 416, which the downloader takes as a stale part and starts
    // again from zero.
    expected_ranges.push_back(fmt::format("bytes={}-", length_of(part)));
    if (length_of(part) == kSize) expected_ranges.push_back("-");
    const pid_t last = start_download(base, models_dir, spec);
    int status = 0;
    waitpid(last, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(logged_ranges(log), expected_ranges);
    EXPECT_FALSE(fs::exists(part));
    // sha256sum of the installed file is the digest of the served bytes.
    const std::string cmd = "sha256sum '" + spec.dest(models_dir).string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[65] = {0};
    ASSERT_EQ(std::fread(out, 1, 64, p), 64u);
    pclose(p);
    EXPECT_EQ(std::string(out), *spec.sha256);
    EXPECT_EQ(models::InstalledState::load(models_dir).version_of("index-rest"), "1");
}

}  // namespace
