/*
 * Keeps track of which relief packs are on disk, serves tiles from the open ones and downloads the
 * others on one background thread. Opening scans the folder and builds the tile source; a finished
 * download adds its pack to that same source, marks the part installed and then publishes its end
 * state. The parts, the download status and the worker thread each have their own mutex, while
 * busy_ admits one download at a time. The process-wide instance is created on first use, and its
 * address is kept apart so that a quit can stop a download without creating the state.
 */
#include "app/terrain/terrain_state.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/terrain/pack_download.h"
#include "core/support/config.h"
#include "core/terrain/layers.h"
#include "core/terrain/pack.h"

namespace quillo_terrain {

using quillo_core::terrain::Pack;
using quillo_core::terrain::TerrariumSource;

// The zoom ranges meet without overlapping, 0 to 5 then 6 to 7. The byte counts are what
// status_json() reports until a part is installed and its real size is known.
std::vector<PackPart> pack_parts() {
    return {
        PackPart{std::nullopt, "base", "terrain-base.pack", 90'000'000, 0, 5},
        PackPart{std::nullopt, "detail", "terrain-detail.pack", 910'000'000, 6, 7},
    };
}

std::shared_ptr<TerrainState> TerrainState::open(fs::path dir, DownloadLimits limits) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required all
    // the same: start_download() calls shared_from_this().
    std::shared_ptr<TerrainState> s(new TerrainState());
    s->dir_ = std::move(dir);
    s->limits_ = limits;
    s->parts_ = pack_parts();
    std::vector<std::shared_ptr<Pack>> packs;
    for (auto& part : s->parts_) {
        const fs::path path = s->dir_ / part.file_name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // not installed: normal
        auto pack = Pack::open(path);
        if (!pack) {
            std::fprintf(stderr, "[terrain] %s: %s\n", path.c_str(), pack.error().to_string().c_str());
            continue;
        }
        // A pack cut short would count as ready and fail its tiles.
        if ((*pack)->file_size() < (*pack)->declared_end()) {
            std::fprintf(stderr, "[terrain] %s: pack tronqué : son index annonce %llu octets, le fichier en a %llu\n",
                         path.c_str(), static_cast<unsigned long long>((*pack)->declared_end()),
                         static_cast<unsigned long long>((*pack)->file_size()));
            continue;
        }
        // Having a value is what marks the part as installed; the size itself replaces the nominal
        // one in the status.
        part.installed = (*pack)->file_size();
        packs.push_back(std::move(*pack));
    }
    // Built even when no pack was opened, because ready() and max_level() dereference source_
    // without a check.
    s->source_ = std::make_unique<TerrariumSource>(std::move(packs));
    return s;
}

TerrainState::~TerrainState() {
    if (!worker_.joinable()) return;
    // A thread cannot join itself: join() would throw, and a throw leaving a destructor ends the
    // process.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

// In pack_parts() level 0 belongs to the base part, so the detail part alone does not make the
// relief ready.
bool TerrainState::ready() const { return source_->pack_for(0) != nullptr; }

std::uint8_t TerrainState::max_level() const { return source_->max_zoom().value_or(0); }

nlohmann::json TerrainState::status_json() const {
    nlohmann::json parts = nlohmann::json::array();
    {
        // Released before download() takes its own mutex, so the two are not held together. Parts
        // and download are therefore two snapshots taken one after the other.
        std::shared_lock lock(parts_mutex_);
        for (const auto& p : parts_)
            parts.push_back({{"name", p.name},
                             {"minZoom", p.min_zoom},
                             {"maxZoom", p.max_zoom},
                             {"installed", p.installed.has_value()},
                             {"bytes", p.installed.value_or(p.nominal_bytes)}});
    }
    const DownloadStatus d = download();
    nlohmann::json dl = {{"part", d.part ? nlohmann::json(*d.part) : nlohmann::json(nullptr)},
                         {"done", d.done},
                         {"total", d.total},
                         {"bytes", d.done},
                         {"state", d.state}};
    if (d.error) dl["error"] = *d.error;
    nlohmann::json out = {{"ready", ready()}, {"maxLevel", max_level()}, {"parts", parts}, {"download", dl}};
    // A build without the relief's data sets serves flat, empty layers: say
    // which ones it lacked rather than let the map look merely bare.
    if (const auto missing = quillo_core::terrain::geodata::missing(); !missing.empty()) {
        nlohmann::json names = nlohmann::json::array();
        for (auto m : missing) names.push_back(std::string(m));
        out["missingDataSets"] = std::move(names);
    }
    return out;
}

bool TerrainState::is_installed(std::string_view name) const {
    std::shared_lock lock(parts_mutex_);
    for (const auto& p : parts_)
        if (p.name == name) return p.installed.has_value();
    return false;
}

// An empty result means the request was taken, not that the download succeeded: a thread that
// cannot be created also returns nothing and shows up as the state "error".
std::optional<std::string> TerrainState::start_download(std::string_view name, std::optional<std::string> base) {
    std::optional<PackPart> part;
    {
        std::shared_lock lock(parts_mutex_);
        for (const auto& p : parts_)
            if (p.name == name) part = p;
    }
    if (!part) return fmt::format("partie inconnue : {}", name);
    // Held to the end so that a start and stop_downloads() exclude each other: the quit either
    // finds the new thread in worker_ or has set quitting_ before it could start.
    std::lock_guard worker_lock(worker_mutex_);
    if (quitting_) return std::string("l'application se ferme");
    // Tests and claims the flag in one step. It comes after the quitting_ check so that a refusal
    // at quit leaves the flag unclaimed.
    if (busy_.exchange(true)) return std::string("un téléchargement est déjà en cours");
    // The last download's thread has cleared `busy`: it is ending, if not gone.
    if (worker_.joinable()) worker_.join();
    // Reset only once the previous thread is gone, so that its cancellation does not stop the new
    // download.
    cancel_requested_.store(false);
    {
        std::lock_guard lock(download_mutex_);
        download_ = DownloadStatus{"running", std::string(name), 0, 0, std::nullopt};
    }
    auto self = shared_from_this();
    try {
        worker_ = std::thread([self, p = std::move(*part), base = std::move(base)]() mutable {
            self->run_download(std::move(p), std::move(base));
        });
    } catch (const std::exception& e) {
        set_download_failed(quillo_core::Error(e.what()));
        // Without a thread no ClearBusy will run, so the claim made above is given back here.
        busy_.store(false);
    }
    return std::nullopt;
}

void TerrainState::run_download(PackPart part, std::optional<std::string> base) {
    // Clears `busy` on every way out, so a failed or stalled download never
    // leaves later starts refused.
    struct ClearBusy {
        TerrainState& st;
        ~ClearBusy() {
            {
                // The lock stops the store from falling between the predicate test in
                // stop_downloads() and its sleep, where the notification would be missed and the
                // wait would last its whole limit.
                std::lock_guard lock(st.ended_mutex_);
                st.busy_.store(false);
            }
            st.ended_.notify_all();
        }
    } clear{*this};
    try {
        // The lambda gives TRY a place to return to, so a missing address, a failed transfer and
        // an unreadable pack reach the code below as one kind of error.
        auto outcome = [&]() -> quillo_core::Result<std::shared_ptr<Pack>> {
            if (!base) return quillo_core::fail("{}", kNoResourceServer);
            const fs::path path = TRY(download_part(dir_, part.file_name, part.nominal_bytes, *base, *this));
            return Pack::open(path);
        }();
        if (outcome) {
            const auto& pack = *outcome;
            // The order matters: the pack joins the source before the part is marked installed, so
            // the status does not announce tiles that cannot be served yet. The finished state
            // comes last.
            source_->add_pack(pack);
            warm_outlines();
            mark_installed(part, pack->file_size());
            std::error_code ec;
            // The error_code form does not throw on a file system error, so a leftover folder does
            // not turn an installed pack into a failed download.
            fs::remove_all(dir_ / "pack-download", ec);
            set_download_finished(pack->file_size());
            return;
        }
        const std::string text = outcome.error().to_string();
        // A cancelled transfer comes back as an ordinary error, and the flag tells the two apart.
        // It is not looked at on success, so a cancel that arrives too late leaves the pack
        // installed.
        if (cancel_requested()) {
            std::fprintf(stderr, "[terrain] téléchargement %s annulé : %s\n", part.name.c_str(), text.c_str());
            set_download_cancelled();
        } else {
            std::fprintf(stderr, "[terrain] téléchargement %s en échec : %s\n", part.name.c_str(), text.c_str());
            set_download_failed(outcome.error());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[terrain] téléchargement %s en échec : %s\n", part.name.c_str(), e.what());
        set_download_failed(quillo_core::Error(e.what()));
    } catch (...) {
        set_download_failed(quillo_core::Error("unknown failure"));
    }
}

bool TerrainState::stop_downloads(std::chrono::milliseconds limit) {
    std::lock_guard worker_lock(worker_mutex_);
    quitting_ = true;
    cancel_requested_.store(true);
    bool ended = false;
    {
        std::unique_lock lock(ended_mutex_);
        // The result is the predicate's last value, so a spurious wake-up does not count as an
        // end. With no download running it is true at once.
        ended = ended_.wait_for(lock, limit, [&] { return !busy_.load(); });
    }
    if (worker_.joinable()) {
        // A thread still in a transfer holds its own share of the state.
        if (ended) worker_.join();
        else worker_.detach();
    }
    return ended;
}

// `part` is left alone, so the status still names the last download once it is idle again.
void TerrainState::set_download_finished(std::uint64_t bytes) {
    std::lock_guard lock(download_mutex_);
    download_.state = "idle";
    download_.done = bytes;
    download_.total = bytes;
    download_.error.reset();
}

void TerrainState::set_download_failed(const quillo_core::Error& error) {
    std::lock_guard lock(download_mutex_);
    download_.state = "error";
    download_.error = error.to_string();
}

void TerrainState::set_download_cancelled() {
    std::lock_guard lock(download_mutex_);
    download_.state = "cancelled";
}

void TerrainState::publish_progress(std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(download_mutex_);
    download_.done = done;
    download_.total = total;
    // 40 of 90 is running and 90 of 90 is installing; 0 of 0 stays running, since equal zeros say
    // nothing about being complete.
    download_.state = (done >= total && std::max(done, total) != 0) ? "installing" : "running";
}

void TerrainState::mark_installed(const PackPart& part, std::uint64_t bytes) {
    std::unique_lock lock(parts_mutex_);
    for (auto& p : parts_)
        if (p.name == part.name && p.file_name == part.file_name && p.nominal_bytes == part.nominal_bytes &&
            p.min_zoom == part.min_zoom && p.max_zoom == part.max_zoom)
            p.installed = bytes;
}

DownloadStatus TerrainState::download() const {
    std::lock_guard lock(download_mutex_);
    return download_;
}

fs::path terrain_dir() {
    if (const char* v = std::getenv("QUILLO_TERRAIN_DIR"); v && *v) return fs::path(v);
    return quillo_core::config::terrain_cache_dir();
}

namespace {
// The process's relief state once created, for the quit.
std::atomic<TerrainState*> created{nullptr};
}  // namespace

std::shared_ptr<TerrainState> state() {
    static const std::shared_ptr<TerrainState> s = [] {
        auto st = TerrainState::open(terrain_dir());
        if (st->ready()) warm_outlines();
        // Stored once the state is open. The static pointer keeps a share of it, so the raw
        // address stays valid after this initializer returns.
        created.store(st.get());
        return st;
    }();
    return s;
}

bool stop_downloads_at_quit(std::chrono::milliseconds limit) {
    // Read instead of calling state(), which would open the packs just to quit. Null means there
    // is no download to stop.
    TerrainState* st = created.load();
    return st ? st->stop_downloads(limit) : true;
}

void warm_outlines() {
    static std::atomic<bool> started{false};
    // Reached from state() and after each installed pack; the first call wins and the others
    // return.
    if (started.exchange(true)) return;
    try {
        // Captures nothing, so it can be detached. It catches its own exceptions because one
        // leaving a thread's function would end the process.
        std::thread([] {
            try {
                namespace t = quillo_core::terrain;
                (void)t::borders::index();
                (void)t::land::index();
                (void)t::lakes::index();
                (void)t::salt::index();
                (void)t::ice::index();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[terrain] warm-up: %s\n", e.what());
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // Without the thread each layer builds its index on first use.
    }
}

}  // namespace quillo_terrain
