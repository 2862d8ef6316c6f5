/*
 * Finds the rendering PhotoLab has cached on disk for one variant of a photo and loads it turned
 * to the wanted orientation. cache_roots reads the environment and leaves roots_in to build the
 * ordered list of root folders. find_preview walks that list, matches files by the variant's uuid
 * and compares their modification time with the edit time in the sidecar, so a caller learns
 * whether the rendering is stale. load_oriented then decodes the chosen file. Nothing is kept
 * between calls, and a folder that cannot be listed simply contributes no result.
 */
#include "core/sources/dxo_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillo_core::dxo_cache {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Slack for comparing a file's time with the sidecar's: with an edit at 12:00:10, a rendering
// written at 12:00:08 still counts as current, one from 12:00:07 is stale.
constexpr auto kTolerance = std::chrono::seconds(2);

std::string lossy_name(const fs::path& p) {
    // Names are shown and compared as text; bytes that are not UTF-8 only
    // need to stay distinct from the ASCII we compare against.
    return p.filename().string();
}

// Changes ASCII letters only and ignores the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched.
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Sub-folders of `dir` in listing order; nothing when it cannot be listed.
std::vector<fs::path> sub_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // A separate error code: an entry that cannot be examined is skipped, while an error in
        // `ec` would end the listing with the folders gathered so far.
        std::error_code tec;
        if (it->is_directory(tec)) out.push_back(it->path());
    }
    return out;
}

// Reads exactly `n` decimal digits at `at`, with no sign or blanks accepted. The length check
// comes first, so a result also proves that the text reaches at least `at + n`; edit_time relies
// on this.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11; the -3 wraps in unsigned arithmetic, yet the
    // sum comes out right. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]" after trailing 'Z's are removed, read as
// UTC; none for any other form or a time before 1970.
std::optional<Clock::time_point> edit_time(std::string_view text) {
    while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // The optionals must be tested before the separators: once the seconds have parsed, the text
    // holds at least 19 characters and every index used here is in range.
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    // The day table allows 29 for February, so common years are excluded separately. Second 60 is
    // accepted for leap seconds and runs into the next minute.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap) || *h > 23 ||
        *mi > 59 || *s > 60)
        return std::nullopt;
    std::int64_t nanos = 0;
    std::size_t pos = 19;
    if (pos < text.size()) {
        if (text[pos] != '.') return std::nullopt;
        ++pos;
        // Value of the first fraction digit in nanoseconds: ".25" adds 200,000,000 and 50,000,000.
        // After nine digits the scale is 0, so further digits add nothing but must still be
        // digits.
        std::int64_t scale = 100'000'000;
        const std::size_t first = pos;
        for (; pos < text.size(); ++pos) {
            if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
        }
        if (pos == first) return std::nullopt;
    }
    const std::int64_t secs = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                              *h * 3600 + *mi * 60 + *s;
    if (secs < 0) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                         std::chrono::nanoseconds(nanos)));
}

// The newest rendering of the variant in one folder (a tie keeps the first
// listed); none when the folder cannot be listed or holds none.
std::optional<CachedPreview> newest_in(const fs::path& dir, const std::string& prefix) {
    std::optional<CachedPreview> best;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Only the file name is upper-cased here; the caller must pass `prefix` in upper case
        // already or nothing matches.
        const std::string name = ascii_upper(lossy_name(it->path()));
        if (!name.starts_with(prefix) || !name.ends_with(".OPENTRY")) continue;
        struct stat st {};
        // A file that disappears between listing and this call is passed over, and the search goes
        // on.
        if (::stat(it->path().c_str(), &st) != 0) continue;
        const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (best && !(modified > best->modified)) continue;
        // The major and the thumbnail flag are not known at this level; find_preview fills them
        // in.
        best = CachedPreview{it->path(), std::nullopt, modified, static_cast<std::uint64_t>(st.st_size), false};
    }
    return best;
}

}  // namespace

// Built from file name, size and whole seconds, so a rewritten rendering normally gets a new
// value. The folder is not part of it, and times before 1970 count as 0.
std::string CachedPreview::sig() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count();
    return lossy_name(path) + "|" + std::to_string(size) + "|" + std::to_string(secs < 0 ? 0 : secs);
}

// Takes the number from the digits that end the folder name, looking at the parent when the folder
// itself is called "cache" in any case: "DxO PhotoLab 7/Cache" gives 7. A name without trailing
// digits gives nothing.
std::optional<std::uint32_t> major_of_name(const fs::path& folder) {
    fs::path p = folder;
    while (!p.empty() && !p.has_filename()) p = p.parent_path();  // a trailing '/'
    if (ascii_lower(lossy_name(p)) == "cache") {
        const fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) return std::nullopt;
        p = parent;
    }
    const std::string name = lossy_name(p);
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == name.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = start; i < name.size(); ++i) {
        v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
        // Checked after each digit, which keeps `v` within 32 bits before the next multiplication,
        // so a long run of digits cannot overflow it.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::vector<CacheRoot> roots_in(const std::optional<std::string>& override_dirs,
                                const std::optional<fs::path>& home,
                                const std::optional<fs::path>& local_app_data) {
    std::vector<CacheRoot> roots;
    // 1. An override names the roots exactly, even folders that do not exist.
    if (override_dirs && !override_dirs->empty()) {
        std::string_view rest = *override_dirs;
        for (;;) {
            const auto colon = rest.find(':');
            const fs::path piece(std::string(rest.substr(0, colon)));
            roots.push_back({piece, major_of_name(piece)});
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        // Leaves before the filter and the sort below, so the override's own order is kept.
        return roots;
    }
    // 2. Otherwise PhotoLab's own folders.
    if (home)
        for (const fs::path& dir : sub_folders(*home / "Library" / "Caches"))
            if (lossy_name(dir).starts_with("com.dxo.PhotoLab")) roots.push_back({dir, major_of_name(dir)});
    if (local_app_data)
        for (const fs::path& dir : sub_folders(*local_app_data / "DxO"))
            if (ascii_lower(lossy_name(dir)).starts_with("dxo photolab")) {
                // Both places are offered, and those that do not exist are dropped below. They
                // share one major, so the stable sort keeps "Cache" ahead of the folder that
                // contains it.
                roots.push_back({dir / "Cache", major_of_name(dir / "Cache")});
                roots.push_back({dir, major_of_name(dir)});
            }
    std::erase_if(roots, [](const CacheRoot& r) { return !is_dir(r.path); });
    // Highest major first, roots without a number last; equal ones stay in the order they were
    // found.
    std::stable_sort(roots.begin(), roots.end(), [](const CacheRoot& a, const CacheRoot& b) {
        if (a.major && b.major) return *a.major > *b.major;
        return a.major.has_value() && !b.major.has_value();
    });
    return roots;
}

std::vector<CacheRoot> cache_roots() {
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    std::optional<fs::path> home, local;
    // An empty variable counts as unset; otherwise the joined path would be relative to the
    // working directory.
    if (auto h = env("HOME"); h && !h->empty()) home = fs::path(*h);
    if (auto l = env("LOCALAPPDATA"); l && !l->empty()) local = fs::path(*l);
    return roots_in(env("QUILLO_DXO_CACHE_DIR"), home, local);
}

std::optional<FoundPreview> find_preview(const dop::DopVariant& variant, std::optional<std::uint32_t> photolab_major,
                                         const std::vector<CacheRoot>& given) {
    // 1. Roots of the sidecar's own PhotoLab first.
    std::vector<CacheRoot> roots = given;
    if (photolab_major)
        std::stable_partition(roots.begin(), roots.end(),
                              [&](const CacheRoot& r) { return r.major == photolab_major; });
    // 2. When the variant was last edited; without it any rendering is current.
    const auto edited = edit_time(variant.modification_date);
    // 3. The file-name prefix and the two folder levels come from the uuid.
    if (variant.uuid.size() < 2) return std::nullopt;
    // The closing dash stops a uuid from matching files of a longer one that begins with the same
    // characters.
    const std::string prefix = ascii_upper(variant.uuid) + "-";
    // The folder levels keep the uuid's own letter case, unlike the file name comparison: "AB12"
    // is looked up under "A/B".
    const std::string first(1, variant.uuid[0]), second(1, variant.uuid[1]);
    // 4. Previews over every root, then thumbnails.
    std::optional<CachedPreview> fallback;
    // Previews are tried in all roots before any thumbnail, but a current thumbnail still wins
    // over a stale preview, since a stale one is only remembered until both passes are done.
    for (const bool thumbs : {false, true}) {
        const char* lower = thumbs ? "thumbnails" : "previews";
        const char* upper = thumbs ? "Thumbnails" : "Previews";
        for (const CacheRoot& root : roots) {
            auto found = newest_in(root.path / lower / first / second, prefix);
            if (!found) found = newest_in(root.path / upper / first / second, prefix);
            if (!found) continue;
            found->root_major = root.major;
            found->thumbnail = thumbs;
            // The first current rendering in root order ends the search, even if a later root
            // holds a newer one; root order therefore decides between several PhotoLab versions.
            if (!edited || !(found->modified + kTolerance < *edited)) return FoundPreview{*found, false};
            // A stale preview is kept over any stale thumbnail.
            if (!fallback || (fallback->thumbnail == thumbs && found->modified > fallback->modified))
                fallback = *found;
        }
    }
    // 5. Nothing current: the best stale rendering, if any.
    if (fallback) return FoundPreview{*fallback, true};
    return std::nullopt;
}

image_source::DecodedFrame orient(image_source::DecodedFrame image, std::uint16_t orientation) {
    // Photos and renderings are turned by the same transform.
    return image_source::apply_orientation(std::move(image), orientation);
}

std::optional<image_source::DecodedFrame> load_oriented(const fs::path& file, std::uint16_t orientation) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // The decoder is given the bytes alone, so the file's extension plays no part.
    auto frame = image_source::decode_content_full(bytes);
    if (!frame) return std::nullopt;
    return orient(std::move(*frame), orientation);
}

}  // namespace quillo_core::dxo_cache
