// The sibling host as the running program sees it: frames pushed with the
// curl command line (`curl -F`), the `meta` part written by Python in the
// encoding its part names, and the program's own peak memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace quillo_test::frame_host {

// What curl got back: the HTTP status and the body as JSON (discarded when
// it is not JSON).
struct Pushed {
    long status = 0;
    std::string body;
    nlohmann::json json;
};

// Writes `meta` into `file` as UTF-16 with a byte-order mark, through
// Python's own encoder; false when Python fails.
inline bool write_utf16(const std::filesystem::path& file, const nlohmann::json& meta) {
    const std::filesystem::path utf8 = file.string() + ".utf8";
    std::ofstream(utf8, std::ios::binary) << meta.dump();
    return quillo_test::command_output(
               {"python3", "-c",
                "import sys; open(sys.argv[2], 'wb').write(open(sys.argv[1], encoding='utf-8').read().encode('utf-16'))",
                utf8.string(), file.string()})
        .has_value();
}

// `curl -F 'meta=@m.json;type=application/json;charset=utf-16' -F image=@f.jpg`
// to `path` of the program on `port`; status 0 when curl itself failed.
inline Pushed push_frame(int port, const std::string& token, const std::filesystem::path& meta_file,
                         const std::filesystem::path& image, const std::string& method = "POST",
                         const std::string& path = "/v1/frames") {
    std::vector<std::string> args{"curl", "-sS", "-X", method, "-H", "X-Quillo-Token: " + token, "-w", "\n%{http_code}"};
    if (!meta_file.empty()) {
        args.push_back("-F");
        args.push_back("meta=@" + meta_file.string() + ";type=application/json;charset=utf-16");
    }
    args.push_back("-F");
    args.push_back("image=@" + image.string());
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    Pushed out;
    const auto got = quillo_test::command_output(args);
    if (!got) return out;
    const auto nl = got->rfind('\n');
    if (nl == std::string::npos) return out;
    out.body = got->substr(0, nl);
    out.status = std::stol(got->substr(nl + 1));
    out.json = nlohmann::json::parse(out.body, nullptr, false);
    return out;
}

// A frame of `photo` enlarged by ImageMagick so that its longer side is
// `long_side` pixels; false when convert fails.
inline bool enlarge(const std::filesystem::path& photo, const std::filesystem::path& out, int long_side) {
    const std::string geometry = std::to_string(long_side) + "x" + std::to_string(long_side);
    return quillo_test::command_output({"convert", photo.string(), "-resize", geometry, out.string()}).has_value();
}

// A line of the process's /proc status ("VmHWM", "VmRSS") in KiB; none
// when the process or the line is not there.
inline std::optional<std::int64_t> status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
    return std::nullopt;
}

}  // namespace quillo_test::frame_host
