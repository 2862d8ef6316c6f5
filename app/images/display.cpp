/*
 * Turns Lightroom previews, original photos and pushed JPEGs into cached display JPEGs, and
 * derives tiny thumbnails, analysis frames and preview statistics from the same material. A
 * display build tries its sources in a fixed order and yields a staged file beside the size it
 * reports; the cached image is replaced later, when publish_display records a version and
 * publishes that file. Orientation travels as a small index that is translated to an EXIF number
 * before pixels are turned. Failures are mostly returned as empty optionals, so a caller can move
 * on to the next source.
 */
#include "app/images/display.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>

#include <unordered_set>

#include <fmt/format.h>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/photos.h"
#include "core/lightroom/previews.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/sources/path_text.h"
#include "core/db/gate.h"
#include "core/db/duckdb.h"
#include "core/decode/image_resample.h"
#include "core/decode/image_source/codecs.h"
#include "core/decode/psd.h"
#include "core/decode/raw_read.h"
#include "core/store/images.h"

namespace quillo_tauri::server::images {

namespace db = quillo_core::db;
namespace rs = quillo_core::image_resample;
namespace isd = quillo_core::image_source::detail;
namespace is = quillo_core::image_source;

// ------------------------------------------------------------ orientation

namespace {
// The position in this table is the orientation value, and the EXIF table in exif() is indexed the
// same way, so both must keep the same order. For example "BC" is at index 1, which maps to EXIF
// 6.
constexpr std::string_view kCodes[] = {"AB", "BC", "CD", "DA", "BA", "DC", "AD", "CB"};
}

// The search starts at 1 because 0 is both the value of "AB" and the answer for an unknown or
// empty code. Unrecognized text therefore means no rotation rather than an error.
PreviewOrient PreviewOrient::from_lr_code(std::string_view code) {
    for (std::uint8_t v = 1; v < 8; ++v)
        if (kCodes[v] == code) return {v};
    return {0};
}

// Values of 8 and above read as "AB", which keeps the table access in range; exif() falls back to
// 1 for the same values.
std::string_view PreviewOrient::code() const { return value < 8 ? kCodes[value] : kCodes[0]; }

std::uint16_t PreviewOrient::exif() const {
    // Rotating 90 cw then mirroring left-right is a transpose (EXIF 5);
    // then mirroring top-bottom instead is a transverse (EXIF 7).
    static constexpr std::uint16_t kExif[] = {1, 6, 3, 8, 2, 4, 5, 7};
    return value < 8 ? kExif[value] : 1;
}

// Takes the frame by value, so an upright image is handed back without touching its pixels.
Frame PreviewOrient::apply(Frame image) const {
    if (value == 0) return image;
    return is::apply_orientation(std::move(image), exif());
}

// ------------------------------------------------------------ helpers

namespace {

// Returns true in every case so that the call can sit inside an && condition: the stage is
// announced just before its source is tried. A null cell means nobody is watching the progress.
bool set_stage(const StageCell& stage, std::string_view name) {
    if (stage) stage->set(std::string(name));
    return true;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // Only one sign is dropped: "+12" gives 12, while "+", "++1" and "-1" are rejected by the
    // digit test below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone are not enough: "4294967296" passes the test above but does not fit 32 bits, so
    // from_chars reports an error and nothing is returned.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<Bytes> read_bytes(const fs::path& p) { return read_cache_file(p); }

// Decodes any supported raster at full size (JPEGs may be DCT-scaled while
// their longer side stays at least `keep_side`), composited on white.
std::optional<Frame> decode_any(std::span<const std::uint8_t> b, std::uint32_t keep_side = UINT32_MAX) {
    // keep_side matters for JPEG input alone; other formats come back at full size, so callers
    // that need a bound must still resize. The default, UINT32_MAX, is a side no smaller scale can
    // satisfy, which rules out downscaling.
    std::optional<isd::Raster> r;
    if (isd::guess_format(b) == isd::Format::Jpeg)
        r = isd::decode_jpeg(b, kJpegDecodeLimit, keep_side);
    else
        r = isd::decode_guessed(b, kJpegDecodeLimit);
    if (!r) return std::nullopt;
    isd::flatten_raster(*r);
    return isd::frame_from_raster(std::move(*r));
}

}  // namespace

// ------------------------------------------------------------ preview levels

std::optional<PreviewLevel> pick_preview_level(const fs::path& dir, std::string_view uuid, std::string_view digest,
                                               std::uint32_t wanted) {
    // The uuid comes from a database we do not own and becomes folder names.
    if (!quillo_core::lrcat::valid_uuid(uuid)) return std::nullopt;
    // Previews are spread over two folder levels taken from the uuid: one starting "3F2A" is
    // looked up in 3/3F2A. The uuid check above must come first, since substr and the path join
    // rely on its form.
    const fs::path folder = dir / std::string(uuid.substr(0, 1)) / std::string(uuid.substr(0, 4));
    const std::string prefix = fmt::format("{}-{}_", uuid, digest);
    std::vector<PreviewLevel> levels;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing folder is the same as having no preview.
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error partway through ends the scan but keeps the levels found so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        // A name equal to the prefix has no size after it and is skipped along with foreign names.
        // What follows the prefix must be a plain number, so a name with an extension is passed
        // over too.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (auto n = parse_u32(std::string_view(name).substr(prefix.size()))) levels.push_back({*n, it->path()});
    }
    if (levels.empty()) return std::nullopt;
    // Directory order is unspecified; sorting by size and then path makes the choice repeatable
    // even when two names give the same number, such as "_320" and "_0320".
    std::sort(levels.begin(), levels.end(), [](const PreviewLevel& a, const PreviewLevel& b) {
        return a.size != b.size ? a.size < b.size : a.path < b.path;
    });
    // The smallest level that reaches the wanted size wins, otherwise the largest there is. With
    // levels 320, 1280 and 2560, wanting 1000 picks 1280 and wanting 4000 picks 2560.
    for (const auto& l : levels)
        if (l.size >= wanted) return l;
    return levels.back();
}

std::optional<StagedCacheFile> generate_display_from_preview(const fs::path& file, PreviewOrient orient,
                                                             const fs::path& root, std::string_view lr_id) {
    const fs::path dest = thumb_path_for(root, cache_key(lr_id), true);
    auto bytes = read_bytes(file);
    if (!bytes) return std::nullopt;
    // An upright preview is staged byte for byte, which avoids a second lossy encoding. It is
    // neither decoded nor resized here, so the result has the dimensions of the chosen file.
    if (orient.value == 0) return StagedCacheFile::write(dest, *bytes);
    auto img = decode_any(*bytes);
    if (!img) return std::nullopt;
    auto jpeg = encode_rgba_jpeg(orient.apply(std::move(*img)), 90);
    if (!jpeg) return std::nullopt;
    return StagedCacheFile::write(dest, *jpeg);
}

// ------------------------------------------------------------ originals

std::optional<DisplayJpeg> finish_display_jpeg(Frame image, std::uint16_t orientation, std::uint32_t wanted) {
    // Transparency is flattened first because JPEG has no alpha channel. Orientation comes before
    // the size is measured, so the reported dimensions are those of the turned image.
    image = is::flatten_on_white(std::move(image));
    image = is::apply_orientation(std::move(image), orientation);
    if (image.width == 0 || image.height == 0) return std::nullopt;
    // Images are shrunk, never enlarged: a 1200x800 frame with wanted 1600 is encoded at 1200x800
    // and reports a long edge of 1200.
    if (image.width > wanted || image.height > wanted) {
        const auto [nw, nh] = rs::fit_inside(image.width, image.height, wanted);
        Frame out;
        out.width = nw;
        out.height = nh;
        out.rgba = rs::resample(image.rgba, image.width, image.height, 4, nw, nh, rs::Filter::Triangle);
        // An empty buffer is how a failed resample shows itself; it must not reach the encoder
        // with non-zero dimensions.
        if (out.rgba.empty()) return std::nullopt;
        image = std::move(out);
    }
    auto jpeg = encode_rgba_jpeg(image, 88);
    if (!jpeg) return std::nullopt;
    return DisplayJpeg{std::move(*jpeg), std::max(image.width, image.height)};
}

namespace {
// Serves files whose own pixels are not decoded here, by way of the largest JPEG stored inside
// them. The orientation is worked out from the container, the embedded JPEG and its decoded size
// together, since the container and the JPEG can each carry a tag.
std::optional<DisplayJpeg> from_embedded(std::span<const std::uint8_t> file, std::uint32_t wanted) {
    auto emb = is::largest_embedded_jpeg(file);
    if (!emb) return std::nullopt;
    auto img = decode_any(*emb, wanted);
    if (!img) return std::nullopt;
    const auto o = is::orientation_for_raw(file, *emb, img->width, img->height);
    return finish_display_jpeg(std::move(*img), o, wanted);
}
}  // namespace

// The extension picks the decoder for PSD and raw files; everything else is recognized by content.
// The path is used for its extension and is not opened.
std::optional<DisplayJpeg> decode_to_display_jpeg(std::span<const std::uint8_t> bytes, std::string_view path,
                                                  std::uint32_t wanted) {
    const std::string ext = is::ext_of(path);
    if (is::is_psd_ext(ext)) {
        auto psd = quillo_core::psd::decode_psd(bytes);
        // The product is computed in size_t so large dimensions do not wrap at 32 bits on a 64-bit
        // build. A 100x50 image needs at least 20000 bytes; a shorter buffer is refused before
        // later steps index into it.
        if (!psd || psd->rgba.size() < std::size_t{psd->width} * psd->height * 4) return std::nullopt;
        return finish_display_jpeg(Frame{std::move(psd->rgba), psd->width, psd->height}, 1, wanted);
    }
    if (is::is_raw_ext(ext)) return from_embedded(bytes, wanted);
    // The orientation is read from the original bytes because the decoded frame no longer holds
    // metadata; without a tag it is 1, upright. The embedded JPEG below is tried when decoding
    // fails, not when the finishing step does.
    if (auto img = decode_any(bytes, wanted))
        return finish_display_jpeg(std::move(*img), is::exif_orientation(bytes).value_or(1), wanted);
    return from_embedded(bytes, wanted);
}

// ------------------------------------------------------------ staged build

namespace {

// Follows the photo through two databases: its global id gives a local id in the catalog, and that
// local id finds the cache entry naming the preview files. Requires catalog_path to be set, which
// build_local_display_staged checks.
std::optional<LocalDisplay> stage_lr_preview(const LocalDisplayInputs& in) {
    const fs::path catalog{*in.catalog_path};
    auto dir = quillo_core::lrcat::lrdata_dir(catalog);
    if (!dir) return std::nullopt;
    const fs::path previews = *dir / "previews.db";
    std::error_code ec;
    if (!fs::exists(previews, ec)) return std::nullopt;

    // Declared outside the block because the id is all that is kept; the catalog handle and its
    // statement go out of scope before the preview database is opened.
    std::int64_t id_local = 0;
    {
        auto cat = quillo_core::lrcat::open_sqlite_immutable(catalog);
        if (!cat) return std::nullopt;
        auto q1 = quillo_core::lrcat::prepare(cat->get(), "SELECT id_local FROM Adobe_images WHERE id_global = ?1");
        if (!q1 || !quillo_core::lrcat::bind_text(q1->get(), 1, in.lr_id) || sqlite3_step(q1->get()) != SQLITE_ROW)
            return std::nullopt;
        quillo_core::lrcat::Row r(q1->get());
        id_local = r.integer(0);
        // A column's conversion failure shows up in ok(), not in the value itself, so the id must
        // not be used before this test.
        if (!r.ok()) return std::nullopt;
    }

    auto pdb = quillo_core::lrcat::open_sqlite_immutable(previews);
    if (!pdb) return std::nullopt;
    auto q2 = quillo_core::lrcat::prepare(pdb->get(),
                                          "SELECT uuid, digest, orientation FROM ImageCacheEntry WHERE imageId = ?1");
    if (!q2 || !quillo_core::lrcat::bind_int(q2->get(), 1, id_local) || sqlite3_step(q2->get()) != SQLITE_ROW)
        return std::nullopt;
    quillo_core::lrcat::Row r2(q2->get());
    const std::optional<std::string> uuid = r2.text(0);
    const std::optional<std::string> digest = r2.text(1);
    // A NULL orientation counts as upright, unlike the uuid and digest, without which no file can
    // be named.
    const std::string code = r2.text_or_null(2).value_or("AB");
    if (!r2.ok()) return std::nullopt;

    auto level = pick_preview_level(*dir, *uuid, *digest, in.wanted);
    if (!level) return std::nullopt;
    auto file = generate_display_from_preview(level->path, PreviewOrient::from_lr_code(code), in.root, in.lr_id);
    if (!file) return std::nullopt;
    // The size is the number from the preview's file name, not a measurement. The source path and
    // orientation code go along so the caller can tell which preview was used.
    return LocalDisplay{level->size, true, std::make_shared<StagedCacheFile>(std::move(*file)),
                        std::pair{level->path.string(), code}};
}

std::optional<LocalDisplay> stage_original(const LocalDisplayInputs& in) {
    // The stored path is text; the original is read by its exact bytes.
    const std::string path = quillo_core::path_text::path_bytes(*in.lr_path);
    std::optional<DisplayJpeg> out;
    if (!is::is_raw_ext(is::ext_of(path))) {
        auto bytes = read_bytes(path);
        if (!bytes) return std::nullopt;
        out = decode_to_display_jpeg(*bytes, path, in.wanted);
    } else {
        // Raw files go through a reader that may return just part of the file, possibly with the
        // position of a usable JPEG. The three branches below cover a known JPEG range, a partial
        // read without one, and a complete read.
        auto dp = quillo_core::raw_read::display_preview(path, in.wanted);
        if (!dp) return std::nullopt;
        const auto& b = dp->bytes.bytes;
        if (dp->jpeg) {
            const auto [start, end] = *dp->jpeg;
            // The range is half open, so 100 to 350 is 250 bytes. Checking it first matters
            // because subspan has undefined behavior when the range leaves the buffer.
            if (start > end || end > b.size()) return std::nullopt;
            const auto slice = std::span(b).subspan(start, end - start);
            auto img = decode_any(slice, in.wanted);
            if (!img) return std::nullopt;
            const auto o = is::orientation_for_raw(b, slice, img->width, img->height);
            out = finish_display_jpeg(std::move(*img), o, in.wanted);
        } else if (dp->bytes.sparse) {
            auto whole = read_bytes(path);
            if (!whole) return std::nullopt;
            out = decode_to_display_jpeg(*whole, path, in.wanted);
        } else {
            out = decode_to_display_jpeg(b, path, in.wanted);
        }
    }
    if (!out) return std::nullopt;
    auto file = StagedCacheFile::write(thumb_path_for(in.root, cache_key(in.lr_id), true), out->jpeg);
    if (!file) return std::nullopt;
    return LocalDisplay{out->long_edge, true, std::make_shared<StagedCacheFile>(std::move(*file)), std::nullopt};
}

// Last resort: uses a preview path and orientation supplied with the request, with no database
// lookup.
std::optional<LocalDisplay> stage_cached_preview(const LocalDisplayInputs& in) {
    const fs::path file{*in.preview_path};
    const auto orient = PreviewOrient::from_lr_code(in.preview_orient.value_or("AB"));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto staged = generate_display_from_preview(file, orient, in.root, in.lr_id);
    if (!staged) return std::nullopt;
    const std::string name = file.filename().string();
    std::uint32_t edge = 0;
    // The long edge comes from the digits after the last underscore: "a-b_1280" gives 1280, while
    // "a-b_1280.jpg" or a name without an underscore gives 0, meaning the size is not known.
    if (auto us = name.rfind('_'); us != std::string::npos)
        edge = parse_u32(std::string_view(name).substr(us + 1)).value_or(0);
    return LocalDisplay{edge, true, std::make_shared<StagedCacheFile>(std::move(*staged)), std::nullopt};
}

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Sources are tried in order and a failure falls through to the next, so the stage cell ends up
// naming the last source attempted. An empty path counts as absent. The returned file is staged,
// not yet published.
std::optional<LocalDisplay> build_local_display_staged(const LocalDisplayInputs& in) {
    if (given(in.catalog_path) && set_stage(in.stage, "lr_preview"))
        if (auto r = stage_lr_preview(in)) return r;
    if (given(in.lr_path) && set_stage(in.stage, "original"))
        if (auto r = stage_original(in)) return r;
    if (given(in.preview_path) && set_stage(in.stage, "cached_preview"))
        if (auto r = stage_cached_preview(in)) return r;
    return std::nullopt;
}

// ------------------------------------------------------------ previews for analysis

std::optional<Frame> decode_preview_rgba_bytes(std::span<const std::uint8_t> bytes, PreviewOrient orient,
                                               std::vector<std::uint8_t> storage) {
    // The caller's buffer is moved into the decoder, so it can serve as pixel storage across many
    // calls instead of a new allocation each time.
    auto img = decode_jpeg_rgba(bytes, 0, std::move(storage));
    if (!img) return std::nullopt;
    Frame f = orient.apply(std::move(*img));
    const std::uint32_t l = std::max(f.width, f.height);
    // The longer side is capped at 1600 and both sides share one factor: 3200x2000 is scaled by
    // 0.5. Smaller frames are returned as they are.
    if (l > 1600) {
        const float s = 1600.0f / static_cast<float>(l);
        const auto nw = rs::scaled_side(f.width, s), nh = rs::scaled_side(f.height, s);
        Frame out{rs::resample(f.rgba, f.width, f.height, 4, nw, nh, rs::Filter::Triangle), nw, nh};
        if (out.rgba.empty()) return std::nullopt;
        return out;
    }
    return f;
}

// Returns the photos that have a preview, then all photos. An unreadable catalog gives no answer,
// whereas a missing or unopenable preview database gives 0 of the total.
std::optional<std::pair<std::uint64_t, std::uint64_t>> preview_coverage(const fs::path& catalog) {
    auto dir = quillo_core::lrcat::lrdata_dir(catalog);
    if (!dir) return std::nullopt;
    auto cat = quillo_core::lrcat::open_sqlite_immutable(catalog);
    if (!cat) return std::nullopt;
    const auto photos = quillo_core::lrcat::count_photos(cat->get());
    if (!photos) return std::nullopt;
    const auto photo_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *photos));
    std::error_code ec;
    const fs::path previews = *dir / "previews.db";
    if (!fs::exists(previews, ec)) return std::pair<std::uint64_t, std::uint64_t>{0, photo_count};
    // A photo counts once, however many cache entries it has, and an entry
    // of a photo the catalog no longer holds counts for none: the share is
    // of this catalog's photos.
    auto pdb = quillo_core::lrcat::open_sqlite_immutable(previews);
    if (!pdb) return std::pair<std::uint64_t, std::uint64_t>{0, photo_count};
    std::unordered_set<std::int64_t> with_preview;
    // Both this query and the catalog one cast to INTEGER, so ids are compared as numbers whatever
    // type SQLite stored. If this query cannot be prepared the set stays empty and the count is 0.
    if (auto q = quillo_core::lrcat::prepare(pdb->get(), "SELECT DISTINCT CAST(imageId AS INTEGER) FROM ImageCacheEntry"))
        (void)quillo_core::lrcat::each_row(q->get(), [&](quillo_core::lrcat::Row& r) {
            const auto id = r.integer(0);
            if (!r.ok()) return false;
            with_preview.insert(id);
            return true;
        });
    std::uint64_t n = 0;
    if (!with_preview.empty()) {
        auto q = quillo_core::lrcat::prepare(cat->get(), "SELECT CAST(id_local AS INTEGER) FROM Adobe_images");
        if (!q) return std::nullopt;
        const auto read = quillo_core::lrcat::each_row(q->get(), [&](quillo_core::lrcat::Row& r) {
            const auto id = r.integer(0);
            if (!r.ok()) return false;
            // contains() adds 1 or 0, so cache entries whose id is not in the catalog are never
            // counted.
            n += with_preview.contains(id);
            return true;
        });
        if (read.stopped) return std::nullopt;
    }
    return std::pair<std::uint64_t, std::uint64_t>{n, photo_count};
}

// ------------------------------------------------------------ pushed JPEG, xs, recalculation

quillo_core::Result<> publish_display(db::Connection& conn, std::string_view lr_id, StagedCacheFile& file,
                                      std::int64_t version) {
    // The version is stored before the file is replaced: if the database refuses, the staged file
    // is discarded and the old image stays in place.
    if (auto stored = record_thumb_version(conn, lr_id, true, version); !stored) {
        file.discard();
        return std::unexpected(std::move(stored.error()).context("store the display version"));
    }
    if (!file.publish())
        return std::unexpected(quillo_core::Error("cannot replace " + file.target().string()));
    return {};
}

bool write_pushed_display(const fs::path& root, std::string_view lr_id, std::span<const std::uint8_t> bytes,
                          std::uint32_t wanted, db::WriterDb& writer) {
    const fs::path dest = thumb_path_for(root, cache_key(lr_id), true);
    auto shrunk = resize_jpeg(bytes, wanted);
    // When resizing yields nothing, the pushed bytes are staged unchanged.
    auto file = shrunk ? StagedCacheFile::write(dest, *shrunk) : StagedCacheFile::write(dest, bytes);
    if (!file) return false;
    // The writer is locked after the resize and the disk write, so other writers do not wait for
    // them, and stays locked through publishing so another push cannot come between the version
    // and its file.
    auto w = writer.lock();
    auto published = publish_display(*w, lr_id, *file, unix_now_secs());
    if (!published) fmt::print(stderr, "[quillo] pushed display {}: {}\n", lr_id, published.error().to_string());
    return published.has_value();
}

// Looks for the finished small image first, then the given thumbnail, then the path stored in the
// database. Returns nothing when none can be read or decoded.
std::optional<Bytes> build_xs(const fs::path& xs_path, const fs::path& thumb_path, std::string_view lr_id,
                              const fs::path& root, std::string_view /*key*/, db::ReadPool& pool) {
    if (auto b = read_bytes(xs_path)) return b;
    auto src = read_bytes(thumb_path);
    if (!src) {
        std::optional<std::string> stored;
        {
            // The pooled connection is held for the query alone and released before any file is
            // read or decoded.
            auto r = pool.lock();
            auto row = quillo_core::store::image_thumbnail_path(*r, lr_id);
            if (row) stored = *row;
        }
        if (!stored) return std::nullopt;
        src = read_bytes(thumb_read_path(root, lr_id, *stored));
        if (!src) return std::nullopt;
    }
    auto img = decode_any(*src, 96);
    if (!img) return std::nullopt;
    // The longer side is held to 96 without enlarging: a 60x40 source keeps its size. The
    // decoder's own scaling stops at or above 96, so this step still has to set the final size.
    const auto [nw, nh] = img->width > 96 || img->height > 96 ? rs::fit_inside(img->width, img->height, 96)
                                                              : std::pair{img->width, img->height};
    Frame small{rs::resample(img->rgba, img->width, img->height, 4, nw, nh, rs::Filter::Triangle), nw, nh};
    if (small.rgba.empty()) return std::nullopt;
    auto jpeg = encode_rgba_jpeg(small, 80);
    if (!jpeg) return std::nullopt;
    // Published by rename so a concurrent reader never sees half a file.
    (void)write_cache_file(xs_path, *jpeg);
    return jpeg;
}

// Recognizes these ids by exclusion: whatever lacks a listed prefix qualifies, including an empty
// id. The comparison is case sensitive, and substr copes with ids shorter than three characters. A
// new kind of prefixed id must be added to the list.
bool is_lightroom_classic_id(std::string_view lr_id) {
    static constexpr std::string_view kPrefixes[] = {"fp:", "fs:", "ap:", "gp:", "lc:", "if:", "vt:"};
    return std::none_of(std::begin(kPrefixes), std::end(kPrefixes),
                        [&](std::string_view p) { return lr_id.substr(0, 3) == p; });
}

RecalcOutcome recalculate_thumbnails(const std::vector<RecalcRow>& rows, const fs::path& root, std::uint32_t wanted) {
    RecalcOutcome out;
    for (const auto& row : rows) {
        // The view borrows the row's string, which stays valid because rows is not changed during
        // the loop.
        std::optional<std::string_view> stored;
        if (row.thumbnail_path) stored = *row.thumbnail_path;
        const fs::path path = thumb_read_path(root, row.lr_id, stored);
        auto bytes = read_bytes(path);
        if (!bytes) continue;
        const auto dims = jpeg_header_dims(*bytes);
        // A readable header is not enough, since the image data behind it can be damaged; the size
        // is trusted for the too-small decision only if decoding works as well.
        const bool decodes = dims && decode_jpeg_rgba(*bytes, 1).has_value();
        if (decodes) {
            const std::uint32_t l = std::max(dims->first, dims->second);
            // With wanted 1600, a 1200x800 file is too small and is left alone, while 1600x1000
            // goes on to be examined. Ids with a listed prefix are skipped without being reported.
            if (l != 0 && l < wanted) {
                if (is_lightroom_classic_id(row.lr_id)) out.too_small.push_back(row.lr_id);
                continue;
            }
        }
        // Counts files that reach the resize, including those that did not decode; unreadable and
        // too-small ones are left out. A file is listed as shrunk only after its replacement was
        // written.
        ++out.examined;
        if (auto shrunk = resize_jpeg(*bytes, wanted); shrunk && write_cache_file(path, *shrunk))
            out.shrunk.push_back(row.lr_id);
    }
    return out;
}

}  // namespace quillo_tauri::server::images
