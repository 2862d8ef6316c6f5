/*
 * Supplies decoded elevation tiles, going from pack bytes through libpng to floats in metres. A
 * request takes a cell from a least-recently-used cache and locks it; if the cell is empty, a
 * decode thread reads the pack and decodes while the caller waits. Three kinds of lock are
 * involved: one for the pack list, one for the cache's list and map, and one per cell held during
 * a load. The cache lock is released before a cell is locked, so a slow decode does not hold up
 * requests for other keys.
 */
#include "core/terrain/terrarium.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quillo_core::terrain {

// ---------------------------------------------------------------------------
// Terrarium PNG decoding
// ---------------------------------------------------------------------------
namespace {

// Bounds the decoded pixel buffer to 64 MiB before it is allocated, since the dimensions come from
// the file. A 256×256 RGBA tile needs 262,144 bytes.
constexpr std::size_t kDecodeLimit = 64u << 20;

// State shared by the libpng callbacks and the decoder. The row pointers point into pixels, so
// pixels must not be resized once they are set. An empty error means no failure has been recorded.
struct PngRead {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    std::string error;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    png_uint_32 width = 0, height = 0;
    std::size_t row_bytes = 0;
    int color_type = 0;
};

void png_read_fn(png_structp png, png_bytep dst, png_size_t n) {
    auto* s = static_cast<PngRead*>(png_get_io_ptr(png));
    // pos stays at or below the input size, so the subtraction cannot wrap.
    if (n > s->in.size() - s->pos) {
        s->error = end_of_file_error().message();
        png_longjmp(png, 1);
    }
    std::memcpy(dst, s->in.data() + s->pos, n);
    s->pos += n;
}

// libpng requires its error handler not to return, so this jumps back to the setjmp. An earlier
// message is kept.
void png_error_fn(png_structp png, png_const_charp msg) {
    auto* s = static_cast<PngRead*>(png_get_error_ptr(png));
    if (s->error.empty()) s->error = msg ? msg : "png error";
    png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

// Everything that changes after setjmp lives in `s`, behind a pointer set
// before it, so no local is left indeterminate by the longjmp.
bool run_png_read(png_structp png, png_infop info, PngRead* s) {
    // Returns 0 on the direct call and non-zero when a callback jumps here, which ends the read as
    // a failure.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, s, png_read_fn);
    png_read_info(png, info);
    png_set_expand(png);    // palette and low bit depths to 8 bits, tRNS to alpha
    png_set_strip_16(png);  // 16-bit samples keep their high byte
    png_set_interlace_handling(png);
    // Applies the transformations to info, so the row size and colour type read below describe the
    // output. A palette image is reported as RGB or RGBA from here on.
    png_read_update_info(png, info);
    s->width = png_get_image_width(png, info);
    s->height = png_get_image_height(png, info);
    s->row_bytes = png_get_rowbytes(png, info);
    s->color_type = png_get_color_type(png, info);
    std::size_t total = 0;
    if (__builtin_mul_overflow(s->row_bytes, std::size_t{s->height}, &total)) {
        s->error = "png trop grand";
        return false;
    }
    if (total > kDecodeLimit) {
        s->error = "limits are exceeded";
        return false;
    }
    s->pixels.assign(total, 0);
    s->rows.resize(s->height);
    for (png_uint_32 y = 0; y < s->height; ++y) s->rows[y] = s->pixels.data() + y * s->row_bytes;
    png_read_image(png, s->rows.data());
    return true;
}

const char* color_type_name(int t) {
    switch (t) {
        case PNG_COLOR_TYPE_GRAY: return "Grayscale";
        case PNG_COLOR_TYPE_GRAY_ALPHA: return "GrayscaleAlpha";
        case PNG_COLOR_TYPE_PALETTE: return "Indexed";
        case PNG_COLOR_TYPE_RGB: return "Rgb";
        case PNG_COLOR_TYPE_RGB_ALPHA: return "Rgba";
    }
    return "unknown";
}

}  // namespace

Result<std::vector<float>> decode_terrarium(std::span<const std::uint8_t> bytes) {
    // The signature check reads eight bytes, so shorter input has to be refused first.
    if (bytes.size() < 8) return std::unexpected(end_of_file_error());
    if (png_sig_cmp(bytes.data(), 0, 8) != 0) return fail("invalid PNG signature");
    // Kept on the heap and released by its owner, so the pixels outlive the libpng structures
    // destroyed below.
    auto s = std::make_unique<PngRead>();
    s->in = bytes;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s.get(), png_error_fn, png_warning_fn);
    if (!png) return fail("png: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("png: out of memory");
    }
    const bool decoded = run_png_read(png, info, s.get());
    // Runs after success and failure alike, before any return that depends on the image.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!decoded) return std::unexpected(Error(s->error.empty() ? "png error" : s->error));

    if (s->width != kSourceTileSide || s->height != kSourceTileSide)
        return fail("taille de tuile inattendue {}\u00d7{}", s->width, s->height);
    // Grey images are refused, as they lack the three channels the formula needs. With alpha the
    // step is 4 and the fourth byte is skipped.
    std::size_t bpp = 0;
    if (s->color_type == PNG_COLOR_TYPE_RGB) bpp = 3;
    else if (s->color_type == PNG_COLOR_TYPE_RGB_ALPHA) bpp = 4;
    else return fail("type de couleur inattendu {}", color_type_name(s->color_type));

    std::vector<float> out(kSourceTilePixels);
    constexpr float kInv256 = 1.0f / 256.0f;
    for (std::size_t y = 0; y < kSourceTileSide; ++y) {
        const std::uint8_t* row = s->pixels.data() + y * s->row_bytes;
        for (std::size_t x = 0; x < kSourceTileSide; ++x) {
            const std::uint8_t* p = row + x * bpp;
            // The pixel (128, 10, 64) gives 32768 + 10 + 0.25 − 32768 = 10.25 m. The sum needs 16
            // integer and 8 fractional bits, which fit a float's 24-bit significand, so no
            // rounding occurs.
            out[y * kSourceTileSide + x] =
                static_cast<float>(p[0]) * 256.0f + static_cast<float>(p[1]) + static_cast<float>(p[2]) * kInv256 -
                32768.0f;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Decode threads
// ---------------------------------------------------------------------------

// The source decodes on threads of its own: a caller that already runs on a
// shared worker pool and waits here would deadlock that pool if its decodes
// queued behind it.
class TerrariumSource::DecodePool {
public:
    DecodePool() {
        // hardware_concurrency may return 0 when unknown; the clamp still gives two threads.
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~DecodePool() {
        {
            // Setting the flag under the mutex keeps a thread from testing it, missing the
            // notification and then sleeping for good, which would block the join.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Runs `fn` on a decode thread and waits for its result; an exception
    // it throws becomes an error.
    Result<std::vector<float>> run_and_wait(std::function<Result<std::vector<float>>()> fn) {
        std::promise<Result<std::vector<float>>> done;
        auto result = done.get_future();
        {
            std::lock_guard lock(mutex_);
            // Capturing locals by reference works because this call blocks until the job has set
            // the promise. A job must not call run_and_wait itself: with all threads waiting that
            // way, none would be left to run the queue.
            queue_.push_back([&done, &fn] {
                // An exception leaving a thread's function would terminate the process, and the
                // waiting caller needs a result in every case.
                try {
                    done.set_value(fn());
                } catch (const std::exception& e) {
                    done.set_value(fail("le décodage a échoué: {}", e.what()));
                } catch (...) {
                    done.set_value(fail("le décodage a échoué"));
                }
            });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                // Waking with an empty queue means stop was set. Jobs still queued at that point
                // are run first, so their callers get an answer.
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released, so other threads can take jobs meanwhile.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Cache
// ---------------------------------------------------------------------------
namespace {

struct KeyHash {
    std::size_t operator()(const SourceKey& k) const {
        // Spreads z, x and y over separate bit ranges. Keys that still collide cost only time, as
        // the map compares the keys themselves.
        return std::hash<std::uint64_t>{}((std::uint64_t{k.z} << 58) ^ (std::uint64_t{k.x} << 29) ^ k.y);
    }
};

// Holds one tile once loaded; its mutex lets one caller load at a time, so
// concurrent requests for a key cost one read and one decode.
struct Cell {
    std::mutex load_mutex;
    std::shared_ptr<const SourceTile> tile;  // guarded by load_mutex
};

}  // namespace

// The list and the map hold the same keys, and each map entry keeps the iterator of its list node.
// Both change together under the mutex.
struct TerrariumSource::Cache {
    std::mutex mutex;
    std::list<SourceKey> order;  // most recently used first
    std::unordered_map<SourceKey, std::pair<std::list<SourceKey>::iterator, std::shared_ptr<Cell>>, KeyHash> map;

    std::shared_ptr<Cell> cell_for(SourceKey key) {
        std::lock_guard lock(mutex);
        if (auto it = map.find(key); it != map.end()) {
            // splice moves the node without invalidating the stored iterator.
            order.splice(order.begin(), order, it->second.first);
            return it->second.second;
        }
        if (map.size() >= kCacheCapacity) {
            // The map entry goes first because its key is read from the list's last node. A caller
            // still holding the evicted cell keeps it alive, but a later request for that key gets
            // a new cell and loads again.
            map.erase(order.back());
            order.pop_back();
        }
        order.push_front(key);
        auto cell = std::make_shared<Cell>();
        map.emplace(key, std::pair{order.begin(), cell});
        return cell;
    }

    // Unlike cell_for, a miss inserts nothing and so evicts nothing; a hit still counts as a use.
    std::shared_ptr<Cell> find(SourceKey key) {
        std::lock_guard lock(mutex);
        auto it = map.find(key);
        if (it == map.end()) return nullptr;
        order.splice(order.begin(), order, it->second.first);
        return it->second.second;
    }
};

// ---------------------------------------------------------------------------
// Source
// ---------------------------------------------------------------------------

namespace {

std::uint64_t next_revision() {
    // One counter for the whole process, atomic because sources may be created or extended on
    // different threads. The first value handed out is 1.
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1) + 1;
}

}  // namespace

TerrariumSource::TerrariumSource(std::vector<std::shared_ptr<Pack>> packs)
    : packs_(std::move(packs)),
      revision_(next_revision()),
      cache_(std::make_unique<Cache>()),
      pool_(std::make_unique<DecodePool>()) {}

// Defined here, where Cache and DecodePool are complete types, as unique_ptr needs to delete them.
// The pool is the last member, so it is destroyed first and its threads are joined while the packs
// and cache still exist.
TerrariumSource::~TerrariumSource() = default;

void TerrariumSource::add_pack(std::shared_ptr<Pack> pack) {
    // The list and its revision change under one exclusive lock. Cached tiles stay valid: earlier
    // packs keep their levels, and failed loads leave no tile behind.
    std::unique_lock lock(packs_mutex_);
    packs_.push_back(std::move(pack));
    revision_ = next_revision();
}

std::uint64_t TerrariumSource::revision() const {
    std::shared_lock lock(packs_mutex_);
    return revision_;
}

std::shared_ptr<Pack> TerrariumSource::pack_for(std::uint8_t z) const {
    std::shared_lock lock(packs_mutex_);
    for (const auto& p : packs_)
        if (p->min_zoom() <= z && z <= p->max_zoom()) return p;
    return nullptr;
}

std::optional<std::uint8_t> TerrariumSource::max_zoom() const {
    if (!pack_for(0)) return std::nullopt;
    std::uint8_t top = 0;
    // Stops at the first gap: packs covering 0–5 and 7–9 give 5.
    for (std::uint8_t z = 1; z <= 30 && pack_for(z); ++z) top = z;
    return top;
}

Result<std::shared_ptr<const SourceTile>> TerrariumSource::tile(SourceKey key) {
    auto cell = cache_->cell_for(key);
    // Callers for the same key queue here during a load and then find the tile set. If the load
    // fails, the cell stays empty and the next one in line tries again.
    std::lock_guard lock(cell->load_mutex);
    if (cell->tile) return cell->tile;
    auto loaded = TRY(load(key));
    cell->tile = loaded;
    return loaded;
}

std::shared_ptr<const SourceTile> TerrariumSource::kept(SourceKey key) {
    auto cell = cache_->find(key);
    if (!cell) return nullptr;
    // A cell being loaded is not waited for: the caller fetches it anew.
    std::unique_lock lock(cell->load_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    // Still null when the cell was created but its load failed.
    return cell->tile;
}

Result<std::shared_ptr<const SourceTile>> TerrariumSource::load(SourceKey key) {
    auto pack = pack_for(key.z);
    if (!pack) return fail("niveau de zoom non installé");
    // The pack read runs on the decode thread as well, so the caller does no file access. The
    // captured pack pointer stays valid because this call waits for the result.
    auto elevations = TRY(pool_->run_and_wait([&]() -> Result<std::vector<float>> {
        auto bytes = TRY(pack->read(key.z, key.x, key.y));
        return decode_terrarium(bytes);
    }));
    return std::make_shared<const SourceTile>(SourceTile{std::move(elevations)});
}

}  // namespace quillo_core::terrain
