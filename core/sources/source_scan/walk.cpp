#include "core/sources/source_scan/walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>

#include "core/decode/image_source.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_core::source_scan {

using quillo_core::taxonomy::iequals_ascii;
using quillo_core::taxonomy::trim_chars;
using quillo_core::path_text::path_text;
using quillo_core::taxonomy::utf8_lossy;

namespace {

constexpr std::uint64_t kProgressEvery = 500;

// The threads that list folders at once: the listing and the stat of each
// entry wait on the kernel, which serves several threads side by side, but
// a few are enough to keep a disk's queue full.
constexpr unsigned kMaxWalkThreads = 8;

std::size_t walk_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWalkThreads);
}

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

// The walk of one folder source, spread over a few threads: each folder is
// listed by whichever thread takes it, and its findings are kept apart
// until the end, when they are put back together in the order a single
// depth-first walk would have produced them.
class Walker {
public:
    Walker(WalkFs& fs, const std::vector<std::string>& excluded, const WalkProgress& progress)
        : fs_(fs), excluded_(excluded), progress_(progress) {}

    WalkOutcome run(std::string_view root) {
        // The root arrives as stored text; the file system wants its bytes.
        const std::string root_path = path_text::path_bytes(root);
        root_ = root_path;
        WalkOutcome out;
        struct ::stat st{};
        if (const int err = fs_.stat(root_path, st); err != 0) {
            record_fail(out.unreadable, root_path, err, true);
            return out;
        }
        count_entry();
        if (S_ISDIR(st.st_mode)) {
            // Links below are judged by where they really lead, against
            // where the root really is.
            if (fs_.real_path(root_path, real_root_) != 0) real_root_.clear();
            DirOut top;
            top.dir_text = path_text(root_path);
            walk_all(Job{root_path, std::string(), 0, &top});
            std::vector<Linked> linked;
            out.files.reserve(count_files(top));
            flatten(top, out, linked);
            finish(top, out, linked);
        } else if (S_ISREG(st.st_mode)) {
            // A root that is a file is its own only entry.
            std::string_view name = root;
            if (const std::size_t s = name.rfind('/'); s != std::string_view::npos) name = name.substr(s + 1);
            WalkFs::Entry self;
            self.stat_err = 0;
            self.st = st;
            DirOut top;
            regular_file(top, root_path, path_text(root_path), name, std::string(), true, &self);
            out.files = std::move(top.files);
            out.unreadable = std::move(top.unreadable);
        } else if (const char* why = special_reason(st.st_mode)) {
            out.skipped.push_back(SkippedPath{path_text(root_path), std::string(why)});
        }
        return out;
    }

private:
    // A photo reached through a link, in the root's spelling.
    struct Linked {
        std::string path;
        std::string rel;
        struct ::stat st;
    };

    // What one folder's listing gave, in listing order, and where in those
    // lists each of its sub-folders' own findings belong.
    struct DirOut {
        struct Child {
            std::size_t files, unreadable, skipped, linked;
            std::unique_ptr<DirOut> out;
        };
        std::string dir_text;  // the folder as path text
        std::vector<ScannedFile> files;
        std::vector<UnreadablePath> unreadable;
        std::vector<SkippedPath> skipped;
        std::vector<Linked> linked;
        std::vector<Child> children;
        // The folder's XMP and .dop sidecars by file name (path text).
        std::vector<std::pair<std::string, SidecarStat>> xmp, dop;
    };

    // A folder to list: its bytes, its relative folder text, its depth, and
    // where its findings go.
    struct Job {
        std::string dir;
        std::string rel;
        int depth = 0;
        DirOut* out = nullptr;
    };

    void count_entry() {
        const std::uint64_t n = entries_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % kProgressEvery == 0 && progress_) {
            // One report at a time: the caller's function need not be
            // safe to run on two threads at once.
            std::lock_guard lock(progress_mu_);
            progress_(fmt::format("{} files scanned \u00B7 {} photos found", n,
                                  photos_.load(std::memory_order_relaxed)),
                      now_secs());
        }
    }

    static void record_fail(std::vector<UnreadablePath>& into, const std::string& path, int err, bool at_root) {
        into.push_back(UnreadablePath{
            .path = path_text(path),
            .message = os_error_text(err),
            .at_root = at_root,
            .kind = source_health::IoClass::of(err),
        });
    }

    static void skip(DirOut& out, const std::string& path, std::string_view reason) {
        out.skipped.push_back(SkippedPath{path_text(path), std::string(reason)});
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
    void symlink(DirOut& out, const std::string& path) {
        struct ::stat st{};
        if (const int err = fs_.stat(path, st); err != 0) {
            if (err == ELOOP) skip(out, path, "symlink_loop");
            else if (err == ENOENT || err == ENOTDIR) skip(out, path, "symlink_dangling");
            else record_fail(out.unreadable, path, err, false);
            return;
        }
        if (S_ISDIR(st.st_mode)) return skip(out, path, "symlink_to_folder");
        if (!S_ISREG(st.st_mode)) return skip(out, path, "symlink_to_special_file");
        std::string real;
        if (const int err = fs_.real_path(path, real); err != 0) return record_fail(out.unreadable, path, err, false);
        if (real_root_.empty() || real.size() <= real_root_.size() + 1 || !real.starts_with(real_root_) ||
            (real_root_ != "/" && real[real_root_.size()] != '/'))
            return skip(out, path, "symlink_outside_source");
        const std::string_view inside = std::string_view(real).substr(real_root_.size() + (real_root_ == "/" ? 0 : 1));
        const std::size_t slash = inside.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? inside : inside.substr(slash + 1);
        if (!image_source::is_supported_photo(name)) return skip(out, path, "symlink_not_a_photo");
        const std::string rel = slash == std::string_view::npos ? std::string() : path_text(inside.substr(0, slash));
        if (!excluded_.empty() && is_excluded_dir(rel, excluded_))
            return skip(out, path, "symlink_into_excluded_folder");
        std::string spelled = root_;
        if (spelled.empty() || spelled.back() != '/') spelled.push_back('/');
        spelled.append(inside);
        out.linked.push_back(Linked{std::move(spelled), rel, st});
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

    // Lists the folders of the tree on this thread and on helpers started
    // while there are more folders waiting than threads taking them.
    void walk_all(Job top) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(top));
        }
        work();
        std::vector<std::thread> helpers;
        {
            std::lock_guard lock(mu_);
            helpers = std::move(helpers_);
        }
        for (std::thread& t : helpers) t.join();
        if (error_) std::rethrow_exception(error_);
    }

    // Takes folders until none is left or being listed.
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty() || busy_ == 0; });
            if (stop_ || (jobs_.empty() && busy_ == 0)) break;
            Job job = std::move(jobs_.back());
            jobs_.pop_back();
            ++busy_;
            lock.unlock();
            try {
                walk_dir(job);
            } catch (...) {
                lock.lock();
                if (!error_) error_ = std::current_exception();
                stop_ = true;
                --busy_;
                break;
            }
            lock.lock();
            --busy_;
        }
        cv_.notify_all();
    }

    void add_job(Job job) {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
        // Every thread is busy and another folder waits: one more helps.
        if (busy_ >= 1 + helpers_.size() && helpers_.size() + 1 < max_threads_ && !stop_) {
            try {
                helpers_.emplace_back([this] { helper_body(); });
                return;
            } catch (const std::system_error&) {
                // No thread to be had: the threads already running take it.
            }
        }
        cv_.notify_one();
    }

    void helper_body() {
        ::pthread_setname_np(::pthread_self(), "quillo-walk");
        try {
            work();
        } catch (...) {
            // work() keeps its own errors; nothing may leave a thread.
            applog::durable("folder walk: a helper thread stopped on an unexpected error");
        }
    }

    void walk_dir(const Job& job) {
        DirOut& out = *job.out;
        std::vector<WalkFs::Entry> entries;
        const int list_err = fs_.list_dir(job.dir, entries, &Walker::wants_stat);
        const bool slash_end = !job.dir.empty() && job.dir.back() == '/';
        std::string child;
        for (const WalkFs::Entry& e : entries) {
            child.assign(job.dir);
            if (!slash_end) child.push_back('/');
            child.append(e.name);
            unsigned char type = e.type;
            if (type == DT_UNKNOWN) {
                struct ::stat st{};
                if (const int err = lstat_of(child, e, st); err != 0) {
                    record_fail(out.unreadable, child, err, false);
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
                const std::string name_text = path_text(e.name);
                std::string child_rel = job.rel.empty() ? name_text : job.rel + "/" + name_text;
                if (!excluded_.empty() && is_excluded_dir(child_rel, excluded_)) continue;
                count_entry();
                auto sub = std::make_unique<DirOut>();
                sub->dir_text = out.dir_text;
                if (!slash_end) sub->dir_text.push_back('/');
                sub->dir_text += name_text;
                DirOut* sub_out = sub.get();
                out.children.push_back(DirOut::Child{out.files.size(), out.unreadable.size(), out.skipped.size(),
                                                     out.linked.size(), std::move(sub)});
                add_job(Job{child, std::move(child_rel), job.depth + 1, sub_out});
                continue;
            }
            count_entry();
            if (type == DT_REG) {
                std::string text = out.dir_text;
                if (!slash_end) text.push_back('/');
                text += path_text(e.name);
                regular_file(out, child, std::move(text), e.name, job.rel, false, &e);
            } else if (type == DT_LNK) {
                symlink(out, child);
            } else if (const char* why = special_reason(type)) {
                skip(out, child, why);
            }
        }
        if (list_err != 0) record_fail(out.unreadable, job.dir, list_err, job.depth == 0);
        attach_sidecars(out);
    }

    // `path` is the file's bytes, `text` its path text.
    void regular_file(DirOut& out, const std::string& path, std::string text, std::string_view name,
                      const std::string& rel, bool at_root, const WalkFs::Entry* listed) {
        const auto read_stat = [&](struct ::stat& st) { return listed ? lstat_of(path, *listed, st) : fs_.lstat(path, st); };
        const std::string_view ext = final_ext(name);
        const bool xmp = iequals_ascii(ext, "xmp");
        const bool dop = !xmp && iequals_ascii(ext, "dop");
        if (xmp || dop) {
            struct ::stat st{};
            if (read_stat(st) != 0) return;  // looks as if there were no sidecar
            const FileStat fst = stat_of(st);
            (xmp ? out.xmp : out.dop).emplace_back(path_text(name), SidecarStat{fst.mtime, fst.size});
            return;
        }
        if (!image_source::is_supported_photo(name)) return;
        struct ::stat st{};
        if (const int err = read_stat(st); err != 0) {
            record_fail(out.unreadable, path, err, at_root);
            return;
        }
        const FileStat fst = stat_of(st);
        out.files.push_back(ScannedFile{
            .sidecar = std::nullopt,
            .dop = std::nullopt,
            .path = std::move(text),
            .rel_dir = rel,
            .mtime = fst.mtime,
            .size = fst.size,
            .ino = fst.ino,
        });
        photos_.fetch_add(1, std::memory_order_relaxed);
    }

    // Gives the photos of one folder the sidecars found beside them: the
    // XMP of the same name with its extension replaced, and the first .dop
    // of the DxO names that exists.
    static void attach_sidecars(DirOut& out) {
        if (out.files.empty() || (out.xmp.empty() && out.dop.empty())) return;
        const auto by_name = [](const std::vector<std::pair<std::string, SidecarStat>>& list) {
            std::unordered_map<std::string_view, SidecarStat> m;
            m.reserve(list.size());
            for (const auto& [name, st] : list) m.insert_or_assign(name, st);
            return m;
        };
        const auto xmp = by_name(out.xmp);
        const auto dop = by_name(out.dop);
        for (ScannedFile& f : out.files) {
            const std::size_t slash = f.path.rfind('/');
            const std::string_view name = std::string_view(f.path).substr(slash == std::string::npos ? 0 : slash + 1);
            if (!xmp.empty()) {
                if (auto it = xmp.find(xmp_sidecar_of(name)); it != xmp.end()) f.sidecar = it->second;
            }
            if (!dop.empty()) {
                for (const std::filesystem::path& cand : dop::dop_paths(std::filesystem::path(name))) {
                    if (auto it = dop.find(cand.native()); it != dop.end()) {
                        f.dop = it->second;
                        break;
                    }
                }
            }
        }
    }

    // Appends the findings of `d` and of its sub-folders, in walk order.
    static void flatten(DirOut& d, WalkOutcome& out, std::vector<Linked>& linked) {
        std::size_t f = 0, u = 0, s = 0, l = 0;
        const auto up_to = [&](std::size_t nf, std::size_t nu, std::size_t ns, std::size_t nl) {
            for (; f < nf; ++f) out.files.push_back(std::move(d.files[f]));
            for (; u < nu; ++u) out.unreadable.push_back(std::move(d.unreadable[u]));
            for (; s < ns; ++s) out.skipped.push_back(std::move(d.skipped[s]));
            for (; l < nl; ++l) linked.push_back(std::move(d.linked[l]));
        };
        for (DirOut::Child& c : d.children) {
            up_to(c.files, c.unreadable, c.skipped, c.linked);
            flatten(*c.out, out, linked);
        }
        up_to(d.files.size(), d.unreadable.size(), d.skipped.size(), d.linked.size());
    }

    static std::size_t count_files(const DirOut& d) {
        std::size_t n = d.files.size();
        for (const DirOut::Child& c : d.children) n += count_files(*c.out);
        return n;
    }

    // Every folder's sidecars by full path text, for the photos listed
    // through a link.
    static void collect_sidecars(const DirOut& d, std::unordered_map<std::string, SidecarStat>& xmp,
                                 std::unordered_map<std::string, SidecarStat>& dop) {
        const bool slash_end = !d.dir_text.empty() && d.dir_text.back() == '/';
        for (const auto* list : {&d.xmp, &d.dop}) {
            auto& into = list == &d.xmp ? xmp : dop;
            for (const auto& [name, st] : *list)
                into.insert_or_assign(d.dir_text + (slash_end ? "" : "/") + name, st);
        }
        for (const DirOut::Child& c : d.children) collect_sidecars(*c.out, xmp, dop);
    }

    void finish(const DirOut& top, WalkOutcome& out, std::vector<Linked>& linked) {
        // A linked photo the walk did not reach by its own path (its folder
        // was unreadable, say) is listed through the link, once.
        if (linked.empty()) return;
        std::unordered_set<std::string> listed;
        for (const ScannedFile& f : out.files) listed.insert(f.path);
        const std::size_t own = out.files.size();
        for (Linked& l : linked) {
            std::string text = path_text(l.path);
            if (!listed.insert(text).second) continue;
            const FileStat fst = stat_of(l.st);
            out.files.push_back(ScannedFile{.sidecar = std::nullopt,
                                            .dop = std::nullopt,
                                            .path = std::move(text),
                                            .rel_dir = l.rel,
                                            .mtime = fst.mtime,
                                            .size = fst.size,
                                            .ino = fst.ino});
        }
        if (out.files.size() == own) return;
        std::unordered_map<std::string, SidecarStat> xmp, dop;
        collect_sidecars(top, xmp, dop);
        for (std::size_t i = own; i < out.files.size(); ++i) {
            ScannedFile& f = out.files[i];
            if (auto it = xmp.find(xmp_sidecar_of(f.path)); it != xmp.end()) f.sidecar = it->second;
            for (const std::filesystem::path& cand : dop::dop_paths(f.path)) {
                if (auto it = dop.find(cand.native()); it != dop.end()) {
                    f.dop = it->second;
                    break;
                }
            }
        }
    }

    WalkFs& fs_;
    std::string root_;
    std::string real_root_;  // empty when it could not be resolved: no link is followed
    const std::vector<std::string>& excluded_;
    const WalkProgress& progress_;
    std::atomic<std::uint64_t> entries_{0};
    std::atomic<std::uint64_t> photos_{0};
    std::mutex progress_mu_;

    // The folders waiting to be listed, and the threads listing them.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Job> jobs_;
    std::vector<std::thread> helpers_;
    std::size_t busy_ = 0;
    std::size_t max_threads_ = walk_threads();
    bool stop_ = false;
    std::exception_ptr error_;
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
    return rel_dir_under(root, file_path).value_or("");
}

std::optional<std::string> rel_dir_under(std::string_view root, std::string_view file_path) {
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
    if (file.empty() || (file.size() == 1 && file[0] == "/")) return std::nullopt;
    file.pop_back();  // the parent
    const std::vector<std::string_view> base = components(root);
    if (base.size() > file.size()) return std::nullopt;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (base[i] != file[i]) return std::nullopt;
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
