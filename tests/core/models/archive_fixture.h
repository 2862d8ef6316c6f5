// Model archives made with Debian's `zip`, and the trees they install as,
// checked against `zipinfo` and `sha256sum`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "core/models/manifest.h"

namespace models_test {

namespace fs = std::filesystem;

inline std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, or none when it failed.
inline std::optional<std::string> run(const std::string& cmd) {
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return ::pclose(f) == 0 ? std::optional(out) : std::nullopt;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Bytes that do not compress, so unpacking them takes real time.
inline std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// `sha256sum` of one file.
inline std::string sha256sum(const fs::path& p) {
    auto out = run("sha256sum " + quoted(p));
    return out ? out->substr(0, 64) : "";
}

// Every entry under `root` (itself excluded): folders as "name/", files with
// their `sha256sum`. A plain file gives one entry "" with its digest.
using Tree = std::map<std::string, std::string>;
inline Tree tree_of(const fs::path& root) {
    Tree t;
    if (fs::is_regular_file(fs::symlink_status(root))) {
        t[""] = sha256sum(root);
        return t;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory())
            t[rel + "/"] = "";
        else
            t[rel] = sha256sum(e.path());
    }
    return t;
}

// `zip -r` of `entries` (relative to `dir`) into `archive`; false on failure.
inline bool zip_entries(const fs::path& dir, const fs::path& archive, const std::string& entries,
                        const std::string& flags = "-q -r -X") {
    return run("cd " + quoted(dir) + " && zip " + flags + " " + quoted(archive) + " " + entries + " >/dev/null")
            .has_value();
}

// The entry names `zipinfo -1` lists.
inline std::set<std::string> zipinfo_names(const fs::path& archive) {
    std::set<std::string> names;
    auto out = run("zipinfo -1 " + quoted(archive));
    if (!out) return names;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

// The resource an archive installs as, with its size and digest as
// `sha256sum` gives it.
inline quillo_core::models::ResourceSpec resource_for(const fs::path& archive, const std::string& id,
                                                      const std::string& install_as, const std::string& version,
                                                      quillo_core::models::Role role =
                                                              quillo_core::models::Role::Encoder) {
    quillo_core::models::ResourceSpec r;
    r.id = id;
    r.file = "packs/" + archive.filename().string();
    r.install_as = install_as;
    r.version = version;
    r.role = role;
    r.backend = quillo_core::models::Backend::Onnx;
    r.size = fs::file_size(archive);
    r.sha256 = sha256sum(archive);
    return r;
}

}  // namespace models_test
