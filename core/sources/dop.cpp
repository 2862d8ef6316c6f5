/*
 * Reads crops, dates, captions, keywords, position and rating from a photo's ".dop" sidecar, a
 * text in Lua table syntax. The file readers try the candidate paths, load the text with a size
 * limit, and pass it to root_open, entries and the readers built on them. Nested tables are not
 * parsed in advance: an entry holds a byte range of the text, and a reader calls entries again at
 * that offset to go deeper. Ranges, offsets and the views from scalar mean something just with the
 * same text, which must outlive them. Input that does not fit yields nullopt or a default.
 */
#include "core/sources/dop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text/text.h"

namespace quillo_core::dop {

namespace fs = std::filesystem;

namespace {

// ---- Numbers (the forms a bare value may take) -----------------------------

bool all_digits(std::string_view s) {
    // Empty text is no number; without this test all_of would accept it.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unsigned decimal, an optional leading "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    T v{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value too large for T is refused, not wrapped: "70000" as a 16-bit number gives nothing.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Signed decimal, an optional leading "+" or "-".
template <class T>
std::optional<T> parse_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // Parse the magnitude with its sign so that the minimum value fits.
    std::string buf;
    if (negative) buf += '-';
    buf.append(s);
    T v{};
    const auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
    if (ec != std::errc() || p != buf.data() + buf.size()) return std::nullopt;
    return v;
}

// Decimal floating point: optional sign, digits with an optional fraction
// and exponent, or inf/infinity/nan.
std::optional<double> parse_float(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    // One sign is gone already, so this refuses a lone "+" as well as "+-5".
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    const bool special = std::isalpha(static_cast<unsigned char>(body.front())) != 0;
    if (special) {
        const std::string lower = taxonomy::ascii_lower(body);
        // from_chars also knows longer forms such as "nan(1)"; the fixed list keeps them out.
        if (lower != "inf" && lower != "infinity" && lower != "nan") return std::nullopt;
    } else if (!std::all_of(body.begin(), body.end(), [](char c) {
                   return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
               })) {
        return std::nullopt;
    }
    double v = 0;
    const char* first = s.data();
    // from_chars accepts a leading "-" but no "+", so the plus is stepped over.
    if (!s.empty() && s.front() == '+') ++first;
    const auto [p, ec] = std::from_chars(first, s.data() + s.size(), v, std::chars_format::general);
    // Out of range still names a number (it rounds to 0 or infinity).
    if (p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves `v` untouched when out of range, so strtod supplies the limit: "1e999"
        // becomes infinity and "1e-999" becomes 0.
        v = std::strtod(std::string(s).c_str(), nullptr);
    }
    return v;
}

// ---- Lexical helpers --------------------------------------------------------

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ident_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_quote(char c) { return c == '"' || c == '\''; }

// Skips white space and "--" comments (to the line feed, not included).
std::size_t skip_ws_comments(std::string_view t, std::size_t i) {
    for (;;) {
        while (i < t.size() && is_ws(t[i])) ++i;
        if (i + 1 < t.size() && t[i] == '-' && t[i + 1] == '-') {
            const std::size_t lf = t.find('\n', i);
            // Stops on the line feed, which the next round skips as white space before it looks
            // for another comment.
            i = lf == std::string_view::npos ? t.size() : lf;
            continue;
        }
        return i;
    }
}

// End (one past the closing quote) of the quoted string opening at `i`; a
// backslash skips the byte after it; a line feed or the end of the text
// inside the string gives nothing.
std::optional<std::size_t> quoted_end(std::string_view t, std::size_t i) {
    // `i` must be at a quote; the string ends at the same kind, so "it's" in double quotes is one
    // string.
    const char q = t[i];
    std::size_t j = i + 1;
    while (j < t.size()) {
        const char c = t[j];
        if (c == '\\') {
            // After a backslash at the very end `j` passes the size, which ends the loop and gives
            // nothing.
            j += 2;
            continue;
        }
        if (c == '\n') return std::nullopt;
        if (c == q) return j + 1;
        ++j;
    }
    return std::nullopt;
}

// The brace matching the one at `open`, counting braces and skipping quoted
// strings (comments are not recognised here).
std::optional<std::size_t> matching_close(std::string_view t, std::size_t open) {
    // `open` must be at a "{": the first step then raises the depth to 1, and the decrement below
    // cannot wrap under zero.
    std::size_t depth = 0;
    std::size_t i = open;
    while (i < t.size()) {
        const char c = t[i];
        if (is_quote(c)) {
            const auto end = quoted_end(t, i);
            if (!end) return std::nullopt;
            i = *end;
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return i;
        }
        ++i;
    }
    return std::nullopt;
}

// Only spaces and tabs between the preceding line feed (or the start of
// the text) and position `i`.
bool starts_line(std::string_view t, std::size_t i) {
    while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t')) --i;
    return i == 0 || t[i - 1] == '\n';
}

// ---- Entry accessors ---------------------------------------------------------

std::string_view value_text(std::string_view t, const Entry& e) {
    return t.substr(e.value.begin, e.value.end - e.value.begin);
}

bool is_table(std::string_view t, const Entry& e) {
    return e.value.end > e.value.begin && t[e.value.begin] == '{';
}

// With a repeated key the first entry wins. The pointer leads into `table` and lasts no longer
// than its entries do; a missing key gives null, which the readers below accept.
const Entry* first(const Table& table, std::string_view key) {
    for (const auto& e : table.entries)
        if (e.key && *e.key == key) return &e;
    return nullptr;
}

// The quoted text of a value; nothing for a bare value or a table.
std::optional<std::string> quoted_text(std::string_view t, const Entry* e) {
    if (!e || e->value.end <= e->value.begin || !is_quote(t[e->value.begin])) return std::nullopt;
    return lua_unquote(value_text(t, *e));
}

// Missing, unquoted and undecodable values all become "", which sorts before any other text, so
// such a date loses against one that is present.
std::string quoted_or_empty(std::string_view t, const Table& table, std::string_view key) {
    return quoted_text(t, first(table, key)).value_or(std::string());
}

// The table value of an entry, parsed; nothing when it is no table or
// cannot be read.
std::optional<Table> sub_table(std::string_view t, const Entry* e) {
    if (!e || !is_table(t, *e)) return std::nullopt;
    return entries(t, e->value.begin);
}

// Does not check that the value is bare. A quoted one comes back with its quotes, and the number
// parsers then refuse it.
std::optional<std::string_view> bare(std::string_view t, const Entry* e) {
    if (!e) return std::nullopt;
    return scalar(t, e->value);
}

std::optional<std::string> trimmed_nonempty(std::optional<std::string> s) {
    if (!s) return std::nullopt;
    const std::string_view v = taxonomy::trim_unicode(*s);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// ---- Readers ----------------------------------------------------------------

// Modification then creation text; later wins a full tie.
struct DatePair {
    std::string modification;
    std::string creation;
    // Compares the dates as text, without parsing them. The modification date decides, and the
    // creation date counts just when the two modification dates are equal.
    bool operator<=(const DatePair& o) const {
        if (modification != o.modification) return modification < o.modification;
        return creation <= o.creation;
    }
};

std::uint16_t orientation_of(std::string_view t, const Table& item) {
    if (auto text = bare(t, first(item, "Orientation"))) {
        // A readable Orientation settles the matter even out of range: 9 gives 1 and Rotation is
        // not consulted. Rotation has its turn when Orientation is missing or no number.
        if (auto v = parse_unsigned<std::uint16_t>(*text)) return (*v >= 1 && *v <= 8) ? *v : 1;
    }
    if (auto text = bare(t, first(item, "Rotation"))) {
        if (auto v = parse_signed<std::int64_t>(*text)) {
            // The remainder in C++ keeps the sign of the dividend, so 360 is added before the
            // second one: -90 becomes 270 and gives 8, 450 becomes 90 and gives 6.
            switch (((*v % 360) + 360) % 360) {
                case 90: return 6;
                case 180: return 3;
                case 270: return 8;
                default: return 1;
            }
        }
    }
    return 1;
}

// Leaves the variant without a crop unless four readable numbers describe a real part of the
// frame.
void read_crop(std::string_view t, const Table& item, DopVariant& v) {
    const Table empty;
    const auto settings = sub_table(t, first(item, "Settings"));
    const auto base = settings ? sub_table(t, first(*settings, "Base")) : std::nullopt;
    const auto overrides = settings ? sub_table(t, first(*settings, "Overrides")) : std::nullopt;
    const Table& b = base ? *base : empty;
    const Table& o = overrides ? *overrides : empty;
    // An entry in Overrides hides the one in Base even when its value turns out unreadable. The
    // pointers lead into `settings`' two parsed tables, which live to the end of the function.
    const auto lookup = [&](std::string_view key) {
        const Entry* e = first(o, key);
        return e ? e : first(b, key);
    };

    const auto active = bare(t, lookup("CropActive"));
    // The crop is on unless the text is exactly "false"; with no CropActive entry it is on.
    const bool on = !(active && *active == "false");

    const auto rect = sub_table(t, lookup("CropRect"));
    if (!on || !rect) return;
    std::vector<double> numbers;
    // The numbers are taken by position, as x, y, width and height; keys are ignored and values
    // that are no number are skipped, hence the count check below.
    for (const auto& e : rect->entries) {
        if (auto text = scalar(t, e.value))
            if (auto n = parse_float(*text)) numbers.push_back(*n);
    }
    if (numbers.size() != 4) return;
    const double x = numbers[0], y = numbers[1], w = numbers[2], h = numbers[3];
    const double eps = 1e-6;
    // The rectangle 0, 0, 1, 1 is the whole frame and so no crop. The tolerance absorbs rounding:
    // a width of 0.9999999 still counts as 1.
    const bool whole = std::abs(x) < eps && std::abs(y) < eps && std::abs(w - 1) < eps && std::abs(h - 1) < eps;
    if (w > 0 && h > 0 && !whole) {
        v.has_crop = true;
        v.crop = {x, y, w, h};
    }
}

// An item without a non-empty Uuid is no variant. The other fields have defaults: orientation 1,
// no crop and empty dates.
std::optional<DopVariant> variant_of(std::string_view t, std::size_t open) {
    const auto item = entries(t, open);
    if (!item) return std::nullopt;
    auto uuid = quoted_text(t, first(*item, "Uuid"));
    if (!uuid || uuid->empty()) return std::nullopt;
    DopVariant v;
    v.uuid = std::move(*uuid);
    v.orientation = orientation_of(t, *item);
    read_crop(t, *item, v);
    v.creation_date = quoted_or_empty(t, *item, "CreationDate");
    v.modification_date = quoted_or_empty(t, *item, "ModificationDate");
    return v;
}

std::optional<std::uint32_t> photolab_major_of(std::string_view t, const Table& root) {
    auto software = quoted_text(t, first(root, "Software"));
    if (!software) return std::nullopt;
    std::string_view s = *software;
    constexpr std::string_view kPrefix = "DxO PhotoLab";
    while (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());
    s = taxonomy::trim_unicode(s);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // Reads the leading digits alone, so " 7.2" after the prefix gives 7. Without a digit the text
    // is empty and parse_unsigned gives nothing.
    return parse_unsigned<std::uint32_t>(s.substr(0, n));
}

std::optional<std::uint32_t> rating_value(std::string_view digits) {
    const auto v = parse_signed<std::int32_t>(digits);
    // Accepts 0 to 100 and caps at 5: 3 stays 3, 80 becomes 5, and -1 or 101 gives nothing.
    if (!v || *v < 0 || *v > 100) return std::nullopt;
    return static_cast<std::uint32_t>(std::min(*v, 5));
}

// Looks at the latest item alone. When that has no usable Rating, read_rating goes on to the
// looser scan of the same text.
std::optional<std::uint32_t> structured_rating(std::string_view t) {
    const auto open = latest_item_open(t);
    if (!open) return std::nullopt;
    const auto item = entries(t, *open);
    if (!item) return std::nullopt;
    const auto text = bare(t, first(*item, "Rating"));
    if (!text) return std::nullopt;
    return rating_value(*text);
}

// Looks for "rating", then the next "=" or ":", then a run of digits and
// "-" after it, anywhere in the text.
std::optional<std::uint32_t> scanned_rating(std::string_view t) {
    const std::string lower = taxonomy::ascii_lower(t);
    const std::string_view s = lower;
    constexpr std::string_view kWord = "rating";
    std::size_t from = 0;
    // Each round resumes at least one byte further on, so the loop ends. `sep` lies at or after
    // the end of the word, so stepping back by the word's length cannot go below zero.
    for (;;) {
        const std::size_t k = s.find(kWord, from);
        if (k == std::string_view::npos) return std::nullopt;
        // Takes the next separator however far away it is. A separator with no usable number after
        // it does not end the search; a later occurrence of the word may still give a rating.
        const std::size_t sep = s.find_first_of("=:", k + kWord.size());
        // No separator after this occurrence means none after any later one.
        if (sep == std::string_view::npos) return std::nullopt;
        std::size_t q = sep + 1;
        while (q < s.size() && is_ws(s[q])) ++q;
        // The run includes "-" so that "-1" is seen whole and refused; digits alone would never
        // show the sign.
        std::size_t r = q;
        while (r < s.size() && ((s[r] >= '0' && s[r] <= '9') || s[r] == '-')) ++r;
        if (auto v = rating_value(s.substr(q, r - q))) return v;
        // Every occurrence that ends at or before `sep` reaches the same
        // separator and fails alike: resume past them.
        from = std::max(k + 1, sep + 1 - kWord.size());
    }
}

// The whole sidecar as UTF-8 text; nothing when it cannot be opened, is no
// regular file (a FIFO would block), is too large or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    // With O_NONBLOCK the open does not wait for a writer when the path is a FIFO, so the type
    // check below gets its turn.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every way out, including an exception from growing the string.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct ::stat st {};
    // Asks about the open descriptor, not the path, so the check and the reads concern the same
    // file even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSidecarBytes) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The size was checked before reading, but the file may grow since, so the limit is
        // applied again to what was really read.
        if (out.size() > kMaxSidecarBytes) return std::nullopt;
    }
    if (!taxonomy::valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace

// ---- Locating ---------------------------------------------------------------

std::vector<fs::path> dop_paths(const fs::path& photo) {
    std::vector<fs::path> out;
    fs::path whole = photo;
    whole += ".dop";
    out.push_back(whole);
    if (photo.has_filename() && photo.has_stem()) {
        fs::path by_stem = photo.parent_path() / taxonomy::utf8_lossy(photo.stem().native());
        by_stem += ".dop";
        // A photo without an extension gives the same path both ways: "/a/photo" leads to
        // "/a/photo.dop" twice. Leaving out the second spares the readers a repeated attempt.
        if (by_stem != whole) out.push_back(std::move(by_stem));
    }
    return out;
}

std::optional<fs::path> find_dop(const fs::path& photo) {
    for (auto& p : dop_paths(photo)) {
        std::error_code ec;
        // With an error code argument a failed lookup counts as no file and throws nothing.
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

// ---- Grammar ----------------------------------------------------------------

std::optional<std::size_t> root_open(std::string_view t) {
    std::size_t i = skip_ws_comments(t, 0);
    constexpr std::string_view kRoot = "Sidecar";
    // Tests a prefix alone, but "Sidecars = {" still fails, as the character after the word must
    // then be "=" once blanks and comments are skipped.
    if (t.substr(i, kRoot.size()) != kRoot) return std::nullopt;
    i = skip_ws_comments(t, i + kRoot.size());
    if (i >= t.size() || t[i] != '=') return std::nullopt;
    i = skip_ws_comments(t, i + 1);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    return i;
}

// Splits the table opening at `open` into its direct entries and leaves nested tables as ranges.
// One malformed entry makes the whole table unreadable; the entries read before it are not
// returned.
std::optional<Table> entries(std::string_view t, std::size_t open) {
    if (open >= t.size() || t[open] != '{') return std::nullopt;
    const auto close = matching_close(t, open);
    if (!close) return std::nullopt;
    Table table;
    table.close = *close;
    std::size_t pos = open + 1;
    for (;;) {
        pos = skip_ws_comments(t, pos);
        // A "}" inside a comment may close the table; the comment then
        // carries the position past it.
        if (pos >= *close) return table;

        const std::size_t entry_start = pos;
        Entry entry;
        std::size_t vstart = pos;
        if (is_ident_start(t[pos])) {
            // A name is a key just when "=" follows. Otherwise `vstart` stays at its beginning and
            // the name is itself a value, as a bare true in a list.
            std::size_t id_end = pos;
            while (id_end < t.size() && is_ident(t[id_end])) ++id_end;
            const std::size_t after = skip_ws_comments(t, id_end);
            if (after < t.size() && t[after] == '=') {
                entry.key = std::string(t.substr(pos, id_end - pos));
                vstart = skip_ws_comments(t, after + 1);
                if (vstart >= t.size()) return std::nullopt;
            }
        }

        std::size_t vend;
        // White space or a comment after "=" may carry the value past the closing brace. A value
        // start equal to it passes and gives an empty bare value.
        if (vstart > *close) return std::nullopt;
        if (is_quote(t[vstart])) {
            const auto end = quoted_end(t, vstart);
            if (!end) return std::nullopt;
            vend = *end;
        } else if (t[vstart] == '{') {
            const auto end = matching_close(t, vstart);
            if (!end) return std::nullopt;
            vend = *end + 1;
        } else {
            // A bare value runs to the line feed, comma or brace; blanks before that stay in the
            // range, and scalar trims them.
            vend = t.find_first_of("\n,}", vstart);
            if (vend == std::string_view::npos) vend = t.size();
        }
        if (vend > *close) return std::nullopt;
        entry.value = {vstart, vend};

        std::size_t p = vend;
        while (p < *close && (t[p] == ' ' || t[p] == '\t')) ++p;
        // Takes at most one comma and then one line feed, so that the next entry starts at the
        // beginning of its line.
        if (p < *close && t[p] == ',') ++p;
        while (p < *close && (t[p] == ' ' || t[p] == '\t' || t[p] == '\r')) ++p;
        if (p < t.size() && t[p] == '\n') ++p;

        // Each entry must be the first thing on its line: "{ a = 1 }" on one line is refused,
        // while the same entry on a line of its own is read.
        if (!starts_line(t, entry_start)) return std::nullopt;
        // A stray "}" that is not the table's own closing brace would leave
        // the position where it was.
        if (p <= entry_start) return std::nullopt;
        table.entries.push_back(std::move(entry));
        pos = p;
    }
}

std::optional<std::string_view> scalar(std::string_view t, Range value) {
    // Checked before substr, which throws when the start lies beyond the text and would wrap the
    // length of a reversed range.
    if (value.begin > value.end || value.end > t.size()) return std::nullopt;
    const std::string_view s = t.substr(value.begin, value.end - value.begin);
    if (!taxonomy::valid_utf8(s)) return std::nullopt;
    return taxonomy::trim_unicode(s);
}

std::optional<std::string> lua_unquote(std::string_view quoted) {
    if (quoted.size() < 2) return std::nullopt;
    // Drops the first and last byte without looking at them, so callers must pass the text with
    // its quotes.
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '\\' && i + 1 < inner.size()) {
            const char e = inner[++i];
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
            out += c;
        }
    }
    if (!taxonomy::valid_utf8(out)) return std::nullopt;
    return out;
}

// Goes from the root through Source to Items and returns the offset of each table there that has
// no key. Nothing means that a level is missing or unreadable, while an empty list means that
// Items holds no such table.
std::optional<std::vector<std::size_t>> item_opens(std::string_view t) {
    const auto open = root_open(t);
    if (!open) return std::nullopt;
    const auto root = entries(t, *open);
    if (!root) return std::nullopt;
    const auto source = sub_table(t, first(*root, "Source"));
    if (!source) return std::nullopt;
    const auto items = sub_table(t, first(*source, "Items"));
    if (!items) return std::nullopt;
    std::vector<std::size_t> out;
    for (const auto& e : items->entries)
        if (!e.key && is_table(t, e)) out.push_back(e.value.begin);
    return out;
}

std::optional<std::size_t> latest_item_open(std::string_view t) {
    const auto opens = item_opens(t);
    if (!opens || opens->empty()) return std::nullopt;
    std::optional<std::size_t> best;
    DatePair best_dates;
    for (const std::size_t open : *opens) {
        DatePair dates;
        // An item that cannot be read stays in the running with empty dates, so it loses to an
        // item with a modification date.
        if (const auto item = entries(t, open)) {
            dates.modification = quoted_or_empty(t, *item, "ModificationDate");
            dates.creation = quoted_or_empty(t, *item, "CreationDate");
        }
        // With <= a later item replaces an earlier one with the same dates, so of two equal copies
        // the second is chosen.
        if (!best || best_dates <= dates) {
            best = open;
            best_dates = std::move(dates);
        }
    }
    return best;
}

const DopVariant& DopInfo::latest_variant() const {
    // Needs at least one variant, since front() of an empty vector is undefined; read_info returns
    // no DopInfo without one. The result refers into `variants` and is valid as long as that
    // vector is unchanged.
    const DopVariant* best = &variants.front();
    for (const auto& v : variants) {
        const DatePair a{best->modification_date, best->creation_date};
        const DatePair b{v.modification_date, v.creation_date};
        if (a <= b) best = &v;
    }
    return *best;
}

// Collects the readable variants in file order and skips items that variant_of refuses. With none
// left the result is nothing, even when the version could be read.
std::optional<DopInfo> read_info(std::string_view t) {
    const auto open = root_open(t);
    if (!open) return std::nullopt;
    const auto root = entries(t, *open);
    if (!root) return std::nullopt;
    DopInfo info;
    info.photolab_major = photolab_major_of(t, *root);
    const auto opens = item_opens(t);
    if (!opens) return std::nullopt;
    for (const std::size_t item : *opens)
        if (auto v = variant_of(t, item)) info.variants.push_back(std::move(*v));
    if (info.variants.empty()) return std::nullopt;
    return info;
}

// Reads the latest item by the dates. This may be another item than latest_variant picks, because
// items without a Uuid take part here.
std::optional<DopFields> read_fields(std::string_view t) {
    const auto open = latest_item_open(t);
    if (!open) return std::nullopt;
    const auto item = entries(t, *open);
    if (!item) return std::nullopt;
    DopFields out;

    if (const Entry* iptc_entry = first(*item, "IPTC"); iptc_entry && is_table(t, *iptc_entry)) {
        const auto iptc = entries(t, iptc_entry->value.begin);
        // An IPTC table that is there but unreadable voids the whole result, whereas a missing one
        // just leaves its fields unset. Keywords below follow the same rule.
        if (!iptc) return std::nullopt;
        out.title = trimmed_nonempty(quoted_text(t, first(*iptc, "statusTitle")));
        out.description = trimmed_nonempty(quoted_text(t, first(*iptc, "contentDescription")));
        out.headline = trimmed_nonempty(quoted_text(t, first(*iptc, "contentHeadline")));
        out.country = trimmed_nonempty(quoted_text(t, first(*iptc, "imageCountry")));
    }

    if (const Entry* kw_entry = first(*item, "Keywords"); kw_entry && is_table(t, *kw_entry)) {
        const auto keywords = entries(t, kw_entry->value.begin);
        if (!keywords) return std::nullopt;
        // A keyword is itself a table whose quoted parts form a path from the general to the
        // particular, in file order: "Animals" then "Birds" gives one path of two parts. Entries
        // that are no table are passed over, and so are paths left empty.
        for (const auto& e : keywords->entries) {
            if (!is_table(t, e)) continue;
            const auto inner = entries(t, e.value.begin);
            if (!inner) return std::nullopt;
            std::vector<std::string> path;
            for (const auto& part : inner->entries)
                if (auto text = quoted_text(t, &part)) path.push_back(std::move(*text));
            if (!path.empty()) out.keywords.push_back(std::move(path));
        }
    }

    const auto lat = bare(t, first(*item, "GPSLatitude"));
    const auto lon = bare(t, first(*item, "GPSLongitude"));
    if (lat && lon) {
        const auto la = parse_float(*lat);
        const auto lo = parse_float(*lon);
        // A position needs both numbers; one alone is dropped.
        if (la && lo) out.gps = std::pair{*la, *lo};
    }
    return out;
}

// ---- By photo path -----------------------------------------------------------

std::optional<DopInfo> read_info_file(const fs::path& photo) {
    // Settles on the first sidecar that exists. If that one is unreadable the second path is not
    // tried, unlike in read_file and read_rating.
    const auto path = find_dop(photo);
    if (!path) return std::nullopt;
    const auto text = read_text(*path);
    if (!text) return std::nullopt;
    return read_info(*text);
}

// Moves on to the next path when a sidecar is missing, unreadable or has no usable item. Fields
// are not merged: the first sidecar that parses supplies all of them, even if they are empty.
std::optional<DopFields> read_file(const fs::path& photo) {
    for (const auto& path : dop_paths(photo)) {
        const auto text = read_text(path);
        if (!text) continue;
        if (auto fields = read_fields(*text)) return fields;
    }
    return std::nullopt;
}

// Exhausts one sidecar, first by structure and then by scan, before it opens the next, so a
// scanned rating in the first path wins over a structured one in the second.
std::optional<std::uint32_t> read_rating(const fs::path& photo) {
    for (const auto& path : dop_paths(photo)) {
        const auto text = read_text(path);
        if (!text) continue;
        if (auto r = structured_rating(*text)) return r;
        if (auto r = scanned_rating(*text)) return r;
    }
    return std::nullopt;
}

}  // namespace quillo_core::dop
