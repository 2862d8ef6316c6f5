/*
 * Keeps each secret in a file of its own inside one private folder, with an in-memory store that
 * mirrors the same answers for tests. Reading, writing and removing all find the file through
 * `entry_path`, so the name encoding must stay stable or existing entries are no longer found. A
 * write first secures the folder, then replaces the file atomically, then sweeps leftovers of dead
 * writers. A missing entry is an empty optional when read but a "not_found" error when removed.
 */
#include "app/platform/secret_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/support/atomic_file.h"
#include "core/support/config.h"

namespace quillo_tauri::platform {

namespace fs = std::filesystem;
using quillo_core::fail;
using quillo_core::Result;

namespace {

// Entry names become one file name: bytes outside [A-Za-z0-9._-] (the
// separator "@" included) are written %XX, so no entry reaches another
// folder and two entries never share a file.
std::string file_part(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // The unsigned value keeps the table index in range where `char` is signed. The two UTF-8
        // bytes of "é" become "%C3%A9", and "%" itself becomes "%25", so a name that already
        // contains "%40" cannot collide with an encoded "@".
        const auto c = static_cast<unsigned char>(ch);
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
            ch == '_' || ch == '-') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

Result<> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("create {}: {}", dir.string(), ec.message());
    struct stat st{};
    // lstat does not follow links, so a symbolic link in place of the folder is refused even when
    // it leads to a folder.
    if (::lstat(dir.c_str(), &st) != 0) return fail("stat {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", dir.string());
    // Covers both a folder just created, whose mode follows the umask, and an older one with wider
    // bits: 0755 is brought to 0700. A folder that already matches is left alone.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail("restrict {}: {}", dir.string(), std::strerror(errno));
    return quillo_core::ok();
}

// Temporary siblings of `target` left by a writer that was killed before
// its rename: they hold a secret, so they go once their process is gone.
void remove_stale_temporaries(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // Reads the digits after the prefix and stops at the first other character. Without digits
        // the result is 0, which names no process, so the file is removed.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only probes. Just ESRCH proves the process gone; EPERM means it lives under
        // another user, so its file stays. Files of this process stay too, as another thread may
        // be between its write and its rename.
        if (pid > 0 && (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        fs::remove(e.path(), ec);
    }
}

}  // namespace

FileSecretStore FileSecretStore::in_support_folder() {
    return FileSecretStore(quillo_core::config::app_support_dir() / "secrets");
}

fs::path FileSecretStore::entry_path(std::string_view service, std::string_view account) const {
    // The bare "@" can only be the separator, because both parts have theirs encoded: "a@b" with
    // "c" gives "a%40b@c", while "a" with "b@c" gives "a@b%40c".
    return dir_ / (file_part(service) + "@" + file_part(account));
}

Result<std::optional<std::string>> FileSecretStore::read(std::string_view service, std::string_view account) {
    auto bytes = quillo_core::read_file(entry_path(service, account));
    if (!bytes) {
        // Only absence counts as "no secret"; other read errors are passed on, so a caller does
        // not take an unreadable entry for a missing one.
        if (bytes.error().code() == "not_found") return std::optional<std::string>();
        return std::unexpected(std::move(bytes).error());
    }
    return std::optional<std::string>(std::move(*bytes));
}

Result<> FileSecretStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    TRY(ensure_private_dir(dir_));
    const fs::path target = entry_path(service, account);
    // The file is limited to its owner's read and write. If this step fails, the function returns
    // here and the sweep does not run.
    TRY(quillo_core::write_file_atomic(target, secret, fs::perms::owner_read | fs::perms::owner_write));
    remove_stale_temporaries(target);
    return quillo_core::ok();
}

Result<> FileSecretStore::remove(std::string_view service, std::string_view account) {
    const fs::path p = entry_path(service, account);
    std::error_code ec;
    // A false result with no error code means there was nothing to remove, which is reported apart
    // from a failed removal.
    if (fs::remove(p, ec)) return quillo_core::ok();
    if (ec) return fail("remove {}: {}", p.string(), ec.message());
    return std::unexpected(quillo_core::Error(fmt::format("no entry {}", p.filename().string())).with_code("not_found"));
}

Result<std::optional<std::string>> FakeSecretStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mu_);
    // Checked before the lookup, so it also hits entries that do not exist. The failure lasts for
    // every read until `fail_reads` is given an empty optional.
    if (fail_read_) return fail("{}", *fail_read_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Result<> FakeSecretStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mu_);
    if (fail_write_) return fail("{}", *fail_write_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    // Counts successful writes only; a refused one returns above.
    ++writes_;
    return quillo_core::ok();
}

Result<> FakeSecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mu_);
    if (fail_remove_) return fail("{}", *fail_remove_);
    if (entries_.erase({std::string(service), std::string(account)}) == 0)
        return std::unexpected(quillo_core::Error("no such entry").with_code("not_found"));
    return quillo_core::ok();
}

void FakeSecretStore::fail_reads(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    fail_read_ = std::move(why);
}
void FakeSecretStore::fail_writes(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    fail_write_ = std::move(why);
}
void FakeSecretStore::fail_removes(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    fail_remove_ = std::move(why);
}
int FakeSecretStore::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

}  // namespace quillo_tauri::platform
