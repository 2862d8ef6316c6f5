/*
 * Turns box rows into two columnar JSON replies, "queue1" for the review queue and "triage1" for
 * the triage page, where each photo is written once and boxes point at it by position. Repeated
 * texts, numbers, candidates and candidate lists go into tables numbered in order of first
 * appearance, so the order in which values are met is part of the output. "triage1" has two
 * sources: a query result, read into typed columns and then written as a document or as text, and
 * a copy of the library held in memory, from which a reply is written for a given list of boxes.
 * The copy is filled by a reader that fetches chunks on a helper thread. Both sources apply the
 * same numbering and fallbacks, so a change to a column has to be made in each of them.
 */
#include "app/review/columnar.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/review/json_subset.h"
#include "app/review/json_text.h"
#include "app/review/record.h"
#include "core/review/collections/places.h"
#include "core/support/float_cast.h"

namespace quillo_tauri::server::detections {

namespace db = quillo_core::db;
using nlohmann::json;
using quillo_core::Result;

namespace {

// The displayed candidate list: `candidates_geo` wins unless it is NULL or exactly the text '[]',
// which NULLIF turns into NULL so that COALESCE falls through to `candidates`. Statements that
// embed it must alias the detections table as `d`.
constexpr std::string_view kShown = "COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates)";

// A box written before states existed is still waiting for review.
std::string state_of(const db::Row& row, std::size_t col) { return row.opt_str(col).value_or("to_review"); }

// An absent text becomes JSON null, which keeps it apart from an empty text.
json text(const std::optional<std::string>& s) { return s ? json(*s) : json(); }

// The row's id, photo and photo identifier, which every form needs.
struct RowKeys {
    std::int64_t id;
    std::int64_t image_id;
    std::string lr_id;
};
// Checks the three keys in the order id, photo, photo identifier, so each message can quote the
// keys found before it. The column numbers are parameters because they belong to the caller's
// select list.
Result<RowKeys> row_keys(const db::Row& row, std::size_t id_col, std::size_t image_col, std::size_t lr_col) {
    auto id = row.opt_i64(id_col);
    auto image = row.opt_i64(image_col);
    auto lr = row.opt_str(lr_col);
    if (!id) return quillo_core::fail("a detection row without an id");
    if (!image) return quillo_core::fail("detection {} without a photo", *id);
    if (!lr) return quillo_core::fail("detection {}: its photo {} has no lr_id", *id, *image);
    return RowKeys{*id, *image, std::move(*lr)};
}

// Positions of photos in order of first appearance.
class PhotoPositions {
public:
    // The photo's position and whether this row brought it.
    std::pair<std::size_t, bool> place(std::int64_t image_id) {
        // `map_.size()` is evaluated before the insertion, so a new photo gets the count of photos
        // placed so far, and a known photo leaves the map untouched. Photos 7, 9, 7 give positions
        // 0, 1, 0, with `fresh` true, true, false.
        auto [it, fresh] = map_.try_emplace(image_id, map_.size());
        return {it->second, fresh};
    }

private:
    std::unordered_map<std::int64_t, std::size_t> map_;
};

// A number of the "nums" table: an integer, a double, or null (how a double
// that is not finite is written too).
struct TableNumber {
    // The kind says which of `i` and `d` counts; the other one stays 0 and is not read.
    enum class Kind : std::uint8_t { null, integer, real } kind = Kind::null;
    std::int64_t i = 0;
    double d = 0;

    // The document form of a number. `write` is its text form for the same three kinds, and a kind
    // added to one needs its counterpart in the other, or the two forms of the reply would differ.
    json document() const {
        switch (kind) {
            case Kind::integer: return i;
            case Kind::real: return d;
            case Kind::null: break;
        }
        return nullptr;
    }
    void write(JsonText& out) const {
        switch (kind) {
            case Kind::integer: out.integer(i); return;
            case Kind::real: out.number(d); return;
            case Kind::null: out.null(); return;
        }
    }
};

// A number table: values told apart by their JSON text, so 3 and 3.0 differ
// and every value written as null is one entry. A finite double's shortest
// text is unique to its bits (0.0 and -0.0 are written differently too).
class NumberTable {
public:
    // The key pairs the kind with the value's 64 bits, so the integer 3 and the double 3.0 stay
    // two entries. A negative integer keeps its bits through the cast and is still unique within
    // its kind.
    std::size_t integer(std::int64_t v) {
        return idx({TableNumber::Kind::integer, static_cast<std::uint64_t>(v)}, {TableNumber::Kind::integer, v, 0});
    }
    // NaN and both infinities take the key that `null()` uses, so all of them share one null
    // entry. Finite values are compared by bits rather than with ==, which is what keeps 0.0 and
    // -0.0 apart.
    std::size_t number(double v) {
        if (!std::isfinite(v)) return idx({TableNumber::Kind::null, 0}, {});
        return idx({TableNumber::Kind::real, std::bit_cast<std::uint64_t>(v)}, {TableNumber::Kind::real, 0, v});
    }
    std::size_t null() { return idx({TableNumber::Kind::null, 0}, {}); }
    const std::vector<TableNumber>& values() const { return values_; }

private:
    using Key = std::pair<TableNumber::Kind, std::uint64_t>;
    // The kind is mixed in because integer 0 and real 0.0 have identical bits. A collision costs
    // time but not correctness, since the map compares the whole pair.
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>{}(k.second) ^ static_cast<std::size_t>(k.first);
        }
    };
    // `positions_` and `values_` grow together: a new key is given the size of `values_` before
    // the push, which is the index its value then has. Nothing is ever removed, so positions
    // handed out stay valid.
    std::size_t idx(Key key, TableNumber value) {
        auto [it, fresh] = positions_.try_emplace(key, values_.size());
        if (fresh) values_.push_back(value);
        return it->second;
    }
    std::unordered_map<Key, std::size_t, KeyHash> positions_;
    std::vector<TableNumber> values_;
};

// The box centre along one axis, in thousandths of the picture.
std::int64_t centre_milli(float origin, float size) {
    // The sum is clamped before scaling, so a box reaching past the border still gives 0 to 1000.
    // Origin 0.25 with size 0.5 gives 0.5 and then 500; origin 0.9 with size 0.4 gives 1.1,
    // clamped to 1, and then 1000.
    float c = std::clamp(origin + 0.5f * size, 0.0f, 1.0f);
    return quillo_core::float_cast::to_i64(std::round(static_cast<double>(c * 1000.0f)));
}

float coord(const db::Row& row, std::size_t col) {
    const double v = row.f64(col);
    return static_cast<float>(v);
}

// ------------------------------------------------------------ triage candidates

// A member of a stored candidate as a document lookup would find it: absent
// or null, a value, or a value of the wrong type.
enum class Got : std::uint8_t { none, value, wrong };

// `value` means something only when `got` is `value`; otherwise it may still hold the text of an
// earlier candidate. Read it through `view`.
struct CandText {
    Got got = Got::none;
    std::string value;  // its storage is reused from row to row

    // A member of the wrong type would read as absent here. That does not reach the reply, because
    // `end_object` refuses the whole list when a candidate holds one.
    std::optional<std::string_view> view() const {
        return got == Got::value ? std::optional<std::string_view>(value) : std::nullopt;
    }
};

struct TriCand {
    CandText label, common_name, cls, family, genus, species;
    Got confidence_got = Got::none;
    double confidence = 0;

    // Resets the states and leaves the strings alone, so their memory is used again by the next
    // candidate stored in this slot.
    void clear() {
        for (CandText* t : {&label, &common_name, &cls, &family, &genus, &species}) t->got = Got::none;
        confidence_got = Got::none;
    }
    // Absent and null members are acceptable; a single member of the wrong type makes the
    // candidate unusable. {"label": null} passes and {"label": 5} does not.
    bool usable() const {
        for (const CandText* t : {&label, &common_name, &cls, &family, &genus, &species})
            if (t->got == Got::wrong) return false;
        return confidence_got != Got::wrong;
    }
    std::optional<double> confidence_value() const {
        return confidence_got == Got::value ? std::optional<double>(confidence) : std::nullopt;
    }
};

// Reads the displayed list as candidates in one pass over its text, without
// building a document: a list of objects whose "label" and "commonName" are
// texts, whose "taxonomy" is an object of texts ("class", "family", "genus",
// "species") and whose "confidence" is a number, each member optional or
// null. Anything else in the text is skipped. As in a parsed document, a
// repeated key counts with its last value only.
class CandidateReader {
public:
    using string_t = json::string_t;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using binary_t = json::binary_t;

    // The candidates, or none when the text is not such a list.
    std::optional<std::span<const TriCand>> read(std::string_view stored) {
        // The returned span points into `cands_`, so it holds until the next `read`. Callers take
        // what they need from it before they pass in another text.
        reset();
        switch (scan_json_subset(stored, *this, scratch_)) {
            case SubsetScan::done: return list();
            case SubsetScan::refused: return std::nullopt;
            case SubsetScan::unsure: break;
        }
        // Beyond the plain form the fast reader knows: the general parser
        // decides, from the start.
        reset();
        // `sax_parse` gives false both for text that is not JSON and when one of the callbacks
        // below returns false, so either way the text counts as no list. The reset before it
        // matters because the fast scan may already have delivered part of the same text.
        if (!json::sax_parse(stored, this)) return std::nullopt;
        return list();
    }

    bool null() { return scalar(Got::none); }
    bool boolean(bool) { return scalar(Got::wrong); }
    bool number_integer(number_integer_t v) { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) { return number(v); }
    bool binary(binary_t&) { return scalar(Got::wrong); }
    // A text directly in the list, or outside one, refuses the input. Inside a candidate it is
    // stored when the current key takes a text; under "confidence" or "taxonomy" it marks the
    // wrong type, and under an unknown key it is ignored.
    bool string(string_t& v) {
        if (skip_) return true;
        if (depth_ < 2) return false;
        if (CandText* t = text_member()) {
            t->got = Got::value;
            t->value.assign(v);
            return true;
        }
        return scalar(Got::wrong);
    }
    // `skip_` counts nested containers whose content is ignored, and `depth_` does not move while
    // it is above zero. An object is meaningful in two places: as a list element, which opens a
    // candidate, and as the value of "taxonomy".
    bool start_object(std::size_t) {
        if (skip_) return ++skip_, true;
        if (depth_ == 0) return false;  // not a list
        if (depth_ == 1) {
            // Slots left by earlier texts are used again, and the vector grows only when this list
            // is longer than any before it. `count_` rises when the candidate closes, so until
            // then `cands_[count_]` is the one being filled.
            if (count_ == cands_.size()) cands_.emplace_back();
            cands_[count_].clear();
            member_ = Member::other;
            depth_ = 2;
            return true;
        }
        if (depth_ == 2 && member_ == Member::taxonomy) {
            taxonomy_reset();
            rank_ = Member::other;
            depth_ = 3;
            return true;
        }
        // Marking must come before `skip_` is raised, since `scalar` ignores everything inside a
        // skipped container. {"genus": {}} in a taxonomy marks the genus as wrong, while an object
        // under an unknown key marks nothing and is just passed over.
        mark_wrong();
        return ++skip_, true;
    }
    bool end_object() {
        if (skip_) return --skip_, true;
        // The taxonomy closes and its candidate goes on. Further members arrive through `key`,
        // which sets `member_` again.
        if (depth_ == 3) {
            depth_ = 2;
            member_ = Member::other;
            return true;
        }
        // A candidate ends: one member of the wrong type refuses the list.
        if (!cands_[count_].usable()) return false;
        ++count_;
        depth_ = 1;
        return true;
    }
    // The outermost array is the list itself. An array as a list element refuses the text; deeper
    // down it is treated like an unexpected object, marked if its key is one that is read and then
    // skipped.
    bool start_array(std::size_t) {
        if (skip_) return ++skip_, true;
        if (depth_ == 0) {
            depth_ = 1;
            list_seen_ = true;
            return true;
        }
        if (depth_ == 1) return false;  // an element that is not an object
        mark_wrong();
        return ++skip_, true;
    }
    // With nothing skipped, the one array that can be open is the list, since an array met inside
    // a candidate raises `skip_`. Its end therefore returns to depth 0.
    bool end_array() {
        if (skip_) return --skip_, true;
        depth_ = 0;
        return true;
    }
    // Remembers which member the next value belongs to. Values overwrite the state as well as the
    // text, so the last of repeated keys decides: {"label": 5, "label": "x"} is accepted as "x",
    // and {"label": "x", "label": null} has no label.
    bool key(string_t& k) {
        if (skip_) return true;
        if (depth_ == 2) {
            member_ = k == "label"        ? Member::label
                      : k == "commonName" ? Member::common_name
                      : k == "taxonomy"   ? Member::taxonomy
                      : k == "confidence" ? Member::confidence
                                          : Member::other;
            // A repeated taxonomy replaces the earlier one as a whole.
            if (member_ == Member::taxonomy) taxonomy_reset();
        } else {
            // Depth 3 is the one other place where keys arrive unskipped, so this is a rank inside
            // the taxonomy. Other ranks become `other` and their values are ignored.
            rank_ = k == "class"     ? Member::cls
                    : k == "family"  ? Member::family
                    : k == "genus"   ? Member::genus
                    : k == "species" ? Member::species
                                     : Member::other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Member : std::uint8_t { other, label, common_name, taxonomy, confidence, cls, family, genus, species };

    // `cands_` keeps its slots for the next text. `member_` and `rank_` need no reset, because
    // opening a candidate or a taxonomy sets them before the first key arrives.
    void reset() {
        depth_ = 0;
        skip_ = 0;
        count_ = 0;
        list_seen_ = false;
    }
    // An empty list and no list are different results: "[]" gives an empty span, which the replies
    // write as a position in the table of lists, while a text that is no list gives none and is
    // written as null.
    std::optional<std::span<const TriCand>> list() const {
        if (!list_seen_) return std::nullopt;
        return std::span<const TriCand>(cands_.data(), count_);
    }

    TriCand& current() { return cands_[count_]; }
    void taxonomy_reset() {
        TriCand& c = current();
        for (CandText* t : {&c.cls, &c.family, &c.genus, &c.species}) t->got = Got::none;
    }
    // The text member the next value belongs to, if any.
    CandText* text_member() {
        // At depth 2 the candidate's own key decides, at depth 3 the rank. "confidence",
        // "taxonomy" and unknown keys give no text member, and the callers handle them.
        TriCand& c = current();
        const Member m = depth_ == 2 ? member_ : rank_;
        switch (m) {
            case Member::label: return &c.label;
            case Member::common_name: return &c.common_name;
            case Member::cls: return &c.cls;
            case Member::family: return &c.family;
            case Member::genus: return &c.genus;
            case Member::species: return &c.species;
            default: return nullptr;
        }
    }
    // A scalar that is not a text (or a text where none belongs).
    bool scalar(Got got) {
        // Returning true means carry on, whether or not the value was of use; false stops the
        // parse and refuses the list. An unknown member falls through all the branches below and
        // is dropped.
        if (skip_) return true;
        if (depth_ < 2) return false;  // a list of scalars, or no list at all
        TriCand& c = current();
        if (CandText* t = text_member()) {
            t->got = got;
        } else if (depth_ == 2 && member_ == Member::confidence) {
            c.confidence_got = got;
        } else if (depth_ == 2 && member_ == Member::taxonomy) {
            // Null is no taxonomy; any other scalar is the wrong type, kept
            // as a wrong rank so the candidate is refused.
            taxonomy_reset();
            if (got != Got::none) c.cls.got = Got::wrong;
        }
        return true;
    }
    // "confidence" is the one place where a number is right; integers were widened to double by
    // the callers. Anywhere else a number takes the wrong-type path, which does nothing for an
    // unknown member.
    bool number(double v) {
        if (!skip_ && depth_ == 2 && member_ == Member::confidence) {
            current().confidence_got = Got::value;
            current().confidence = v;
            return true;
        }
        return scalar(Got::wrong);
    }
    // A container where a text, a number or the taxonomy belongs.
    void mark_wrong() { (void)scalar(Got::wrong); }

    // Entries from `count_` on are leftovers of earlier, longer lists, so the size of this vector
    // says nothing about the current text.
    std::vector<TriCand> cands_;
    std::size_t count_ = 0;
    int depth_ = 0;  // 0 outside, 1 in the list, 2 in a candidate, 3 in its taxonomy
    int skip_ = 0;   // depth inside a container nobody reads
    bool list_seen_ = false;
    Member member_ = Member::other, rank_ = Member::other;
    std::string scratch_;
};

using Description = std::array<std::optional<std::size_t>, 6>;

// Whether `text` is exactly `parts` one after the other.
bool joined(std::string_view text, std::initializer_list<std::string_view> parts) {
    // Each part is cut from the front as it matches, so the comparison builds no joined string.
    // Whatever text is left at the end makes it fail, which is what tells "Genus species" from the
    // same label with a common name behind it.
    for (const auto part : parts) {
        if (!text.starts_with(part)) return false;
        text.remove_prefix(part.size());
    }
    return text.empty();
}

// Label code: 0 when the label is "Genus species (Common name)", 1 when it
// is "Genus species", else 2 plus its position in `names`.
Description describe(const TriCand& c, Interner& names) {
    // For a first candidate labelled "Parus major (Great Tit)" with that common name, genus and
    // species, and neither class nor family, the result is 0, 0, none, none, 1, 2: the label needs
    // no entry, and the names enter as Great Tit, Parus, major. Labelled "Parus sp." instead, the
    // label would take entry 0 and be coded 2, moving the other three up by one.
    Description d;
    if (const auto label = c.label.view()) {
        const auto genus = c.genus.view(), species = c.species.view(), common = c.common_name.view();
        const bool binomial = genus && species;
        // The longer form is tested first and needs all three parts. A label that differs in as
        // little as one space or letter case matches neither form and is stored as a name of its
        // own.
        if (binomial && common && joined(*label, {*genus, " ", *species, " (", *common, ")"}))
            d[0] = 0;
        else if (binomial && joined(*label, {*genus, " ", *species}))
            d[0] = 1;
        else
            d[0] = 2 + *names.idx(*label);
    }
    // The names enter the table in this fixed order, after the label. `triage_body` on the held
    // copy walks the same six places in the same order, so reordering them here would number the
    // names differently in the two.
    d[1] = names.idx(c.common_name.view());
    d[2] = names.idx(c.cls.view());
    d[3] = names.idx(c.family.view());
    d[4] = names.idx(c.genus.view());
    d[5] = names.idx(c.species.view());
    return d;
}

}  // namespace

// ------------------------------------------------------------ shared pieces

std::optional<std::size_t> Interner::idx(std::optional<std::string_view> text) {
    // Absent text gets no entry and stays absent. Otherwise the result is the position of the
    // first equal text: "a", "b", "a" give 0, 1, 0.
    if (!text) return std::nullopt;
    auto it = positions_.find(*text);
    if (it != positions_.end()) return it->second;
    const std::size_t p = values_.size();
    values_.emplace_back(*text);
    positions_.emplace(values_.back(), p);
    return p;
}

// The first value is written as it is and each later one as the difference to the one before: 10,
// 12, 7 become 10, 2, -5. Subtraction is done on unsigned values, where wrapping is defined, so
// ids far apart cannot overflow, and adding back with wrapping restores them.
json delta(const std::vector<std::int64_t>& values) {
    json out = json::array();
    std::uint64_t prev = 0;
    for (std::size_t n = 0; n < values.size(); ++n) {
        const auto v = static_cast<std::uint64_t>(values[n]);
        out.push_back(static_cast<std::int64_t>(n == 0 ? v : v - prev));
        prev = v;
    }
    return out;
}

// ------------------------------------------------------------ queue1

// The top candidate's columns read the stored list through TRY: a list that
// is not JSON gives a box without a top candidate instead of failing the page.
std::string queue_columns() {
    // `queue_reply` reads these columns by number, 0 for `d.id` up to 34 for the catalogue id, so
    // a column added or moved here shifts the numbers there. The statement around it must alias
    // detections as `d` and images as `i`.
    return fmt::format(
        "d.id, d.image_id, i.lr_id, i.lr_path, d.state, d.validated_species, d.validated_taxonomy, d.animal_class, "
        "d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, d.rtdetr_confidence, COALESCE(d.manual, FALSE), "
        "COALESCE(d.insect_gated, FALSE), COALESCE(d.blur_gated, FALSE), d.breed, COALESCE(i.thumb_version, 0), "
        "COALESCE(i.display_version, 0), i.shot_type, i.country, {label} AS location, i.country_code, "
        "CAST(i.captured_at AS VARCHAR), i.rating, i.color_label, i.catalog, COALESCE(i.location_manual, FALSE), "
        "TRY(json_extract_string({s}, '$[0].label')), TRY(json_extract_string({s}, '$[0].commonName')), "
        "TRY_CAST(TRY(json_extract_string({s}, '$[0].confidence')) AS DOUBLE), "
        "CAST(TRY(json_extract({s}, '$[0].taxonomy')) AS VARCHAR), "
        "TRY(json_extract_string({s}, '$[0].taxonomy.genus')), TRY(json_extract_string({s}, '$[0].taxonomy.species')), "
        "TRY_CAST(TRY(json_extract_string({s}, '$[0].catalogId')) AS BIGINT)",
        fmt::arg("label", quillo_core::collections::place_label_sql("i")), fmt::arg("s", kShown));
}

// Builds the whole reply in one pass over the rows, in the order the statement gives them. One bad
// row fails the entire page instead of being dropped from it, so `count` equals the number of rows
// read.
Result<json> queue_reply(db::QueryResult& result, const SpeciesNumberMap& numbers) {
    PhotoPositions photos;
    json img = {{"imageId", json::array()},    {"lrId", json::array()},        {"thumbVersion", json::array()},
                {"displayVersion", json::array()}, {"shotType", json::array()},  {"country", json::array()},
                {"location", json::array()},   {"countryCode", json::array()}, {"capturedAt", json::array()},
                {"rating", json::array()},     {"colorLabel", json::array()},  {"catalog", json::array()},
                {"locationManual", json::array()}, {"filename", json::array()}};
    // The arrays under "dets" are parallel: entry n of each belongs to the same box. That is why
    // the row callback pushes to each of them exactly once, with null where a value is missing.
    json dets = {{"id", json::array()},          {"img", json::array()},         {"state", json::array()},
                 {"validatedSpecies", json::array()}, {"validatedTaxonomy", json::array()},
                 {"animalClass", json::array()}, {"bboxX", json::array()},       {"bboxY", json::array()},
                 {"bboxW", json::array()},       {"bboxH", json::array()},       {"rtdetrConfidence", json::array()},
                 {"manual", json::array()},      {"insectGated", json::array()}, {"blurGated", json::array()},
                 {"breed", json::array()},       {"top", json::array()},         {"topConf", json::array()},
                 {"speciesNum", json::array()}};
    // Photo columns are pushed to in this order when a photo first occurs.
    json* icol[] = {&img["imageId"],  &img["lrId"],    &img["thumbVersion"], &img["displayVersion"],
                    &img["shotType"], &img["country"], &img["location"],     &img["countryCode"],
                    &img["capturedAt"], &img["rating"], &img["colorLabel"],  &img["catalog"],
                    &img["locationManual"], &img["filename"]};
    // The table of distinct top candidates. `tops` maps a candidate's four fields to its index
    // here, and both grow in the same step, so a box's "top" is a valid index into this array.
    json species = json::array();
    using TopKey = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                              std::optional<std::int64_t>>;
    std::map<TopKey, std::size_t> tops;
    std::size_t rows = 0;
    // The row callback can only say continue or stop, so its error is kept here and returned after
    // the loop.
    std::optional<quillo_core::Error> failure;

    auto read = result.for_each([&](const db::Row& row) {
        auto keys = row_keys(row, 0, 1, 2);
        if (!keys) {
            failure = std::move(keys).error();
            return false;
        }
        auto [pos, fresh] = photos.place(keys->image_id);
        // Photo columns are taken from the first row of a photo; later rows of the same photo add
        // just box columns. `values` has to list its entries in the order of `icol`, because the
        // two are matched by index alone.
        if (fresh) {
            const auto path = row.opt_str(3);
            const json values[] = {keys->image_id,
                                   keys->lr_id,
                                   std::max<std::int64_t>(0, row.i64(17)),
                                   std::max<std::int64_t>(0, row.i64(18)),
                                   text(row.opt_str(19)),
                                   text(row.opt_str(20)),
                                   text(row.opt_str(21)),
                                   text(row.opt_str(22)),
                                   text(row.opt_str(23)),
                                   row.opt_i64(24) ? json(*row.opt_i64(24)) : json(),
                                   text(row.opt_str(25)),
                                   text(row.opt_str(26)),
                                   row.boolean(27),
                                   text(filename_of(path))};
            for (std::size_t c = 0; c < std::size(icol); ++c) icol[c]->push_back(values[c]);
        }

        const std::string state = state_of(row, 4);
        const auto validated = row.opt_str(5);
        const auto label = row.opt_str(28);
        const auto taxonomy = row.opt_str(31);
        json top = nullptr;
        // Without a label and without a taxonomy the box has no top candidate, whatever its other
        // fields hold. The confidence is pushed separately below and may be present all the same.
        if (label || taxonomy) {
            const auto common = row.opt_str(29);
            const auto catalog_id = row.opt_i64(34);
            auto [it, added] = tops.try_emplace(TopKey{label, common, taxonomy, catalog_id}, tops.size());
            if (added) {
                json tax = nullptr;
                if (taxonomy) {
                    // Parsed with exceptions off: a text that fails to parse gives a discarded
                    // value, which is replaced by null so the candidate still gets its entry.
                    tax = json::parse(*taxonomy, nullptr, false);
                    if (tax.is_discarded()) tax = nullptr;
                }
                species.push_back(json::array({text(label), text(common), std::move(tax),
                                               catalog_id ? json(*catalog_id) : json()}));
            }
            top = it->second;
        }
        // The number is looked up from the state, the validated species and the top candidate's
        // genus and species, with missing ranks passed as empty text. A key without a number gives
        // null in "speciesNum".
        const auto number = species_number(
            numbers, species_number_key(state, validated, row.opt_str(32).value_or(""), row.opt_str(33).value_or("")));

        dets["id"].push_back(keys->id);
        dets["img"].push_back(pos);
        dets["state"].push_back(state);
        dets["validatedSpecies"].push_back(text(validated));
        dets["validatedTaxonomy"].push_back(text(row.opt_str(6)));
        dets["animalClass"].push_back(row.opt_str(7).value_or(""));
        dets["bboxX"].push_back(number_or_null(coord(row, 8)));
        dets["bboxY"].push_back(number_or_null(coord(row, 9)));
        dets["bboxW"].push_back(number_or_null(coord(row, 10)));
        dets["bboxH"].push_back(number_or_null(coord(row, 11)));
        dets["rtdetrConfidence"].push_back(number_or_null(row.opt_f64(12)));
        dets["manual"].push_back(row.boolean(13));
        dets["insectGated"].push_back(row.boolean(14));
        dets["blurGated"].push_back(row.boolean(15));
        dets["breed"].push_back(text(row.opt_str(16)));
        dets["top"].push_back(std::move(top));
        dets["topConf"].push_back(number_or_null(row.opt_f64(30)));
        dets["speciesNum"].push_back(number ? json(*number) : json());
        ++rows;
        return true;
    });
    // The callback's error is returned first, as it names the row that stopped the read. The
    // result of the read itself is checked after it, for failures of the database.
    if (failure) return std::unexpected(std::move(*failure));
    TRY(std::move(read));
    return json{{"format", "queue1"}, {"images", std::move(img)}, {"dets", std::move(dets)},
                {"species", std::move(species)}, {"count", rows}, {"total", rows}};
}

// ------------------------------------------------------------ triage1

std::string triage_columns() {
    // `triage_columns_of` and `listing_order` read these by number, from 0 for `d.id` to 26 for
    // the displayed list and `kTriageCreatedCol` for `created_at`. `read_triage_snapshot` repeats
    // the same expressions in two statements of its own, so a change here has to be made there
    // too.
    return fmt::format(
        "d.id, d.image_id, i.lr_id, i.lr_path, d.animal_class, d.state, d.validated_species, d.bbox_x, d.bbox_y, "
        "d.bbox_w, d.bbox_h, d.breed, d.iucn_rarity_score, d.focus_label_advanced, COALESCE(i.thumb_version, 0), "
        "i.country, {label} AS location, CAST(i.captured_at AS VARCHAR), i.rating, i.color_label, i.catalog, "
        "i.rel_dir, i.session_id, i.lens, i.camera_model, i.focal_mm, {s}, d.created_at",
        fmt::arg("label", quillo_core::collections::place_label_sql("i")), fmt::arg("s", kShown));
}

namespace {

std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

// The "triage1" reply read into typed columns: what the reply holds, before
// it is written out as text or as a document.
struct TriageColumns {
    // Two separate text tables: `vals` takes the texts of photos and boxes, `names` those of
    // candidates. A position in one means nothing in the other, so each column must be read with
    // the table it was filled from.
    Interner vals, names;
    NumberTable nums;
    // Entry k is the k-th distinct candidate. `cand_lists` holds positions in this vector, and a
    // box's `cands` is in turn a position in `cand_lists`.
    std::vector<Description> species;
    std::vector<std::vector<std::size_t>> cand_lists;
    // Photo columns.
    std::vector<std::string> lr_id;
    std::vector<std::optional<std::string>> filename, day;
    // Positions in `nums`, not the versions themselves; `focal` and `iucn` are held the same way.
    // `rating` and `session` hold plain values.
    std::vector<std::size_t> thumb;
    std::vector<std::optional<std::int64_t>> session;
    std::vector<std::optional<std::size_t>> country, location, catalog, lens, camera, focal, color, rel_dir;
    std::vector<std::optional<std::int32_t>> rating;
    // Detection columns.
    std::vector<std::int64_t> ids, imgs, focus_x, focus_y;
    std::vector<std::optional<std::size_t>> animal_class, state, iucn, cands, breed, focus_adv;
    std::vector<std::optional<std::string>> validated;
    std::vector<std::optional<double>> top_conf;  // none when absent or not finite
};

// What a box's displayed list gives the reply: its list's position (none
// when the text is not a list of candidates) and its top confidence.
struct ShownList {
    std::optional<std::size_t> cands;
    std::optional<double> top_conf;
};

// A box of the result, where it lies, with its listing keys.
struct BoxAt {
    std::int64_t created, id;
    bool timed, has_id;
    std::uint32_t chunk, row;
};

constexpr std::size_t kTriageCreatedCol = 27;

// The boxes in listing order (newest first, then by id; boxes of no time
// last, as the database puts them), the first `limit` of them. Ids are
// unique, so no two boxes tie.
std::vector<BoxAt> listing_order(const std::vector<db::Chunk>& chunks, std::optional<std::int64_t> limit) {
    std::vector<BoxAt> boxes;
    std::size_t total = 0;
    for (const auto& c : chunks) total += c.size();
    boxes.reserve(total);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const db::Chunk& c = chunks[k];
        for (std::size_t r = 0; r < c.size(); ++r) {
            const auto created = c.opt_i64(kTriageCreatedCol, r);
            const auto id = c.opt_i64(0, r);
            boxes.push_back({created.value_or(0), id.value_or(0), created.has_value(), id.has_value(),
                             static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(r)});
        }
    }
    // Boxes at (time 50, id 3), (time 50, id 1), (no time, id 2) and (time 90, id 8) come out as
    // 8, 1, 3, 2. Boxes of no time all carry `created` 0, so they fall through to the order by id.
    std::sort(boxes.begin(), boxes.end(), [](const BoxAt& a, const BoxAt& b) {
        if (a.timed != b.timed) return a.timed;
        if (a.created != b.created) return a.created > b.created;
        if (a.has_id != b.has_id) return a.has_id;
        return a.id < b.id;
    });
    // The cut comes after the sort, so it keeps the newest boxes whatever order the rows arrived
    // in. A limit of zero or below keeps none, and no limit keeps them all.
    if (limit && std::cmp_greater(boxes.size(), std::max<std::int64_t>(0, *limit)))
        boxes.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, *limit)));
    return boxes;
}

// Materialises the whole result, orders it, then walks the boxes once and fills the columns.
// Values of a photo are recorded when its first box is met, so a limit also decides which photos
// appear and how the tables are numbered.
Result<TriageColumns> triage_columns_of(db::QueryResult& result, std::optional<std::int64_t> limit) {
    const std::vector<db::Chunk> chunks = TRY(result.chunks());
    const std::vector<BoxAt> boxes = listing_order(chunks, limit);
    TriageColumns t;
    PhotoPositions photos;
    std::map<Description, std::size_t> descriptions;
    std::map<std::vector<std::size_t>, std::size_t> lists;
    // Equal stored texts give equal lists: each text is read once. The
    // views point into the chunks, which outlive the map.
    std::unordered_map<std::string_view, ShownList> shown;
    CandidateReader reader;
    std::vector<std::size_t> list;
    const std::size_t rows = boxes.size();
    for (auto* v : {&t.ids, &t.imgs, &t.focus_x, &t.focus_y}) v->reserve(rows);
    for (auto* v : {&t.animal_class, &t.state, &t.iucn, &t.cands, &t.breed, &t.focus_adv}) v->reserve(rows);
    t.validated.reserve(rows);
    t.top_conf.reserve(rows);

    // Turns one stored text into the position of its list and its first candidate's confidence.
    // Two texts that differ, say in a confidence, but describe the same candidates in the same
    // order share one list. After a text with candidates A, B and another with just A, `species`
    // is A, B and `cand_lists` is [0, 1], [0].
    const auto shown_list = [&](std::string_view stored) -> ShownList {
        auto parsed = reader.read(stored);
        if (!parsed) return {};
        ShownList out;
        std::optional<double> top;
        if (!parsed->empty()) top = parsed->front().confidence_value();
        if (top && std::isfinite(*top)) out.top_conf = top;
        list.clear();
        for (const auto& c : *parsed) {
            const Description d = describe(c, t.names);
            auto [it, added] = descriptions.try_emplace(d, descriptions.size());
            if (added) t.species.push_back(d);
            list.push_back(it->second);
        }
        auto it = lists.find(list);
        if (it == lists.end()) {
            it = lists.emplace(list, lists.size()).first;
            t.cand_lists.push_back(list);
        }
        out.cands = it->second;
        return out;
    };

    for (const BoxAt& box : boxes) {
        const db::Chunk& c = chunks[box.chunk];
        const std::size_t r = box.row;
        // Checked here and not while sorting, so a row without an id fails the reply only if it
        // lies within the limit.
        if (!box.has_id) return quillo_core::fail("a detection row without an id");
        const auto image = c.opt_i64(1, r);
        if (!image) return quillo_core::fail("detection {} without a photo", box.id);
        const auto lr = c.opt_text(2, r);
        if (!lr) return quillo_core::fail("detection {}: its photo {} has no lr_id", box.id, *image);
        auto [pos, fresh] = photos.place(*image);
        if (fresh) {
            // This order is also the order in which texts and numbers enter the tables.
            t.lr_id.emplace_back(*lr);
            t.filename.push_back(filename_of(owned(c.opt_text(3, r))));
            t.thumb.push_back(t.nums.integer(std::max<std::int64_t>(0, c.opt_i64(14, r).value_or(0))));
            t.country.push_back(t.vals.idx(c.opt_text(15, r)));
            t.location.push_back(t.vals.idx(c.opt_text(16, r)));
            auto captured = c.opt_text(17, r);
            // The first ten characters are the date: "2024-05-17 08:31:02" gives "2024-05-17".
            // `substr` on a shorter text gives what there is.
            t.day.push_back(captured ? owned(captured->substr(0, 10)) : std::nullopt);
            auto rating = c.opt_i64(18, r);
            // A rating outside the 32-bit range is dropped as if the photo had none, instead of
            // being cut to other bits.
            t.rating.push_back(rating && std::in_range<std::int32_t>(*rating) ? std::optional<std::int32_t>(*rating)
                                                                              : std::nullopt);
            t.color.push_back(t.vals.idx(c.opt_text(19, r)));
            t.catalog.push_back(t.vals.idx(c.opt_text(20, r)));
            t.rel_dir.push_back(t.vals.idx(c.opt_text(21, r)));
            t.session.push_back(c.opt_i64(22, r));
            t.lens.push_back(t.vals.idx(c.opt_text(23, r)));
            t.camera.push_back(t.vals.idx(c.opt_text(24, r)));
            auto f = c.opt_f64(25, r);
            t.focal.push_back(f ? std::optional<std::size_t>(t.nums.number(*f)) : std::nullopt);
        }

        t.ids.push_back(box.id);
        t.imgs.push_back(static_cast<std::int64_t>(pos));
        t.animal_class.push_back(t.vals.idx(c.opt_text(4, r)));
        // A box without a state counts as "to_review", the fallback `state_of` applies in the
        // queue reply.
        t.state.push_back(t.vals.idx(c.opt_text(5, r).value_or("to_review")));
        t.breed.push_back(t.vals.idx(c.opt_text(11, r)));
        t.focus_adv.push_back(t.vals.idx(c.opt_text(13, r)));
        t.validated.push_back(owned(c.opt_text(6, r)));
        // A missing coordinate counts as 0 and so moves the centre rather than leaving it out.
        // Columns 7 to 10 are x, y, width and height, hence the pairs 7 with 9 and 8 with 10.
        const auto coord_at = [&](std::size_t col) { return static_cast<float>(c.opt_f64(col, r).value_or(0)); };
        t.focus_x.push_back(centre_milli(coord_at(7), coord_at(9)));
        t.focus_y.push_back(centre_milli(coord_at(8), coord_at(10)));
        auto score = c.opt_f64(12, r);
        // Passing through float makes scores that differ only beyond float precision share one
        // entry of the number table.
        t.iucn.push_back(score ? std::optional<std::size_t>(t.nums.number(static_cast<float>(*score)))
                               : std::nullopt);

        // A box without any displayed list is treated as having an empty one, so it points at the
        // empty list and is not written as null.
        const std::string_view stored = c.opt_text(26, r).value_or("[]");
        auto known = shown.find(stored);
        if (known == shown.end()) known = shown.emplace(stored, shown_list(stored)).first;
        t.cands.push_back(known->second.cands);
        t.top_conf.push_back(known->second.top_conf);
    }
    return t;
}

// ---- the reply as a document

template <class T>
json column(const std::vector<T>& values) {
    json out = json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}
template <class T>
json column(const std::vector<std::optional<T>>& values) {
    // Chosen for columns of optional values, where an absent one is written as null to keep the
    // positions aligned with the other columns.
    json out = json::array();
    for (const auto& v : values) out.push_back(v ? json(*v) : json());
    return out;
}

// Key order plays no part here, since a `json` object keeps its members sorted by key.
// `triage_text` has to list the same members with the same choice of plain, sparse or delta form.
json triage_document(const TriageColumns& t) {
    json nums = json::array();
    for (const auto& n : t.nums.values()) nums.push_back(n.document());
    json species = json::array();
    // A description is a fixed array, so it is copied into a vector to go through `column`; its
    // absent places become null.
    for (const auto& d : t.species) species.push_back(column(std::vector<std::optional<std::size_t>>(d.begin(), d.end())));
    json top_conf = json::array();
    for (const auto& c : t.top_conf) top_conf.push_back(number_or_null(c));
    const std::size_t rows = t.ids.size();
    json images = {{"lrId", column(t.lr_id)},         {"filename", column(t.filename)},
                   {"thumbVersion", column(t.thumb)}, {"capturedDay", column(t.day)},
                   {"rating", sparse(t.rating)},      {"sessionId", column(t.session)},
                   {"country", column(t.country)},    {"location", column(t.location)},
                   {"colorLabel", sparse(t.color)},   {"catalog", column(t.catalog)},
                   {"relDir", sparse(t.rel_dir)},     {"lens", column(t.lens)},
                   {"cameraModel", column(t.camera)}, {"focalLength", column(t.focal)}};
    json dets = {{"id", delta(t.ids)},
                 {"img", delta(t.imgs)},
                 {"animalClass", column(t.animal_class)},
                 {"state", column(t.state)},
                 {"validatedSpecies", sparse(t.validated)},
                 {"focusX", column(t.focus_x)},
                 {"focusY", column(t.focus_y)},
                 {"breed", sparse(t.breed)},
                 {"iucnRarityScore", column(t.iucn)},
                 {"focusLabelAdvanced", sparse(t.focus_adv)},
                 {"cands", column(t.cands)},
                 {"topConf", std::move(top_conf)}};
    return json{{"format", "triage1"},         {"vals", t.vals.values()},       {"names", t.names.values()},
                {"nums", std::move(nums)},     {"species", std::move(species)}, {"candLists", column(t.cand_lists)},
                {"images", std::move(images)}, {"dets", std::move(dets)},       {"count", rows},
                {"total", rows}};
}

// ---- the reply as text

void write_value(JsonText& out, const std::string& v) { out.text(v); }
// One overload for each element type the columns hold, so the column writers below can stay
// generic. A column of a new type needs an overload here.
void write_value(JsonText& out, std::size_t v) { out.count(v); }
void write_value(JsonText& out, std::int64_t v) { out.integer(v); }
void write_value(JsonText& out, std::int32_t v) { out.integer(v); }
void write_value(JsonText& out, double v) { out.number(v); }
void write_value(JsonText& out, const TableNumber& v) { v.write(out); }
// Declared ahead because the templates call one another: the species table is a vector of arrays
// of optional positions, and the vector template comes before the array one.
template <class T>
void write_value(JsonText& out, const std::vector<T>& values);
template <class T, std::size_t N>
void write_value(JsonText& out, const std::array<T, N>& values);

template <class T>
void write_value(JsonText& out, const std::optional<T>& v) {
    if (v)
        write_value(out, *v);
    else
        out.null();
}
template <class T>
void write_value(JsonText& out, const std::vector<T>& values) {
    out.raw("[");
    for (std::size_t n = 0; n < values.size(); ++n) {
        if (n) out.raw(",");
        write_value(out, values[n]);
    }
    out.raw("]");
}
template <class T, std::size_t N>
void write_value(JsonText& out, const std::array<T, N>& values) {
    out.raw("[");
    for (std::size_t n = 0; n < N; ++n) {
        if (n) out.raw(",");
        write_value(out, values[n]);
    }
    out.raw("]");
}

// An object's members, written in the byte order of their keys, as a
// document would dump them.
using Members = std::vector<std::pair<std::string_view, std::function<void()>>>;
void write_object(JsonText& out, Members members) {
    // The caller may list members in any order. They are callbacks and not finished texts so that
    // each value is written straight into its sorted place, as "candLists", "count", "dets" and so
    // on.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.raw("{");
    for (std::size_t n = 0; n < members.size(); ++n) {
        if (n) out.raw(",");
        out.key(members[n].first);
        members[n].second();
    }
    out.raw("}");
}

template <class T>
std::function<void()> write_column(JsonText& out, const std::vector<T>& values) {
    // Holds references to the text and the column, not copies. Both must outlive the callback, and
    // the column must not be a temporary.
    return [&out, &values] { write_value(out, values); };
}

template <class T>
std::function<void()> write_sparse(JsonText& out, const std::vector<std::optional<T>>& column) {
    // Only the present values are written, with their positions: none, 5, none, 7 becomes
    // {"k":[1,3],"v":[5,7]}. The two passes skip the same entries, so k and v have equal length.
    return [&out, &column] {
        out.raw("{\"k\":[");
        bool first = true;
        for (std::size_t n = 0; n < column.size(); ++n) {
            if (!column[n]) continue;
            if (!first) out.raw(",");
            first = false;
            out.count(n);
        }
        out.raw("],\"v\":[");
        first = true;
        for (const auto& v : column) {
            if (!v) continue;
            if (!first) out.raw(",");
            first = false;
            write_value(out, *v);
        }
        out.raw("]}");
    };
}

std::function<void()> write_delta(JsonText& out, const std::vector<std::int64_t>& values) {
    // The same differences as `delta`, wrapping included, put straight into the text. A change to
    // one of them changes the meaning of "id" and "img" in one form of the reply only.
    return [&out, &values] {
        out.raw("[");
        std::uint64_t prev = 0;
        for (std::size_t n = 0; n < values.size(); ++n) {
            const auto v = static_cast<std::uint64_t>(values[n]);
            if (n) out.raw(",");
            out.integer(static_cast<std::int64_t>(n == 0 ? v : v - prev));
            prev = v;
        }
        out.raw("]");
    };
}

// Writes compact text without building a document. The callbacks refer to `t` and `out`, which
// both live until `write_object` has run them.
std::string triage_text(const TriageColumns& t) {
    std::string body;
    // About fifty bytes a box and a hundred a photo, so the text grows in few steps.
    body.reserve(64 * t.ids.size() + 128 * t.lr_id.size() + 4096);
    JsonText out(body);
    const std::size_t rows = t.ids.size();
    write_object(out, {
        {"format", [&] { out.text("triage1"); }},
        {"vals", write_column(out, t.vals.values())},
        {"names", write_column(out, t.names.values())},
        {"nums", write_column(out, t.nums.values())},
        {"species", write_column(out, t.species)},
        {"candLists", write_column(out, t.cand_lists)},
        {"images", [&] {
             write_object(out, {{"lrId", write_column(out, t.lr_id)},
                                {"filename", write_column(out, t.filename)},
                                {"thumbVersion", write_column(out, t.thumb)},
                                {"capturedDay", write_column(out, t.day)},
                                {"rating", write_sparse(out, t.rating)},
                                {"sessionId", write_column(out, t.session)},
                                {"country", write_column(out, t.country)},
                                {"location", write_column(out, t.location)},
                                {"colorLabel", write_sparse(out, t.color)},
                                {"catalog", write_column(out, t.catalog)},
                                {"relDir", write_sparse(out, t.rel_dir)},
                                {"lens", write_column(out, t.lens)},
                                {"cameraModel", write_column(out, t.camera)},
                                {"focalLength", write_column(out, t.focal)}});
         }},
        {"dets", [&] {
             write_object(out, {{"id", write_delta(out, t.ids)},
                                {"img", write_delta(out, t.imgs)},
                                {"animalClass", write_column(out, t.animal_class)},
                                {"state", write_column(out, t.state)},
                                {"validatedSpecies", write_sparse(out, t.validated)},
                                {"focusX", write_column(out, t.focus_x)},
                                {"focusY", write_column(out, t.focus_y)},
                                {"breed", write_sparse(out, t.breed)},
                                {"iucnRarityScore", write_column(out, t.iucn)},
                                {"focusLabelAdvanced", write_sparse(out, t.focus_adv)},
                                {"cands", write_column(out, t.cands)},
                                {"topConf", write_column(out, t.top_conf)}});
         }},
        {"count", [&] { out.count(rows); }},
        {"total", [&] { out.count(rows); }},
    });
    return body;
}

}  // namespace

// Both this and the text form below number from the same typed columns, so a position means the
// same in either. The statement need not order its rows, as they are sorted before the limit
// applies.
Result<json> triage_reply(db::QueryResult& result, std::optional<std::int64_t> limit) {
    return triage_document(TRY(triage_columns_of(result, limit)));
}

Result<std::string> triage_body(db::QueryResult& result, std::optional<std::int64_t> limit) {
    return triage_text(TRY(triage_columns_of(result, limit)));
}


// ------------------------------------------------------------ triage1 from a held copy

namespace {

// Stands for "no value" wherever the copy holds a position, a size or a slot. The two label codes
// take the next values down, so real name entries have to stay below `kLabelBinomial`.
constexpr std::uint32_t kNoEntry = UINT32_MAX;
// The label codes of a description (see `describe`); any other value is a
// name's entry.
constexpr std::uint32_t kLabelBinomialCommon = kNoEntry - 1, kLabelBinomial = kNoEntry - 2;

// A piece of the copy's text arena; `size` kNoEntry is an absent value.
struct TextAt {
    // A default piece is absent. An empty text is not: it is kept as its two quotes and so has
    // size 2.
    std::uint32_t at = 0;
    std::uint32_t size = kNoEntry;
    bool present() const { return size != kNoEntry; }
};

// Positions by id: direct when the ids are about as many as their range
// (as identity columns give them), else by binary search.
class IdIndex {
public:
    // Each id once, with its position.
    void build(std::vector<std::pair<std::int64_t, std::uint32_t>> at) {
        dense_.clear();
        sparse_.clear();
        if (at.empty()) return;
        const auto [lo, hi] = std::minmax_element(at.begin(), at.end());
        const auto range = static_cast<std::uint64_t>(hi->first) - static_cast<std::uint64_t>(lo->first);
        // Direct slots are used while the range stays under four times the count plus 1024, which
        // bounds the wasted room. 1000 ids spanning a range of 4999 stay under 5024 and get direct
        // slots; a range of 5024 or more goes to sorted pairs. The range is taken on unsigned
        // values, so ids of opposite sign cannot overflow it.
        if (range >= 4 * static_cast<std::uint64_t>(at.size()) + 1024) {
            std::sort(at.begin(), at.end());
            sparse_ = std::move(at);
            return;
        }
        base_ = lo->first;
        // Ids missing inside the range keep `kNoEntry`, which `find` then returns for them
        // unchanged.
        dense_.assign(range + 1, kNoEntry);
        for (const auto& [id, pos] : at) dense_[static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(base_)] = pos;
    }
    std::uint32_t find(std::int64_t id) const {
        if (!dense_.empty()) {
            // An id below the base wraps round to a huge offset, so one comparison rejects ids on
            // both sides: with base 100, id 99 gives the largest 64-bit value. After building from
            // no ids both vectors are empty, and the search below finds nothing.
            const auto off = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(base_);
            return off < dense_.size() ? dense_[off] : kNoEntry;
        }
        // Position 0 is the smallest a pair can carry, so the search lands on the pair of this id
        // when there is one, whatever its position.
        auto it = std::lower_bound(sparse_.begin(), sparse_.end(), std::pair(id, std::uint32_t{0}));
        return it != sparse_.end() && it->first == id ? it->second : kNoEntry;
    }
    std::size_t bytes() const {
        return sparse_.capacity() * sizeof(sparse_[0]) + dense_.capacity() * sizeof(std::uint32_t);
    }

private:
    std::int64_t base_ = 0;
    std::vector<std::uint32_t> dense_;
    std::vector<std::pair<std::int64_t, std::uint32_t>> sparse_;
};

// JSON texts one after another; a copy past 4 GiB cannot be told apart
// and is not used.
class TextArena {
public:
    TextArena() = default;
    // A copy would carry a `json_` still writing into the scratch text of the object it came from,
    // so copying is ruled out.
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // Appends without escaping: the text must be finished JSON already. When the arena would reach
    // the limit, the piece comes back absent and the arena stays marked, so the caller has to
    // check `overflowed` once it is filled, or lost values would pass for missing ones.
    TextAt keep(std::string_view json_text) {
        if (text_.size() + json_text.size() >= kNoEntry) {
            overflowed_ = true;
            return {};
        }
        TextAt t{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(json_text.size())};
        text_ += json_text;
        return t;
    }
    // The value written as the reply writes it.
    TextAt keep_text(std::optional<std::string_view> v) {
        if (!v) return {};
        scratch_.clear();
        json_.text(*v);
        return keep(scratch_);
    }
    TextAt keep_number(const TableNumber& n) {
        scratch_.clear();
        JsonText out(scratch_);
        n.write(out);
        return keep(scratch_);
    }
    TextAt keep_number(double v) {
        scratch_.clear();
        JsonText(scratch_).number(v);
        return keep(scratch_);
    }
    // A text of `from`, copied here.
    TextAt copy(const TextArena& from, TextAt t) { return t.present() ? keep(from.text(t)) : TextAt{}; }
    // For present pieces only. An absent one has offset 0 and the largest size, for which `substr`
    // would return the entire arena.
    std::string_view text(TextAt t) const { return std::string_view(text_).substr(t.at, t.size); }
    bool overflowed() const { return overflowed_; }
    void shrink() { text_.shrink_to_fit(); }
    std::size_t bytes() const { return text_.capacity(); }

private:
    std::string text_;
    std::string scratch_;
    JsonText json_{scratch_};  // writes into `scratch_`
    bool overflowed_ = false;
};

}  // namespace

// Boxes are held in the whole library's listing order and photos in the
// order that listing first shows them, with their texts laid out in the
// same order: a reply walks each array forwards, not all over the memory.
class TriageSnapshot {
public:
    // Positions refer to the copy's own tables and not to those of a reply; `triage_body`
    // renumbers them. The texts are pieces of `arena`, already in JSON form.
    struct Photo {
        std::int64_t id = 0;
        TextAt lr_id, filename, day;
        std::uint32_t thumb = kNoEntry, focal = kNoEntry;  // numbers
        std::uint32_t country = kNoEntry, location = kNoEntry, color = kNoEntry, catalog = kNoEntry,
                      rel_dir = kNoEntry, lens = kNoEntry, camera = kNoEntry;  // texts
        // The flags below are needed because 0 is a possible rating and a possible session.
        std::int32_t rating = 0;
        bool has_rating = false, has_session = false;
        std::int64_t session = 0;
    };
    struct Box {
        // `kNoEntry` when the box names no photo or one that was not among the photos read. A
        // reply that lists such a box gives up on the copy.
        std::uint32_t photo = kNoEntry;  // position in `photos`
        std::uint32_t animal_class = kNoEntry, state = kNoEntry, breed = kNoEntry, focus_adv = kNoEntry;  // texts
        std::uint32_t iucn = kNoEntry;      // a number
        std::uint32_t cands = kNoEntry;     // a list
        std::uint32_t top_conf = kNoEntry;  // a confidence
        std::int32_t focus_x = 0, focus_y = 0;
        TextAt validated;
    };

    TextArena arena, tables;  // the rows' texts, and the tables' and confidences'
    // Entry e of each table is where its JSON text lies in `tables`. `confs` is not a table of the
    // reply: it lets boxes of equal confidence share one text here, and the reply writes that text
    // for each box.
    std::vector<TextAt> vals, names, nums, confs;
    // Place 0 is the label: a label code, or the entry of a name. Places 1 to 5 are entries of
    // `names` for common name, class, family, genus and species, with `kNoEntry` for an absent
    // one.
    std::vector<std::array<std::uint32_t, 6>> descs;
    std::vector<std::uint32_t> list_start;  // list k is list_items[list_start[k] .. list_start[k + 1])
    std::vector<std::uint32_t> list_items;
    // From a database id to the position in `photos` or `boxes`.
    IdIndex photo_index, box_index;
    std::vector<Photo> photos;
    std::vector<Box> boxes;
};

namespace {

std::uint32_t entry(std::optional<std::size_t> p) {
    return p ? static_cast<std::uint32_t>(*p) : kNoEntry;
}

}  // namespace

// Streams the rows of `sql`, fetching the next chunks on a helper thread
// while `fn` reads the ones before on this one: the database computes the
// rows while they are read. `fn` gets each chunk to keep or drop.
Result<> read_ahead(db::Connection& conn, const std::string& sql, const std::function<void(db::Chunk)>& fn) {
    auto stmt = TRY(conn.prepare(sql));
    auto result = TRY(stmt.execute_streaming());
    // Bounds the chunks waiting between the two threads. A slow `fn` thus holds the fetching back
    // instead of letting the whole result pile up in memory.
    constexpr std::size_t kAhead = 4;
    // Everything in here is read and written under `mu` while the helper thread runs. One
    // condition variable serves both directions, chunks arriving and room becoming free, so each
    // change wakes all waiters.
    struct Ahead {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<db::Chunk> chunks;
        bool done = false, stop = false;
        std::optional<quillo_core::Error> error;
    } ahead;
    // After this point `result` belongs to the helper thread alone. It is captured by reference
    // along with `ahead`, so the thread must have ended before this function returns.
    std::jthread fetcher([&result, &ahead] {
        ::pthread_setname_np(::pthread_self(), "qtriage-ahead");
        std::optional<quillo_core::Error> error;
        // An exception leaving a thread function would end the process, so it is turned into an
        // error for the reading side to return.
        try {
            while (true) {
                {
                    std::unique_lock lock(ahead.mu);
                    ahead.cv.wait(lock, [&] { return ahead.stop || ahead.chunks.size() < kAhead; });
                    if (ahead.stop) break;
                }
                // Fetched without holding the lock, so the reader can take chunks already queued
                // while the database computes the next one.
                auto chunk = result.next_chunk();
                if (!chunk) {
                    error = std::move(chunk).error();
                    break;
                }
                if (!*chunk) break;
                std::lock_guard lock(ahead.mu);
                ahead.chunks.push_back(std::move(**chunk));
                ahead.cv.notify_all();
            }
        } catch (const std::exception& ex) {
            error = quillo_core::Error(fmt::format("reading the result ahead: {}", ex.what()));
        }
        // Set on each way out of the loop above, be it the end, an error or a stop. Without it the
        // reader would wait for ever once the queue is empty.
        std::lock_guard lock(ahead.mu);
        ahead.done = true;
        ahead.error = std::move(error);
        ahead.cv.notify_all();
    });
    // Raises the flag before joining, since the helper may be waiting for room that nobody will
    // make. When `fn` throws, the destructor of the jthread would not help: its stop request is
    // not part of that wait, and the join would hang.
    const auto stop = [&] {
        {
            std::lock_guard lock(ahead.mu);
            ahead.stop = true;
            ahead.cv.notify_all();
        }
        fetcher.join();
    };
    try {
        while (true) {
            std::optional<db::Chunk> chunk;
            {
                std::unique_lock lock(ahead.mu);
                ahead.cv.wait(lock, [&] { return ahead.done || !ahead.chunks.empty(); });
                // Tested after the wait rather than `done` itself, so chunks queued before the end
                // are still handed over, in the order they were fetched.
                if (ahead.chunks.empty()) break;
                chunk.emplace(std::move(ahead.chunks.front()));
                ahead.chunks.pop_front();
                ahead.cv.notify_all();
            }
            // Runs on the calling thread with the lock released, so `fn` may use the caller's data
            // without locking and the next fetch goes on meanwhile.
            fn(std::move(*chunk));
        }
    } catch (...) {
        stop();
        throw;
    }
    stop();
    // Read after the join, when no other thread can touch it. Chunks before the error have been
    // given to `fn` by then, so on failure the caller must discard what it built from them.
    if (ahead.error) return std::unexpected(std::move(*ahead.error));
    return quillo_core::ok();
}

bool triage_reads_box_column(std::string_view column) {
    // These are the columns of detections that `read_triage_snapshot` reads, with both candidate
    // columns because the displayed list chooses between them. A change to any other box column
    // leaves the copy as it is. Extend the list together with that statement.
    static constexpr std::string_view kColumns[] = {
        "id",     "image_id", "animal_class", "state", "validated_species",    "bbox_x",     "bbox_y",
        "bbox_w", "bbox_h",   "breed",        "iucn_rarity_score", "focus_label_advanced", "candidates",
        "candidates_geo", "created_at"};
    return std::find(std::begin(kColumns), std::end(kColumns), column) != std::end(kColumns);
}

// Reads the photos first, as the boxes refer to them by position, then the boxes, then sorts and
// lays out both. A success may carry a null pointer, when the texts grew past what an arena can
// address; callers must test for that apart from the error.
Result<std::shared_ptr<const TriageSnapshot>> read_triage_snapshot(db::Connection& conn) {
    auto snap = std::make_shared<TriageSnapshot>();
    // The copy's own tables: entries in the order they are met, texts kept
    // as written. The reply renumbers them in its own order.
    Interner vals, names;
    NumberTable nums;
    // Keyed by the bits of the confidence, like the number table. The values reaching it are
    // finite, since others are left out before.
    std::unordered_map<std::uint64_t, std::uint32_t> confs;
    std::map<Description, std::uint32_t> descriptions;
    std::map<std::vector<std::uint32_t>, std::uint32_t> lists;
    // Rows as read, with their texts here; laid out in listing order below.
    TextArena read_texts;

    // Photos: each column with the expression the form's statement gives it.
    std::vector<TriageSnapshot::Photo> photos;
    IdIndex photo_at;  // photo id -> position in `photos`
    {
        // Takes every photo, including those without boxes. Its columns are read by number below,
        // and their fallbacks have to match those in `triage_columns_of`, or the same photo would
        // look different depending on the source.
        const std::string sql = fmt::format(
            "SELECT i.id, i.lr_id, i.lr_path, COALESCE(i.thumb_version, 0), i.country, {label}, "
            "CAST(i.captured_at AS VARCHAR), i.rating, i.color_label, i.catalog, i.rel_dir, i.session_id, i.lens, "
            "i.camera_model, i.focal_mm FROM images i",
            fmt::arg("label", quillo_core::collections::place_label_sql("i")));
        std::vector<std::pair<std::int64_t, std::uint32_t>> at;
        TRY_CTX("triage photos", read_ahead(conn, sql, [&](db::Chunk chunk) {
            const db::Chunk& c = chunk;
            for (std::size_t r = 0; r < c.size(); ++r) {
                const auto id = c.opt_i64(0, r);
                if (!id) continue;
                TriageSnapshot::Photo p;
                p.id = *id;
                // A photo without an identifier is kept with an absent piece. It fails a reply
                // only when one of its boxes is listed.
                p.lr_id = read_texts.keep_text(c.opt_text(1, r));
                p.filename = read_texts.keep_text(filename_of(owned(c.opt_text(2, r))));
                p.thumb = entry(nums.integer(std::max<std::int64_t>(0, c.opt_i64(3, r).value_or(0))));
                p.country = entry(vals.idx(c.opt_text(4, r)));
                p.location = entry(vals.idx(c.opt_text(5, r)));
                const auto captured = c.opt_text(6, r);
                p.day = read_texts.keep_text(captured ? std::optional(captured->substr(0, 10)) : std::nullopt);
                const auto rating = c.opt_i64(7, r);
                if (rating && std::in_range<std::int32_t>(*rating)) {
                    p.has_rating = true;
                    p.rating = static_cast<std::int32_t>(*rating);
                }
                p.color = entry(vals.idx(c.opt_text(8, r)));
                p.catalog = entry(vals.idx(c.opt_text(9, r)));
                p.rel_dir = entry(vals.idx(c.opt_text(10, r)));
                if (const auto session = c.opt_i64(11, r)) {
                    p.has_session = true;
                    p.session = *session;
                }
                p.lens = entry(vals.idx(c.opt_text(12, r)));
                p.camera = entry(vals.idx(c.opt_text(13, r)));
                if (const auto f = c.opt_f64(14, r)) p.focal = entry(nums.number(*f));
                // The position has to be taken before the push, while the size of `photos` is
                // still the index this photo will get.
                at.emplace_back(*id, static_cast<std::uint32_t>(photos.size()));
                photos.push_back(p);
            }
        }));
        photo_at.build(std::move(at));
    }

    // Boxes, with what each displayed list gives the reply. Equal stored
    // texts give equal lists: each text is read once; the views point into
    // the chunks, which are kept until the copy is made.
    const std::string box_sql = fmt::format(
        "SELECT d.id, d.image_id, d.animal_class, d.state, d.validated_species, d.bbox_x, d.bbox_y, d.bbox_w, "
        "d.bbox_h, d.breed, d.iucn_rarity_score, d.focus_label_advanced, {s}, d.created_at FROM detections d",
        fmt::arg("s", kShown));
    std::vector<db::Chunk> chunks;
    struct Shown {
        std::uint32_t cands = kNoEntry, top_conf = kNoEntry;
    };
    std::unordered_map<std::string_view, Shown> shown;
    CandidateReader reader;
    std::vector<std::uint32_t> list;
    const auto shown_list = [&](std::string_view stored) -> Shown {
        auto parsed = reader.read(stored);
        if (!parsed) return {};
        Shown out;
        std::optional<double> top;
        if (!parsed->empty()) top = parsed->front().confidence_value();
        if (top && std::isfinite(*top)) {
            // Equal confidences share one text: a new one is written to `tables`, and its index is
            // the size of `confs` at that moment, as the map and the vector grow together.
            auto [it, added] = confs.try_emplace(std::bit_cast<std::uint64_t>(*top), snap->confs.size());
            if (added) snap->confs.push_back(snap->tables.keep_number(*top));
            out.top_conf = it->second;
        }
        list.clear();
        for (const auto& c : *parsed) {
            const Description d = describe(c, names);
            auto [it, added] = descriptions.try_emplace(d, static_cast<std::uint32_t>(descriptions.size()));
            if (added) {
                std::array<std::uint32_t, 6> desc;
                for (std::size_t m = 0; m < 6; ++m) desc[m] = entry(d[m]);
                // In a description a name position has 2 added to it to make room for codes 0 and
                // 1. The copy keeps the plain entry, because each reply renumbers names: 0 and 1
                // become the two reserved codes, and 5 becomes name entry 3. No label stays
                // `kNoEntry`.
                if (d[0])
                    desc[0] = *d[0] == 0   ? kLabelBinomialCommon
                              : *d[0] == 1 ? kLabelBinomial
                                           : static_cast<std::uint32_t>(*d[0] - 2);
                snap->descs.push_back(desc);
            }
            list.push_back(it->second);
        }
        auto [it, added] = lists.try_emplace(list, static_cast<std::uint32_t>(lists.size()));
        if (added) {
            // The start is noted before the items are appended. Lists [0, 1] and [0] give items 0,
            // 1, 0 and starts 0, 2.
            snap->list_start.push_back(static_cast<std::uint32_t>(snap->list_items.size()));
            snap->list_items.insert(snap->list_items.end(), list.begin(), list.end());
        }
        out.cands = it->second;
        return out;
    };
    // A box as read, with its listing keys.
    struct ReadBox {
        std::int64_t id, created;
        bool timed;
        TriageSnapshot::Box box;  // `photo` is a position in `photos`
    };
    std::vector<ReadBox> boxes;
    TRY_CTX("triage boxes", read_ahead(conn, box_sql, [&](db::Chunk chunk) {
        // The chunk is kept because `shown` is keyed by views into it. The reference `c` is used
        // within this call only, since a later chunk may move the vector's elements.
        const db::Chunk& c = chunks.emplace_back(std::move(chunk));
        for (std::size_t r = 0; r < c.size(); ++r) {
            const auto id = c.opt_i64(0, r);
            if (!id) continue;
            TriageSnapshot::Box b;
            if (const auto image = c.opt_i64(1, r)) b.photo = photo_at.find(*image);
            b.animal_class = entry(vals.idx(c.opt_text(2, r)));
            b.state = entry(vals.idx(c.opt_text(3, r).value_or("to_review")));
            b.breed = entry(vals.idx(c.opt_text(9, r)));
            b.focus_adv = entry(vals.idx(c.opt_text(11, r)));
            b.validated = read_texts.keep_text(c.opt_text(4, r));
            const auto coord_at = [&](std::size_t col) { return static_cast<float>(c.opt_f64(col, r).value_or(0)); };
            // The narrowing loses nothing, as `centre_milli` clamps its result to 0 to 1000.
            b.focus_x = static_cast<std::int32_t>(centre_milli(coord_at(5), coord_at(7)));
            b.focus_y = static_cast<std::int32_t>(centre_milli(coord_at(6), coord_at(8)));
            if (const auto score = c.opt_f64(10, r)) b.iucn = entry(nums.number(static_cast<float>(*score)));
            const std::string_view stored = c.opt_text(12, r).value_or("[]");
            auto known = shown.find(stored);
            if (known == shown.end()) known = shown.emplace(stored, shown_list(stored)).first;
            b.cands = known->second.cands;
            b.top_conf = known->second.top_conf;
            const auto created = c.opt_i64(13, r);
            boxes.push_back({*id, created.value_or(0), created.has_value(), b});
        }
    }));
    // The closing bound, so the last list has an end like the others: starts 0, 2 become 0, 2, 3.
    // With no lists at all the vector is just 0, which a reply counts as zero lists.
    snap->list_start.push_back(static_cast<std::uint32_t>(snap->list_items.size()));

    // Listing order: newest first, then by id, boxes of no time last (as
    // `listing_order` puts the form's rows).
    std::sort(boxes.begin(), boxes.end(), [](const ReadBox& a, const ReadBox& b) {
        if (a.timed != b.timed) return a.timed;
        if (a.created != b.created) return a.created > b.created;
        return a.id < b.id;
    });
    // Photos in the order the boxes first show them, then those of no box.
    std::vector<std::uint32_t> photo_pos(photos.size(), kNoEntry);
    // The reverse of `photo_pos`: this maps a final position to the position as read, `photo_pos`
    // the other way, with `kNoEntry` for a photo not placed yet. Boxes on photos 4, 2, 4 give the
    // order 4, 2, followed by the photos without boxes as they were read.
    std::vector<std::uint32_t> photo_order;
    photo_order.reserve(photos.size());
    for (const auto& rb : boxes)
        if (rb.box.photo != kNoEntry && photo_pos[rb.box.photo] == kNoEntry) {
            photo_pos[rb.box.photo] = static_cast<std::uint32_t>(photo_order.size());
            photo_order.push_back(rb.box.photo);
        }
    for (std::uint32_t k = 0; k < photos.size(); ++k)
        if (photo_pos[k] == kNoEntry) {
            photo_pos[k] = static_cast<std::uint32_t>(photo_order.size());
            photo_order.push_back(k);
        }
    {
        std::vector<std::pair<std::int64_t, std::uint32_t>> at;
        at.reserve(photos.size());
        snap->photos.reserve(photos.size());
        for (const std::uint32_t k : photo_order) {
            TriageSnapshot::Photo p = photos[k];
            // Copied in the final order, which is what puts the texts of neighbouring photos next
            // to each other. The pieces still point into `read_texts` until replaced here, so a
            // text field added to `Photo` needs its own copy.
            p.lr_id = snap->arena.copy(read_texts, p.lr_id);
            p.filename = snap->arena.copy(read_texts, p.filename);
            p.day = snap->arena.copy(read_texts, p.day);
            at.emplace_back(p.id, static_cast<std::uint32_t>(snap->photos.size()));
            snap->photos.push_back(p);
        }
        snap->photo_index.build(std::move(at));
    }
    {
        std::vector<std::pair<std::int64_t, std::uint32_t>> at;
        at.reserve(boxes.size());
        snap->boxes.reserve(boxes.size());
        for (const auto& rb : boxes) {
            TriageSnapshot::Box b = rb.box;
            // Switches the reference from the position as read to the final one. Leaving it out
            // would attach boxes to other photos without any error.
            if (b.photo != kNoEntry) b.photo = photo_pos[b.photo];
            b.validated = snap->arena.copy(read_texts, b.validated);
            at.emplace_back(rb.id, static_cast<std::uint32_t>(snap->boxes.size()));
            snap->boxes.push_back(b);
        }
        snap->box_index.build(std::move(at));
    }
    // Written once all rows are read, because the tables grow until the last box. Entry e keeps
    // its index, so the positions already stored in photos, boxes and descriptions fit.
    for (const auto& v : vals.values()) snap->vals.push_back(snap->tables.keep_text(v));
    for (const auto& v : names.values()) snap->names.push_back(snap->tables.keep_text(v));
    for (const auto& n : nums.values()) snap->nums.push_back(snap->tables.keep_number(n));
    // An overflow left some pieces absent that should hold text, so the copy as a whole is given
    // up rather than used with values missing.
    if (read_texts.overflowed() || snap->arena.overflowed() || snap->tables.overflowed())
        return std::shared_ptr<const TriageSnapshot>();
    // Gives back the spare capacity left from appending, which `triage_snapshot_bytes` would count
    // otherwise.
    snap->arena.shrink();
    snap->tables.shrink();
    return std::shared_ptr<const TriageSnapshot>(std::move(snap));
}

std::size_t triage_snapshot_bytes(const TriageSnapshot& s) {
    // Counts capacity and not size, as that is the memory held. An array added to the copy has to
    // be added here, or the figure falls short.
    return sizeof(s) + s.arena.bytes() + s.tables.bytes() +
           (s.vals.capacity() + s.names.capacity() + s.nums.capacity() + s.confs.capacity()) * sizeof(TextAt) +
           s.descs.capacity() * sizeof(s.descs[0]) +
           (s.list_start.capacity() + s.list_items.capacity()) * sizeof(std::uint32_t) + s.photo_index.bytes() +
           s.box_index.bytes() + s.photos.capacity() * sizeof(TriageSnapshot::Photo) +
           s.boxes.capacity() * sizeof(TriageSnapshot::Box);
}

namespace {

// The reply's numbering of one of the copy's tables: the copy's entries in
// order of first appearance.
class Renumber {
public:
    explicit Renumber(std::size_t entries) : pos_(entries, kNoEntry) {}
    // The entry's reply position, and whether this call gave it.
    std::pair<std::uint32_t, bool> place(std::uint32_t e) {
        // `pos_` maps an entry of the copy to its reply position and `order_` maps back. Entries
        // 5, 2, 5 get 0, 1, 0 and leave the order 5, 2, in which the table is later written.
        std::uint32_t& p = pos_[e];
        if (p != kNoEntry) return {p, false};
        p = static_cast<std::uint32_t>(order_.size());
        order_.push_back(e);
        return {p, true};
    }
    // Keeps an absent value absent without numbering it. `place` must not be given `kNoEntry`,
    // which lies outside `pos_`.
    std::uint32_t opt(std::uint32_t e) { return e == kNoEntry ? kNoEntry : place(e).first; }
    // `kNoEntry` for an entry that the reply has not met yet.
    std::uint32_t at(std::uint32_t e) const { return pos_[e]; }
    const std::vector<std::uint32_t>& order() const { return order_; }

private:
    std::vector<std::uint32_t> pos_;
    std::vector<std::uint32_t> order_;
};

// Room for a reply of tens of megabytes, backed by huge pages where the
// kernel gives them: written once from start to end, the text would
// otherwise take a page fault, and a page zeroed, every 4 KiB.
void reserve_huge(std::string& text, std::size_t size) {
    text.reserve(size);
    constexpr std::uintptr_t kHuge = 2 << 20;
    // The start is rounded up and the end down to 2 MiB, leaving whole huge pages inside the
    // buffer. A buffer at 3 MiB with 6 MiB of room gives 4 to 8 MiB; a small one leaves nothing
    // between the two, and no call is made.
    const auto begin = (reinterpret_cast<std::uintptr_t>(text.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity()) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
}

// A reply text written from the copy: values are put at a cursor into
// room made ahead (the text grows only when a value would not fit), which
// costs a few instructions a value where appending to the text costs calls.
class SnapshotWriter {
public:
    // Writes into `out`, whose size is taken as the room to start with.
    explicit SnapshotWriter(std::string& out) : out_(out), at_(out.data()), end_(out.data() + out.size()) {}
    // Cuts the text to what was written.
    void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

    void raw(std::string_view v) {
        // Room is made before the copy. As that may move the text, `v` must not point into it.
        need(v.size());
        std::memcpy(at_, v.data(), v.size());
        at_ += v.size();
    }
    void ch(char c) {
        need(1);
        *at_++ = c;
    }
    template <class Int>
    void integer(Int v) {
        // More than the 20 characters the longest 64-bit integer takes with its sign, so
        // `to_chars` cannot run out of room and its error code needs no test.
        need(24);
        at_ = std::to_chars(at_, end_, v).ptr;
    }
    // For columns where an absent value is written as null. Sparse columns leave such entries out
    // beforehand and call `integer` directly.
    void position(std::uint32_t p) {
        if (p == kNoEntry)
            raw("null");
        else
            integer(p);
    }

private:
    void need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - at_) >= n) [[likely]]
            return;
        // The offset is saved because resizing may move the text, after which both pointers are
        // set anew. Room at least doubles, so a long reply grows in few steps, and the second term
        // covers an empty start or a single large value.
        const auto used = static_cast<std::size_t>(at_ - out_.data());
        out_.resize(std::max(2 * out_.size(), used + n + 4096));
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    // `at_` and `end_` point into this string, so nothing else may change it between construction
    // and `finish`.
    std::string& out_;
    char* at_;
    char* end_;
};

}  // namespace

// Has three outcomes: an error for a listed photo without an identifier, no text when the copy
// lacks a listed box or its photo, so the caller needs another source, and otherwise the reply.
// The boxes are written in the order given, without sorting. All numbering is done before the
// first character, since "candLists" comes first and already needs it.
Result<std::optional<std::string>> triage_body(const TriageSnapshot& s, std::span<const ListedBox> listed) {
    const std::size_t rows = listed.size();
    Renumber vals(s.vals.size()), names(s.names.size()), nums(s.nums.size()), descs(s.descs.size()),
        lists(s.list_start.empty() ? 0 : s.list_start.size() - 1), photos(s.photos.size());
    // The boxes in order, their photos' reply positions and their table
    // positions; each photo's table entries are met when the photo first is.
    struct Row {
        // Points into the copy, which has to stay alive while the reply is written. The other
        // fields are reply positions, except that `kNoEntry` marks an absent one.
        const TriageSnapshot::Box* box;
        std::uint32_t img, animal_class, state, breed, focus_adv, iucn, cands;
    };
    std::vector<Row> out_rows;
    out_rows.reserve(rows);
    struct PhotoRow {
        std::uint32_t thumb, country, location, color, catalog, rel_dir, lens, camera, focal;
    };
    std::vector<PhotoRow> photo_rows;
    for (const ListedBox& lb : listed) {
        const std::uint32_t at = s.box_index.find(lb.id);
        if (at == kNoEntry) return std::nullopt;
        const TriageSnapshot::Box& b = s.boxes[at];
        if (b.photo == kNoEntry) return std::nullopt;
        const TriageSnapshot::Photo& p = s.photos[b.photo];
        if (!p.lr_id.present())
            return quillo_core::fail("detection {}: its photo {} has no lr_id", lb.id, p.id);
        const auto [img, fresh] = photos.place(b.photo);
        // The photo's entries are numbered at its first box, before the box's own. Braced values
        // are evaluated from left to right, so this order is the numbering: it matches the order
        // in which `triage_columns_of` fills its tables, and swapping two texts here would number
        // them differently. The new row's index equals `img`.
        if (fresh)
            photo_rows.push_back({nums.opt(p.thumb), vals.opt(p.country), vals.opt(p.location), vals.opt(p.color),
                                  vals.opt(p.catalog), vals.opt(p.rel_dir), vals.opt(p.lens), vals.opt(p.camera),
                                  nums.opt(p.focal)});
        Row r{&b, img, vals.opt(b.animal_class), vals.opt(b.state), vals.opt(b.breed), vals.opt(b.focus_adv),
              nums.opt(b.iucn), kNoEntry};
        if (b.cands != kNoEntry) {
            const auto [list, new_list] = lists.place(b.cands);
            r.cands = list;
            // The descriptions of a list are met when the list first is; a list seen before has
            // nothing new to add.
            if (new_list)
                for (std::uint32_t k = s.list_start[b.cands]; k < s.list_start[b.cands + 1]; ++k) {
                    const std::uint32_t d = s.list_items[k];
                    // A description shared with an earlier list already has its position, and so
                    // have its names.
                    if (descs.at(d) != kNoEntry) continue;
                    const auto& desc = s.descs[d];
                    // Names are placed from label to species, as `describe` meets them. For the
                    // label, values from `kLabelBinomial` up are codes and not entries, and using
                    // one as an index would go past the table.
                    for (std::size_t m = 0; m < 6; ++m)
                        if (desc[m] != kNoEntry && (m != 0 || desc[0] < kLabelBinomial)) names.place(desc[m]);
                    descs.place(d);
                }
        }
        out_rows.push_back(r);
    }

    std::string body;
    reserve_huge(body, 64 * rows + 128 * photo_rows.size() + 4096);
    // The writer puts characters through the data pointer, so the room must belong to the string's
    // size and not merely its capacity. `finish` cuts off the rest.
    body.resize(body.capacity());
    SnapshotWriter w(body);
    const auto texts = [&](const std::vector<TextAt>& table, const Renumber& used) {
        w.ch('[');
        bool first = true;
        // Writes only the entries this reply uses, in reply order. The texts were escaped when the
        // copy was made, so they go out as they are.
        for (const std::uint32_t e : used.order()) {
            if (!first) w.ch(',');
            first = false;
            w.raw(s.tables.text(table[e]));
        }
        w.ch(']');
    };
    // A column of `n` values, each written by `one(k)`.
    const auto column = [&](std::size_t n, const auto& one) {
        w.ch('[');
        for (std::size_t k = 0; k < n; ++k) {
            if (k) w.ch(',');
            one(k);
        }
        w.ch(']');
    };
    // A sparse column: the positions that have a value, then the values.
    const auto sparse_column = [&](std::size_t n, const auto& has, const auto& one) {
        // Both passes use the same test, so "k" and "v" match. `one` is called just for positions
        // that have a value and need not handle an absent one.
        w.raw("{\"k\":[");
        bool first = true;
        for (std::size_t k = 0; k < n; ++k) {
            if (!has(k)) continue;
            if (!first) w.ch(',');
            first = false;
            w.integer(k);
        }
        w.raw("],\"v\":[");
        first = true;
        for (std::size_t k = 0; k < n; ++k) {
            if (!has(k)) continue;
            if (!first) w.ch(',');
            first = false;
            one(k);
        }
        w.raw("]}");
    };
    const auto delta_column = [&](std::size_t n, const auto& value) {
        // `prev` carries over from one value to the next, which relies on `column` calling in
        // ascending order. Photo positions 0, 0, 1, 0 are written as 0, 0, 1, -1.
        std::uint64_t prev = 0;
        column(n, [&](std::size_t k) {
            const auto v = static_cast<std::uint64_t>(value(k));
            w.integer(static_cast<std::int64_t>(k == 0 ? v : v - prev));
            prev = v;
        });
    };
    const auto text_or_null = [&](TextAt t) {
        if (t.present())
            w.raw(s.arena.text(t));
        else
            w.raw("null");
    };
    const std::size_t np = photo_rows.size();
    // `k` is a photo's position in the reply; `order` leads back to its place in the copy.
    // `photo_rows` is indexed by `k` directly.
    const auto photo_of = [&](std::size_t k) -> const TriageSnapshot::Photo& { return s.photos[photos.order()[k]]; };

    // Keys in byte order, as a dumped document has them.
    w.raw("{\"candLists\":");
    column(lists.order().size(), [&](std::size_t k) {
        const std::uint32_t l = lists.order()[k];
        w.ch('[');
        for (std::uint32_t i = s.list_start[l]; i < s.list_start[l + 1]; ++i) {
            if (i != s.list_start[l]) w.ch(',');
            // The copy's description entry is turned into its reply position. It is set by now,
            // since the loop above placed the descriptions of each list it numbered.
            w.integer(descs.at(s.list_items[i]));
        }
        w.ch(']');
    });
    w.raw(",\"count\":");
    w.integer(rows);
    w.raw(",\"dets\":{\"animalClass\":");
    column(rows, [&](std::size_t k) { w.position(out_rows[k].animal_class); });
    w.raw(",\"breed\":");
    sparse_column(
        rows, [&](std::size_t k) { return out_rows[k].breed != kNoEntry; },
        [&](std::size_t k) { w.integer(out_rows[k].breed); });
    w.raw(",\"cands\":");
    column(rows, [&](std::size_t k) { w.position(out_rows[k].cands); });
    w.raw(",\"focusLabelAdvanced\":");
    sparse_column(
        rows, [&](std::size_t k) { return out_rows[k].focus_adv != kNoEntry; },
        [&](std::size_t k) { w.integer(out_rows[k].focus_adv); });
    w.raw(",\"focusX\":");
    column(rows, [&](std::size_t k) { w.integer(out_rows[k].box->focus_x); });
    w.raw(",\"focusY\":");
    column(rows, [&](std::size_t k) { w.integer(out_rows[k].box->focus_y); });
    w.raw(",\"id\":");
    // The ids come from the request's list, the one thing about a box that the copy's `Box` does
    // not hold.
    delta_column(rows, [&](std::size_t k) { return listed[k].id; });
    w.raw(",\"img\":");
    delta_column(rows, [&](std::size_t k) { return static_cast<std::int64_t>(out_rows[k].img); });
    w.raw(",\"iucnRarityScore\":");
    column(rows, [&](std::size_t k) { w.position(out_rows[k].iucn); });
    w.raw(",\"state\":");
    column(rows, [&](std::size_t k) { w.position(out_rows[k].state); });
    w.raw(",\"topConf\":");
    column(rows, [&](std::size_t k) {
        // Confidences are written as values in the reply, not as positions in "nums", so this
        // column needs no renumbering.
        const std::uint32_t c = out_rows[k].box->top_conf;
        if (c == kNoEntry)
            w.raw("null");
        else
            w.raw(s.tables.text(s.confs[c]));
    });
    w.raw(",\"validatedSpecies\":");
    sparse_column(
        rows, [&](std::size_t k) { return out_rows[k].box->validated.present(); },
        [&](std::size_t k) { w.raw(s.arena.text(out_rows[k].box->validated)); });
    w.raw("},\"format\":\"triage1\",\"images\":{\"cameraModel\":");
    column(np, [&](std::size_t k) { w.position(photo_rows[k].camera); });
    w.raw(",\"capturedDay\":");
    column(np, [&](std::size_t k) { text_or_null(photo_of(k).day); });
    w.raw(",\"catalog\":");
    column(np, [&](std::size_t k) { w.position(photo_rows[k].catalog); });
    w.raw(",\"colorLabel\":");
    sparse_column(
        np, [&](std::size_t k) { return photo_rows[k].color != kNoEntry; },
        [&](std::size_t k) { w.integer(photo_rows[k].color); });
    w.raw(",\"country\":");
    column(np, [&](std::size_t k) { w.position(photo_rows[k].country); });
    w.raw(",\"filename\":");
    column(np, [&](std::size_t k) { text_or_null(photo_of(k).filename); });
    w.raw(",\"focalLength\":");
    column(np, [&](std::size_t k) { w.position(photo_rows[k].focal); });
    w.raw(",\"lens\":");
    column(np, [&](std::size_t k) { w.position(photo_rows[k].lens); });
    w.raw(",\"location\":");
    column(np, [&](std::size_t k) { w.position(photo_rows[k].location); });
    w.raw(",\"lrId\":");
    // No test for an absent text: a photo without an identifier has already ended the reply with
    // an error.
    column(np, [&](std::size_t k) { w.raw(s.arena.text(photo_of(k).lr_id)); });
    w.raw(",\"rating\":");
    sparse_column(
        np, [&](std::size_t k) { return photo_of(k).has_rating; }, [&](std::size_t k) { w.integer(photo_of(k).rating); });
    w.raw(",\"relDir\":");
    sparse_column(
        np, [&](std::size_t k) { return photo_rows[k].rel_dir != kNoEntry; },
        [&](std::size_t k) { w.integer(photo_rows[k].rel_dir); });
    w.raw(",\"sessionId\":");
    column(np, [&](std::size_t k) {
        const auto& p = photo_of(k);
        if (p.has_session)
            w.integer(p.session);
        else
            w.raw("null");
    });
    w.raw(",\"thumbVersion\":");
    column(np, [&](std::size_t k) { w.position(photo_rows[k].thumb); });
    w.raw("},\"names\":");
    texts(s.names, names);
    w.raw(",\"nums\":");
    texts(s.nums, nums);
    w.raw(",\"species\":");
    column(descs.order().size(), [&](std::size_t k) {
        const auto& desc = s.descs[descs.order()[k]];
        w.ch('[');
        for (std::size_t m = 0; m < 6; ++m) {
            if (m) w.ch(',');
            // A name entry is translated to its reply position, and 2 is added in the label's
            // place because 0 and 1 are the codes there. A name at reply position 3 is written as
            // 5 when it is the label and as 3 when it is the genus.
            const std::uint32_t e = desc[m];
            if (e == kNoEntry)
                w.raw("null");
            else if (m == 0 && e == kLabelBinomialCommon)
                w.ch('0');
            else if (m == 0 && e == kLabelBinomial)
                w.ch('1');
            else
                w.integer(names.at(e) + (m == 0 ? 2u : 0u));
        }
        w.ch(']');
    });
    w.raw(",\"total\":");
    w.integer(rows);
    w.raw(",\"vals\":");
    texts(s.vals, vals);
    w.ch('}');
    // Until this call `body` still has its unused room behind the closing brace, so it must come
    // before the text is returned.
    w.finish();
    return body;
}

}  // namespace quillo_tauri::server::detections
