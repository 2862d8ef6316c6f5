// DxO PhotoLab sidecars (".dop"): locating a photo's sidecar, reading the
// subset of Lua table syntax PhotoLab writes, and extracting the variants,
// the latest item's metadata fields and the star rating.
//
// Sidecars are another application's files and arrive from anywhere: every
// reader answers "nothing" for a missing, unreadable or malformed file and
// never fails, logs or aborts. Nothing is cached; nothing is written.
//
// Parsing builds no tree: a table is parsed only when a reader needs it,
// its entries hold byte ranges into the one sidecar text, and only keys are
// copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo_core::dop {

// Sidecars larger than this are treated as unreadable (PhotoLab's own are a
// few kilobytes per variant).
inline constexpr std::uintmax_t kMaxSidecarBytes = 16u * 1024 * 1024;

// A byte range [begin, end) of the sidecar text.
struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

// One entry of a parsed table. `value` covers a quoted value with both
// quotes, a table from its opening through its closing brace, and a bare
// value from its first character up to the line feed, comma or closing
// brace that ends it (trailing blanks included).
struct Entry {
    std::optional<std::string> key;  // the bare identifier key; none when unkeyed
    Range value;
};

// The entries of one table, in file order, and the position of its
// closing brace.
struct Table {
    std::vector<Entry> entries;
    std::size_t close = 0;
};

// One PhotoLab variant (an item with a non-empty "Uuid").
struct DopVariant {
    std::string uuid;
    std::uint16_t orientation = 1;  // EXIF code 1..8
    bool has_crop = false;
    std::array<double, 4> crop{};  // x, y, w, h as fractions; meaningful only when has_crop
    std::string creation_date;
    std::string modification_date;
};

struct DopInfo {
    std::vector<DopVariant> variants;  // file order, never empty
    std::optional<std::uint32_t> photolab_major;

    // The variant with the greatest (modification_date, creation_date)
    // pair; the later one in file order on a full tie.
    const DopVariant& latest_variant() const;
};

// Metadata of the latest item.
struct DopFields {
    std::optional<std::pair<double, double>> gps;  // latitude, longitude
    std::vector<std::vector<std::string>> keywords;  // each path outermost first, never empty
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> headline;
    std::optional<std::string> country;
};

// The candidate sidecar paths of a photo, in order: "<photo>.dop", then
// "<folder>/<stem>.dop" when that differs. Looks at no file.
std::vector<std::filesystem::path> dop_paths(const std::filesystem::path& photo);
// The first candidate that exists as a regular file.
std::optional<std::filesystem::path> find_dop(const std::filesystem::path& photo);

// Position of the root table's opening brace ("Sidecar = {").
std::optional<std::size_t> root_open(std::string_view text);
// Parses the table whose opening brace is at `open`.
std::optional<Table> entries(std::string_view text, std::size_t open);
// A bare value's text, trimmed of Unicode white space; nothing when the
// range is not valid UTF-8.
std::optional<std::string_view> scalar(std::string_view text, Range value);
// The text between the quotes of a quoted value, escapes resolved; nothing
// when the result is not valid UTF-8.
std::optional<std::string> lua_unquote(std::string_view quoted);
// Opening braces of the items of Source.Items, in file order.
std::optional<std::vector<std::size_t>> item_opens(std::string_view text);
// Opening brace of the item edited last (variant or not).
std::optional<std::size_t> latest_item_open(std::string_view text);

std::optional<DopInfo> read_info(std::string_view text);
std::optional<DopFields> read_fields(std::string_view text);

// Readers by photo path (blocking file input).
std::optional<DopInfo> read_info_file(const std::filesystem::path& photo);
std::optional<DopFields> read_file(const std::filesystem::path& photo);
// PhotoLab's star rating, 0 to 5.
std::optional<std::uint32_t> read_rating(const std::filesystem::path& photo);

}  // namespace quillo_core::dop
