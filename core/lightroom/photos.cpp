/*
 * Turns catalog rows into photo records and answers smaller questions about ids, folders and frame
 * sizes. The main path runs from enumeration_sql through enumerate_photos, which reads columns by
 * position, checks the row once, and then hands label and camera values to the text functions
 * below by way of per-listing caches. The listing keeps what it has read when stepping fails,
 * while the id and folder queries return an error instead, since a short set would mislead their
 * callers. folders_holding relies on known_locals to turn global ids into local ones first.
 */
#include "core/lightroom/photos.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/decode/image_source/photo_meta.h"
#include "core/lightroom/sqlite_rows.h"
#include "core/text/text.h"

namespace quillo_core::lrcat {

namespace is = quillo_core::image_source;

namespace {

// Colours with fewer than nine names leave the remaining slots as empty views, which the lookup
// must pass over.
struct LabelNames {
    std::string_view canonical;
    std::array<std::string_view, 9> names;
};

// Names must be entered trimmed and in lower case, because the label is folded that way before the
// comparison and the names are not.
constexpr std::array<LabelNames, 5> kLabels{{
    {"red", {"red", "rot", "rojo", "rouge", "rosso", "vermelho", "红色", "紅色", "レッド"}},
    {"yellow", {"yellow", "gelb", "jaune", "giallo", "amarillo", "amarelo", "黄色", "黃色", "イエロー"}},
    {"green", {"green", "grün", "vert", "verde", "绿色", "綠色", "グリーン"}},
    {"blue", {"blue", "blu", "bleu", "blau", "azul", "蓝色", "藍色", "ブルー"}},
    {"purple", {"purple", "lila", "roxo", "viola", "violet", "morado", "紫色", "パープル"}},
}};

bool has_non_blank(std::string_view s) { return !taxonomy::trim_unicode(s).empty(); }

// A catalog holds few distinct labels and camera values across its
// photos: each distinct one is turned into its text once per listing.
struct ViewHash {
    using is_transparent = void;
    // Together with is_transparent and std::equal_to<>, this lets a string_view be looked up
    // without building a std::string for each row.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Keeps the text made for each distinct key, including the answer that there is none, so a label
// that matches no colour is not searched for again.
template <class Key>
class TextCache {
public:
    // `make` runs only on a miss. The reference stays valid while entries are added, since
    // unordered_map does not move its elements on a rehash.
    template <class K, class Make>
    const std::optional<std::string>& get(const K& key, Make&& make) {
        auto it = map_.find(key);
        if (it == map_.end()) it = map_.emplace(Key(key), make(key)).first;
        return it->second;
    }

private:
    using Hash = std::conditional_t<std::is_same_v<Key, std::string>, ViewHash, std::hash<Key>>;
    using Eq = std::conditional_t<std::is_same_v<Key, std::string>, std::equal_to<>, std::equal_to<Key>>;
    std::unordered_map<Key, std::optional<std::string>, Hash, Eq> map_;
};

std::optional<std::string> kept_if(std::optional<std::string_view> v, bool keep) {
    if (!v || !keep) return std::nullopt;
    return std::string(*v);
}

}  // namespace

std::optional<std::string> place_value(std::optional<std::string> v) {
    if (!v || !has_non_blank(*v)) return std::nullopt;
    return v;
}

// For example, " Rot " is trimmed and lower-cased to "rot", which is found in the first row and
// gives "red".
std::optional<std::string> canonical_color_label(std::string_view label) {
    const std::string t = taxonomy::unicode_lower(taxonomy::trim_unicode(label));
    if (t.empty()) return std::nullopt;
    for (const auto& l : kLabels)
        for (auto n : l.names)
            if (!n.empty() && n == t) return std::string(l.canonical);
    return std::nullopt;
}

// The f-number is 2 to the power av / 2: an av of 5 gives 2^2.5, about 5.657. Extreme values that
// overflow to infinity or underflow to 0 give none.
std::optional<std::string> aperture_text(double av) {
    const double n = std::exp2(av * 0.5);
    if (!std::isfinite(n) || !(n > 0)) return std::nullopt;
    return is::format_aperture_fnumber(n);
}

// The exposure time is 2 to the power -tv, so a tv of 8 gives 1/256 of a second. The reciprocal is
// tested as well, because a tiny time can be above 0 and still have an infinite one: a tv of 1024
// does.
std::optional<std::string> shutter_text(double tv) {
    const double t = std::exp2(-tv);
    if (!std::isfinite(t) || !(t > 0) || !std::isfinite(1.0 / t)) return std::nullopt;
    return is::format_shutter_seconds(t);
}

// A value of 99.6 gives "100", and 0.4 rounds to "0" and so gives none.
std::optional<std::string> iso_text(double iso) {
    const double r = std::round(iso);
    if (!std::isfinite(r)) return std::nullopt;
    std::string s;
    // Converting a double outside the range of int64 is undefined behaviour, so larger magnitudes
    // are formatted as doubles.
    if (std::fabs(r) < 9.0e18)
        s = fmt::format("{}", static_cast<std::int64_t>(r));
    else
        s = fmt::format("{:.0f}", r);
    if (s == "0") return std::nullopt;
    return s;
}

// The column order is a contract with enumerate_photos: 0 to 17 are listed here and the five place
// values follow as 18 to 22. The joins are LEFT joins so that a photo without a file, folder or
// metadata row is still listed.
std::string enumeration_sql() {
    return fmt::format(
        "SELECT i.id_local, i.id_global, CAST(COALESCE(i.pick, 0) AS INTEGER), CAST(COALESCE(i.rating, 0) AS INTEGER), "
        "i.colorLabels, i.captureTime, rf.absolutePath, fo.pathFromRoot, f.idx_filename, "
        "e.gpsLatitude, e.gpsLongitude, CAST(COALESCE(e.hasGPS, 0) AS INTEGER), e.focalLength, e.aperture, "
        "e.shutterSpeed, e.isoSpeedRating, cm.value, le.value, {} "
        "FROM Adobe_images i "
        "LEFT JOIN AgLibraryFile f ON f.id_local = i.rootFile "
        "LEFT JOIN AgLibraryFolder fo ON fo.id_local = f.folder "
        "LEFT JOIN AgLibraryRootFolder rf ON rf.id_local = fo.rootFolder "
        "LEFT JOIN AgHarvestedExifMetadata e ON e.image = i.id_local "
        "LEFT JOIN AgInternedExifCameraModel cm ON cm.id_local = e.cameraModelRef "
        "LEFT JOIN AgInternedExifLens le ON le.id_local = e.lensRef{}",
        kIptcColumns, kIptcJoins);
}

Result<PhotoListing> enumerate_photos(sqlite3* catalog) {
    auto st = TRY(prepare(catalog, enumeration_sql()));
    PhotoListing out;
    TextCache<std::string> labels;
    // Each kind needs its own cache because the same number means different things: 8 is an
    // f-number of 16 as an aperture but 1/256 of a second as a shutter value.
    TextCache<double> apertures, shutters, isos;
    const RowsRead read = each_row(st.get(), [&](Row& r) {
        LrcatPhoto p;
        p.id_local = r.integer(0);
        p.id_global = r.text(1);
        const std::int64_t pick = r.integer(2);
        const std::int64_t rating = r.integer(3);
        // The text views borrow SQLite's memory for the current row, so whatever the photo keeps
        // is copied before the callback returns.
        const auto label = r.view_or_null(4);
        const auto capture = r.view_or_null(5);
        const auto root = r.view_or_null(6);
        const auto folder = r.view_or_null(7);
        const auto file = r.view_or_null(8);
        const auto lat = r.number_or_null(9);
        const auto lon = r.number_or_null(10);
        const std::int64_t has_gps = r.integer(11);
        const auto focal = r.number_or_null(12);
        const auto av = r.number_or_null(13);
        const auto tv = r.number_or_null(14);
        const auto iso = r.number_or_null(15);
        const auto model = r.view_or_null(16);
        const auto lens = r.view_or_null(17);
        std::array<std::optional<std::string_view>, 5> place;
        for (int c = 0; c < 5; ++c) place[static_cast<std::size_t>(c)] = r.view_or_null(18 + c);
        // One check after all the reads covers the whole row, so a photo is never stored half
        // filled.
        if (!r.ok()) return false;

        p.rejected = pick < 0;
        // The cap keeps the narrowing cast in range; a rating of 0 or below leaves the field
        // absent.
        if (rating > 0)
            p.rating = static_cast<std::int32_t>(std::min<std::int64_t>(rating, std::numeric_limits<std::int32_t>::max()));
        if (label) p.color_label = labels.get(*label, [](std::string_view l) { return canonical_color_label(l); });
        p.capture_time = kept_if(capture, capture && !capture->empty());
        // The parts are joined without separators, so the stored values must carry their own:
        // "/pics/", "2020/" and "a.jpg" give "/pics/2020/a.jpg". A missing folder is passed over,
        // but without a root or a file name there is no path.
        if (root && file) {
            std::string path;
            path.reserve(root->size() + (folder ? folder->size() : 0) + file->size());
            path += *root;
            if (folder) path += *folder;
            path += *file;
            p.path = std::move(path);
        }
        // Coordinates are ignored unless the flag is set, even when the columns hold numbers.
        if (has_gps != 0) {
            if (lat) p.gps_lat = static_cast<float>(*lat);
            if (lon) p.gps_lon = static_cast<float>(*lon);
        }
        if (focal) p.focal_mm = is::normalize_focal_mm(*focal);
        if (av) p.aperture = apertures.get(*av, aperture_text);
        if (tv) p.shutter = shutters.get(*tv, shutter_text);
        if (iso) p.iso = isos.get(*iso, iso_text);
        p.camera_model = kept_if(model, model && !model->empty());
        p.lens = kept_if(lens, lens && !lens->empty());
        auto kept_place = [&](std::size_t i) { return kept_if(place[i], place[i] && has_non_blank(*place[i])); };
        // These indexes follow kIptcColumns, whose order must stay that of IptcPlace's members.
        p.place = IptcPlace{kept_place(0), kept_place(1), kept_place(2), kept_place(3), kept_place(4)};
        out.photos.push_back(std::move(p));
        return true;
    });
    out.skipped = read.skipped;
    out.stopped = read.stopped;
    return out;
}

Result<std::int64_t> count_photos(sqlite3* catalog) {
    auto st = TRY(prepare(catalog, "SELECT COUNT(*) FROM Adobe_images"));
    if (sqlite3_step(st.get()) != SQLITE_ROW) return fail("{}", sqlite3_errmsg(catalog));
    Row r(st.get());
    const std::int64_t n = r.integer(0);
    if (!r.ok()) return fail("count of Adobe_images is not an integer");
    return n;
}

Result<PhotoIds> all_photo_ids(sqlite3* catalog) {
    auto st = TRY(prepare(catalog, "SELECT id_global FROM Adobe_images WHERE id_global IS NOT NULL"));
    PhotoIds out;
    const RowsRead read = each_row(st.get(), [&](Row& r) {
        auto id = r.text(0);
        if (!r.ok()) return false;
        out.ids.insert(std::move(id));
        return true;
    });
    if (read.stopped) return fail("photo ids read in part ({} rows): {}", read.taken, *read.stopped);
    out.skipped = read.skipped;
    return out;
}

// Scans the whole table and tests membership in memory, so the size of `ids` never meets SQLite's
// limit on bound parameters.
Result<std::unordered_set<std::int64_t>> known_locals(sqlite3* catalog, const std::unordered_set<std::string>& ids) {
    std::unordered_set<std::int64_t> out;
    if (ids.empty()) return out;
    auto st = TRY(prepare(catalog, "SELECT CAST(id_local AS INTEGER), id_global FROM Adobe_images"));
    const RowsRead read = each_row(st.get(), [&](Row& r) {
        const auto local = r.integer(0);
        auto global = r.text_or_null(1);
        // Rows for photos that were not asked for return false too, which is why only `stopped` is
        // looked at afterwards.
        if (!r.ok() || !global || !ids.contains(*global)) return false;
        out.insert(local);
        return true;
    });
    if (read.stopped) return fail("{}", *read.stopped);
    return out;
}

// The inner joins drop photos that have no file or folder row. Root 3 with the path "2020/" gives
// "f:3:2020/", and a NULL path gives "f:3:".
Result<std::vector<std::string>> folders_holding(sqlite3* catalog, const std::unordered_set<std::string>& ids) {
    const auto locals = TRY(known_locals(catalog, ids));
    std::vector<std::string> out;
    if (locals.empty()) return out;
    auto st = TRY(prepare(catalog,
                          "SELECT CAST(i.id_local AS INTEGER), CAST(fo.rootFolder AS INTEGER), COALESCE(fo.pathFromRoot,'') "
                          "FROM Adobe_images i JOIN AgLibraryFile f  ON f.id_local  = i.rootFile "
                          "JOIN AgLibraryFolder fo ON fo.id_local = f.folder"));
    const RowsRead read = each_row(st.get(), [&](Row& r) {
        const auto local = r.integer(0);
        const auto root = r.integer(1);
        auto path = r.text(2);
        if (!r.ok() || !locals.contains(local)) return false;
        out.push_back(fmt::format("f:{}:{}", root, path));
        return true;
    });
    if (read.stopped) return fail("{}", *read.stopped);
    // Sorting has to come first, because std::unique removes only equal neighbours.
    std::stable_sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<FrameFacts> frame_facts(sqlite3* catalog, std::string_view id_global) {
    auto st = prepare(catalog, "SELECT COALESCE(orientation, 'AB'), fileWidth, fileHeight FROM Adobe_images "
                               "WHERE id_global = ?1");
    if (!st || !bind_text(st->get(), 1, id_global)) return std::nullopt;
    if (sqlite3_step(st->get()) != SQLITE_ROW) return std::nullopt;
    Row r(st->get());
    auto code = r.text(0);
    auto w = r.number_or_null(1), h = r.number_or_null(2);
    if (!r.ok() || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
    return FrameFacts{std::move(code), *w, *h};
}

}  // namespace quillo_core::lrcat
