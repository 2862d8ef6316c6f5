/*
 * Maps photo ids to cache file paths, reads and writes those files, and makes the JPEGs they hold.
 * An id becomes a key through cache_key, and the key a path through thumb_path_for, so the
 * functions that touch a photo's files agree on their place. New files are written in full beside
 * their target and renamed over it; file times double as image versions recorded in the database.
 * Pushed JPEGs live apart in the bounded HiresStore, keyed by the raw id. The resizing functions
 * read the size from the JPEG header first, so that a large photo is decoded straight to the size
 * wanted.
 */
#include "app/images/thumb_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/support/atomic_file.h"
#include "core/migrations/settings.h"
#include "core/db/duckdb.h"
#include "core/decode/image_resample.h"
#include "core/decode/image_source/codecs.h"
#include "core/inference/detector.h"
#include "core/store/images.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server::images {

namespace rs = quillo_core::image_resample;
namespace isd = quillo_core::image_source::detail;
using quillo_core::taxonomy::iequals_ascii;
using quillo_core::taxonomy::trim_ascii;

// ------------------------------------------------------------ key and paths

namespace {

// Letters and digits of any script pass, with '-'. All else is rewritten by cache_key, '/' and '.'
// included, so a key cannot leave its folder; '_' and '~' are rewritten too, which keeps them free
// as the marks of a replaced character.
bool kept_char(UChar32 c) {
    if (c == '-') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Whether byte i of s begins a UTF-8 character (or is the end).
bool char_boundary(std::string_view s, std::size_t i) {
    // Bytes of the form 10xxxxxx continue a character, others start one. The end counts as a
    // boundary, so a key may be cut exactly at its length.
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

// Turns an id into a name fit for a file: "AB:1.x" becomes "AB_1~2Ex". Letter case is kept.
std::string cache_key(std::string_view lr_id) {
    std::string key;
    key.reserve(lr_id.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(lr_id.data());
    // U8_NEXT works with 32-bit signed indices, so the length is capped to what they can hold.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(lr_id.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one character and sets c negative for malformed UTF-8. The bytes from start
        // to i are then escaped one by one, so invalid input still gives a valid name.
        U8_NEXT(p, i, n, c);
        if (c >= 0 && kept_char(c)) {
            key.append(lr_id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else if (c == ':') {
            key.push_back('_');
        } else {
            for (std::int32_t b = start; b < i; ++b) key += fmt::format("~{:02X}", p[b]);
        }
    }
    return key;
}

// Spreads files over two folder levels taken from the key: "4F2A-1" goes to 4F/2A/4F2A-1.jpg,
// below "display" for the display version. Changing this layout orphans the files already cached,
// and the staged sweep's depth limit relies on it.
fs::path thumb_path_for(const fs::path& root, std::string_view key, bool display) {
    fs::path p = root;
    if (display) p /= "display";
    // "__" stands in where the key is too short or the cut would split a UTF-8 character: "abc"
    // goes to ab/__/abc.jpg, "a" to __/__/a.jpg.
    std::string b1 = "__", b2 = "__";
    if (key.size() >= 2 && char_boundary(key, 2)) {
        b1 = std::string(key.substr(0, 2));
        if (key.size() >= 4 && char_boundary(key, 4)) b2 = std::string(key.substr(2, 2));
    }
    return p / b1 / b2 / (std::string(key) + ".jpg");
}

fs::path xs_path_for(const fs::path& root, std::string_view key) {
    const fs::path p = thumb_path_for(root / "xs", key, false);
    return p;
}

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The stored path moved with the data folder: find the cache root's own
// folder name among its pieces and join what follows onto the current root.
std::optional<fs::path> reroot(const fs::path& root, std::string_view stored) {
    // With root /new/thumbs, the stored path /old/thumbs/ab/cd/x.jpg splits into "", "old",
    // "thumbs", "ab", "cd", "x.jpg"; "thumbs" matches and the result is /new/thumbs/ab/cd/x.jpg.
    fs::path r = root;
    // A root with a trailing slash has an empty file name; its parent_path is the same folder
    // without the slash.
    if (!r.has_filename()) r = r.parent_path();
    const std::string name = r.filename().string();
    if (name.empty()) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= stored.size(); ++i) {
        // Both separators split, so a path stored on Windows is understood on other platforms too.
        if (i == stored.size() || stored[i] == '/' || stored[i] == '\\') {
            pieces.push_back(stored.substr(start, i - start));
            start = i + 1;
        }
    }
    std::size_t match = pieces.size();
    // Searched from the end, so when a parent folder has the same name as the cache root, the
    // innermost one is used.
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (iequals_ascii(pieces[i], name)) {
            match = i;
            break;
        }
    }
    // Either the name is not there, or nothing follows it and the path would be the root folder
    // itself.
    if (match >= pieces.size() || match + 1 == pieces.size()) return std::nullopt;
    fs::path out = root;
    for (std::size_t i = match + 1; i < pieces.size(); ++i) {
        // A ".." could lead out of the cache root, so such a path is refused whole.
        if (pieces[i] == "..") return std::nullopt;
        out /= std::string(pieces[i]);
    }
    return out;
}

}  // namespace

// Finds the file to read for a thumbnail: first the place its key gives, then the stored path
// (relative ones under the root), then the stored path moved to the current root.
fs::path thumb_read_path(const fs::path& root, std::string_view lr_id, std::optional<std::string_view> stored) {
    const fs::path cache = thumb_path_for(root, cache_key(lr_id), false);
    if (!stored || is_file(cache)) return cache;
    const std::string_view s = trim_ascii(*stored);
    if (s.empty()) return cache;
    const fs::path sp{std::string(s)};
    const fs::path candidate = sp.is_absolute() ? sp : root / sp;
    if (is_file(candidate)) return candidate;
    if (auto moved = reroot(root, s); moved && is_file(*moved)) return *moved;
    // None of the places holds a file, so the stored path is returned as it is and the caller's
    // read fails on it. A returned path is therefore no promise that the file exists.
    return candidate;
}

quillo_core::Result<quillo_core::inference::RgbaImage> decode_cached_thumb(const fs::path& root,
                                                                           std::string_view lr_id) {
    // Looks only at the place the key gives, without the stored-path fallback of thumb_read_path;
    // a failed read or decode returns its error with the step named.
    const auto bytes = TRY_CTX("read thumbnail", quillo_core::read_file(thumb_path_for(root, cache_key(lr_id), false)));
    return TRY_CTX("decode thumbnail", quillo_core::inference::decode_jpeg_bytes(std::span(
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// ------------------------------------------------------------ versions

namespace {
std::uint64_t mtime_secs(const fs::path& p) {
    struct stat st {};
    // A missing file and a time before 1970 both give 0, the value that stands for "no image" in
    // the versions.
    if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}
}  // namespace

ThumbVersions thumb_versions(const fs::path& root, std::string_view lr_id) {
    const std::string key = cache_key(lr_id);
    return {mtime_secs(thumb_path_for(root, key, false)), mtime_secs(thumb_path_for(root, key, true))};
}

std::int64_t unix_now_secs() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock set before 1970 would give a negative number; versions start at 0.
    return std::max<std::int64_t>(0, s);
}

quillo_core::Result<> record_thumb_version(quillo_core::db::Connection& conn, std::string_view lr_id, bool display,
                                           std::int64_t version) {
    namespace store = quillo_core::store;
    return display ? store::set_display_version(conn, lr_id, version) : store::set_thumb_version(conn, lr_id, version);
}

// For callers whose image work is already done: a failed stamp goes to best_effort with a message
// and is not returned to them.
void stamp_thumb_version(quillo_core::db::Connection& conn, std::string_view lr_id, bool display,
                         std::int64_t version) {
    quillo_core::best_effort(record_thumb_version(conn, lr_id, display, version),
                             fmt::format("thumbnail version of {} not stamped", lr_id));
}

std::size_t backfill_thumb_versions(quillo_core::db::Connection& conn, const fs::path& root) {
    namespace dm = quillo_core::database_migrations;
    // The stored setting makes this a one-time job; later launches stop here.
    if (dm::get_setting(conn, "thumb_versions_backfilled", "0") == "1") return 0;
    std::vector<std::string> ids;
    if (auto q = conn.query("SELECT lr_id FROM images")) {
        quillo_core::best_effort(q->for_each([&](const quillo_core::db::Row& r) {
            // Rows with a null id are passed over, and returning true goes on to the next row.
            if (auto id = r.opt_str(0)) ids.push_back(std::move(*id));
            return true;
        }), "thumbnail versions backfill: photo list cut short");
    }
    // Measured first, then written in one statement; a photo listed twice
    // (one lr_id in two rows) is measured once.
    std::vector<std::string> unique = ids;
    // std::unique drops only neighbouring duplicates, hence the sort. The ids "b", "a", "b" give
    // two measurements, while the count returned at the end is still three.
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    std::vector<quillo_core::store::CacheVersions> versions;
    versions.reserve(unique.size());
    for (auto& id : unique) {
        const auto v = thumb_versions(root, id);
        // The id is moved out of `unique`, which is not used again after this loop.
        versions.push_back({std::move(id), static_cast<std::int64_t>(v.thumb), static_cast<std::int64_t>(v.display)});
    }
    if (auto all = quillo_core::store::set_cache_versions_all(conn, versions); !all) {
        // One photo's failure must not cost the others their versions.
        quillo_core::applog::durable("thumbnail versions backfill: set-based update failed, writing one by one: " +
                                     all.error().to_string());
        for (const auto& v : versions)
            quillo_core::best_effort(
                quillo_core::store::set_cache_versions(conn, v.lr_id, v.thumb_version, v.display_version),
                fmt::format("thumbnail versions backfill: {} not stamped", v.lr_id));
    }
    // Set after the versions are written, so a process that dies midway starts over at the next
    // launch.
    quillo_core::best_effort(dm::set_setting(conn, "thumb_versions_backfilled", "1"),
                             "thumbnail versions backfill: not remembered as done");
    if (!ids.empty()) fmt::print(stderr, "[quillo] backfilled thumb/display versions for {} images\n", ids.size());
    return ids.size();
}

// ------------------------------------------------------------ HiresStore

std::optional<Bytes> HiresStore::get(std::string_view key) const {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    // Returns a copy, so the caller can use the bytes after the store's lock is released. Reading
    // does not change the eviction order: entries leave by age of insertion, not by last use.
    return it->second;
}

void HiresStore::insert(std::string key, Bytes bytes) {
    // A known key gets new bytes but keeps its place in order_. A second entry there would break
    // the rule that map_ and order_ hold the same keys, once each.
    if (auto it = map_.find(key); it != map_.end()) {
        it->second = std::move(bytes);
        return;
    }
    // The key is copied here and moved on the next line; the other way round the map would get a
    // moved-from string.
    map_.emplace(key, std::move(bytes));
    order_.push_back(std::move(key));
    // The oldest entries go first, from both containers, until the capacity is met.
    while (order_.size() > kCapacity) {
        map_.erase(order_.front());
        order_.pop_front();
    }
}

bool HiresStore::remove(std::string_view key) {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return false;
    map_.erase(it);
    // The order entry must go as well. Left behind, it would still count towards the capacity, and
    // on reaching the front it would evict a newer image inserted under the same key.
    if (auto o = std::find(order_.begin(), order_.end(), key); o != order_.end()) order_.erase(o);
    return true;
}

bool drop_display_files(const fs::path& root, SharedHiresStore& hires, std::string_view lr_id) {
    std::error_code ec;
    // Removing a file that is not there gives false without an error, so the result says whether a
    // file was really deleted. It says nothing of the copy in memory, which is dropped either way.
    const bool removed = fs::remove(thumb_path_for(root, cache_key(lr_id), true), ec) && !ec;
    hires.with([&](HiresStore& h) { h.remove(lr_id); });
    return removed;
}

// Makes a photo look as if it had no display image: file and pushed JPEG are dropped, the version
// goes to 0 and the remembered preview is forgotten. Failures of the database steps do not change
// the result, which tells only of the file.
bool invalidate_display_cache(quillo_core::db::Connection& conn, const fs::path& root, SharedHiresStore& hires,
                              std::string_view lr_id) {
    const bool removed = drop_display_files(root, hires, lr_id);
    stamp_thumb_version(conn, lr_id, true, 0);
    quillo_core::best_effort(quillo_core::store::forget_preview(conn, lr_id),
                             fmt::format("display cache of {}: remembered preview not forgotten", lr_id));
    return removed;
}

// ------------------------------------------------------------ file writes

bool write_cache_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    // The error is not looked at, as without the folder the write below fails and reports it.
    fs::create_directories(path.parent_path(), ec);
    return quillo_core::write_file_atomic(
               path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        .has_value();
}

namespace {

// Writes and flushes the whole buffer; the staged name is never read, so it
// needs no temporary of its own, only to be complete once renamed.
bool write_whole(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
    // descriptor from programs this process starts.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop goes on from `done` until the
        // buffer is out.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure; otherwise the loop could spin without
        // progress.
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the caller renames the file, so that after a power cut the final
    // name does not point at contents that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression, so the descriptor is closed even when a write failed,
    // and its own error still turns the result false.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

}  // namespace

// Stays in the target's folder, because a rename is atomic only within one file system. Process id
// and counter keep names apart between processes and threads: "ab.jpg" in process 7 gives
// ".ab.jpg.next-7-0", then "-1". is_staged_cache_name parses this form, so the two must change
// together.
fs::path staged_path_for(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    return target.parent_path() / fmt::format(".{}.next-{}-{}", target.filename().string(), ::getpid(), counter++);
}

std::optional<StagedCacheFile> StagedCacheFile::write(const fs::path& target, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::path staged = staged_path_for(target);
    if (!write_whole(staged, bytes)) {
        // What was written so far is removed, so a full disk does not also keep the partial file.
        fs::remove(staged, ec);
        return std::nullopt;
    }
    return StagedCacheFile(target, std::move(staged));
}

StagedCacheFile::StagedCacheFile(StagedCacheFile&& other) noexcept
    : target_(std::move(other.target_)), staged_(std::move(other.staged_)), pending_(other.pending_) {
    // Only one object may own the staged file; otherwise the destructor of the moved-from one
    // would delete it before it is published.
    other.pending_ = false;
}

StagedCacheFile& StagedCacheFile::operator=(StagedCacheFile&& other) noexcept {
    // Without this test a self-assignment would discard its own staged file. For another object,
    // the file held so far is removed before the new one is taken over.
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        staged_ = std::move(other.staged_);
        pending_ = other.pending_;
        other.pending_ = false;
    }
    return *this;
}

// A staged file that is never published is deleted here, so leaving early on an error needs no
// cleanup by the caller.
StagedCacheFile::~StagedCacheFile() { discard(); }

bool StagedCacheFile::publish() {
    if (!pending_) return false;
    // Cleared before the rename, so whatever its outcome the destructor does nothing more and a
    // second publish returns false.
    pending_ = false;
    std::error_code ec;
    // Replaces an existing target in one step: readers see the old file or the new one, not a
    // mixture. On failure the old target stays and the staged file is removed.
    fs::rename(staged_, target_, ec);
    if (!ec) return true;
    fs::remove(staged_, ec);
    return false;
}

void StagedCacheFile::discard() {
    if (!pending_) return;
    pending_ = false;
    std::error_code ec;
    fs::remove(staged_, ec);
}

std::optional<Bytes> read_cache_file(const fs::path& path) {
    // Straight into the buffer returned, sized from the file: a camera JPEG
    // is read once, not through a growing string and a copy of it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    Bytes out;
    // The size is only a first guess for the buffer. An empty file or something other than a
    // regular file starts at 65536 bytes and doubles whenever it fills up.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    bool ok = true;
    for (;;) {
        // One byte of room past the size found, so a file that grew since is
        // read to its end as well.
        if (done == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Zero is the end of the file. A negative count ends the loop too, but with ok cleared, so
        // the bytes read so far are not returned as a whole image.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    // Cuts off the spare room. An empty file gives an empty buffer, not nullopt, which is kept for
    // files that cannot be opened or read.
    out.resize(done);
    return out;
}

// ------------------------------------------------------------ JPEG helpers

std::optional<Frame> decode_jpeg_rgba(std::span<const std::uint8_t> bytes, std::uint32_t keep_short_side,
                                      std::vector<std::uint8_t> storage) {
    std::uint32_t keep_long = UINT32_MAX;
    if (keep_short_side > 0) {
        const auto dims = jpeg_header_dims(bytes);
        if (dims) {
            const auto [w, h] = *dims;
            const double lo = std::min(w, h), hi = std::max(w, h);
            // Turns the wanted shorter side into a limit for the longer one: 600 for a 6000 x 4000
            // photo gives 600 * 6000 / 4000 = 900. Rounding up keeps the shorter side from falling
            // below the request. Without a readable header no limit is set and the full size is
            // decoded.
            keep_long = static_cast<std::uint32_t>(std::min<double>(UINT32_MAX, std::ceil(keep_short_side * hi / lo)));
        }
    }
    // On the calling thread, through libjpeg-turbo: thumbnails are made
    // while a scan keeps every core busy, where a decode spread over several
    // cores finishes no sooner and costs about twice the CPU time of
    // libjpeg-turbo's scaled decode.
    auto r = isd::decode_jpeg_to_vector(bytes, kJpegDecodeLimit, keep_long, std::move(storage));
    if (!r) return std::nullopt;
    Frame out;
    out.width = r->width;
    out.height = r->height;
    // When the pixels lie in a vector the result owns, that vector is taken over without a copy;
    // otherwise they are copied out of the decoder's memory.
    if (r->owns_vector()) {
        out.rgba = std::move(*r).release_vector();
        out.rgba.resize(r->bytes());
    } else {
        out.rgba.assign(r->px, r->px + r->bytes());
    }
    return out;
}

std::optional<Bytes> encode_rgba_jpeg(const Frame& image, int quality) {
    const std::size_t n = std::size_t{image.width} * image.height;
    if (n == 0) return std::nullopt;
    // The buffer length tells the layout: exactly three bytes a pixel is RGB, four or more is
    // RGBA, anything else is refused. For 2 x 2 pixels that is 12 bytes against 16.
    if (image.rgba.size() == n * 3)
        return quillo_core::inference::encode_jpeg_rgb(image.rgba, image.width, image.height, quality);
    if (image.rgba.size() < n * 4) return std::nullopt;
    return quillo_core::inference::encode_jpeg_rgba(image.rgba, image.width, image.height, quality);
}

namespace {
constexpr int kThumbQuality = 85;

// Shorter side scaled down to target, halves rounded away from zero.
std::pair<std::uint32_t, std::uint32_t> shrink_to_min(std::uint32_t w, std::uint32_t h, std::uint32_t target) {
    const std::uint32_t m = std::min(w, h);
    // Images are only made smaller. 6000 x 4000 with target 400 gives the scale 0.1 and 600 x 400,
    // while 500 x 300 is returned as it is.
    if (m <= target) return {w, h};
    const float s = static_cast<float>(target) / static_cast<float>(m);
    return {rs::scaled_side(w, s), rs::scaled_side(h, s)};
}

std::optional<Bytes> resize_encode(const Frame& img, std::uint32_t nw, std::uint32_t nh, rs::Filter f, int quality) {
    Frame out;
    out.width = nw;
    out.height = nh;
    // Expects four bytes a pixel, as decode_jpeg_rgba delivers. An empty result means the
    // resampling failed.
    out.rgba = rs::resample(img.rgba, img.width, img.height, 4, nw, nh, f);
    if (out.rgba.empty()) return std::nullopt;
    return encode_rgba_jpeg(out, quality);
}
}  // namespace

std::optional<Bytes> encode_thumb_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t target) {
    const std::uint64_t need = std::uint64_t{width} * height;
    // The product is formed in 64 bits, and the first test keeps need * 4 from wrapping round,
    // which would let a short buffer pass the second.
    if (need > UINT64_MAX / 4 || rgba.size() < need * 4) return std::nullopt;
    if (need == 0) return std::nullopt;  // nothing to encode
    const auto [nw, nh] = shrink_to_min(width, height, target);
    // Straight from the caller's pixels, without a copy of the frame. Where
    // the processor has the kernels for three-byte strips, only the RGB the
    // encoder reads is filtered; elsewhere all four channels are, as the
    // portable four-byte layout costs about half the time of three bytes a
    // pixel. The RGB bytes are the same either way.
    const auto frame = rgba.first(need * 4);
    // Already small enough: the pixels are encoded without a filter pass.
    if (nw == width && nh == height)
        return quillo_core::inference::encode_jpeg_rgba(frame, width, height, kThumbQuality);
    if (rs::rgb_of_rgba_is_faster()) {
        const auto rgb = rs::resample_rgb(frame, width, height, nw, nh, rs::Filter::Triangle);
        if (rgb.empty()) return std::nullopt;
        return quillo_core::inference::encode_jpeg_rgb(rgb, nw, nh, kThumbQuality);
    }
    const auto small = rs::resample(frame, width, height, 4, nw, nh, rs::Filter::Triangle);
    if (small.empty()) return std::nullopt;
    return quillo_core::inference::encode_jpeg_rgba(small, nw, nh, kThumbQuality);
}

// Decoded straight to nw x nh through a DCT-scaled decode (Lanczos-3 for
// what the scale leaves), then encoded: the photo is never decoded, held or
// filtered at its full size, which for a camera frame costs several times
// the rest. Where it takes less time, only the RGB the encoder reads is
// filtered: the same bytes.
std::optional<Bytes> shrink_encode(std::span<const std::uint8_t> bytes, std::uint32_t nw, std::uint32_t nh) {
    if (rs::rgb_of_rgba_is_faster()) {
        auto r = isd::decode_jpeg_resized_rgb(bytes, kJpegDecodeLimit, nw, nh, rs::Filter::Lanczos3);
        // The encoder reads nw x nh pixels from this buffer, so a decode of any other size is
        // refused rather than encoded skewed.
        if (!r || r->width != nw || r->height != nh) return std::nullopt;
        return quillo_core::inference::encode_jpeg_rgb({r->px.get(), r->bytes()}, nw, nh, 85);
    }
    auto r = isd::decode_jpeg_resized(bytes, kJpegDecodeLimit, nw, nh, rs::Filter::Lanczos3);
    if (!r || r->width != nw || r->height != nh) return std::nullopt;
    return quillo_core::inference::encode_jpeg_rgba({r->px, r->bytes()}, nw, nh, 85);
}

// Scales so that the shorter side meets the target. nullopt means either that the image is small
// enough already, as 800 x 600 is for 600, or that it could not be decoded or encoded, so callers
// cannot tell these apart.
std::optional<Bytes> resize_jpeg_min(std::span<const std::uint8_t> bytes, std::uint32_t target) {
    const auto dims = jpeg_header_dims(bytes);
    if (dims && std::min(dims->first, dims->second) <= target) return std::nullopt;
    if (dims) {
        const auto [nw, nh] = shrink_to_min(dims->first, dims->second, target);
        return shrink_encode(bytes, nw, nh);
    }
    // The header could not be read, so the decoder has the last word on the size. This path
    // decodes the full frame and repeats the size test on it.
    auto img = decode_jpeg_rgba(bytes);
    if (!img || std::min(img->width, img->height) <= target) return std::nullopt;
    const auto [nw, nh] = shrink_to_min(img->width, img->height, target);
    return resize_encode(*img, nw, nh, rs::Filter::Lanczos3, 85);
}

// Like resize_jpeg_min, but bounds the longer side: both sides must be within max_edge for the
// image to count as small enough.
std::optional<Bytes> resize_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t max_edge) {
    const auto dims = jpeg_header_dims(bytes);
    if (dims && dims->first <= max_edge && dims->second <= max_edge) return std::nullopt;
    if (dims) {
        const auto [nw, nh] = rs::fit_inside(dims->first, dims->second, max_edge);
        return shrink_encode(bytes, nw, nh);
    }
    auto img = decode_jpeg_rgba(bytes);
    if (!img || (img->width <= max_edge && img->height <= max_edge)) return std::nullopt;
    const auto [nw, nh] = rs::fit_inside(img->width, img->height, max_edge);
    return resize_encode(*img, nw, nh, rs::Filter::Lanczos3, 85);
}

// Reads width and height by walking the marker segments up to the frame header, without decoding
// pixels. Each read is preceded by a length test, so truncated data gives nullopt, and a returned
// side is never 0, which callers rely on when they divide by it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_header_dims(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::size_t p = 2;
    for (;;) {
        if (p >= n || b[p] != 0xFF) return std::nullopt;
        while (p + 1 < n && b[p + 1] == 0xFF) ++p;
        if (p + 1 >= n) return std::nullopt;
        const std::uint8_t m = b[p + 1];
        // These markers stand alone, without a length field, so only their two bytes are skipped.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
            p += 2;
            if (p >= n) return std::nullopt;
            continue;
        }
        // The frame headers of the JPEG variants lie in C0 to CF. C4, C8 and CC are in the same
        // range but carry no frame size, so they are skipped like other segments.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // Marker, length, sample precision, height and width take 2 + 2 + 1 + 2 + 2 = 9 bytes.
            // Height comes before width, each with the high byte first: 0x0F 0xA0 is 4000.
            if (p + 9 > n) return std::nullopt;
            const std::uint32_t h = (std::uint32_t{b[p + 5]} << 8) | b[p + 6];
            const std::uint32_t w = (std::uint32_t{b[p + 7]} << 8) | b[p + 8];
            if (w == 0 || h == 0) return std::nullopt;
            return std::pair{w, h};
        }
        if (p + 4 > n) return std::nullopt;
        const std::size_t len = (std::size_t{b[p + 2]} << 8) | b[p + 3];
        // The length counts its own two bytes, so less than 2 is malformed. A length of 16 moves p
        // on by 18, past the marker and its segment.
        if (len < 2) return std::nullopt;
        p += 2 + len;
        if (p >= n) return std::nullopt;
    }
}

}  // namespace quillo_tauri::server::images
