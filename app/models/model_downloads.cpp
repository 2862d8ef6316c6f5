/*
 * Brings model resources from a configured address into the models folder and records how each run
 * goes. A run claims the shared progress record, picks resources from a manifest (the remote one,
 * or the compiled-in one when that cannot be had), then downloads each to a ".part" file and hands
 * it to the installer. The partial file carries state between attempts: its length decides where
 * the next request resumes. One run is active at a time, and a guard releases the claim on every
 * way out. Runs can be started on tracked threads, which refuse new work and raise a flag the
 * downloads poll once the application is closing.
 */
#include "app/models/model_downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/runtime/periodic.h"
#include "core/models/install.h"
#include "core/support/best_effort.h"
#include "core/models/search_paths.h"
#include "core/support/applog.h"
#include "core/support/config.h"

namespace quillo_tauri::server {

namespace models = quillo_core::models;
using models::DownloadProgress;
using models::ModelManifest;
using models::ResourceSpec;
using quillo_core::applog::durable;
using quillo_core::Error;
using quillo_core::fail;
using quillo_core::Result;
namespace change = models::progress_change;

namespace {

// Clears `active` whatever ends a run that set it: a run that returns
// without reaching one of its final changes, or that throws, must not leave
// every later download refused.
class ActiveGuard {
public:
    explicit ActiveGuard(ModelDownloads& d) : d_(d) {}
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;
    ~ActiveGuard() {
        // Does nothing when the run's own final change has already cleared `active`.
        with_progress(d_, [](DownloadProgress& p) {
            if (!p.active) return;
            p.active = false;
            // An error recorded during the run is more precise than this one, so it is kept.
            if (!p.error) p.error = "download run ended unexpectedly";
        });
    }

private:
    // A reference, so the guard must end before the `ModelDownloads` it watches.
    ModelDownloads& d_;
};

// Takes the run: false when another is active; else the record starts afresh.
bool start_run(ModelDownloads& d) {
    // Test and claim share one `with` call; split in two, they would let two callers both find
    // `active` false and both start.
    return d.progress.with([](DownloadProgress& p) {
        if (p.active) return false;
        change::start_run(p);
        return true;
    });
}

// A missing or unreadable file counts as length 0, which the callers read as "nothing to resume".
std::uint64_t file_length(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// `write` may take fewer bytes than asked: of 10 bytes with 6 accepted, the loop goes round with
// the last 4. On failure `errno` is left as `write` set it, for the caller's message.
bool write_all(int fd, std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// The first byte offset of a Content-Range value "bytes a-b/c", if readable.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& value) {
    // `rfind` with position 0 is a prefix test; the 6 below is the length of "bytes ".
    if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
    const char* s = value->c_str() + 6;
    char* end = nullptr;
    // `strtoull` reports overflow through `errno` and does not reset it, so an old value would
    // pass for a failure.
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (end == s || *end != '-' || errno) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// Rows of a remote manifest become names in the models folder: a row whose
// names are not plain file names is dropped, and a row keeps the digest the
// compiled-in row of its id and version carries.
ModelManifest sanitize_remote(ModelManifest remote) {
    const ModelManifest embedded = ModelManifest::embedded();
    std::vector<ResourceSpec> kept;
    for (auto& r : remote.resources) {
        if (auto checked = models::check_resource_names(r); !checked) {
            durable(fmt::format("[models] manifeste distant : ressource ignoree ({})", checked.error().to_string()));
            continue;
        }
        // Both id and version must match: a remote row with another version keeps its own digest,
        // as does one whose compiled-in row has none.
        if (const auto* own = embedded.by_id(r.id); own && own->version == r.version && own->sha256)
            r.sha256 = own->sha256;
        kept.push_back(std::move(r));
    }
    remote.resources = std::move(kept);
    return remote;
}

// Any step that fails ends the function with its error, which `fetch_manifest` answers with the
// compiled-in manifest. Rows are sanitized before missing roles are filled in.
Result<ModelManifest> fetch_remote_manifest(const ModelDownloads& d) {
    auto client = TRY(HttpClient::build(d.base, d.manifest_timeout));
    auto text = TRY(http_get_text(client, client.base + "manifest.json", kManifestTextCap));
    auto parsed = TRY(ModelManifest::parse(text));
    return models::backfill_missing_roles(sanitize_remote(std::move(parsed)));
}

// An installer set in `d.install` takes the place of `install_zip`.
Result<fs::path> install_download(const ModelDownloads& d, const fs::path& part, const ResourceSpec& spec) {
    if (d.install) return d.install(part, spec, d.models_dir);
    return models::install_zip(part, spec, d.models_dir);
}

// How one attempt's response ended.
enum class Outcome { body_complete, failed, stale_partial };

// `error` is filled for every failed attempt and left empty for the two other outcomes.
struct Attempt {
    Outcome outcome = Outcome::failed;
    std::optional<Error> error;
};

// Makes one request and writes its body to `part`. The head callback decides between appending,
// starting over and stopping; the file is opened there, so an error status never truncates the
// bytes already kept.
Attempt one_attempt(ModelDownloads& d, const HttpClient& client, const ResourceSpec& spec, const fs::path& part) {
    const std::uint64_t offset = file_length(part);
    Attempt a;
    int fd = -1;
    std::uint64_t count = 0;
    bool stale = false;
    auto got = http_get_streaming(
        client, spec.url(client.base), offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt,
        [&](const ResponseHead& h) {
            // 416 means stale bytes only if a range was asked for. With an offset of 0 it falls
            // through to the ordinary status error below.
            if (offset > 0 && h.status == 416) {
                stale = true;
                return BodyAction::stop;
            }
            if (h.status >= 400) {
                a.error = Error(fmt::format("HTTP status {} for {}", h.status, spec.url(client.base)));
                return BodyAction::stop;
            }
            // A server may ignore the range and answer 200 with the whole file; the body then
            // replaces the partial instead of being added to it.
            const bool append = offset > 0 && h.status == 206;
            // A partial answer that does not continue our bytes cannot be
            // joined to them: the kept bytes go and the next attempt starts
            // from zero.
            if (append && range_start(h.content_range) != offset) {
                a.error = Error(fmt::format("range answer \"{}\" does not resume at byte {}",
                                            h.content_range.value_or(""), offset));
                std::error_code ec;
                fs::remove(part, ec);
                return BodyAction::stop;
            }
            const std::uint64_t start = append ? offset : 0;
            // The length of a 206 answer covers the remainder only: with 400 bytes kept and 600
            // announced, the total is 1000. Without an announced length the manifest's size stands
            // in.
            const std::uint64_t total = h.content_length ? *h.content_length + start : spec.size;
            with_progress(d, [&](DownloadProgress& p) { change::sizes(p, spec.id, total, start); });
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
            if (fd < 0) {
                a.error = Error(fmt::format("open {}: {}", part.string(), std::strerror(errno)));
                return BodyAction::stop;
            }
            // `count` is the position in the whole file, not the bytes of this attempt, so resumed
            // progress does not fall back to zero.
            count = start;
            return BodyAction::take;
        },
        [&](std::span<const char> piece) {
            // Checked at each piece so that closing the application does not wait for the whole
            // body. The bytes written so far stay in `part`.
            if (d.threads && d.threads->stopping()) {
                a.error = Error("arrêté : l'application se ferme");
                return false;
            }
            if (!write_all(fd, piece)) {
                a.error = Error(fmt::format("write {}: {}", part.string(), std::strerror(errno)));
                return false;
            }
            count += piece.size();
            with_progress(d, [&](DownloadProgress& p) { change::chunk(p, spec.id, count, piece.size()); });
            return true;
        });
    if (fd >= 0) ::close(fd);
    // Tested before the general case: a stale answer opened no file and would otherwise be
    // reported as failed.
    if (stale) {
        a.outcome = Outcome::stale_partial;
        return a;
    }
    // A stop asked by a callback counts as success here, so the callback's own `a.error` survives.
    if (!got) a.error = std::move(got).error();
    a.outcome = (a.error || fd < 0) ? Outcome::failed : Outcome::body_complete;
    // Reached when the request succeeded yet no file was opened.
    if (a.outcome == Outcome::failed && !a.error) a.error = Error("no response body");
    return a;
}

}  // namespace

// The environment variable wins over the configuration file. A blank value counts as unset; any
// other is returned as it is, surrounding spaces included.
std::optional<std::string> configured_download_base() {
    if (const char* v = std::getenv("QUILLO_MODEL_DOWNLOAD_URL")) {
        std::string s(v);
        if (s.find_first_not_of(" \t\r\n") != std::string::npos) return s;
    }
    if (auto cfg = quillo_core::config::load_config(); cfg && cfg->model_download_url) return cfg->model_download_url;
    return std::nullopt;
}

DownloadProgress progress_snapshot(const ModelDownloads& d) { return d.progress.get(); }

ModelManifest fetch_manifest(ModelDownloads& d) {
    auto remote = fetch_remote_manifest(d);
    ModelManifest m = remote ? std::move(*remote) : ModelManifest::embedded();
    // The fallback is remembered too, so after a failed fetch `status_manifest` serves the
    // compiled-in manifest for `kManifestReuse` before asking the network again.
    d.manifest_seen.set(ManifestSeen{m, std::chrono::steady_clock::now()});
    return m;
}

// The fetch runs after the `with` call has returned, so the remembered manifest is not held during
// a network request.
ModelManifest status_manifest(ModelDownloads& d) {
    auto seen = d.manifest_seen.with([](const std::optional<ManifestSeen>& s) -> std::optional<ModelManifest> {
        if (s && std::chrono::steady_clock::now() - s->at <= kManifestReuse) return s->manifest;
        return std::nullopt;
    });
    if (seen) return std::move(*seen);
    return fetch_manifest(d);
}

void backoff(ModelDownloads& d, unsigned attempt) {
    const auto pause = models::backoff_pause(attempt);
    if (d.pause) d.pause(pause);
    else std::this_thread::sleep_for(pause);
}

// Failed transfers keep the partial file, so the next attempt resumes where the last one ended.
// Stale partials and failed installations use up an attempt as well.
Result<> download_one(ModelDownloads& d, const HttpClient& client, const ResourceSpec& spec) {
    with_progress(d, [&](DownloadProgress& p) { models::set_file_state(p, spec.id, "downloading"); });
    const fs::path part = d.models_dir / (spec.id + ".part");
    {
        std::error_code ec;
        fs::create_directories(d.models_dir, ec);  // a failure shows when the file is opened
    }
    std::optional<Error> last_error;
    for (unsigned attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        // Read before the attempt, for the log line below.
        const std::uint64_t offset = file_length(part);
        Attempt a = one_attempt(d, client, spec, part);
        if (a.outcome == Outcome::stale_partial) {
            std::fprintf(stderr, "[quillo] %s : 416 sur une reprise à %llu octets — partiel périmé, on repart de zéro\n",
                         spec.id.c_str(), static_cast<unsigned long long>(offset));
            std::error_code ec;
            fs::remove(part, ec);
            // No pause here: the server answered, and the next request simply goes without a
            // range.
            continue;
        }
        if (a.outcome == Outcome::failed) {
            last_error = std::move(a.error);
            // A quit is no transient failure: no pause, no further attempt.
            if (d.threads && d.threads->stopping()) break;
            backoff(d, attempt);
            continue;
        }
        with_progress(d, [&](DownloadProgress& p) { models::set_file_state(p, spec.id, "installing"); });
        // Read before installing, as the log line reports the version being replaced.
        const auto previous = models::InstalledState::load(d.models_dir).version_of(spec.id);
        Result<fs::path> installed = fail("not installed");
        try {
            installed = install_download(d, part, spec);
        } catch (const std::exception& e) {
            // The installer itself broke: no further attempt, and the bytes
            // stay for a later run.
            return fail("installation of {} failed: {}", spec.id, e.what());
        } catch (...) {
            return fail("installation of {} failed", spec.id);
        }
        std::error_code ec;
        // Removed even when the installer refused the file: the next attempt would otherwise
        // resume after the last byte of a refused archive instead of fetching it anew.
        fs::remove(part, ec);
        if (!installed) {
            last_error = std::move(installed).error();
            backoff(d, attempt);
            continue;
        }
        with_progress(d, [&](DownloadProgress& p) { models::set_file_state(p, spec.id, "done"); });
        durable(fmt::format("[models] installed {} ({}) version {} -> {} ({} bytes)", spec.id,
                            models::role_name(spec.role), previous.value_or("none"), spec.model_version, spec.size));
        return {};
    }
    // Stays empty if the attempts ended on stale partials alone; the general message below then
    // applies.
    if (last_error) return std::unexpected(std::move(*last_error));
    return fail("échec du téléchargement de {}", spec.file);
}

// An unknown id or an up-to-date resource returns before the run is claimed, leaving the progress
// record untouched.
Result<> run_download_id(ModelDownloads& d, std::string_view id) {
    const ModelManifest manifest = fetch_manifest(d);
    const ResourceSpec* found = manifest.by_id(id);
    if (!found) return fail("ressource inconnue dans le manifeste: {}", std::string(id));
    const ResourceSpec spec = *found;
    {
        std::error_code ec;
        const bool there = fs::exists(spec.dest(d.models_dir), ec);
        // Both are needed: a recorded version whose file is gone, or a file recorded under another
        // version, is downloaded again.
        if (there && models::InstalledState::load(d.models_dir).version_of(spec.id) == spec.version) return {};
    }
    if (!start_run(d)) return fail("{}", kDownloadRunning);
    ActiveGuard guard(d);
    with_progress(d, [&](DownloadProgress& p) { change::begin_one_resource(p, spec); });
    auto client = HttpClient::build(d.base, d.download_timeout);
    if (!client) {
        const std::string text = client.error().to_string();
        with_progress(d, [&](DownloadProgress& p) { change::http_client_failed(p, text); });
        return fail("http client: {}", text);
    }
    if (auto r = download_one(d, *client, spec); !r) {
        const std::string text = r.error().to_string();
        with_progress(d, [&](DownloadProgress& p) { change::resource_failed(p, spec, text); });
        return r;
    }
    with_progress(d, [](DownloadProgress& p) { change::run_succeeded(p); });
    return {};
}

// Returns whether the run was taken, not whether it succeeded: a failed download also gives true,
// and its error is found in the progress record.
bool run_bulk_download(ModelDownloads& d, bool force, bool insects, bool coreml_allowed,
                       const std::vector<fs::path>& search_dirs) {
    // Claimed before the manifest is fetched, so a second caller is refused during that request
    // too.
    if (!start_run(d)) return false;
    ActiveGuard guard(d);
    const ModelManifest manifest = fetch_manifest(d);
    const auto required = manifest.required(coreml_allowed, true, true);
    std::vector<ResourceSpec> needed;
    if (force) {
        needed = required;
    } else {
        for (auto& n : models::needs_in(required, d.models_dir, search_dirs)) needed.push_back(std::move(n.spec));
    }
    std::vector<std::string> extras;
    if (insects) extras.emplace_back("index-insect");
    const auto list = models::with_extras(manifest, needed, extras, d.models_dir);
    with_progress(d, [&](DownloadProgress& p) { change::begin_list(p, list); });
    auto client = HttpClient::build(d.base, d.download_timeout);
    if (!client) {
        const std::string text = client.error().to_string();
        with_progress(d, [&](DownloadProgress& p) { change::http_client_failed(p, text); });
        return true;
    }
    for (const auto& spec : list) {
        // The first failure ends the run: later resources are not tried, those already installed
        // stay, and the first-run marker is kept.
        if (auto r = download_one(d, *client, spec); !r) {
            const std::string text = r.error().to_string();
            with_progress(d, [&](DownloadProgress& p) { change::resource_failed(p, spec, text); });
            return true;
        }
    }
    with_progress(d, [](DownloadProgress& p) { change::run_succeeded(p); });
    // A fresh start asked for after a reset is over once every model is in.
    std::error_code ec;
    fs::remove(models::first_run_sentinel(), ec);
    return true;
}

// Held through a `shared_ptr` by the owner and by each thread, so it outlives the owner while a
// detached thread still runs. `mu` guards everything here except `stop_flag`.
struct DownloadThreads::Shared {
    std::mutex mu;
    std::condition_variable ended;
    std::size_t running = 0;
    bool stopping = false;
    // Repeats `stopping` for readers without the lock, such as a download polling at each piece.
    std::atomic<bool> stop_flag{false};
    // Threads by start order, each with whether its body has returned.
    std::vector<std::pair<std::thread, std::shared_ptr<bool>>> threads;

    // Joins the threads whose bodies returned; under `mu`.
    void reap() {
        for (auto it = threads.begin(); it != threads.end();) {
            // The flag is set under `mu`, so a thread seen as done has already released it, and
            // joining with `mu` held cannot deadlock.
            if (*it->second) {
                if (it->first.joinable()) it->first.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
};

DownloadThreads::DownloadThreads() : shared_(std::make_shared<Shared>()) {}

DownloadThreads::~DownloadThreads() {
    std::lock_guard lock(shared_->mu);
    shared_->reap();
    // Destroying a joinable `std::thread` ends the process, so threads still running are detached
    // rather than waited for.
    for (auto& [t, done] : shared_->threads)
        if (t.joinable()) t.detach();
}

bool DownloadThreads::stopping() const { return shared_->stop_flag.load(); }

// `name` is kept as a pointer and read when the thread begins and if its body throws, so it must
// stay valid until the thread ends; a string literal does.
bool DownloadThreads::start(const char* name, std::function<void()> body) {
    auto shared = shared_;
    std::lock_guard lock(shared->mu);
    if (shared->stopping) {
        durable(fmt::format("[models] {} refusé : l'application se ferme", name));
        return false;
    }
    shared->reap();
    auto done = std::make_shared<bool>(false);
    try {
        std::thread t([name, body = std::move(body), shared, done] {
            set_thread_name(name);
            // An exception leaving a thread's function would end the process.
            try {
                body();
            } catch (...) {
                quillo_core::log_caught(fmt::format("[models] {} interrompu", name));
            }
            std::lock_guard lock(shared->mu);
            *done = true;
            --shared->running;
            shared->ended.notify_all();
        });
        // Counted after creation, yet a body that ends at once cannot decrement first: its last
        // steps need `mu`, held here until return. A thread that fails to start was never counted.
        ++shared->running;
        shared->threads.emplace_back(std::move(t), done);
        return true;
    } catch (const std::system_error& e) {
        durable(fmt::format("[models] {} impossible: {}", name, e.what()));
        return false;
    }
}

// Refuses new starts, then waits up to `limit`; the wait releases `mu`, which ending threads need.
// Returns how many still run: with three threads of which two end in time, those two are joined
// and the result is 1.
std::size_t DownloadThreads::stop_and_join(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mu);
    shared_->stopping = true;
    shared_->stop_flag.store(true);
    shared_->ended.wait_for(lock, limit, [&] { return shared_->running == 0; });
    shared_->reap();
    return shared_->running;
}

bool run_detached(DownloadThreads& threads, const char* name, std::function<void()> body) {
    return threads.start(name, std::move(body));
}

}  // namespace quillo_tauri::server
