// Small helpers of the XMP tests: files and exiftool as an independent reader
// and writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_test::xmp_util {

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, or "" when it failed.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return ::pclose(f) == 0 ? out : std::string();
}

// exiftool's reading of a file, tags keyed "Group1:Name"; null on failure.
inline nlohmann::json exiftool_json(const std::filesystem::path& p, const std::string& args = "") {
    const std::string out = run("exiftool -j -G1 " + args + " " + quote(p.string()) + " 2>/dev/null");
    const auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.empty()) return nullptr;
    return j[0];
}

// Runs exiftool with tag assignments on a file (in place); true on success.
inline bool exiftool_write(const std::filesystem::path& p, const std::vector<std::string>& assignments) {
    std::string cmd = "exiftool -q -overwrite_original";
    for (const std::string& a : assignments) cmd += " " + quote(a);
    cmd += " " + quote(p.string()) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace quillo_test::xmp_util
