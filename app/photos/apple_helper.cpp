#include "app/photos/apple_helper.h"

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

std::string trim_right(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    return std::string(s.substr(0, end));
}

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
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const auto* p = static_cast<const char*>(data);
    int err = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    if (err == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);  // the pending one, if any
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err) return fail("{}", errno_text(err));
    return {};
}

HelperSettings& settings() {
    static HelperSettings s;
    return s;
}

}  // namespace

std::atomic<std::uint64_t> REQ_STARTED{0};
std::atomic<int> CHILD_PID{0};

// ---- wire format

std::string request_line(const Request& r) {
    ordered_json j;
    j["id"] = r.id;
    j["target"] = r.target;
    j["analyse"] = r.analyse;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<Request, std::string> parse_request(std::string_view line) {
    json j;
    try {
        j = json::parse(line);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    Request r;
    if (!j.is_object()) return r;
    if (auto it = j.find("id"); it != j.end() && it->is_string()) r.id = it->get<std::string>();
    if (auto it = j.find("target"); it != j.end() && it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= UINT32_MAX) r.target = static_cast<std::uint32_t>(v);
    }
    if (auto it = j.find("analyse"); it != j.end() && it->is_boolean()) r.analyse = it->get<bool>();
    return r;
}

std::string reply_line(const quillo_core::Result<Rendered>& outcome) {
    ordered_json j;
    if (!outcome) {
        std::string msg = outcome.error().to_string();
        for (char& c : msg) {
            if (c == '"') c = '\'';
            if (c == '\n') c = ' ';
        }
        j["kind"] = "error";
        j["msg"] = msg;
    } else if (const auto* f = outcome->frame()) {
        j["kind"] = "frame";
        j["w"] = f->width;
        j["h"] = f->height;
        j["len"] = static_cast<std::uint64_t>(f->rgba.size());
        j["in_cloud"] = f->in_cloud;
    } else {
        const auto* u = outcome->unavailable();
        j["kind"] = "unavailable";
        j["in_cloud"] = u->in_cloud;
        j["degraded"] = u->degraded;
    }
    return std::string(kMarker) + j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

quillo_core::Result<> ReplyReader::fill() {
    for (;;) {
        const long n = read_(buf_, sizeof buf_);
        if (n < 0) return fail("{}", errno_text(errno ? errno : EIO));
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return {};
    }
}

quillo_core::Result<std::optional<std::string>> ReplyReader::line() {
    std::string out;
    for (;;) {
        if (pos_ == len_) {
            TRY(fill());
            if (len_ == 0) {
                if (out.empty()) return std::optional<std::string>{};
                return std::optional<std::string>{std::move(out)};
            }
        }
        const auto* start = buf_ + pos_;
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', len_ - pos_));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
        if (out.size() + take > kMaxLine) return fail("helper: reply line longer than {} bytes", kMaxLine);
        out.append(reinterpret_cast<const char*>(start), take);
        pos_ += take;
        if (nl) {
            ++pos_;
            return std::optional<std::string>{std::move(out)};
        }
    }
}

quillo_core::Result<> ReplyReader::exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (pos_ == len_) {
            // Large remainders go straight into the frame, past the buffer.
            if (n >= sizeof buf_) {
                const long r = read_(out, n);
                if (r < 0) return fail("{}", errno_text(errno ? errno : EIO));
                if (r == 0) return fail("failed to fill whole buffer");
                out += r;
                n -= static_cast<std::size_t>(r);
                continue;
            }
            TRY(fill());
            if (len_ == 0) return fail("failed to fill whole buffer");
        }
        const std::size_t take = std::min(n, len_ - pos_);
        std::memcpy(out, buf_ + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
    return {};
}

quillo_core::Result<Rendered> ReplyReader::next() {
    std::string payload;
    for (;;) {
        auto l = TRY(line());
        if (!l) return fail("helper PhotoKit mort (tube ferme)");
        std::string t = trim_right(*l);
        if (t.size() >= kMarker.size() && std::string_view(t).starts_with(kMarker)) {
            payload = t.substr(kMarker.size());
            break;
        }
        if (!t.empty() && stray_) stray_(t);
    }
    json j;
    try {
        j = json::parse(payload);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    auto kind = j.is_object() && j.contains("kind") && j["kind"].is_string() ? j["kind"].get<std::string>() : "";
    auto boolean = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
    auto unsigned_of = [&](const char* k) -> std::uint64_t {
        return j.contains(k) && j[k].is_number_unsigned() ? j[k].get<std::uint64_t>() : 0;
    };
    if (kind == "unavailable") return Rendered{Rendered::Unavailable{boolean("in_cloud"), boolean("degraded")}};
    if (kind == "frame") {
        const std::uint64_t w = unsigned_of("w"), h = unsigned_of("h"), len = unsigned_of("len");
        // The size is checked before anything is allocated: a child that
        // announces more than its picture could hold is not believed.
        if (w == 0 || h == 0 || w > kMaxFrameSide || h > kMaxFrameSide || len != 4 * w * h)
            return fail("helper: bad frame size {}x{} len {}", w, h, len);
        Rendered::Frame f;
        f.width = static_cast<std::uint32_t>(w);
        f.height = static_cast<std::uint32_t>(h);
        f.in_cloud = boolean("in_cloud");
        f.rgba.resize(len);
        TRY(exact(f.rgba.data(), f.rgba.size()));
        return Rendered{std::move(f)};
    }
    if (kind == "error") {
        const std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "?";
        return fail("helper: {}", msg);
    }
    return fail("reponse de helper inattendue: {}", payload);
}

// ---- parent side

struct Helper {
    pid_t pid = -1;
    int in = -1;   // the child's standard input
    int out = -1;  // the child's standard output
    std::unique_ptr<ReplyReader> reader;
};

namespace {

std::optional<Helper>& slot() {
    static std::optional<Helper> s;
    return s;
}

quillo_core::Result<Helper> spawn_child() {
    const std::filesystem::path exe = settings().exe;
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return fail("{}", errno_text(errno));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return fail("{}", errno_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::string exe_s = exe.string();
    std::string flag = "--photokit-helper";
    char* argv[] = {exe_s.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe_s.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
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
            if (started == 0) continue;
            const std::uint64_t now = seconds_since_boot();
            const std::uint64_t age = now > started ? now - started : 0;
            if (age < settings().kill_after_s) continue;
            // The stuck request holds the slot: the child is reached through
            // its process id alone, and the request cleans up when its read ends.
            const int pid = CHILD_PID.load();
            if (pid > 0) {
                quillo_core::applog::write_stderr(
                    fmt::format("[quillo] helper PhotoKit fige depuis {}s — on le tue\n", age));
                ::kill(pid, SIGKILL);
            }
        } catch (...) {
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
    std::call_once(ONCE, [] {
        (void)boot_instant();
        std::thread(watchdog_loop).detach();
    });
}

void set_helper_settings_for_tests(HelperSettings s) { settings() = std::move(s); }

int helper_pid_for_tests() {
    std::lock_guard lock(helper_slot_lock());
    return slot() ? slot()->pid : 0;
}

quillo_core::Result<Rendered> render(const std::string& local_id, std::uint32_t target, bool analyse) {
    start_watchdog();
    std::lock_guard lock(helper_slot_lock());
    auto& s = slot();
    if (!s) {
        s = TRY(spawn_child());
        CHILD_PID.store(s->pid);
    }
    const std::uint64_t started = std::max<std::uint64_t>(seconds_since_boot(), 1);
    REQ_STARTED.store(started);
    auto exchange = [&]() -> quillo_core::Result<Rendered> {
        const std::string line = request_line(Request{local_id, target, analyse}) + "\n";
        TRY(write_all(s->in, line.data(), line.size()));
        return s->reader->next();
    };
    auto result = exchange();
    REQ_STARTED.store(0);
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
        if (!l) std::_Exit(0);
        const std::string_view t = trim(*l);
        if (t.empty()) continue;
        auto req = parse_request(t);
        if (!req) {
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
        if (outcome)
            if (const auto* f = outcome->frame()) (void)std::fwrite(f->rgba.data(), 1, f->rgba.size(), out);
        (void)std::fflush(out);
    }
}

}  // namespace quillo_tauri::server::apple_helper
