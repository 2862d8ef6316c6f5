// The model download runner: fetches resources from the model download
// endpoint into resumable "{id}.part" files in the models folder, hands each
// finished file to the installer, and keeps the progress record the
// interface polls. It also fetches the remote manifest (the compiled-in one
// is the fallback) and remembers the last one for the status route.
//
// One run, of one resource or of a list, is active at a time: the
// test-and-set of `active` under the progress lock keeps runs apart, and the
// installer relies on it. Every function here blocks; callers run them on a
// thread of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/download_progress.h"
#include "core/models/manifest.h"
#include "core/support/error.h"
#include "core/support/guarded.h"
#include "app/models/http_get.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kManifestTimeout{10};
inline constexpr std::chrono::seconds kDownloadTimeout{3600};
inline constexpr std::chrono::seconds kManifestReuse{600};
inline constexpr unsigned kDownloadAttempts = 3;

inline constexpr std::string_view kDownloadRunning = "un telechargement de modele est deja en cours";

struct ManifestSeen {
    quillo_core::models::ModelManifest manifest;
    std::chrono::steady_clock::time_point at;
};

// The threads downloads run on. A quit stops them (a running transfer ends
// at its next chunk, and no attempt follows) and waits for them, so none
// goes on against a state being torn down.
class DownloadThreads {
public:
    DownloadThreads();
    // Joins the threads that ended; one still running is left to end on its
    // own (its state is shared with it). Never blocks on a transfer.
    ~DownloadThreads();
    DownloadThreads(const DownloadThreads&) = delete;
    DownloadThreads& operator=(const DownloadThreads&) = delete;

    // Runs `body` on a new thread named `name` (at most 15 bytes); what
    // escapes it is logged. False once stopping, or when no thread could
    // be started.
    bool start(const char* name, std::function<void()> body);
    // Whether a quit asked the downloads to stop.
    bool stopping() const;
    // Refuses new starts, asks the running downloads to stop and waits at
    // most `limit` for their threads; the number still running then.
    std::size_t stop_and_join(std::chrono::milliseconds limit);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The models area's download state: the process's one progress record and
// remembered manifest, and where downloads come from and go to.
struct ModelDownloads {
    quillo_core::Guarded<quillo_core::models::DownloadProgress> progress;
    quillo_core::Guarded<std::optional<ManifestSeen>> manifest_seen;

    // The endpoint's base address; none: every download fails with
    // "no model download address configured".
    std::optional<std::string> base;
    fs::path models_dir;

    // How a pause between attempts waits (tests record it instead).
    std::function<void(std::chrono::seconds)> pause;
    // Installs a finished download; unset, `install_zip`. Tests replace it.
    std::function<quillo_core::Result<fs::path>(const fs::path& download, const quillo_core::models::ResourceSpec&,
                                                const fs::path& models_dir)>
        install;
    std::chrono::seconds manifest_timeout = kManifestTimeout;
    std::chrono::seconds download_timeout = kDownloadTimeout;
    // The threads the downloads run on; a transfer stops when they are.
    std::shared_ptr<DownloadThreads> threads = std::make_shared<DownloadThreads>();
};

// The base address from the configuration: QUILLO_MODEL_DOWNLOAD_URL when
// set and not blank, else "model_download_url" of the configuration file,
// else none.
std::optional<std::string> configured_download_base();

// Applies one change to the progress record under its lock.
template <class F>
void with_progress(ModelDownloads& d, F&& change) {
    d.progress.with([&](quillo_core::models::DownloadProgress& p) { change(p); });
}

// A copy of the progress record.
quillo_core::models::DownloadProgress progress_snapshot(const ModelDownloads& d);

// The remote manifest completed with the compiled-in roles, or the
// compiled-in manifest on any failure; remembered either way. Remote rows
// whose names are not plain file names are dropped (with a durable line),
// and a remote row keeps the digest the compiled-in row of its id and
// version carries.
quillo_core::models::ModelManifest fetch_manifest(ModelDownloads& d);

// The remembered manifest while it is at most 600 s old, else a new fetch.
quillo_core::models::ModelManifest status_manifest(ModelDownloads& d);

// The pause after the failed attempt `attempt` (zero-based).
void backoff(ModelDownloads& d, unsigned attempt);

// Downloads and installs one resource, with three attempts; does not look
// at `active`, and leaves the file's state as it was on failure.
quillo_core::Result<> download_one(ModelDownloads& d, const HttpClient& client,
                                   const quillo_core::models::ResourceSpec& spec);

// Downloads and installs the resource `id` unless it is installed already
// with the manifest's revision. Fails at once while another run is active.
quillo_core::Result<> run_download_id(ModelDownloads& d, std::string_view id);

// The bulk download: the required resources that are missing or outdated
// (all of them with `force`), after "index-insect" when `insects` asks for
// it and it is not installed. Nothing when a run is active. "force" keeps
// what is installed until each new version has been downloaded and
// verified. `search_dirs` are the other folders where a copy counts.
// Returns false when it did not start.
bool run_bulk_download(ModelDownloads& d, bool force, bool insects, bool coreml_allowed,
                       const std::vector<fs::path>& search_dirs);

// Runs `body` on a thread of `threads` named `name` (at most 15 bytes), so
// that a download goes on when the request awaiting it goes away, and ends
// with the program's quit. What escapes `body` is logged. False when no
// thread could be started (or the program is quitting).
bool run_detached(DownloadThreads& threads, const char* name, std::function<void()> body);

}  // namespace quillo_tauri::server
