/*
 * Finds the plug-in folder to install, compares it with the copy in the Modules folder and swaps a
 * new copy in. install_lr_plugin checks the folders, replace_dir_swapping builds a full copy
 * beside the installed one and exchanges the two by renames, then the caller's repair runs, with
 * install_mu held throughout. The outdated check hashes both folders and falls back on the version
 * text. The listing, copy and rename steps use error codes, so their failures come back as false,
 * an empty optional or a message.
 */
#include "app/bridge/lr_plugin_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/platform/window_shell.h"
#include "core/text/text.h"

#ifndef QUILLO_PLUGIN_DEV_DIR
// The build may define this as a plug-in folder; plugin_source_dir returns it when the resources
// hold no copy.
#define QUILLO_PLUGIN_DEV_DIR ""
#endif

namespace quillo_tauri::server::bridge {

namespace fs = std::filesystem;
using quillo_core::taxonomy::utf8_lossy;

namespace {

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// A path that cannot be examined counts as absent, because the error_code overload returns false
// on error. Links are followed, so a dangling link is absent too.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Appends to the whole file name: "Modules/Quillo.lrplugin" with ".new" gives
// "Modules/Quillo.lrplugin.new". Keeping the same parent lets the swap use plain renames, which do
// not work across file systems.
fs::path sibling(const fs::path& target, std::string_view suffix) {
    fs::path name = target.filename();
    name += std::string(suffix);
    return target.parent_path() / name;
}

// Streams one file into the hash: its length, then its bytes, exactly as
// many as the length said.
bool hash_file(EVP_MD_CTX* ctx, const fs::path& p, std::vector<unsigned char>& buf) {
    // The `buf` passed in must not be empty: a zero-byte read returns 0, which the loop below
    // takes for a file that shrank.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Closes the descriptor on each return path below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Checked on the open descriptor, so the type and size belong to the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::array<unsigned char, 8> le{};
    // Lowest byte first, whatever the machine's own byte order: a size of 258 (0x0102) gives 2, 1
    // and then six zeros.
    for (int i = 0; i < 8; ++i) le[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size >> (8 * i));
    if (EVP_DigestUpdate(ctx, le.data(), le.size()) != 1) return false;
    std::uint64_t left = size;
    while (left > 0) {
        const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
        // A signal interrupted the read before any byte arrived; nothing was hashed, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // an error, or the file shrank while read
        if (EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n)) != 1) return false;
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// Walks depth first and appends to `out`. `root` stays the same through the recursion so that
// nested files keep their full relative path, such as "sub/a.lua". On false, `out` may already
// hold part of the listing, which plugin_dir_collect discards.
bool collect_into(const fs::path& root, const fs::path& dir, std::vector<PluginFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        // The link itself is examined, not its target, so a link pointing back up the tree cannot
        // cause endless recursion.
        const fs::file_status st = it->symlink_status(ec);
        if (ec) return false;
        if (fs::is_directory(st)) {
            if (!collect_into(root, it->path(), out)) return false;
        } else if (fs::is_regular_file(st)) {
            const fs::path rel = it->path().lexically_relative(root);
            if (rel.empty()) return false;
            std::string text = path_text(rel);
            std::ranges::replace(text, '\\', '/');
            out.push_back({std::move(text), it->path()});
        }
    }
    // A failed increment turns the iterator into the end one and leaves the loop with `ec` set;
    // without this test a listing cut short would pass for a complete one.
    return !ec;
}

}  // namespace

std::optional<fs::path> lr_modules_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME is refused like an unset one, since joining onto it would give a path relative
    // to the working directory.
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home) / "Library" / "Application Support" / "Adobe" / "Lightroom" / "Modules";
}

std::optional<fs::path> installed_plugin_dir() {
    auto modules = lr_modules_dir();
    if (!modules) return std::nullopt;
    return *modules / std::string(kPluginFolderName);
}

fs::path plugin_source_dir(const fs::path& resources_dir) {
    if (!resources_dir.empty()) {
        const fs::path bundled = resources_dir / std::string(kPluginFolderName);
        if (path_exists(bundled)) return bundled;
    }
    // The source tree's copy: present on the machine the program was built
    // on, absent elsewhere, where the callers' own "not found" answers apply.
    return fs::path(QUILLO_PLUGIN_DEV_DIR);
}

std::optional<std::string> plugin_version_in(const fs::path& folder) {
    std::ifstream in(folder / std::string(kPluginMarker), std::ios::binary);
    if (!in) return std::nullopt;
    // Read whole and checked as UTF-8 before any parsing, so the returned version is known to be
    // valid text.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !quillo_core::taxonomy::valid_utf8(text)) return std::nullopt;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line has no newline and must empty `rest` explicitly: npos + 1 wraps to 0, and
        // substr(0) would yield the same line for ever.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find("PLUGIN_VERSION") == std::string_view::npos) continue;
        // The first such line decides, even without quotes.
        const auto open = line.find('"');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = line.find('"', open + 1);
        // For `PLUGIN_VERSION = "1.4"` the quotes are at 17 and 21, so 3 characters from 18 are
        // taken: 1.4. Without a closing quote, the rest of the line is the version.
        return std::string(line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                : close - open - 1));
    }
    return std::nullopt;
}

std::optional<std::vector<PluginFile>> plugin_dir_collect(const fs::path& root) {
    std::vector<PluginFile> files;
    if (!collect_into(root, root, files)) return std::nullopt;
    return files;
}

std::optional<std::string> plugin_dir_digest(const fs::path& folder) {
    auto files = plugin_dir_collect(folder);
    if (!files) return std::nullopt;
    // Directory listings come in no defined order; sorting makes equal folders give equal digests.
    std::ranges::sort(*files, [](const PluginFile& a, const PluginFile& b) { return a.relative < b.relative; });
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    // One 1 MiB buffer serves all the files, which hash_file reads in pieces.
    std::vector<unsigned char> buf(1 << 20);
    const unsigned char zero = 0;
    for (const auto& f : *files) {
        // A file name cannot contain a zero byte, so this one marks where the path ends. With the
        // length that hash_file adds, bytes cannot move between a name and its contents without
        // changing the input.
        if (EVP_DigestUpdate(ctx.get(), f.relative.data(), f.relative.size()) != 1 ||
            EVP_DigestUpdate(ctx.get(), &zero, 1) != 1 || !hash_file(ctx.get(), f.full, buf))
            return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1 || len != 32) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xa7 gives index 10, then 7, hence "a7".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xf];
    }
    return out;
}

// Merges into `target`: files of the same name are overwritten and others stay, so a caller
// wanting an exact copy must start from an absent folder. An error leaves what was already copied
// in place.
std::optional<std::string> copy_dir(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return ec.message();
    fs::directory_iterator it(source, ec);
    if (ec) return ec.message();
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return ec.message();
        const fs::path to = target / it->path().filename();
        const fs::file_status st = it->symlink_status(ec);
        if (ec) return ec.message();
        if (fs::is_directory(st)) {
            if (auto e = copy_dir(it->path(), to)) return e;
        } else {
            // Links arrive here as well, since symlink_status does not report them as directories.
            // A link to a file is copied as that file's contents, while a link to a directory ends
            // the copy with an error.
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
            if (ec) return ec.message();
        }
    }
    if (ec) return ec.message();
    return std::nullopt;
}

// The target is absent only between two renames, and the state left on disk tells the next call
// how far an interrupted run got.
std::optional<std::string> replace_dir_swapping(const fs::path& source, const fs::path& target) {
    const fs::path fresh = sibling(target, ".new");
    const fs::path old = sibling(target, ".old");
    std::error_code ec;
    // 1. A swap cut short after the previous copy was moved aside: put it back.
    if (path_exists(old) && !path_exists(target)) {
        fs::rename(old, target, ec);
        if (ec) return "Cannot restore the previous plugin: " + ec.message();
    } else if (path_exists(old)) {
        // Both exist, so an earlier swap finished but its cleanup did not. The leftover has to go,
        // because a folder cannot be renamed onto one that is not empty.
        remove_tree(old);
    }
    // 2-3. The new copy is prepared beside the installed one.
    if (path_exists(fresh)) remove_tree(fresh);
    // The slow step, done while the target is still untouched; a failure costs only the ".new"
    // folder.
    if (auto e = copy_dir(source, fresh)) {
        remove_tree(fresh);
        return "Copy failed (existing plugin left untouched): " + *e;
    }
    // 4. The installed copy moves aside, kept until the new one is in place.
    bool moved = false;
    // On a first install there is nothing to move, and `moved` stays false so that the later steps
    // leave ".old" alone.
    if (path_exists(target)) {
        fs::rename(target, old, ec);
        if (ec) {
            remove_tree(fresh);
            return "Cannot replace existing plugin (left untouched): " + ec.message();
        }
        moved = true;
    }
    // 5. The new copy takes its place.
    fs::rename(fresh, target, ec);
    if (!ec) {
        // Deleted only now, because until the second rename succeeds this is the sole copy to go
        // back to.
        if (moved) remove_tree(old);
        return std::nullopt;
    }
    // 6. It could not: the previous copy goes back.
    const std::string why = ec.message();
    if (moved) {
        std::error_code back;
        fs::rename(old, target, back);
    }
    remove_tree(fresh);
    return "Cannot put the new plugin in place (previous one restored): " + why;
}

std::expected<std::string, std::string> install_lr_plugin(LrPluginSetup& setup, const fs::path& source,
                                                          const RegistrationRepair& repair) {
    // Two installs would share ".new" and ".old"; the repair reads what an
    // install writes.
    std::lock_guard lock(setup.install_mu);
    if (source.empty() || !path_exists(source)) return std::unexpected("Plugin source not found at " + path_text(source));
    const auto modules = lr_modules_dir();
    if (!modules) return std::unexpected(std::string("Unsupported platform"));
    // Lightroom's own folder stands for the application being present. This must precede
    // create_directories, which would create that folder too and make the test meaningless.
    if (!path_exists(modules->parent_path()))
        return std::unexpected(std::string("Adobe Lightroom Classic does not appear to be installed on this machine."));
    std::error_code ec;
    fs::create_directories(*modules, ec);
    if (ec) return std::unexpected("Cannot create Modules directory: " + ec.message());
    const fs::path installed = *modules / std::string(kPluginFolderName);
    if (auto e = replace_dir_swapping(source, installed)) return std::unexpected(std::move(*e));
    // Runs with install_mu held, so the callback must not lock it again: std::mutex is not
    // recursive. It returns nothing, so it cannot turn a finished install into a failure message.
    if (repair) repair(installed);
    return path_text(installed);
}

// An installed folder without a readable version gives false before any hashing. The digests then
// catch changed files even under an unchanged version number.
bool installed_plugin_outdated(const fs::path& source) {
    const auto installed = installed_plugin_dir();
    if (!installed) return false;
    const auto installed_version = plugin_version_in(*installed);
    if (!installed_version) return false;
    const auto a = plugin_dir_digest(source);
    const auto b = plugin_dir_digest(*installed);
    if (a && b) return *a != *b;
    const auto source_version = plugin_version_in(source);
    // Any difference counts, not only a newer source: "1.4" against an installed "1.5" is also
    // outdated. An unreadable source version gives false.
    return source_version && *source_version != *installed_version;
}

bool lr_plugin_installed() {
    const auto installed = installed_plugin_dir();
    // The marker file is required, so an empty folder of the right name does not count as
    // installed.
    return installed && path_exists(*installed / std::string(kPluginMarker));
}

std::optional<std::string> lr_plugin_path() {
    const auto installed = installed_plugin_dir();
    if (!installed || !path_exists(*installed / std::string(kPluginMarker))) return std::nullopt;
    return path_text(*installed);
}

void keep_bundled_plugin_version(LrPluginSetup& setup, const fs::path& resources_dir) {
    auto version = plugin_version_in(plugin_source_dir(resources_dir));
    if (!version)
        std::fputs("[quillo] version du plugin embarque illisible \u2014 le bandeau de mise a jour restera muet\n",
                   stderr);
    // Set even when no version was read, so that readers see an empty value.
    setup.bundled_version.set(std::move(version));
}

// The handlers that need the context capture it by value; their shared pointer keeps the setup and
// its mutex alive after the caller's `ctx` is gone.
void register_lr_plugin_commands(platform::WindowCommands& commands, const LrPluginContext& ctx) {
    using platform::WindowCommandResult;
    commands.add_async("install_lr_plugin", [ctx](const nlohmann::json&) -> WindowCommandResult {
        auto installed = install_lr_plugin(*ctx.plugin_setup, plugin_source_dir(ctx.resources_dir), ctx.repair);
        if (!installed) return std::unexpected(std::move(installed).error());
        return nlohmann::json(*installed);
    });
    commands.add_sync("installed_plugin_outdated", [ctx](const nlohmann::json&) -> WindowCommandResult {
        return nlohmann::json(installed_plugin_outdated(plugin_source_dir(ctx.resources_dir)));
    });
    commands.add_sync("bundled_plugin_version_cmd", [ctx](const nlohmann::json&) -> WindowCommandResult {
        // Read from disk at each call, not taken from the value that keep_bundled_plugin_version
        // stored.
        const auto v = plugin_version_in(plugin_source_dir(ctx.resources_dir));
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    });
    commands.add_sync("lr_plugin_installed",
                      [](const nlohmann::json&) -> WindowCommandResult { return nlohmann::json(lr_plugin_installed()); });
    commands.add_sync("lr_plugin_path", [](const nlohmann::json&) -> WindowCommandResult {
        const auto p = lr_plugin_path();
        return p ? nlohmann::json(*p) : nlohmann::json(nullptr);
    });
}

}  // namespace quillo_tauri::server::bridge
