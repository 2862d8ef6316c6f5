/*
 * Holds both ends of a conversation between two processes. In the parent, render() takes the slot
 * lock, spawns a child if the slot is empty, writes one request and blocks in the child's
 * ReplyReader until the reply is complete. The watchdog thread never takes that lock, since a
 * stuck render would be holding it; it sees the exchange only through the atomics REQ_STARTED and
 * CHILD_PID, whose order of updates therefore matters. In the child, run_child answers requests
 * strictly one by one until its input closes.
 */
#include "app/photos/apple_helper.h"
#include "app/platform/child_spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/support/applog.h"

extern char** environ;

namespace quillo_tauri::server::apple_helper {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quillo_core::fail;

std::string errno_text(int e) { return std::strerror(e); }

// Returns a view into the argument, so the caller's string must outlive it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Writes all of `data`; a closed pipe is an error, never a SIGPIPE that
// would end the whole process.
quillo_core::Result<> write_all(int fd, const void* data, std::size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // A SIGPIPE caused by write goes to the writing thread, so blocking it in this thread is
    // enough and the other threads keep their masks.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const auto* p = static_cast<const char*>(data);
    int err = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved at once, because the signal calls below may change errno.
            err = errno;
            break;
        }
        // A pipe may accept only part of the data; the loop goes on with the rest.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    if (err == EPIPE) {
        // The pending signal has to be consumed before the old mask returns, or it would be
        // delivered at that moment. The zero timeout keeps this from blocking when none is
        // pending.
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);  // the pending one, if any
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err) return fail("{}", errno_text(err));
    return {};
}

// No lock guards these settings and the watchdog reads them on every tick, so they must be changed
// before the first render starts that thread.
HelperSettings& settings() {
    static HelperSettings s;
    return s;
}

}  // namespace

std::atomic<std::uint64_t> REQ_STARTED{0};
std::atomic<int> CHILD_PID{0};

// ---- parent side

struct Helper {
    // Here and in the two descriptors, -1 means there is nothing to release, and end_child skips
    // it.
    pid_t pid = -1;
    int in = -1;   // the child's standard input
    int out = -1;  // the child's standard output
    // Lives as long as the child because it may hold bytes already read from the pipe; a new child
    // needs a new reader.
    std::unique_ptr<ReplyReader> reader;
};

namespace {

// Touch this only while holding helper_slot_lock().
std::optional<Helper>& slot() {
    static std::optional<Helper> s;
    return s;
}

quillo_core::Result<Helper> spawn_child() {
    const std::filesystem::path exe = settings().exe;
    int to_child[2], from_child[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
    // of its own input, it would never see that input close. The copies that dup2 makes on 0 and 1
    // lose the flag and stay open.
    if (::pipe2(to_child, O_CLOEXEC) != 0) return fail("{}", errno_text(errno));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        // Kept before the closes, which may overwrite errno.
        const int e = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return fail("{}", errno_text(e));
    }
    // A frame is a few megabytes: a pipe of the default 64 KiB hands it
    // over in dozens of wake-ups of each side. A larger one is asked for;
    // without it (a lower system limit) the frames still arrive.
    (void)::fcntl(from_child[1], F_SETPIPE_SZ, 1 << 20);
    platform::ChildSpawn child;
    posix_spawn_file_actions_adddup2(child.actions(), to_child[0], 0);
    posix_spawn_file_actions_adddup2(child.actions(), from_child[1], 1);
    std::string exe_s = exe.string();
    std::string flag = "--photokit-helper";
    char* argv[] = {exe_s.data(), flag.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number, so rc is what gets reported. The parent then drops its
    // copies of the child's ends on success and failure alike: while it held the write end of
    // from_child, the death of the child would never show as end of input.
    const int rc = posix_spawn(&pid, exe_s.c_str(), child.file_actions(), child.attributes(), argv, environ);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return fail("{}", errno_text(rc));
    }
    Helper h;
    h.pid = pid;
    h.in = to_child[1];
    h.out = from_child[0];
    // The callback captures the number, not h, because h is moved to the caller on return.
    const int fd = h.out;
    h.reader = std::make_unique<ReplyReader>(
        [fd](std::uint8_t* buf, std::size_t len) -> long {
            for (;;) {
                const ssize_t n = ::read(fd, buf, len);
                if (n < 0 && errno == EINTR) continue;
                return static_cast<long>(n);
            }
        },
        [](std::string_view stray) { quillo_core::applog::write_stderr(fmt::format("[helper] {}\n", stray)); });
    return h;
}

// Call with the slot lock held. The process id is withdrawn from the watchdog first, because once
// waitpid has reaped the child the system may give that id to another process. SIGKILL cannot be
// caught, and a child that is already dead is still reaped here.
void end_child(Helper& h) {
    CHILD_PID.store(0);
    if (h.pid > 0) {
        ::kill(h.pid, SIGKILL);
        int status = 0;
        while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (h.in >= 0) ::close(h.in);
    if (h.out >= 0) ::close(h.out);
    // Back to the -1 defaults, so a second call would do nothing.
    h = Helper{};
}

std::uint64_t seconds_since_boot() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - boot_instant()).count());
}

void watchdog_loop() {
    pthread_setname_np(pthread_self(), "pk-watchdog");
    for (;;) {
        try {
            std::this_thread::sleep_for(settings().tick);
            const std::uint64_t started = REQ_STARTED.load();
            // Zero means idle, which is why render() never stores it as a start time.
            if (started == 0) continue;
            const std::uint64_t now = seconds_since_boot();
            // The start is raised to 1 during the first second, when now may still be 0; the
            // comparison keeps the unsigned subtraction from wrapping.
            const std::uint64_t age = now > started ? now - started : 0;
            // With the default 180 s, a request started at second 100 is left alone at 279 and
            // killed from 280 on, at the first tick that notices.
            if (age < settings().kill_after_s) continue;
            // The stuck request holds the slot: the child is reached through
            // its process id alone, and the request cleans up when its read ends.
            const int pid = CHILD_PID.load();
            // Still the same request on the same child: never signal a
            // process id that a finished exchange already gave back.
            if (pid > 0 && REQ_STARTED.load() == started && CHILD_PID.load() == pid) {
                quillo_core::applog::write_stderr(
                    fmt::format("[quillo] helper PhotoKit fige depuis {}s — on le tue\n", age));
                ::kill(pid, SIGKILL);
            }
        } catch (...) {
            // An exception leaving a thread function would terminate the process.
            quillo_core::applog::durable("pk-watchdog: unexpected failure, carrying on");
        }
    }
}

}  // namespace

std::mutex& helper_slot_lock() {
    static std::mutex m;
    return m;
}

std::chrono::steady_clock::time_point boot_instant() {
    static const auto T0 = std::chrono::steady_clock::now();
    return T0;
}

void start_watchdog() {
    static std::once_flag ONCE;
    // The reference instant is fixed before the thread starts and before render() takes its first
    // time, so both measure from the same origin.
    std::call_once(ONCE, [] {
        (void)boot_instant();
        std::thread(watchdog_loop).detach();
    });
}

void set_helper_settings_for_tests(HelperSettings s) { settings() = std::move(s); }

int helper_pid_for_tests() {
    // Waits for a render in progress, and must not be called by a thread that already holds the
    // lock.
    std::lock_guard lock(helper_slot_lock());
    return slot() ? slot()->pid : 0;
}

quillo_core::Result<Rendered> render(const std::string& local_id, std::uint32_t target, bool analyse) {
    start_watchdog();
    // Held for the whole exchange: replies carry no request id, so they match their requests only
    // because one is in flight at a time.
    std::lock_guard lock(helper_slot_lock());
    auto& s = slot();
    if (!s) {
        // If the spawn fails, the slot stays empty and the next call tries again.
        s = TRY(spawn_child());
        CHILD_PID.store(s->pid);
    }
    const std::uint64_t started = std::max<std::uint64_t>(seconds_since_boot(), 1);
    // Set before the write, so a child that stops reading its input is also timed.
    REQ_STARTED.store(started);
    // A lambda, so that an early return by TRY lands in result instead of leaving render() past
    // the cleanup below.
    auto exchange = [&]() -> quillo_core::Result<Rendered> {
        const std::string line = request_line(Request{local_id, target, analyse}) + "\n";
        TRY(write_all(s->in, line.data(), line.size()));
        return s->reader->next();
    };
    auto result = exchange();
    REQ_STARTED.store(0);
    // This includes an error the child reported in good order. The stream may hold leftovers of a
    // broken reply that the next request would take for its own, so the child is not reused.
    if (!result) {
        end_child(*s);
        s.reset();
    }
    return result;
}

// ---- child side

std::string photokit_probe_line(apple_photos::PhotoKitAccess& access) {
    const int status = access.authorization_status();
    const auto assets = access.enumerate_assets();
    std::string rendered = "aucun actif";
    if (!assets.empty()) {
        // One render of the first asset stands for the library; its failure becomes text in the
        // line, not an error for the caller.
        auto r = access.render_rgba(assets.front().local_id, 800, false);
        if (!r)
            rendered = "erreur: " + r.error().to_string();
        else if (const auto* f = r->frame())
            rendered = fmt::format("{}x{}", f->width, f->height);
        else
            rendered = "indisponible";
    }
    ordered_json j;
    j["status"] = status;
    j["assets"] = assets.size();
    j["render"] = rendered;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void run_child() {
    // A process of this platform shows no Dock icon: nothing to transform.
    apple_photos::PhotoKitAccess access(platform::make_photokit());
    std::FILE* out = stdout;
    ReplyReader::ReadFn read_in = [](std::uint8_t* buf, std::size_t len) -> long {
        for (;;) {
            const ssize_t n = ::read(0, buf, len);
            if (n < 0 && errno == EINTR) continue;
            return static_cast<long>(n);
        }
    };
    // Reads request lines with the same bounded line reader as the parent.
    std::uint8_t buf[8192];
    // Kept outside the lambda, because one read may bring several requests and the rest must wait
    // for the next call.
    std::size_t pos = 0, len = 0;
    auto next_line = [&]() -> std::optional<std::string> {
        std::string l;
        for (;;) {
            if (pos == len) {
                const long n = read_in(buf, sizeof buf);
                if (n <= 0) return std::nullopt;
                pos = 0;
                len = static_cast<std::size_t>(n);
            }
            const auto* start = buf + pos;
            const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', len - pos));
            const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len - pos;
            if (l.size() + take <= kMaxLine) l.append(reinterpret_cast<const char*>(start), take);
            pos += take;
            if (nl) {
                ++pos;
                return l;
            }
        }
    };
    for (;;) {
        auto l = next_line();
        // Input ends when the parent closes the pipe or dies, so the child does not outlive it for
        // long. _Exit skips destructors and stdio flushing; replies were flushed as they were
        // written.
        if (!l) std::_Exit(0);
        const std::string_view t = trim(*l);
        if (t.empty()) continue;
        auto req = parse_request(t);
        if (!req) {
            // The parent is blocked waiting for a line, so even an unreadable request is answered.
            // This object has no "kind", which makes ReplyReader::next() fail with the payload in
            // its message.
            ordered_json j;
            j["err"] = "requete illisible: " + req.error();
            const std::string reply =
                std::string(kMarker) + j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            (void)std::fwrite(reply.data(), 1, reply.size(), out);
            (void)std::fflush(out);
            continue;
        }
        auto outcome = access.render_rgba(req->id, req->target, req->analyse);
        const std::string reply = reply_line(outcome);
        (void)std::fwrite(reply.data(), 1, reply.size(), out);
        // The pixels follow the line feed directly, with no separator; their number is the "len"
        // of the line. The flush after them matters, as the parent waits for the last byte.
        if (outcome)
            if (const auto* f = outcome->frame()) (void)std::fwrite(f->rgba.data(), 1, f->rgba.size(), out);
        (void)std::fflush(out);
    }
}

}  // namespace quillo_tauri::server::apple_helper
