// Catalogs built by tools/make_lrcat, the sqlite3 command-line tool as the
// oracle of what a statement yields, and a fingerprint of a catalog folder
// to prove a read left it untouched.
#pragma once

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/test_support.h"

namespace quillo_test::lrcat {

namespace fs = std::filesystem;

// "missing ..." when python3, the sqlite3 tool or the generator is absent.
inline std::optional<std::string> missing_lrcat_tools() {
    if (!command_output({"sqlite3", "-version"})) return "missing the sqlite3 command-line tool (apt sqlite3)";
    if (!command_output({"python3", "-c", "import sqlite3"})) return "missing python3 with sqlite3";
    return missing_fixture({fs::path(QUILLO_SOURCE_DIR) / "tools" / "make_lrcat"}, "tools/make_lrcat");
}

// Runs tools/make_lrcat into `dir` with `args`; the catalog's path, or none.
inline std::optional<fs::path> make_catalog(const fs::path& dir, std::vector<std::string> args,
                                            const std::string& name = "Catalog") {
    std::vector<std::string> cmd{"python3", (fs::path(QUILLO_SOURCE_DIR) / "tools" / "make_lrcat").string(),
                                 dir.string(), "--name", name};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (!command_output(cmd)) return std::nullopt;
    return dir / (name + ".lrcat");
}

inline nlohmann::json manifest_of(const fs::path& catalog) {
    fs::path m = catalog;
    m.replace_extension(".manifest.json");
    std::ifstream in(m);
    return nlohmann::json::parse(in, nullptr, false);
}

// The rows `sqlite3 -readonly -json` prints for `sql` (an empty array for
// no rows); null when the tool fails.
inline nlohmann::json cli_rows(const fs::path& db, const std::string& sql) {
    auto out = command_output({"sqlite3", "-readonly", "-json", db.string(), sql});
    if (!out) return nullptr;
    if (out->find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
    return nlohmann::json::parse(*out, nullptr, false);
}

inline std::string sha256_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// Every file under `dir` (relative path → sha256), folders as "/".
inline std::map<std::string, std::string> folder_state(const fs::path& dir,
                                                       const std::vector<std::string>& unhashed = {}) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        bool skip_hash = false;
        for (const auto& u : unhashed) skip_hash |= rel.ends_with(u);
        out[rel] = it->is_directory() ? "/" : (skip_hash ? "present" : sha256_of(it->path()));
    }
    return out;
}

// A child that opens the catalog for writing, runs `sql` and holds the
// connection until the parent lets go, like Lightroom Classic keeping its
// catalog open.
class Holder {
public:
    Holder(const fs::path& catalog, const std::string& sql) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            alarm(120);
            sqlite3* db = nullptr;
            if (sqlite3_open(catalog.c_str(), &db) != SQLITE_OK) _exit(2);
            char* err = nullptr;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) _exit(3);
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(4);
            (void)read(release[0], &c, 1);  // returns when the parent closes it
            _exit(0);                       // no close: nothing checkpoints or cleans up
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Holder() { stop(); }
    bool ok() const { return ok_; }
    void stop() {
        if (pid_ <= 0) return;
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

}  // namespace quillo_test::lrcat
