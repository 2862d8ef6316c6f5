/*
 * Registers the debug routes that measure how Photos access, renders, prefetching and the detector
 * behave on this machine, each answering with a JSON report. Handlers read their parameters
 * leniently, with a default for what is absent or of the wrong type, then call a probe through the
 * access held by the Photos slice. Probe work runs on the blocking pool, and an exception there
 * becomes a fixed or partial JSON answer. One route starts this same executable as a child with a
 * probe flag and reports its output and exit code. Another runs the detector on two render sizes
 * of the same assets and counts where the results agree.
 */
#include "app/photos/photos_routes.h"
#include "app/platform/child_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/extract.h"
#include "app/models/detector_slot.h"
#include "app/photos/apple_diagnostics.h"
#include "app/photos/apple_photos.h"
#include "app/photos/photos_state.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "core/db/gate.h"
#include "core/inference/detector.h"
#include "core/photos/apple_db.h"
#include "core/store/source_photos.h"
#include "core/support/config.h"
#include "core/text/text.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the probe
// child gets the server's own environment.
extern char** environ;

namespace quillo_tauri::server::apple_photos {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The body is dumped here rather than by Response::json because the text may hold bytes that are
// not valid UTF-8: the replace handler substitutes them, where the default dump would throw. Keys
// leave in the order they were inserted.
Response reply(const ordered_json& j) {
    Response r = Response::json(nullptr);
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

// ---- lenient body members

std::uint64_t count_of(const json& body, const char* key, std::uint64_t dflt) {
    // Only a non-negative whole number counts: 3 is taken, while -1, 2.5 and "3" all give the
    // default, as does a missing key.
    auto it = body.find(key);
    return it != body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : dflt;
}
std::uint32_t side_of(const json& body, const char* key, std::uint32_t dflt) {
    auto it = body.find(key);
    return it != body.end() && it->is_number_unsigned() ? static_cast<std::uint32_t>(it->get<std::uint64_t>()) : dflt;
}
// Non-string entries are skipped, so an empty result can mean no list, a list of the wrong type or
// a list with nothing usable. Callers treat these alike: they pick assets themselves or refuse.
std::vector<std::string> ids_of(const json& body) {
    std::vector<std::string> out;
    auto it = body.find("local_ids");
    if (it != body.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}
// The default applies only when there is no array at all. An array is taken at its word, less its
// unusable entries: [800, "x", -1] gives {800}, and [] gives an empty list.
std::vector<std::uint32_t> sizes_of(const json& body, std::vector<std::uint32_t> dflt) {
    auto it = body.find("sizes");
    if (it == body.end() || !it->is_array()) return dflt;
    std::vector<std::uint32_t> out;
    for (const auto& e : *it)
        if (e.is_number_unsigned()) out.push_back(static_cast<std::uint32_t>(e.get<std::uint64_t>()));
    return out;
}
std::int64_t version_of(const json& body) {
    auto it = body.find("version");
    if (it == body.end()) return 0;
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. One above INT64_MAX gives 0 instead of wrapping to a negative number; negative
    // integers pass through below.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

// The body of a route that takes one optionally: none without a content
// type, else a JSON object (the strict reader's refusals otherwise).
extract::Extracted<json> optional_body(const Request& req) {
    if (!req.header("content-type")) return json::object();
    return extract::json_body(req);
}

// The fallback object is static so that the returned reference stays valid after the call.
// Otherwise the reference points into the request and must not outlive it.
const json& body_of(const Request& req) {
    static const json empty = json::object();
    return req.json && req.json->is_object() ? *req.json : empty;
}

fs::path support_journal(const char* name) { return quillo_core::config::app_support_dir() / name; }

// Runs the blocking task; an exception in it gives `failed`.
template <class Fn>
Handler blocking_json(BlockingPool& pool, ordered_json failed, Fn fn) {
    return blocking_handler(pool, [fn = std::move(fn), failed = std::move(failed)](Request& req) {
        try {
            // Both the probe call and the building of its reply sit inside the try, so no
            // exception of either reaches the pool.
            return reply(fn(req));
        } catch (...) {
            return reply(failed);
        }
    });
}

// ---- out-of-process probe

struct ChildRun {
    std::optional<int> exit;  // none when a signal ended it
    std::string out, err;
    bool killed = false;
};

// Runs the executable with the probe flag and collects its two output streams until both are
// closed or the limit has passed. An error is returned only when the child never started; a probe
// that fails, crashes or hangs still gives a ChildRun.
quillo_core::Result<ChildRun> run_probe_child(const fs::path& exe, std::chrono::seconds limit) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the raw pipe ends out of the child, and out of other children spawned
    // meanwhile. The copies that dup2 makes on 1 and 2 do not carry the flag, so they survive the
    // exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return quillo_core::fail("{}", std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved first, since the close calls may overwrite errno.
        const int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return quillo_core::fail("{}", std::strerror(e));
    }
    platform::ChildSpawn child;
    // A child that reads its standard input gets end of file at once instead of sharing the
    // server's.
    posix_spawn_file_actions_addopen(child.actions(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(child.actions(), out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(child.actions(), err_pipe[1], 2);
    std::string exe_s = exe.string(), flag = "--photokit-probe";
    char* argv[] = {exe_s.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe_s.c_str(), child.file_actions(), child.attributes(), argv, environ);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return quillo_core::fail("{}", std::strerror(rc));
    }
    ChildRun run;
    // One deadline for the whole run: output arriving in small pieces does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // Streams not yet at end of file. This can reach 0 only because the parent closed its own
    // write ends above; with one still open here, read would never report the end.
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A probe that hangs is ended: its answer says so.
            ::kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
        // Sleeps for the time left, capped at one second: 2500 ms left waits 1000, 300 ms left
        // waits 300. The check above keeps the value positive, as a negative timeout would make
        // poll wait without limit.
        const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read too, since the pipe may still hold data after the child has closed
            // it, and only a read of 0 marks the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            // Reading goes on once the sink is full and the surplus is dropped. If it stopped, the
            // child would block on a full pipe until the deadline.
            if (got > 0) {
                // Bounded: a child that floods its output is not kept whole.
                if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, and the clean-up after the loop skips them,
                // so the stream is not closed twice.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Streams still open here are those left by a break out of the loop.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // The child must be reaped even after a kill, or it would stay a zombie. A signal that
    // interrupts the wait only restarts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!run.killed && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
    return run;
}

// Turns the child's run into the report: a failure to find or start the executable gives a short
// error, anything later the full set of fields.
ordered_json photokit_helper_answer() {
    std::error_code ec;
    // The link names the program now running, so the probe runs the same binary as the server.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {{"ok", false}, {"error", fmt::format("current_exe: {}", ec.message())}};
    const auto t0 = std::chrono::steady_clock::now();
    auto run = run_probe_child(exe, kProbeChildWait);
    if (!run) return {{"ok", false}, {"error", fmt::format("spawn: {}", run.error().to_string())}};
    // Covers the child's whole life, from before the spawn until it is reaped, not just the start.
    const auto spawn_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    const std::string out = quillo_core::taxonomy::utf8_lossy(run->out);
    std::string_view trimmed = out;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    // Parsing without exceptions yields a discarded value for output that is not JSON. The trimmed
    // text is then reported as a plain string, so what the child printed is not lost.
    ordered_json probe = ordered_json::parse(trimmed, nullptr, false);
    if (probe.is_discarded()) probe = std::string(trimmed);
    const std::string err = quillo_core::taxonomy::utf8_lossy(run->err);
    // The first 400 characters (code points), not bytes.
    std::size_t cut = 0, chars = 0;
    while (cut < err.size() && chars < 400) {
        const auto c = static_cast<unsigned char>(err[cut]);
        // The lead byte gives the length of the character: "aé€" advances by 1, 2 and 3 bytes, so
        // cut is 6 after 3 characters.
        cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    ordered_json j;
    // A child ended by a signal or by the deadline has no exit code: ok is then false and exit is
    // null.
    j["ok"] = run->exit && *run->exit == 0;
    j["exit"] = run->exit ? ordered_json(*run->exit) : ordered_json(nullptr);
    j["spawn_ms"] = spawn_ms;
    j["exe"] = exe.string();
    j["probe"] = probe;
    // The last step may carry cut past the end when the text stops inside a character, hence the
    // min.
    j["stderr"] = err.substr(0, std::min(cut, err.size()));
    j["lecture"] = "probe.status 3 = autorise ; assets > 0 et render WxH = acces reel";
    return j;
}

// ---- detector parity

struct Parity {
    std::size_t boxes = 0;
    std::optional<std::string> top;
};

// Counts the detections at or above the threshold and keeps the class of the most confident one. A
// detector error gives the same result as an image without boxes: 0 and no class.
Parity kept_boxes(const quillo_core::inference::ModelSession& session, const LocalRendition& r, float threshold) {
    Parity p;
    auto dets = quillo_core::inference::run_rtdetr_sync(session, r.rgba, r.width, r.height);
    if (!dets) return p;
    float best = -1;
    for (const auto& d : *dets) {
        // Written as a negated comparison so that a NaN confidence is dropped too.
        if (!(d.confidence >= threshold)) continue;
        ++p.boxes;
        // On a tie the later detection wins: with a threshold of 0.5, "a" at 0.6 followed by "b"
        // at 0.6 gives 2 boxes and top "b".
        if (d.confidence >= best) {
            best = d.confidence;
            p.top = d.className;
        }
    }
    return p;
}

}  // namespace

void register_routes(Router& router, const PhotosRoutesContext& state) {
    // Looks the access up at each call instead of once at registration, so a handler uses what the
    // slice holds when the request is served.
    auto access = [photos = state.photos] { return photos->access; };

    router.get("/debug/apple-status", [access](Request&, Responder res) {
        const int status = access()->authorization_status();
        res.send(reply({{"ok", true}, {"status", status}, {"label", auth_status_label(status)}}));
    }, RouteOptions().on_io_thread());

    // Tests reading the Photos database on the first 24 assets at most. Comparing sample_found
    // with sample_size shows how many of them the database knows.
    router.get("/debug/apple-metadata", blocking_json(*state.blocking, {{"ok", false}, {"error", "join"}}, [access](Request&) {
        const auto assets = access()->enumerate_assets();
        std::vector<std::string> sample;
        for (std::size_t i = 0; i < assets.size() && i < 24; ++i) sample.push_back(assets[i].local_id);
        if (sample.empty()) return ordered_json{{"ok", false}, {"error", "aucun actif lisible (autorisation Photos ?)"}};
        auto db = quillo_core::apple_db::AppleMetaDb::open_for(sample);
        if (!db)
            return ordered_json{{"ok", false},
                                {"library", nullptr},
                                {"error", "aucune photothèque lisible — TCC, emplacement inhabituel, ou schéma Photos "
                                          "renommé ; l'analyse retombe sur la lecture des octets originaux (PhotoKit)"}};
        const auto found = db->bulk(sample);
        auto cov = db->coverage();
        // Coverage that could not be computed is reported as null and does not turn the answer
        // into a failure.
        return ordered_json{{"ok", true},
                            {"library", db->library().string()},
                            {"coverage", cov ? *cov : ordered_json(nullptr)},
                            {"sample_size", sample.size()},
                            {"sample_found", found.size()}};
    }));

    router.get("/debug/photokit-helper", blocking_json(*state.blocking, {{"ok", false}},
                                                       [](Request&) { return photokit_helper_answer(); }));

    router.post("/debug/apple-probe", blocking_handler(*state.blocking, [state, access](Request& req) {
        auto body = optional_body(req);
        if (!body) return body.error().response();
        if (!body->is_object()) *body = json::object();
        // A numeric sweep takes precedence: any local_ids and n in the same body are then ignored.
        const auto sweep = body->find("sweep");
        if (sweep != body->end() && sweep->is_number_unsigned()) {
            ordered_json report = ordered_json::object();
            try {
                report = probe_sweep(*access(), sweep->get<std::uint64_t>());
            } catch (...) {
            }
            return reply({{"ok", true}, {"sweep", report}});
        }
        std::vector<std::string> ids = ids_of(*body);
        if (ids.empty()) {
            // Photos assets the application has not stored yet.
            const std::uint64_t n = count_of(*body, "n", 3);
            std::set<std::string> held;
            {
                // The inner block gives the read connection back before the library is enumerated,
                // which may take a while.
                auto r = state.read_pool->lock();
                if (auto rows = quillo_core::store::apple_lr_ids(*r))
                    for (const auto& lr : *rows) held.insert(asset_id(lr));
            }
            for (const auto& a : access()->enumerate_assets()) {
                // Tested before adding, so n = 0 selects nothing and ends in the error reply
                // below.
                if (ids.size() >= n) break;
                if (!held.contains(a.local_id)) ids.push_back(a.local_id);
            }
        }
        if (ids.empty()) return reply({{"ok", false}, {"error", "aucun actif à sonder"}});
        ordered_json assets = ordered_json::array();
        try {
            for (const auto& id : ids) {
                ordered_json essais = ordered_json::array();
                for (const auto& r : probe_matrix(*access(), id)) essais.push_back(r.to_json());
                assets.push_back({{"local_id", id}, {"essais", essais}});
            }
        } catch (...) {
            // Results gathered before the exception are dropped, so the list is either complete or
            // empty.
            assets = ordered_json::array();
        }
        return reply({{"ok", true}, {"assets", assets}});
    }));

    router.post("/debug/apple-ladder", blocking_handler(*state.blocking, [access](Request& req) {
        const json& body = body_of(req);
        std::vector<std::string> ids = ids_of(body);
        if (ids.empty()) {
            const std::uint64_t n = count_of(body, "n", 200);
            for (const auto& a : access()->enumerate_assets()) {
                if (ids.size() >= n) break;
                ids.push_back(a.local_id);
            }
        }
        if (ids.empty()) return reply({{"ok", false}, {"error", "aucun actif"}});
        // Used when the body has no sizes array.
        const auto sides = sizes_of(body, {1024, 800, 640, 560, 480, 320});
        try {
            return reply(probe_local_ladder(*access(), ids, sides));
        } catch (...) {
            return reply({{"ok", false}});
        }
    }), RouteOptions().json());

    router.post("/debug/apple-prefetch", blocking_handler(*state.blocking, [access](Request& req) {
        const json& body = body_of(req);
        const auto ids = ids_of(body);
        if (ids.empty()) return reply({{"ok", false}, {"error", "local_ids requis"}});
        const auto it = body.find("prefetch_hq");
        // The type is checked before get, which would throw on a non-boolean, and this line is
        // outside the try.
        const bool hq = it != body.end() && it->is_boolean() && it->get<bool>();
        try {
            return reply(probe_prefetch(*access(), ids, count_of(body, "wait_s", 20), hq));
        } catch (...) {
            return reply({{"ok", false}});
        }
    }), RouteOptions().json());

    router.post("/debug/apple-localfirst", blocking_handler(*state.blocking, [access](Request& req) {
        const json& body = body_of(req);
        try {
            return reply(probe_local_first(*access(), count_of(body, "n", 150), count_of(body, "offset", 0),
                                           sizes_of(body, {800, 640, 560, 480}),
                                           support_journal("apple_localfirst_probe.log")));
        } catch (...) {
            return reply({{"ok", false}});
        }
    }), RouteOptions().json());

    router.post("/debug/apple-edited", blocking_handler(*state.blocking, [access](Request& req) {
        const json& body = body_of(req);
        try {
            return reply(probe_edited(*access(), count_of(body, "n", 40), version_of(body), side_of(body, "target", 800),
                                      support_journal("apple_edited_probe.log")));
        } catch (...) {
            return reply({{"ok", false}});
        }
    }), RouteOptions().json());

    // Renders each asset at a big and a small side and compares what the detector finds.
    // Everything needed from the request is read here, and the renders and inference then run on
    // the pool.
    router.post("/debug/apple-parity", [state, access](Request& req, Responder res) {
        const json& body = body_of(req);
        // The threshold and the model are copied out first: the task holds
        // no lock of the server state.
        const float threshold = state.mirrors ? state.mirrors->rtdetr_min_confidence.get() : 0.5f;
        std::shared_ptr<quillo_core::inference::ModelSession> session;
        if (state.detector_slot) {
            std::lock_guard lock(state.detector_slot->mu);
            // The shared pointer keeps this model alive for the task even if the slot is given
            // another one meanwhile.
            session = state.detector_slot->session;
        }
        if (!session) {
            res.send(reply({{"ok", false}, {"error", "détecteur absent"}}));
            return;
        }
        const std::uint64_t n = count_of(body, "n", 150), offset = count_of(body, "offset", 0);
        const std::uint32_t big = side_of(body, "big", 800), small = side_of(body, "small", 480);
        std::vector<std::string> ids;
        const auto assets = access()->enumerate_assets();
        // An offset past the end is clamped to the asset count and selects nothing. With 300
        // assets, offset 100 and n 150, indexes 100 to 249 are taken.
        for (std::size_t i = offset < assets.size() ? offset : assets.size(); i < assets.size() && ids.size() < n; ++i)
            ids.push_back(assets[i].local_id);
        // Captures copies only, because the handler returns before the task runs. The task answers
        // through its own res, with the counts or the failure.
        state.blocking->spawn(res, [access, session, threshold, big, small, ids, res] {
            try {
                std::uint64_t pairs = 0, same_count = 0, same_top = 0, only_big = 0, only_small = 0;
                std::uint64_t boxes_big = 0, boxes_small = 0;
                for (const auto& id : ids) {
                    auto b = access()->render_local_first(id, std::vector<std::uint32_t>{big});
                    // An asset lacking either rendition is left out entirely, so pairs may be
                    // smaller than the number of ids and is the base for the other counts.
                    if (!b) continue;
                    auto s = access()->render_local_first(id, std::vector<std::uint32_t>{small});
                    if (!s) continue;
                    ++pairs;
                    const Parity pb = kept_boxes(*session, *b, threshold);
                    const Parity ps = kept_boxes(*session, *s, threshold);
                    if (pb.boxes == ps.boxes) ++same_count;
                    // Two empty optionals compare equal, so a pair without boxes on either side
                    // counts as the same top class.
                    if (pb.top == ps.top) ++same_top;
                    // With 2 boxes at the big side and 0 at the small one, only_big goes up; with
                    // 2 and 1 neither of these two counters moves, though same_count misses the
                    // pair.
                    if (pb.boxes > 0 && ps.boxes == 0) ++only_big;
                    if (pb.boxes == 0 && ps.boxes > 0) ++only_small;
                    boxes_big += pb.boxes;
                    boxes_small += ps.boxes;
                }
                res.send(reply({{"ok", true},
                                {"pairs", pairs},
                                {"threshold", threshold},
                                {"same_box_count", same_count},
                                {"same_top_class", same_top},
                                {"detected_only_at_big", only_big},
                                {"detected_only_at_small", only_small},
                                {"boxes_big", boxes_big},
                                {"boxes_small", boxes_small}}));
            } catch (...) {
                res.send(reply({{"ok", false}}));
            }
        });
    }, RouteOptions().json());
}

}  // namespace quillo_tauri::server::apple_photos
