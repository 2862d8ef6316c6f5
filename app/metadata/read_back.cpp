/*
 * Reads the metadata of a list of photos on several threads. The workers take indexes from one
 * shared atomic counter, read files without holding a lock, and put what they find in one guarded
 * map keyed by `lr_id`. The map is moved out to the caller only once the threads have been joined.
 */
#include "app/metadata/read_back.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/analysis/scan_workers.h"
#include "app/runtime/periodic.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/decode/raw_read.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/signals.h"
#include "core/sources/path_text.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace is = quillo_core::image_source;
namespace xmp = quillo_core::xmp;

namespace {

// The file's bytes are loaded once and serve both the metadata parse and the cull signals. A
// failed stat or read gives no facts at all, so the caller can tell it from a photo with empty
// metadata.
std::optional<SourceFacts> read_one(const ReadBackItem& item) {
    const std::string file = quillo_core::path_text::path_bytes(item.path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    auto read = quillo_core::raw_read::read_for_analysis(file);
    if (!read) return std::nullopt;

    SourceFacts facts;
    facts.meta = is::metadata_from_bytes(read->bytes, item.path);
    std::optional<std::int32_t> exif_rating;
    if (facts.meta.rating) exif_rating = static_cast<std::int32_t>(*facts.meta.rating);
    const xmp::CullSignals cull = xmp::read_cull_signals(file, read->bytes, exif_rating);
    facts.meta.rating.reset();
    // The EXIF rating was already an input to the cull signals, so their result replaces it, even
    // when that result is none. A negative rating is dropped here: cast to unsigned, -1 would
    // become 4294967295.
    if (cull.rating && *cull.rating >= 0) facts.meta.rating = static_cast<std::uint32_t>(*cull.rating);
    facts.color_label = cull.colour;
    if (auto gps = xmp::read_gps(xmp::sidecar_path(file))) {
        facts.meta.lat = static_cast<float>(gps->first);
        facts.meta.lon = static_cast<float>(gps->second);
    }
    return facts;
}

}  // namespace

void read_back_worker(std::span<const ReadBackItem> items, std::atomic<std::size_t>& next, ReadBackResults& out) {
    for (;;) {
        // Each index goes to exactly one worker. A worker that finds the list used up has still
        // advanced the counter, so it may end above the item count.
        const std::size_t index = next.fetch_add(1);
        if (index >= items.size()) return;
        auto facts = read_one(items[index]);
        if (!facts) continue;
        // Only the insertion runs under the guard. When two items share an `lr_id`, the one stored
        // last wins.
        out.with([&](auto& map) { map.insert_or_assign(items[index].lr_id, std::move(*facts)); });
    }
}

std::map<std::string, SourceFacts> read_back_photos(std::span<const ReadBackItem> items, std::size_t workers) {
    ReadBackResults results;
    std::atomic<std::size_t> next{0};
    {
        // Destroying this vector at the end of the block joins the threads, which use `next` and
        // `results` by reference; the results must not be moved out before that.
        std::vector<std::jthread> threads;
        // With 3 items, 8 workers asked for become 3 and 0 become 1; an empty list still starts
        // one thread, which returns at once.
        const std::size_t n = std::max<std::size_t>(1, std::min(workers, std::max<std::size_t>(1, items.size())));
        for (std::size_t k = 0; k < n; ++k) {
            threads.emplace_back([&, k] {
                set_thread_name(fmt::format("meta-read-{}", k));
                // An exception leaving a thread's function would terminate the process. Caught
                // here, it ends this worker only: the item it held gets no entry, and the others
                // go on with the remaining indexes.
                try {
                    read_back_worker(items, next, results);
                } catch (const std::exception& e) {
                    quillo_core::applog::durable(fmt::format("metadata read-back worker stopped: {}", e.what()));
                } catch (...) {
                    quillo_core::applog::durable("metadata read-back worker stopped");
                }
            });
        }
    }
    return results.with([](auto& map) { return std::move(map); });
}

std::map<std::string, SourceFacts> read_back_photos(quillo_core::db::Connection& conn,
                                                    std::span<const ReadBackItem> items) {
    return read_back_photos(items, scan_workers(conn));
}

}  // namespace quillo_tauri::server
