// A scan of a 500-photo Photos library (the manifest stand-in, each photo
// rendered by the helper child) by the running program, beside a folder
// scan of the same 500 files by the same program, in turn for a few rounds
// of the same run. Each scan gets a fresh home and data folder; its time
// runs from the answered POST /source/add to the batch's end, read by
// polling GET /batch every 20 ms. Goal: the Photos scan at 0.8 or more of
// the folder scan's photos per second.
//
//   build/bin/apple_scan_bench [photos=500] [rounds=3]
//
// The 500 files are the fixtures' five wildlife photos enlarged to a long
// side of 1600 px (Pillow; the originals are under the 800 px a real
// rendition has, so every Photos render would be done twice), each copied
// with a few distinct bytes after its end, so no two files are alike.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "tests/app/http/test_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr const char* kPhotos[] = {"dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg", "kite.jpg"};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "apple_scan_bench: %s\n", why.c_str());
    std::exit(1);
}

int free_port() {
    return 21000 + static_cast<int>(::getpid() % 9000);
}

// A home with a migrated data folder that keeps small photos.
fs::path fresh_home(const std::string& name) {
    auto home = quillo_bench::bench_home(name);
    if (!home) die("no temporary folder");
    fs::create_directories(*home / "data");
    std::ofstream(*home / ".quillo-config.json")
        << json{{"resources_dir", quillo_core::config::resources_root().string()}}.dump();
    auto gate = quillo_core::db::DbGate::open((*home / "data" / "quillo.duckdb").string());
    if (!gate) die("database: " + gate.error().to_string());
    auto w = gate->writer->lock();
    if (!quillo_core::database_migrations::run_migrations(*w)) die("migrations");
    if (!w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0')")) die("settings");
    return *home;
}

// Starts the program in `home`, adds the source, and returns the seconds
// from the answered add to the end of its batch of `kind`.
double timed_scan(const fs::path& home, const json& add, const std::string& kind, std::size_t photos,
                  std::vector<std::string> extra_env) {
    const int port = free_port();
    const fs::path err = home / "quillo.stderr";
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "quillo").string();
    std::vector<std::string> env_s{"HOME=" + home.string(), "QUILLO_DATA_DIR=" + (home / "data").string(),
                                   "PATH=/usr/bin:/bin", "QUILLO_PORT=" + std::to_string(port)};
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_arg = exe;
    char* argv[] = {exe_arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) die("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);
    auto stop = [&] {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    const auto up_by = Clock::now() + std::chrono::seconds(120);
    while (slurp(err).find("listening on") == std::string::npos) {
        if (Clock::now() > up_by) {
            stop();
            die("the program did not listen:\n" + slurp(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string token = slurp(home / ".local/share/quillo/local-api-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    const std::string auth = "X-Quillo-Token: " + token;
    quillo_test::Client client(static_cast<std::uint16_t>(port));

    // The detector loads after the server listens; a scan waits for it, so
    // the clock starts once it is in.
    const auto loaded_by = Clock::now() + std::chrono::seconds(120);
    while (slurp(err).find("RT-DETR loaded") == std::string::npos) {
        if (Clock::now() > loaded_by) {
            stop();
            die("the detector did not load:\n" + slurp(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto r = client.request("POST", "/source/add", {auth, "Content-Type: application/json"}, add.dump(), 60000);
    const auto t0 = Clock::now();
    if (r.status != 200 || json::parse(r.body, nullptr, false).value("ok", false) != true) {
        stop();
        die(fmt::format("add answered {} {}", r.status, r.body));
    }
    const auto deadline = Clock::now() + std::chrono::minutes(20);
    for (;;) {
        const json b = json::parse(client.get("/batch", {auth}).body, nullptr, false);
        if (b.is_object() && b.value("kind", "") == kind && !b.value("active", true) &&
            b.value("status", "") != "running") {
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            stop();
            if (b.value("done", 0u) != photos) die(fmt::format("{} scan ended {}", kind, b.dump()));
            return s;
        }
        if (Clock::now() > deadline) {
            stop();
            die(fmt::format("{} scan never ended: {}", kind, b.dump()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t photos = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path fx = quillo_bench::fixtures() / "darknet";
    if (!fs::exists(quillo_core::config::resources_root() / "models" / "01ef96.pak")) die("no detector model");

    auto files_home = quillo_bench::bench_home("apple-scan-files");
    if (!files_home) die("no temporary folder");
    const fs::path folder = *files_home / "photos";
    fs::create_directories(folder);
    const fs::path large = *files_home / "large";
    fs::create_directories(large);
    for (const char* src : kPhotos) {
        const std::string cmd = fmt::format(
            "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
            "k = 1600 / max(im.size); "
            "im = im.resize((round(im.width * k), round(im.height * k)), Image.LANCZOS); "
            "im.save(sys.argv[2], quality=90, exif=im.info.get(\"exif\", b\"\")); print(im.width, im.height)' "
            "'{}' '{}' > '{}.size'",
            (fx / src).string(), (large / src).string(), (large / src).string());
        if (std::system(cmd.c_str()) != 0) die(fmt::format("cannot enlarge {}", (fx / src).string()));
    }
    // The listing gives each photo's size, as Photos does (the stand-in
    // would otherwise decode every file when it loads the manifest).
    auto size_of = [&](const char* src) {
        std::ifstream in(large / (std::string(src) + ".size"));
        std::uint64_t w = 0, h = 0;
        in >> w >> h;
        if (w == 0 || h == 0) die(fmt::format("no size for {}", src));
        return std::pair{w, h};
    };
    json assets = json::array();
    for (std::size_t i = 0; i < photos; ++i) {
        const char* src = kPhotos[i % std::size(kPhotos)];
        const fs::path file = folder / fmt::format("{:04}-{}", i, src);
        std::string bytes = slurp(large / src);
        if (bytes.empty()) die(fmt::format("no fixture {}", (large / src).string()));
        bytes += fmt::format("{:08}", i);  // after the end of the picture
        std::ofstream(file, std::ios::binary) << bytes;
        const auto [w, h] = size_of(src);
        assets.push_back({{"id", fmt::format("B{:04}/L0/001", i)}, {"file", file.string()},
                          {"width", w}, {"height", h},
                          {"modified", 1700000000 + static_cast<std::int64_t>(i)}});
    }
    const fs::path manifest = *files_home / "photos-standin.json";
    std::ofstream(manifest) << json{{"assets", assets}}.dump();

    std::printf("%zu photos; seconds from the add to the end of the batch, photos/s\n", photos);
    std::printf("round   folder s  folder/s |  photos s  photos/s | photos/folder\n");
    std::vector<double> ratios, folder_rates, apple_rates;
    for (int round = 1; round <= rounds; ++round) {
        const double f = timed_scan(fresh_home("apple-scan-folder"), {{"kind", "folder"}, {"path", folder.string()}},
                                    "folder", photos, {});
        const double a = timed_scan(fresh_home("apple-scan-photos"), {{"kind", "apple"}}, "apple", photos,
                                    {"QUILLO_PHOTOS_STANDIN=" + manifest.string()});
        const double fr = photos / f, ar = photos / a;
        folder_rates.push_back(fr);
        apple_rates.push_back(ar);
        ratios.push_back(ar / fr);
        std::printf("%-5d %9.2f %9.1f | %9.2f %9.1f | %.2f\n", round, f, fr, a, ar, ar / fr);
        std::fflush(stdout);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("median %18.1f | %19.1f | %.2f\n", median(folder_rates), median(apple_rates), median(ratios));
    return 0;
}
