/*
 * Installs downloaded model resources and keeps the JSON record of the revision each one has.
 * install_zip checks the names, verifies the download, unpacks or copies it to a staging entry in
 * the models folder, has place rename it to its destination, and only then records the revision.
 * When a regular file cannot be replaced, place leaves the new version beside it under a pending
 * name, and apply_pending moves it in later. needs_in compares the record and the files on disk
 * with the wanted resources. Staging inside the models folder lets the last step be a rename
 * instead of a copy.
 */
#include "core/models/install.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/guarded.h"
#include "core/models/search_paths.h"
#include "core/models/unzip.h"
#include "core/text/text.h"

namespace quillo_core::models {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One bad entry rejects the whole record, so a caller never gets part of the revisions as if they
// were all.
Result<InstalledState> parse_installed(std::string_view text) {
    // The parser would skip a byte-order mark silently; it is not whitespace.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON object");
    json doc;
    try {
        // The parser throws on bad or empty text; the catch turns that into an ordinary error,
        // which `read` labels "malformed".
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (!doc.is_object()) return fail("not a JSON object");
    InstalledState st;
    for (const auto& [id, version] : doc.items()) {
        if (!version.is_string()) return fail("the revision of `{}` is not a string", id);
        st.versions.insert_or_assign(id, version.get<std::string>());
    }
    return st;
}

}  // namespace

fs::path installed_json_path(const fs::path& models_dir) { return models_dir / kInstalledJson; }

// Callers can tell three cases apart: a missing file is an empty record and no error, "unreadable"
// means the content is unknown and may still matter, and "malformed" means it was read but is not
// a valid record. record_revision depends on that difference.
Result<InstalledState> InstalledState::read(const fs::path& models_dir) {
    auto path = installed_json_path(models_dir);
    // A folder in its place opens but reads as nothing; it is not a record.
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        Error e(fmt::format("cannot read {}: it is a folder", path.string()));
        return std::unexpected(std::move(e).with_code("unreadable"));
    }
    auto text = read_file(path);
    if (!text) {
        if (text.error().code() == "not_found") return InstalledState{};
        return std::unexpected(std::move(text.error()).with_code("unreadable"));
    }
    auto st = parse_installed(*text);
    if (!st) {
        return std::unexpected(
            std::move(st.error()).context(fmt::format("read {}", path.string())).with_code("malformed"));
    }
    return st;
}

// Every failure reads as an empty record, which makes needs_in report installed files as outdated.
// Code that will save the record again should start from `read`, or an unreadable record would be
// replaced by an empty one.
InstalledState InstalledState::load(const fs::path& models_dir) {
    auto st = read(models_dir);
    return st ? std::move(*st) : InstalledState{};
}

std::optional<std::string> InstalledState::version_of(std::string_view id) const {
    auto it = versions.find(id);
    if (it == versions.end()) return std::nullopt;
    return it->second;
}

fs::path pending_path(const fs::path& path) {
    fs::path p = path;
    // The suffix is appended to the last path component, extension included, so the pending file
    // is a sibling of its target and apply_pending recovers the target by cutting the suffix off.
    p += std::string(kPendingSuffix);
    return p;
}

namespace {

// The lead byte gives the length of a sequence and each following byte must have the form
// 10xxxxxx. 0xC3 >> 5 is 6, so two bytes; a stray 0x80 matches no pattern and gives n = 0.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the string is refused here, before the loop below could
        // read past the end.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

}  // namespace

// A folder that cannot be opened gives an empty list, the same as one with nothing pending.
std::vector<fs::path> pending_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (!it->is_regular_file(fec) || fec) continue;
        const std::string name = it->path().filename().string();
        // A name that is only the suffix is skipped, because cutting the suffix off would leave no
        // target name.
        if (!valid_utf8(name) || !name.ends_with(kPendingSuffix) || name.size() == kPendingSuffix.size()) continue;
        out.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the pending files go in by the same order on
    // each run.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// One hook for the whole process, created on first use. set_apply_pending_probe fills it and
// apply_pending calls it just before it moves a pending file; an empty function is skipped.
Guarded<std::function<void(const fs::path&)>>& rename_probe() {
    static Guarded<std::function<void(const fs::path&)>> probe;
    return probe;
}

// A fresh hidden sibling name for a folder moved out of the way.
fs::path aside_name(const fs::path& target) {
    // The process id separates processes and the counter separates calls within one: target
    // "birds" in process 42 first gives ".birds.replaced-42-0". Staying in the same parent keeps
    // the move a plain rename.
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           fmt::format(".{}.replaced-{}-{}", target.filename().string(), ::getpid(), counter++);
}

// Call it directly after the failing call, since any library call in between may overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// A rename is durable once its folder is.
void sync_dir(const fs::path& dir) {
    // A bare file name has an empty parent path, which stands for the current folder. The sync is
    // best effort: when the folder cannot be opened, the rename still holds but may not survive a
    // power loss.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

struct SwapFailure {
    bool old_kept_in_use;  // the old version could not be moved out of the way
    std::error_code ec;
};

// Puts `src` at `dest` where something already is that rename(2) cannot
// replace (a folder on either side). The two names swap in one step, so
// `dest` holds the old or the new version whole at every instant; where the
// file system cannot swap, the old version moves aside and comes back when
// the new one cannot take its place. On success, where the old version now
// is, for the caller to remove.
std::expected<fs::path, SwapFailure> swap_into_place(const fs::path& src, const fs::path& dest) {
    // After an exchange the old version sits under the name of the new one, so `src` is what the
    // caller has to remove.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) return src;
    const int err = errno;
    // These three codes say that the exchange itself is not supported here. Any other error is a
    // real failure, reported with nothing moved.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return std::unexpected(SwapFailure{false, {err, std::generic_category()}});
    // In this fallback `dest` is absent between the two renames, which is why a failed second
    // rename has to bring the old version back.
    const fs::path aside = aside_name(dest);
    if (::rename(dest.c_str(), aside.c_str()) != 0) return std::unexpected(SwapFailure{true, last_errno()});
    if (::rename(src.c_str(), dest.c_str()) != 0) {
        // Saved before the restoring rename below, which can overwrite errno; the caller needs the
        // reason the new version was refused.
        const auto ec = last_errno();
        if (::rename(aside.c_str(), dest.c_str()) != 0)
            applog::durable(fmt::format("[models] impossible de remettre {} → {} : {}", aside.string(),
                                        dest.string(), last_errno().message()));
        return std::unexpected(SwapFailure{false, ec});
    }
    return aside;
}

// Only logs a failure: the new version is already in place, so a leftover costs disk space but
// does not undo the installation.
void remove_old_version(const fs::path& old) {
    std::error_code ec;
    fs::remove_all(old, ec);
    if (ec)
        applog::durable(fmt::format("[models] impossible de retirer l'ancien {} : {}", old.string(), ec.message()));
}

bool is_dir_entry(const fs::path& p) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder is not a folder here, and a
    // rename replaces the link itself.
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace detail {
void set_apply_pending_probe(std::function<void(const fs::path& pending)> probe) {
    rename_probe().set(std::move(probe));
}
}  // namespace detail

// A file that cannot be placed keeps its pending name and the loop goes on, so a later call tries
// it again. The result counts only those placed.
std::size_t apply_pending(const fs::path& models_dir) {
    std::size_t placed = 0;
    for (const auto& pending : pending_in(models_dir)) {
        const std::string text = pending.string();
        // pending_in returns only names longer than the suffix, so the subtraction cannot wrap.
        const fs::path target = text.substr(0, text.size() - kPendingSuffix.size());
        if (auto probe = rename_probe().get()) probe(pending);
        // The rename replaces a file in one step, so the installed model stays
        // usable until the new one has taken its place. A folder cannot be
        // replaced by a file that way: the two swap instead.
        if (!is_dir_entry(target)) {
            if (::rename(pending.c_str(), target.c_str()) != 0) {
                applog::durable(fmt::format("[models] impossible de poser {} → {} : {}", pending.string(),
                                            target.string(), last_errno().message()));
                continue;
            }
        } else {
            auto old = swap_into_place(pending, target);
            if (!old) {
                if (old.error().old_kept_in_use)
                    applog::durable(fmt::format("[models] {} toujours utilisé ({}) — l'installation reste en attente",
                                                target.string(), old.error().ec.message()));
                else
                    applog::durable(fmt::format("[models] impossible de poser {} → {} : {}", pending.string(),
                                                target.string(), old.error().ec.message()));
                continue;
            }
            // After an exchange this is the pending name itself, now holding the former folder;
            // after the fallback it is the hidden aside name.
            remove_old_version(*old);
        }
        sync_dir(models_dir);
        applog::durable(fmt::format("[models] installation en attente posée : {}", target.string()));
        ++placed;
    }
    return placed;
}

// True means the new version waits under its pending name, false that it is in place. Both paths
// must be on one file system, because rename does not move data between two. On success `source`
// has been used up.
Result<bool> place(const fs::path& source, const fs::path& destination) {
    const fs::path pending = pending_path(destination);
    {
        // An older deferred version is superseded by this one.
        std::error_code ec;
        // Without this, a later apply_pending could put the older deferred version over the one
        // placed now.
        fs::remove_all(pending, ec);
    }
    struct stat src_st;
    if (::lstat(source.c_str(), &src_st) != 0)
        return fail("rename {} → {}: {}", source.string(), destination.string(), last_errno().message());
    struct stat dst_st;
    const bool dest_there = ::lstat(destination.c_str(), &dst_st) == 0;

    // A plain rename is enough when nothing is there or when a file replaces a file. Anything else
    // at either end, a folder or a symbolic link, goes through the swap below.
    if (!dest_there || (S_ISREG(src_st.st_mode) && S_ISREG(dst_st.st_mode))) {
        if (::rename(source.c_str(), destination.c_str()) == 0) {
            sync_dir(destination.parent_path());
            return false;
        }
        const auto rename_ec = last_errno();
        // With no old file there is nothing whose use could end later, so the failure is final
        // instead of deferred.
        if (!dest_there) return fail("rename {} → {}: {}", source.string(), destination.string(), rename_ec.message());
        // The old file could not be replaced: the new one waits beside it.
        if (::rename(source.c_str(), pending.c_str()) != 0)
            return fail("dépôt en attente → {}: {}", pending.string(), last_errno().message());
        sync_dir(destination.parent_path());
        applog::durable(fmt::format("[models] {} est en cours d'utilisation ({}) — nouvelle version déposée en "
                                    "attente, posée avant le prochain chargement",
                                    destination.string(), rename_ec.message()));
        return true;
    }

    // A failed swap is an error and is not deferred: pending_in accepts only regular files, so a
    // folder left under a pending name would not be picked up.
    auto old = swap_into_place(source, destination);
    if (!old) {
        Error e(fmt::format("rename {} → {}: {}", source.string(), destination.string(), old.error().ec.message()));
        if (old.error().old_kept_in_use)
            e.context(fmt::format("l'ancienne version n'a pas pu être retirée : {}", old.error().ec.message()));
        return std::unexpected(std::move(e));
    }
    // The folder is synced before the old version is deleted, so that a crash does not find the
    // old one gone and the new name not yet on disk.
    sync_dir(destination.parent_path());
    remove_old_version(*old);
    return false;
}

namespace {

// A process killed while it saved the record leaves its temporary sibling
// (".installed.json.tmp-<pid>-…") behind. Those of processes that no longer
// run are removed; a live writer's file is left to its own rename.
void sweep_dead_writers_temps(const fs::path& models_dir) {
    constexpr std::string_view prefix = ".installed.json.tmp-";
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        long pid = 0;
        // Parsing stops at the first character that is not a digit: "1234-x" gives 1234, and a
        // name with no number after the prefix is skipped below.
        auto [p, e] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // Zero and negative numbers must not reach kill, where they address process groups instead
        // of one process.
        if (e != std::errc{} || p == rest.data() || pid <= 0 || pid == static_cast<long>(::getpid())) continue;
        // Signal 0 delivers nothing and only tests whether the process exists. A refusal such as
        // EPERM still means that it runs, so only ESRCH counts as dead.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

}  // namespace

Result<> InstalledState::save(const fs::path& models_dir) const {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return fail("create {}: {}", models_dir.string(), ec.message());
    json doc = json::object();
    for (const auto& [id, version] : versions) doc[id] = version;
    // The replace handler turns invalid UTF-8 in an id or revision into the replacement character;
    // the default handler would throw out of this function.
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    auto r = write_file_atomic(installed_json_path(models_dir), text);
    if (!r) return std::unexpected(std::move(r).error().context("write installed.json"));
    // Runs only after a successful write, and its own errors do not fail the save.
    sweep_dead_writers_temps(models_dir);
    return ok();
}

namespace {

// The link itself is examined, so a dangling symbolic link counts as present. An error while
// looking counts as absent.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The names under which a copy in a search folder counts as this resource.
std::vector<std::string> present_names(const ResourceSpec& r) {
    // An index counts under its own name or the generic one, not under the
    // names of other index revisions.
    if (r.role == Role::Index) return {r.install_as, "species.usearch"};
    return fixed_model_names(r.role);
}

// The data folder's "models" is the models folder itself when no resources
// folder of its own is configured: it is then no other place, and a file
// there must not pass for a copy whatever revision it is.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    // `equivalent` fails when a path does not exist, so the spelling decides then. Appending an
    // empty component makes "x/models" and "x/models/" compare equal.
    return (a / "").lexically_normal() == (b / "").lexically_normal();
}

}  // namespace

// A copy in another search folder satisfies a resource whatever its revision, as the record covers
// only the models folder. Otherwise the disk is asked before the record: a recorded resource whose
// file is gone is Missing, while a file recorded as "1" when "2" is wanted, or not recorded at
// all, is Outdated.
std::vector<Need> needs_in(const std::vector<ResourceSpec>& resources, const fs::path& models_dir,
                           const std::vector<fs::path>& search_dirs) {
    const InstalledState state = InstalledState::load(models_dir);
    std::vector<Need> out;
    for (const auto& r : resources) {
        const auto names = present_names(r);
        const bool elsewhere = std::ranges::any_of(search_dirs, [&](const fs::path& dir) {
            return !same_folder(dir, models_dir) && std::ranges::any_of(names, [&](const std::string& n) { return exists_quietly(dir / n); });
        });
        if (elsewhere) continue;
        const bool there = exists_quietly(r.dest(models_dir));
        const auto recorded = state.version_of(r.id);
        if (!there)
            out.push_back({r, NeedKind::Missing});
        else if (!recorded || *recorded != r.version)
            out.push_back({r, NeedKind::Outdated});
    }
    return out;
}

std::vector<ResourceSpec> specs_of(const std::vector<Need>& needs, NeedKind kind) {
    std::vector<ResourceSpec> out;
    for (const auto& n : needs)
        if (n.kind == kind) out.push_back(n.spec);
    return out;
}

std::uint64_t total_size(const std::vector<ResourceSpec>& resources) {
    std::uint64_t sum = 0;
    for (const auto& r : resources) sum += r.size;
    return sum;
}

namespace {

// Two lower-case digits per byte, high half first: 0xA7 becomes "a7".
std::string hex(const unsigned char* d, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[d[i] >> 4];
        out[2 * i + 1] = kDigits[d[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return hex(d, sizeof d);
}

// Reads in pieces of 1 MiB, so the file need not fit in memory. The digest context frees itself on
// every return, but `fd` is closed by hand, so a new early return must close it too.
Result<std::string> sha256_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open {}: {}", path.string(), last_errno().message());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return fail("sha256: cannot start a digest");
    }
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            const auto ec = last_errno();
            ::close(fd);
            return fail("read {}: {}", path.string(), ec.message());
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &len);
    return hex(d, len);
}

namespace {

bool one_component(std::string_view s) {
    // "." and ".." consist of permitted characters, so they need a test of their own.
    if (s.empty() || s == "." || s == "..") return false;
    // A list of permitted characters leaves out the slash, so an accepted name cannot lead out of
    // the folder it is joined to.
    return std::ranges::all_of(s, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

}  // namespace

// Must run before any path is built from the spec: the id becomes part of the staging name, which
// is removed recursively. `file` may have several components, so it gets a looser rule than the
// other two.
Result<> check_resource_names(const ResourceSpec& spec) {
    if (!one_component(spec.id)) return fail("resource id `{}` is not a plain file name", spec.id);
    if (!one_component(spec.install_as))
        return fail("install name `{}` of {} is not a plain file name", spec.install_as, spec.id);
    bool relative = !spec.file.empty() && !spec.file.starts_with('/');
    // Compares whole components, so "a..b" passes, while "a/../b" yields "a", then "..", and stops
    // there. An empty path or one with a leading slash never enters the loop.
    for (std::size_t start = 0; relative && start <= spec.file.size();) {
        std::size_t end = spec.file.find('/', start);
        if (end == std::string::npos) end = spec.file.size();
        relative = std::string_view(spec.file).substr(start, end - start) != "..";
        start = end + 1;
    }
    if (!relative) return fail("file `{}` of {} is not a relative path without \"..\"", spec.file, spec.id);
    return ok();
}

// The most an archive may unpack to: eight times its size, but at least 64 MiB. A 1 MiB archive
// gets the floor of 64 MiB, a 100 MiB one gets 800 MiB.
std::uint64_t unpack_bound(std::uint64_t archive_bytes) {
    constexpr std::uint64_t kFloor = 64ull << 20;
    constexpr std::uint64_t kRatio = 8;
    // Dividing first detects an overflow that the multiplication would hide by wrapping.
    const std::uint64_t scaled = archive_bytes > UINT64_MAX / kRatio ? UINT64_MAX : archive_bytes * kRatio;
    return std::max(kFloor, scaled);
}

namespace {

// The download is what the manifest says it is: its stated length and, when
// the digest is known, its digest. Nothing has been written yet.
Result<> verify_download(const fs::path& download, const ResourceSpec& spec, std::uint64_t length) {
    // With neither value there would be nothing to compare the download with, so it is refused. A
    // size of 0 means that the size is unknown.
    if (!spec.sha256 && spec.size == 0)
        return fail("{} has neither a sha256 nor a size in the manifest: refused unchecked", spec.file);
    if (spec.size != 0 && length != spec.size)
        return fail("size mismatch for {}: expected {}, got {}", spec.file, spec.size, length);
    // Computed even when no digest is expected, so that the log can state what was accepted. The
    // cheap length test comes first and spares this full read on a mismatch.
    const std::string got = TRY(sha256_file(download));
    if (spec.sha256) {
        // The computed digest is lower case; ignoring case lets an upper-case one in the spec
        // match as well.
        if (spec.sha256->size() != got.size() || !taxonomy::iequals_ascii(*spec.sha256, got))
            return fail("sha256 mismatch for {}: expected {}, got {}", spec.file, *spec.sha256, got);
    } else {
        applog::durable(fmt::format("[models] {} : sha256 unknown, checked by size only ({} bytes, sha256 {})",
                                    spec.id, length, got));
    }
    return ok();
}

// Copies the download to the staging file, flushed to disk before it is
// renamed into place.
Result<> copy_to(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open {}: {}", from.string(), last_errno().message());
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        const auto ec = last_errno();
        ::close(in);
        return fail("{}", ec.message());
    }
    std::vector<char> buf(1 << 20);
    Result<> r = ok();
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r = fail("read {}: {}", from.string(), last_errno().message());
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            // write may accept less than it was given: if it takes 600 of 1000 bytes, `done` is
            // 600 and the next round passes the remaining 400.
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                r = fail("{}", last_errno().message());
                break;
            }
            done += w;
        }
        // The break after a failed write leaves only the inner loop; this one stops the copying.
        if (!r) break;
    }
    // Without the flush, a crash after the rename could leave the final name on incomplete
    // content.
    if (r && ::fsync(out) != 0) r = fail("{}", last_errno().message());
    // close can report a write error that came late. It is kept only when there is no earlier
    // error, which would explain more.
    if (::close(out) != 0 && r) r = fail("{}", last_errno().message());
    ::close(in);
    return r;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The revision goes into the record only over a record that could be read:
// a malformed one is rewritten whole, but one that cannot be read (its
// revisions may still be there) is left alone.
Result<> record_revision(const fs::path& models_dir, const ResourceSpec& spec) {
    auto st = InstalledState::read(models_dir);
    if (!st && st.error().code() == "unreadable")
        return std::unexpected(std::move(st).error().context("write installed.json"));
    // Starts from the revisions already recorded, so the other resources keep theirs; only a
    // malformed record starts again from nothing.
    InstalledState state = st ? std::move(*st) : InstalledState{};
    state.versions.insert_or_assign(spec.id, spec.version);
    return state.save(models_dir);
}

Result<fs::path> unpack_and_place(const fs::path& download, const ResourceSpec& spec, const fs::path& models_dir,
                                  std::uint64_t length) {
    const fs::path staging = models_dir / (".staging-" + spec.id);
    const fs::path dest = spec.dest(models_dir);
    // An interrupted install may have left files here, which would otherwise mix with the new
    // ones.
    remove_quietly(staging);
    {
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("create staging dir"));
    }
    TRY_CTX(fmt::format("extract {}", spec.file), unzip_into(download, staging, unpack_bound(length)));

    std::vector<fs::path> top;
    {
        std::error_code ec;
        fs::directory_iterator it(staging, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("read staging dir"));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(Error(ec.message()).context("read staging dir"));
            const auto name = it->path().filename();
            // Metadata that macOS adds to archives. Counting it would make an archive with one
            // real entry look like one with several.
            if (name == "__MACOSX" || name == ".DS_Store") continue;
            top.push_back(it->path());
        }
    }
    if (top.empty()) {
        remove_quietly(staging);
        return fail("{} extracted to nothing", spec.file);
    }
    // A single top entry is installed as itself, so an archive holding only "model.bin" makes
    // `dest` a file. With "a" and "b" at the top, the staging folder becomes `dest` and holds
    // both.
    const fs::path source = top.size() == 1 ? top.front() : staging;
    if (auto placed = place(source, dest); !placed)
        return std::unexpected(
            std::move(placed).error().context(fmt::format("install {} → {}", spec.file, dest.string())));
    // Removes the emptied folder and any skipped metadata. When staging itself was placed, its
    // name has already been used up by place.
    if (source != staging) remove_quietly(staging);
    return dest;
}

Result<fs::path> copy_and_place(const fs::path& download, const ResourceSpec& spec, const fs::path& models_dir) {
    const fs::path tmp = models_dir / (".staging-" + spec.id);
    const fs::path dest = spec.dest(models_dir);
    // The zip path uses the same staging name for a folder, and a leftover folder would make
    // opening the file for writing fail.
    remove_quietly(tmp);
    if (auto w = copy_to(download, tmp); !w)
        return std::unexpected(std::move(w).error().context(fmt::format("write {} → {}", spec.file, tmp.string())));
    if (auto placed = place(tmp, dest); !placed)
        return std::unexpected(
            std::move(placed).error().context(fmt::format("install {} → {}", spec.file, dest.string())));
    return dest;
}

}  // namespace

// Also handles resources that are not archives, which are copied as they are. The order matters:
// names and content are checked before the models folder is touched, and the path returned is the
// final one even when the new version is still pending.
Result<fs::path> install_zip(const fs::path& download, const ResourceSpec& spec, const fs::path& models_dir) {
    TRY(check_resource_names(spec));
    std::error_code ec;
    const std::uint64_t length = fs::file_size(download, ec);
    if (ec) return fail("read {}: {}", download.string(), ec.message());
    TRY(verify_download(download, spec, length));

    fs::create_directories(models_dir, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("create models cache dir"));

    const fs::path dest = spec.is_zip() ? TRY(unpack_and_place(download, spec, models_dir, length))
                                        : TRY(copy_and_place(download, spec, models_dir));
    // Recorded also when the new version waits under its pending name: the
    // next apply puts it in place.
    TRY(record_revision(models_dir, spec));
    // At most one of these two acts: the first for an index whose id is not "index", the second
    // for the one whose id is. Coming last, they leave the former index alone when the
    // installation fails.
    retire_legacy_index(spec, models_dir);
    retire_shards(spec, models_dir);
    return dest;
}

// Going back to the single index file removes the other index files, which the log message below
// says would win over it at load. An index with the id "index" therefore has to install as
// "species.usearch", because any other file with this extension in the folder is deleted.
void retire_shards(const ResourceSpec& spec, const fs::path& models_dir) {
    if (spec.role != Role::Index || spec.id != "index") return;
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        // A name that starts with its only dot has no extension.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        // The extension is compared without regard to case, so "birds.USEARCH" is retired too.
        if (!taxonomy::iequals_ascii(std::string_view(name).substr(dot + 1), "usearch")) continue;
        if (name == "species.usearch") continue;
        // unlink does not remove folders, so a folder with such a name stays and is logged as a
        // failure.
        if (::unlink(p.c_str()) == 0)
            applog::durable(fmt::format("[models] fragment d'index retire (retour au fichier unique): {}", p.string()));
        else
            applog::durable(fmt::format("[models] impossible de retirer {}: {} — il primerait sur le monolithe au chargement",
                                        p.string(), last_errno().message()));
    }
}

// The opposite migration: once an index with another id is installed, the single "species.usearch"
// is removed.
void retire_legacy_index(const ResourceSpec& spec, const fs::path& models_dir) {
    if (spec.role != Role::Index || spec.id == "index") return;
    const fs::path legacy = models_dir / "species.usearch";
    // remove_all reports no error for a missing path, so without this test each later install
    // would log a removal that did not happen.
    if (!exists_quietly(legacy)) return;
    std::error_code ec;
    fs::remove_all(legacy, ec);
    if (!ec)
        applog::durable(fmt::format("[models] index monolithique retire apres migration: {}", legacy.string()));
    else
        applog::durable(fmt::format("[models] impossible de retirer {}: {} — il sera ignore au chargement",
                                    legacy.string(), ec.message()));
}

}  // namespace quillo_core::models
