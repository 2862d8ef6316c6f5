#include "core/sources/source_scan/walk.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include "core/decode/image_source.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/text/text.h"

namespace quillo_core::source_scan {

using quillo_core::taxonomy::iequals_ascii;
using quillo_core::taxonomy::trim_chars;
using quillo_core::path_text::path_text;
using quillo_core::taxonomy::utf8_lossy;

namespace {

constexpr std::uint64_t kProgressEvery = 500;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::uint64_t now_secs() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The final extension of a file name: the text after its last dot, when the
// name does not begin with that dot.
std::string_view final_ext(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The XMP sidecar path of a photo path: its extension replaced by "xmp".
std::string xmp_sidecar_of(std::string_view photo) {
    const std::size_t slash = photo.rfind('/');
    const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = photo.substr(name_at);
    const std::size_t dot = name.rfind('.');
    std::string out;
    if (dot == std::string_view::npos || dot == 0 || name == "..") {
        out = std::string(photo);
        out += ".xmp";
    } else {
        out = std::string(photo.substr(0, name_at + dot));
        out += ".xmp";
    }
    return out;
}

class Walker {
public:
    Walker(WalkFs& fs, const std::vector<std::string>& excluded, const WalkProgress& progress)
        : fs_(fs), excluded_(excluded), progress_(progress) {}

    WalkOutcome run(std::string_view root) {
        // The root arrives as stored text; the file system wants its bytes.
        const std::string root_path = path_text::path_bytes(root);
        root_ = root_path;
        struct ::stat st{};
        if (const int err = fs_.stat(root_path, st); err != 0) {
            fail(root_path, err, true);
            return finish();
        }
        count_entry();
        if (S_ISDIR(st.st_mode)) {
            // Links below are judged by where they really lead, against
            // where the root really is.
            if (fs_.real_path(root_path, real_root_) != 0) real_root_.clear();
            walk_dir(root_path, std::string(), 0);
        } else if (S_ISREG(st.st_mode)) {
            // A root that is a file is its own only entry.
            std::string_view name = root;
            if (const std::size_t s = name.rfind('/'); s != std::string_view::npos) name = name.substr(s + 1);
            WalkFs::Entry self;
            self.stat_err = 0;
            self.st = st;
            regular_file(root_path, name, std::string(), true, &self);
        } else if (const char* why = special_reason(st.st_mode)) {
            skip(root_path, why);
        }
        return finish();
    }

private:
    void count_entry() {
        ++entries_;
        if (entries_ % kProgressEvery == 0 && progress_) {
            progress_(fmt::format("{} files scanned \u00B7 {} photos found", entries_, out_.files.size()),
                      now_secs());
        }
    }

    void fail(const std::string& path, int err, bool at_root) {
        out_.unreadable.push_back(UnreadablePath{
            .path = path_text(path),
            .message = os_error_text(err),
            .at_root = at_root,
            .kind = source_health::IoClass::of(err),
        });
    }

    void skip(const std::string& path, std::string_view reason) {
        out_.skipped.push_back(SkippedPath{path_text(path), std::string(reason)});
    }

    // The reason code of a file that is neither a folder, a regular file nor
    // a link; none for those.
    static const char* special_reason(mode_t mode) {
        if (S_ISFIFO(mode)) return "fifo";
        if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
        if (S_ISSOCK(mode)) return "socket";
        return nullptr;
    }

    static const char* special_reason(unsigned char type) {
        switch (type) {
            case DT_FIFO: return "fifo";
            case DT_CHR:
            case DT_BLK: return "device";
            case DT_SOCK: return "socket";
            default: return nullptr;
        }
    }

    // A symbolic link below the root. Only a link to a photo inside the
    // source is followed, and only to list that photo once by its real path:
    // the walk reaches that path itself, so the link adds no second copy.
    // Following links any further would let a source reach outside itself or
    // run in circles.
    void symlink(const std::string& path) {
        struct ::stat st{};
        if (const int err = fs_.stat(path, st); err != 0) {
            if (err == ELOOP) skip(path, "symlink_loop");
            else if (err == ENOENT || err == ENOTDIR) skip(path, "symlink_dangling");
            else fail(path, err, false);
            return;
        }
        if (S_ISDIR(st.st_mode)) return skip(path, "symlink_to_folder");
        if (!S_ISREG(st.st_mode)) return skip(path, "symlink_to_special_file");
        std::string real;
        if (const int err = fs_.real_path(path, real); err != 0) return fail(path, err, false);
        if (real_root_.empty() || real.size() <= real_root_.size() + 1 || !real.starts_with(real_root_) ||
            (real_root_ != "/" && real[real_root_.size()] != '/'))
            return skip(path, "symlink_outside_source");
        const std::string_view inside = std::string_view(real).substr(real_root_.size() + (real_root_ == "/" ? 0 : 1));
        const std::size_t slash = inside.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? inside : inside.substr(slash + 1);
        if (!image_source::is_supported_photo(name)) return skip(path, "symlink_not_a_photo");
        const std::string rel = slash == std::string_view::npos ? std::string() : path_text(inside.substr(0, slash));
        if (!excluded_.empty() && is_excluded_dir(rel, excluded_)) return skip(path, "symlink_into_excluded_folder");
        std::string spelled = root_;
        if (spelled.empty() || spelled.back() != '/') spelled.push_back('/');
        spelled.append(inside);
        linked_.push_back(Linked{std::move(spelled), rel, st});
    }

    // Photos, sidecars and entries of unknown type are stat-ed with the listing.
    static bool wants_stat(std::string_view name, unsigned char type) {
        if (type == DT_UNKNOWN) return true;
        if (type != DT_REG) return false;
        const std::string_view ext = final_ext(name);
        return iequals_ascii(ext, "xmp") || iequals_ascii(ext, "dop") || image_source::is_supported_photo(name);
    }

    // The entry's lstat: from the listing when it was read there.
    int lstat_of(const std::string& path, const WalkFs::Entry& e, struct ::stat& st) {
        if (e.stat_err == 0) {
            st = e.st;
            return 0;
        }
        if (e.stat_err > 0) return e.stat_err;
        return fs_.lstat(path, st);
    }

    void walk_dir(const std::string& dir, const std::string& rel, int depth) {
        std::vector<WalkFs::Entry> entries;
        const int list_err = fs_.list_dir(dir, entries, &Walker::wants_stat);
        const bool slash_end = !dir.empty() && dir.back() == '/';
        std::string child;
        for (const WalkFs::Entry& e : entries) {
            child.assign(dir);
            if (!slash_end) child.push_back('/');
            child.append(e.name);
            unsigned char type = e.type;
            if (type == DT_UNKNOWN) {
                struct ::stat st{};
                if (const int err = lstat_of(child, e, st); err != 0) {
                    fail(child, err, false);
                    continue;
                }
                type = S_ISDIR(st.st_mode)    ? DT_DIR
                       : S_ISREG(st.st_mode)  ? DT_REG
                       : S_ISLNK(st.st_mode)  ? DT_LNK
                       : S_ISFIFO(st.st_mode) ? DT_FIFO
                       : S_ISCHR(st.st_mode)  ? DT_CHR
                       : S_ISBLK(st.st_mode)  ? DT_BLK
                       : S_ISSOCK(st.st_mode) ? DT_SOCK
                                              : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                std::string child_rel = rel.empty() ? path_text(e.name) : rel + "/" + path_text(e.name);
                if (!excluded_.empty() && is_excluded_dir(child_rel, excluded_)) continue;
                count_entry();
                walk_dir(child, child_rel, depth + 1);
                continue;
            }
            count_entry();
            if (type == DT_REG) regular_file(child, e.name, rel, false, &e);
            else if (type == DT_LNK) symlink(child);
            else if (const char* why = special_reason(type)) skip(child, why);
        }
        if (list_err != 0) fail(dir, list_err, depth == 0);
    }

    void regular_file(const std::string& path, std::string_view name, const std::string& rel, bool at_root,
                      const WalkFs::Entry* listed = nullptr) {
        const auto read_stat = [&](struct ::stat& st) { return listed ? lstat_of(path, *listed, st) : fs_.lstat(path, st); };
        const std::string_view ext = final_ext(name);
        const bool xmp = iequals_ascii(ext, "xmp");
        const bool dop = !xmp && iequals_ascii(ext, "dop");
        if (xmp || dop) {
            struct ::stat st{};
            if (read_stat(st) != 0) return;  // looks as if there were no sidecar
            const FileStat fst = stat_of(st);
            (xmp ? xmp_ : dop_).insert_or_assign(path_text(path), SidecarStat{fst.mtime, fst.size});
            return;
        }
        if (!image_source::is_supported_photo(name)) return;
        struct ::stat st{};
        if (const int err = read_stat(st); err != 0) {
            fail(path, err, at_root);
            return;
        }
        const FileStat fst = stat_of(st);
        out_.files.push_back(ScannedFile{
            .sidecar = std::nullopt,
            .dop = std::nullopt,
            .path = path_text(path),
            .rel_dir = rel,
            .mtime = fst.mtime,
            .size = fst.size,
            .ino = fst.ino,
        });
    }

    WalkOutcome finish() {
        // A linked photo the walk did not reach by its own path (its folder
        // was unreadable, say) is listed through the link, once.
        if (!linked_.empty()) {
            std::unordered_set<std::string> listed;
            for (const ScannedFile& f : out_.files) listed.insert(f.path);
            for (Linked& l : linked_) {
                std::string text = path_text(l.path);
                if (!listed.insert(text).second) continue;
                const FileStat fst = stat_of(l.st);
                out_.files.push_back(ScannedFile{.sidecar = std::nullopt,
                                                 .dop = std::nullopt,
                                                 .path = std::move(text),
                                                 .rel_dir = l.rel,
                                                 .mtime = fst.mtime,
                                                 .size = fst.size,
                                                 .ino = fst.ino});
            }
        }
        if (!xmp_.empty() || !dop_.empty()) {
            for (ScannedFile& f : out_.files) {
                if (!xmp_.empty()) {
                    if (auto it = xmp_.find(xmp_sidecar_of(f.path)); it != xmp_.end()) f.sidecar = it->second;
                }
                if (!dop_.empty()) {
                    for (const std::filesystem::path& cand : dop::dop_paths(f.path)) {
                        if (auto it = dop_.find(cand.native()); it != dop_.end()) {
                            f.dop = it->second;
                            break;
                        }
                    }
                }
            }
        }
        return std::move(out_);
    }

    // A photo reached through a link, in the root's spelling.
    struct Linked {
        std::string path;
        std::string rel;
        struct ::stat st;
    };

    WalkFs& fs_;
    std::string root_;
    std::string real_root_;  // empty when it could not be resolved: no link is followed
    std::vector<Linked> linked_;
    const std::vector<std::string>& excluded_;
    const WalkProgress& progress_;
    WalkOutcome out_;
    std::unordered_map<std::string, SidecarStat> xmp_;
    std::unordered_map<std::string, SidecarStat> dop_;
    std::uint64_t entries_ = 0;
};

}  // namespace

const UnreadablePath* WalkOutcome::root_error() const {
    for (const UnreadablePath& u : unreadable)
        if (u.at_root) return &u;
    return nullptr;
}

int WalkFs::lstat(const std::string& path, struct ::stat& out) {
    return ::lstat(path.c_str(), &out) == 0 ? 0 : errno;
}

int WalkFs::stat(const std::string& path, struct ::stat& out) {
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

int WalkFs::real_path(const std::string& path, std::string& out) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return errno;
    out.assign(real);
    std::free(real);
    return 0;
}

int WalkFs::list_dir(const std::string& path, std::vector<Entry>& out, const WantStat& want_stat) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return errno;
    const int fd = ::dirfd(d);
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        Entry& entry = out.emplace_back();
        entry.name = n;
        entry.type = e->d_type;
        if (want_stat && want_stat(entry.name, entry.type))
            entry.stat_err = ::fstatat(fd, n, &entry.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    ::closedir(d);
    return err;
}

WalkOutcome walk_source_checked(std::string_view root, const std::vector<std::string>& excluded,
                                const WalkProgress& progress, WalkFs* fs) {
    WalkFs real;
    Walker w(fs != nullptr ? *fs : real, excluded, progress);
    return w.run(root);
}

std::string rel_dir_of(std::string_view root, std::string_view file_path) {
    // Components of a path, "." pieces and empty pieces dropped (a leading
    // "/" is a component of its own so that absolute and relative differ).
    const auto components = [](std::string_view p) {
        std::vector<std::string_view> out;
        if (!p.empty() && p.front() == '/') out.push_back("/");
        std::size_t i = 0;
        while (i <= p.size()) {
            const std::size_t j = std::min(p.find('/', i), p.size());
            const std::string_view piece = p.substr(i, j - i);
            if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
            i = j + 1;
        }
        return out;
    };
    std::vector<std::string_view> file = components(file_path);
    if (file.empty() || (file.size() == 1 && file[0] == "/")) return {};
    file.pop_back();  // the parent
    const std::vector<std::string_view> base = components(root);
    if (base.size() > file.size()) return {};
    for (std::size_t i = 0; i < base.size(); ++i)
        if (base[i] != file[i]) return {};
    std::string out;
    for (std::size_t i = base.size(); i < file.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out.append(utf8_lossy(file[i]));
    }
    return out;
}

FileStat stat_of(const struct ::stat& st) {
    const auto secs = st.st_mtim.tv_sec;
    return FileStat{
        .mtime = secs > 0 ? static_cast<std::uint64_t>(secs) : 0,
        .size = static_cast<std::uint64_t>(st.st_size),
        .ino = static_cast<std::uint64_t>(st.st_ino),
    };
}

std::optional<FileStat> file_stat(const std::string& path) {
    struct ::stat st{};
    if (::lstat(path_text::path_bytes(path).c_str(), &st) != 0) return std::nullopt;
    return stat_of(st);
}

std::optional<FileStat> file_stat_quick(const std::string& path) { return file_stat(path); }

bool is_excluded_dir(std::string_view rel_dir, const std::vector<std::string>& excluded) {
    const std::string_view dir = trim_chars(rel_dir, "/");
    for (const std::string& raw : excluded) {
        const std::string_view e = trim_chars(raw, "/");
        if (e.empty()) continue;
        if (dir == e) return true;
        if (dir.size() > e.size() && dir.starts_with(e) && dir[e.size()] == '/') return true;
    }
    return false;
}

std::optional<std::string> normalize_excluded_dir(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = text.size();
        const std::string_view piece = text.substr(i, j - i);
        if (piece == "..") return std::nullopt;
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
        i = j + 1;
    }
    if (pieces.empty()) return std::nullopt;
    std::string out;
    for (const std::string_view p : pieces) {
        if (!out.empty()) out.push_back('/');
        out.append(p);
    }
    return out;
}

}  // namespace quillo_core::source_scan
