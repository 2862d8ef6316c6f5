/*
 * Writes one joined box and photo row as a JSON record, in a full, a compact and a short tree
 * form, and supplies the column lists those rows are selected with. Columns are read by position,
 * so a list and its readers must change together. record_head does the shared first step of the
 * full and compact forms: it checks the keys, reads the stored candidates and finds the species
 * number. full_record then builds a document, while write_card_records writes both forms directly
 * as text, and the two must yield the same members. A row without its keys gives no record.
 */
#include "app/review/record.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/review/sorted_json.h"
#include "core/review/collections/places.h"
#include "core/quality/focus_advanced.h"
#include "core/places/country_index.h"
#include "core/text/text.h"

namespace quillo_tauri::server::detections {

using nlohmann::json;
using quillo_core::db::Row;

namespace {

// These three helpers write none as JSON null, so a key stays present even when its column is
// empty.
json text(const std::optional<std::string>& s) { return s ? json(*s) : json(); }
json integer(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(); }
json boolean(const std::optional<bool>& v) { return v ? json(*v) : json(); }

// A negative stored number reads as 0.
std::int64_t non_negative(const Row& row, std::size_t col) { return std::max<std::int64_t>(0, row.i64(col)); }

// Gives an empty view when `obj` is not an object, lacks the key or holds something other than a
// string there. The view points into `obj`, which must outlive it unchanged.
std::string_view string_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

// Absent and unparsable eye data both give null, so a bad stored text costs this one member and
// not the whole record.
json eye_info_json(const std::optional<std::string>& stored) {
    if (!stored) return nullptr;
    auto info = quillo_core::focus_advanced::EyeInfo::parse(*stored);
    if (!info) return nullptr;
    json eyes = json::array();
    for (const auto& e : info->eyes)
        eyes.push_back({{"x", number_or_null(e.x)}, {"y", number_or_null(e.y)},
                        {"confidence", number_or_null(e.confidence)}});
    // The threshold passes through float, so its digits are those of the single-precision value:
    // 0.3 comes out as 0.30000001192092896.
    return {{"eyes", std::move(eyes)},
            {"thresholdUsed", number_or_null(static_cast<double>(static_cast<float>(info->threshold_used)))}};
}

}  // namespace

// JSON has no NaN or infinity, so those become null just like an absent value.
json number_or_null(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

std::optional<std::string> filename_of(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    // Both separators count on every platform: `C:\pics\a.jpg` and `/pics/a.jpg` each give
    // `a.jpg`. A bare name gives itself, and a path that ends in a separator gives none.
    const std::size_t cut = path->find_last_of("/\\");
    std::string name = cut == std::string::npos ? *path : path->substr(cut + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

// A decided box is keyed by its validated name alone: without a usable one there is no key, and
// the classifier's names are not used in its place. Any other box is keyed by genus and epithet.
// An epithet without a genus stands alone, but a genus without an epithet gives no key.
std::optional<std::string> species_number_key(std::string_view state, const std::optional<std::string>& validated,
                                              std::string_view genus, std::string_view epithet) {
    using quillo_core::taxonomy::trim_unicode;
    if (state == "validated" || state == "overridden") {
        if (!validated) return std::nullopt;
        // Cuts at the first parenthesis: `Vulpes vulpes (red fox)` gives `Vulpes vulpes`. Without
        // a parenthesis `find` returns npos and the whole text is kept, while `(red fox)` alone
        // leaves nothing and so gives no key.
        std::string_view k = trim_unicode(std::string_view(*validated).substr(0, validated->find('(')));
        if (k.empty()) return std::nullopt;
        return std::string(k);
    }
    if (epithet.empty()) return std::nullopt;
    if (genus.empty()) return std::string(epithet);
    return fmt::format("{} {}", genus, epithet);
}

// A key the map does not hold gives none, not 0, so the record shows null for it.
std::optional<std::uint32_t> species_number(const SpeciesNumberMap& numbers, const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    auto it = numbers.find(*key);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
}

// The position of a column is what identifies it: record_head, full_record and write_card_records
// read by number, from 0 for `d.id` to 57 for `breed_manual`. Inserting in the middle shifts the
// later numbers, so a new column belongs at the end. Column 15 takes `candidates_geo` unless that
// is NULL or '[]', and then falls back to `candidates`, so a list rewritten for display wins over
// the classifier's own.
std::string full_record_columns() {
    return fmt::format(
        "d.id, d.image_id, i.lr_id, i.lr_path, i.thumbnail_path, d.animal_class, d.state, d.validated_species, "
        "d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, d.focus_score, d.focus_label, d.iucn_rarity_score, "
        "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates), i.shot_type, i.country, "
        "CAST(d.created_at AS VARCHAR), {} AS location, i.country_code, CAST(i.captured_at AS VARCHAR), i.rating, "
        "i.color_label, COALESCE(d.manual, FALSE), i.catalog, i.camera_make, i.camera_model, i.lens, i.focal_mm, "
        "i.iso, i.aperture, i.shutter_speed, d.rtdetr_confidence, COALESCE(i.thumb_version, 0), "
        "COALESCE(i.display_version, 0), COALESCE(d.aesthetics_score, 0.0), i.edited, i.rel_dir, i.session_id, "
        "COALESCE(i.location_manual, FALSE), COALESCE(d.insect_gated, FALSE), d.breed, d.breed_prob, "
        "d.focus_score_advanced, d.focus_label_advanced, COALESCE(d.blur_gated, FALSE), d.eye_info, i.lat, i.lon, "
        "d.validated_taxonomy, COALESCE(d.out_of_frame, FALSE), d.low_quality, COALESCE(d.low_quality_gated, FALSE), "
        "d.crop_long_px, d.validated_form, d.breed_alts, COALESCE(d.breed_manual, FALSE)",
        quillo_core::collections::place_label_sql("i"));
}

// Kept in step with full_record_columns: a column missing here fails the
// page's statement.
const RecordSplit& full_record_split() {
    // Each expression is the one `full_record_columns` gives its column,
    // over the same alias, so it reads as the same value of the same type.
    static const RecordSplit split = [] {
        // Built once, on the first call, and handed out by reference from then on. The number
        // beside each expression is its position in full_record_columns, so the two have to be
        // renumbered together.
        RecordSplit s;
        s.box = {{0, "d.id"},
                 {1, "d.image_id"},
                 {5, "d.animal_class"},
                 {6, "d.state"},
                 {7, "d.validated_species"},
                 {13, "d.focus_label"},
                 {15, "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates)"},
                 {18, "CAST(d.created_at AS VARCHAR)"},
                 {24, "COALESCE(d.manual, FALSE)"},
                 {41, "COALESCE(d.insect_gated, FALSE)"},
                 {45, "d.focus_label_advanced"},
                 {46, "COALESCE(d.blur_gated, FALSE)"},
                 {47, "d.eye_info"},
                 {50, "d.validated_taxonomy"},
                 {51, "COALESCE(d.out_of_frame, FALSE)"},
                 {52, "d.low_quality"},
                 {53, "COALESCE(d.low_quality_gated, FALSE)"},
                 {55, "d.validated_form"},
                 {56, "d.breed_alts"},
                 {57, "COALESCE(d.breed_manual, FALSE)"}};
        s.box_numbers = {{8, "d.bbox_x"},
                         {9, "d.bbox_y"},
                         {10, "d.bbox_w"},
                         {11, "d.bbox_h"},
                         {12, "d.focus_score"},
                         {14, "d.iucn_rarity_score"},
                         {33, "d.rtdetr_confidence"},
                         {36, "COALESCE(d.aesthetics_score, 0.0)"},
                         {43, "d.breed_prob"},
                         {44, "d.focus_score_advanced"},
                         {54, "d.crop_long_px"}};
        // The bare names of the `box_numbers` columns, in the same order.
        s.box_number_columns = {"bbox_x",           "bbox_y",           "bbox_w",        "bbox_h",
                                "focus_score",      "iucn_rarity_score", "rtdetr_confidence",
                                "aesthetics_score", "breed_prob",       "focus_score_advanced", "crop_long_px"};
        s.photo = {{16, "i.shot_type"},
                   {17, "i.country"},
                   {20, "i.country_code"},
                   {21, "CAST(i.captured_at AS VARCHAR)"},
                   {22, "i.rating"},
                   {23, "i.color_label"},
                   {25, "i.catalog"},
                   {26, "i.camera_make"},
                   {27, "i.camera_model"},
                   {28, "i.lens"},
                   {29, "i.focal_mm"},
                   {30, "i.iso"},
                   {31, "i.aperture"},
                   {32, "i.shutter_speed"},
                   {34, "COALESCE(i.thumb_version, 0)"},
                   {35, "COALESCE(i.display_version, 0)"},
                   {37, "i.edited"},
                   {38, "i.rel_dir"},
                   {39, "i.session_id"},
                   {40, "COALESCE(i.location_manual, FALSE)"},
                   {48, "i.lat"},
                   {49, "i.lon"}};
        // The place label is column 19 of full_record_columns; it is kept apart from the numbered
        // photo expressions above.
        s.place_label = quillo_core::collections::place_label_sql("i");
        return s;
    }();
    return split;
}

// The stored columns of the box table that full_record_columns draws on, as bare names without
// alias or expression. Both candidate lists are named because column 15 chooses between them. A
// new `d.` column used there needs its name here too.
std::string full_record_detection_columns() {
    return "id, image_id, animal_class, state, validated_species, bbox_x, bbox_y, bbox_w, bbox_h, focus_score, "
           "focus_label, iucn_rarity_score, candidates_geo, candidates, created_at, manual, rtdetr_confidence, "
           "aesthetics_score, insect_gated, breed, breed_prob, focus_score_advanced, focus_label_advanced, "
           "blur_gated, eye_info, validated_taxonomy, out_of_frame, low_quality, low_quality_gated, crop_long_px, "
           "validated_form, breed_alts, breed_manual";
}

// The counterpart for the photo table, again as bare names. `id` is listed although the record
// does not output it, since it is what a box's `image_id` refers to.
std::string full_record_image_columns() {
    return "id, lr_id, lr_path, thumbnail_path, shot_type, country, location, geo_city, country_code, captured_at, "
           "rating, color_label, catalog, camera_make, camera_model, lens, focal_mm, iso, aperture, shutter_speed, "
           "thumb_version, display_version, edited, rel_dir, session_id, location_manual, lat, lon";
}

// write_tree_record reads these by position, from 0 for `lr_id` to 18 for `location`. The
// aesthetics score has no COALESCE here, unlike in full_record_columns, so a box without a score
// stays NULL in the tree where the full record reads 0. The text goes through fmt, so a literal
// brace in the SQL would have to be doubled.
std::string tree_record_columns() {
    // The ranks are read from the top candidate's taxonomy alone, so the
    // rows carry a short text instead of the whole stored list. TRY: a
    // stored list that is not JSON gives no ranks instead of failing the
    // whole page.
    return fmt::format(
        "i.lr_id, d.image_id, COALESCE(i.thumb_version, 0), d.state, d.animal_class, d.validated_species, "
        "i.catalog, i.rating, i.color_label, i.country, CAST(i.captured_at AS VARCHAR), d.iucn_rarity_score, "
        "i.rel_dir, i.session_id, CAST(TRY(json_extract(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "'$[0].taxonomy')) AS VARCHAR), d.focus_label_advanced, d.validated_taxonomy, d.aesthetics_score, {} AS "
        "location",
        quillo_core::collections::place_label_sql("i"));
}

namespace {

// What both forms of a record read from the row before writing it: the
// box's keys, its state, its candidates parsed and the species number taken
// from the first of them, the mappable point, the breed alternatives. None
// when the row lacks a key, and then it gives no record.
struct RecordHead {
    // full_record and write_card_records unpack this struct by position, so the order of its
    // members matters: swapping two of the same type, such as `lat` and `lon`, would still compile
    // and exchange their values.
    std::int64_t id = 0, image_id = 0;
    std::string lr_id, animal_class, state;
    std::optional<std::string> validated, lr_path;
    json candidates, breed_alts;
    bool sorted = false;  // the candidates were read into the caller's SortedJson, not `candidates`
    std::optional<std::uint32_t> number;
    std::optional<double> lat, lon;
};

// With `sorted`, the candidates are read into it when its reader takes
// them (the text form writes them from there), else into the document.
std::optional<RecordHead> record_head(const Row& row, const SpeciesNumberMap& numbers, SortedJson* sorted = nullptr) {
    const auto id = row.opt_i64(0);
    const auto image_id = row.opt_i64(1);
    auto lr_id = row.opt_str(2);
    auto animal_class = row.opt_str(5);
    // Checked before the candidates are parsed, so a row that gives no record costs little.
    if (!id || !image_id || !lr_id || !animal_class) return std::nullopt;
    RecordHead h;
    h.id = *id;
    h.image_id = *image_id;
    h.lr_id = std::move(*lr_id);
    h.animal_class = std::move(*animal_class);
    // A box written before states existed is still waiting for review.
    h.state = row.opt_str(6).value_or("to_review");
    h.validated = row.opt_str(7);

    const auto stored = row.opt_str(15);
    // A box without stored candidates reads as an empty list, whereas a text that does not parse
    // becomes null below.
    const std::string_view candidates_text = stored ? std::string_view(*stored) : std::string_view("[]");
    std::string_view genus, epithet;
    if (sorted && sorted->read(candidates_text)) {
        // `h.candidates` stays null on this path, so the array check further down fails and the
        // names found here stand.
        h.sorted = true;
        genus = sorted->first_member_text("taxonomy", "genus").value_or("");
        epithet = sorted->first_member_text("taxonomy", "species").value_or("");
    } else {
        // With exceptions turned off, a text that is not JSON gives a discarded value. It is
        // replaced by null, which can be written into the record.
        h.candidates = json::parse(candidates_text, nullptr, false);
        if (h.candidates.is_discarded()) h.candidates = nullptr;
    }
    // The two names become views into `h.candidates`, which must stay unchanged until
    // species_number_key has built its key from them. A first candidate without a taxonomy leaves
    // both empty, and an undecided box then has no number.
    if (h.candidates.is_array() && !h.candidates.empty() && h.candidates[0].is_object()) {
        auto tax = h.candidates[0].find("taxonomy");
        if (tax != h.candidates[0].end()) {
            genus = string_member(*tax, "genus");
            epithet = string_member(*tax, "species");
        }
    }
    h.number = species_number(numbers, species_number_key(h.state, h.validated, genus, epithet));
    // Latitude and longitude are set together or not at all, so a record does not carry half a
    // point. A pair that is_mappable refuses reads like an absent one.
    if (auto la = row.opt_f64(48), lo = row.opt_f64(49); la && lo && quillo_core::geo::is_mappable(*la, *lo)) {
        h.lat = *la;
        h.lon = *lo;
    }
    h.breed_alts = nullptr;
    // Alternatives that do not parse become null like absent ones, and the record goes on without
    // them.
    if (auto alts = row.opt_str(56)) {
        h.breed_alts = json::parse(*alts, nullptr, false);
        if (h.breed_alts.is_discarded()) h.breed_alts = nullptr;
    }
    h.lr_path = row.opt_str(3);
    return h;
}

}  // namespace

std::optional<json> full_record(const Row& row, const SpeciesNumberMap& numbers, bool compact) {
    auto head = record_head(row, numbers);
    if (!head) return std::nullopt;
    // These names refer to the members of `head`, so the moves further down take the values out of
    // it. No SortedJson was passed to record_head, so `sorted` is false and the candidates are in
    // the document.
    auto& [id, image_id, lr_id, animal_class, state, validated, lr_path, candidates, breed_alts, sorted, number, la, lo] =
        *head;
    json lat = la ? json(*la) : json(), lon = lo ? json(*lo) : json();

    // Built member by member: a document built from a list of pairs makes
    // each pair a two-element array first.
    json r = json::object();
    // The object is a map sorted by key, so the order of the calls below does not show in the
    // output. `emplace` keeps the first value when a key is given twice, so a second call for the
    // same key would have no effect.
    auto& o = r.get_ref<json::object_t&>();
    o.emplace("id", id);
    o.emplace("imageId", image_id);
    o.emplace("lrId", lr_id);
    o.emplace("thumbVersion", non_negative(row, 34));
    o.emplace("displayVersion", non_negative(row, 35));
    o.emplace("lrPath", text(lr_path));
    o.emplace("thumbnailPath", text(row.opt_str(4)));
    o.emplace("animalClass", animal_class);
    o.emplace("state", state);
    o.emplace("validatedSpecies", text(validated));
    o.emplace("bboxX", number_or_null(row.f64(8)));
    o.emplace("bboxY", number_or_null(row.f64(9)));
    o.emplace("bboxW", number_or_null(row.f64(10)));
    o.emplace("bboxH", number_or_null(row.f64(11)));
    o.emplace("focusScore", number_or_null(row.opt_f64(12)));
    o.emplace("focusLabel", text(row.opt_str(13)));
    o.emplace("iucnRarityScore", number_or_null(row.opt_f64(14)));
    o.emplace("candidates", std::move(candidates));
    o.emplace("shotType", text(row.opt_str(16)));
    o.emplace("country", text(row.opt_str(17)));
    o.emplace("createdAt", text(row.opt_str(18)));
    o.emplace("location", text(row.opt_str(19)));
    o.emplace("countryCode", text(row.opt_str(20)));
    o.emplace("capturedAt", text(row.opt_str(21)));
    o.emplace("rating", integer(row.opt_i64(22)));
    o.emplace("colorLabel", text(row.opt_str(23)));
    o.emplace("manual", row.boolean(24));
    o.emplace("catalog", text(row.opt_str(25)));
    o.emplace("cameraMake", text(row.opt_str(26)));
    o.emplace("cameraModel", text(row.opt_str(27)));
    o.emplace("lens", text(row.opt_str(28)));
    o.emplace("focalLength", number_or_null(row.opt_f64(29)));
    o.emplace("iso", text(row.opt_str(30)));
    o.emplace("aperture", text(row.opt_str(31)));
    o.emplace("shutterSpeed", text(row.opt_str(32)));
    o.emplace("rtdetrConfidence", number_or_null(row.opt_f64(33)));
    o.emplace("speciesNum", number ? json(*number) : json());
    o.emplace("aesthetics", number_or_null(row.f64(36)));
    o.emplace("edited", boolean(row.opt_bool(37)));
    o.emplace("relDir", text(row.opt_str(38)));
    o.emplace("sessionId", integer(row.opt_i64(39)));
    o.emplace("locationManual", row.boolean(40));
    o.emplace("insectGated", row.boolean(41));
    o.emplace("breed", text(row.opt_str(42)));
    o.emplace("breedProb", number_or_null(row.opt_f64(43)));
    o.emplace("focusScoreAdvanced", number_or_null(row.opt_f64(44)));
    o.emplace("focusLabelAdvanced", text(row.opt_str(45)));
    o.emplace("blurGated", row.boolean(46));
    o.emplace("eyeInfo", eye_info_json(row.opt_str(47)));
    o.emplace("lat", std::move(lat));
    o.emplace("lon", std::move(lon));
    o.emplace("validatedTaxonomy", text(row.opt_str(50)));
    o.emplace("outOfFrame", row.boolean(51));
    o.emplace("lowQuality", boolean(row.opt_bool(52)));
    o.emplace("lowQualityGated", row.boolean(53));
    o.emplace("cropLongPx", integer(row.opt_i64(54)));
    o.emplace("validatedForm", text(row.opt_str(55)));
    o.emplace("breedAlts", std::move(breed_alts));
    o.emplace("breedManual", row.boolean(57));
    // Derived while the path is still at hand, under a key of its own, so the file name survives
    // when compact_record erases `lrPath`.
    o.emplace("filename", text(filename_of(lr_path)));
    if (compact) compact_record(r);
    return r;
}

// Writes both forms without building the record as a document. Members, values and null rules have
// to match full_record and compact_record, so a change to one side belongs in the other as well.
// False means that the row lacked a key, and it is returned before either text is touched.
bool write_card_records(const Row& row, const SpeciesNumberMap& numbers, std::string& full, std::string& compact) {
    // Its storage is kept from one record to the next.
    thread_local SortedJson sorted;
    auto head = record_head(row, numbers, &sorted);
    if (!head) return false;
    auto& [id, image_id, lr_id, animal_class, state, validated, lr_path, candidates, breed_alts, read_sorted, number, lat,
           lon] = *head;

    JsonText f(full), c(compact);
    // Each member goes into both texts, but for the camera facts and paths,
    // which the compact record leaves out; the keys are in byte order, as a
    // document of the record dumps them.
    bool first = true;
    // The opening brace comes with the first member, whose separator is a brace where later ones
    // have a comma. That member must therefore go into both texts: were it left out of the compact
    // one, that text would begin with a comma. Names are written as given, without escaping.
    auto key = [&](std::string_view name, bool in_compact) {
        const char* sep = first ? "{\"" : ",\"";
        f.raw(sep);
        f.raw(name);
        f.raw("\":");
        if (in_compact) {
            c.raw(sep);
            c.raw(name);
            c.raw("\":");
        }
        first = false;
    };
    // Hides the file-level `text` inside this function: it writes a member into the texts instead
    // of returning a value. Where `in_compact` is false, neither the key nor the value reaches the
    // compact text, since one without the other would break it.
    auto text = [&](std::string_view name, const std::optional<std::string>& v, bool in_compact = true) {
        key(name, in_compact);
        f.text(v);
        if (in_compact) c.text(v);
    };
    auto number_member = [&](std::string_view name, std::optional<double> v, bool in_compact = true) {
        key(name, in_compact);
        // The same rule as in number_or_null, so the text and the document forms agree on NaN and
        // infinity.
        if (v && std::isfinite(*v)) {
            f.number(*v);
            if (in_compact) c.number(*v);
        } else {
            f.null();
            if (in_compact) c.null();
        }
    };
    auto integer_member = [&](std::string_view name, std::optional<std::int64_t> v) {
        key(name, true);
        f.integer(v);
        c.integer(v);
    };
    auto boolean_member = [&](std::string_view name, std::optional<bool> v) {
        key(name, true);
        if (v) {
            f.boolean(*v);
            c.boolean(*v);
        } else {
            f.null();
            c.null();
        }
    };
    auto value_member = [&](std::string_view name, const json& v) {
        key(name, true);
        f.value(v);
        c.value(v);
    };

    // The order is kept by hand, so a new member has to be put where its key sorts. Byte order
    // places capitals before small letters: `thumbVersion` comes before `thumbnailPath`, because V
    // is less than n. The column numbers are those of full_record_columns.
    number_member("aesthetics", row.f64(36));
    text("animalClass", animal_class);
    text("aperture", row.opt_str(31), false);
    number_member("bboxH", row.f64(11));
    number_member("bboxW", row.f64(10));
    number_member("bboxX", row.f64(8));
    number_member("bboxY", row.f64(9));
    boolean_member("blurGated", row.boolean(46));
    text("breed", row.opt_str(42));
    value_member("breedAlts", breed_alts);
    boolean_member("breedManual", row.boolean(57));
    number_member("breedProb", row.opt_f64(43));
    text("cameraMake", row.opt_str(26), false);
    text("cameraModel", row.opt_str(27), false);
    // The compact record keeps the first candidate alone, which the species
    // number was taken from.
    key("candidates", true);
    // If the reader took the text, `candidates` is null and the list has to come from the reader;
    // otherwise it comes from the parsed document.
    if (read_sorted) {
        sorted.write(f);
        sorted.write_first(c);
    } else {
        f.value(candidates);
        // A list of three shrinks to a list of one and stays an array. An empty list, a single
        // candidate or null goes through unchanged, which is also what compact_record leaves.
        if (candidates.is_array() && candidates.size() > 1)
            c.value(json::array({candidates[0]}));
        else
            c.value(candidates);
    }
    text("capturedAt", row.opt_str(21));
    text("catalog", row.opt_str(25));
    text("colorLabel", row.opt_str(23));
    text("country", row.opt_str(17));
    text("countryCode", row.opt_str(20));
    text("createdAt", row.opt_str(18));
    integer_member("cropLongPx", row.opt_i64(54));
    integer_member("displayVersion", non_negative(row, 35));
    boolean_member("edited", row.opt_bool(37));
    value_member("eyeInfo", eye_info_json(row.opt_str(47)));
    text("filename", filename_of(lr_path));
    number_member("focalLength", row.opt_f64(29), false);
    text("focusLabel", row.opt_str(13));
    text("focusLabelAdvanced", row.opt_str(45));
    number_member("focusScore", row.opt_f64(12));
    number_member("focusScoreAdvanced", row.opt_f64(44));
    integer_member("id", id);
    integer_member("imageId", image_id);
    boolean_member("insectGated", row.boolean(41));
    text("iso", row.opt_str(30), false);
    number_member("iucnRarityScore", row.opt_f64(14));
    number_member("lat", lat);
    text("lens", row.opt_str(28), false);
    text("location", row.opt_str(19));
    boolean_member("locationManual", row.boolean(40));
    number_member("lon", lon);
    boolean_member("lowQuality", row.opt_bool(52));
    boolean_member("lowQualityGated", row.boolean(53));
    text("lrId", lr_id);
    text("lrPath", lr_path, false);
    boolean_member("manual", row.boolean(24));
    boolean_member("outOfFrame", row.boolean(51));
    integer_member("rating", row.opt_i64(22));
    text("relDir", row.opt_str(38));
    number_member("rtdetrConfidence", row.opt_f64(33));
    integer_member("sessionId", row.opt_i64(39));
    text("shotType", row.opt_str(16));
    text("shutterSpeed", row.opt_str(32), false);
    // Widened from 32 bits unsigned to 64 bits signed, which holds each possible number without
    // turning it negative.
    integer_member("speciesNum", number ? std::optional<std::int64_t>(*number) : std::nullopt);
    text("state", state);
    integer_member("thumbVersion", non_negative(row, 34));
    text("thumbnailPath", row.opt_str(4), false);
    text("validatedForm", row.opt_str(55));
    text("validatedSpecies", validated);
    text("validatedTaxonomy", row.opt_str(50));
    f.raw("}");
    c.raw("}");
    return true;
}

// The keys erased here must be the ones write_card_records passes with `in_compact` false, or the
// two compact forms drift apart. Erasing an absent key does nothing, so compacting a record a
// second time leaves it as it is.
void compact_record(json& record) {
    // The species number was taken from the first candidate, which stays.
    if (auto c = record.find("candidates"); c != record.end() && c->is_array() && c->size() > 1)
        c->erase(c->begin() + 1, c->end());
    for (const char* key : {"cameraMake", "cameraModel", "lens", "focalLength", "iso", "aperture", "shutterSpeed",
                            "lrPath", "thumbnailPath"})
        record.erase(key);
}

// Writes the members straight into `out`, reading by the positions of tree_record_columns. The
// keys are checked before the first write, so a row that returns false leaves `out` as it was.
bool write_tree_record(const Row& row, JsonText& out, TreeRanks& ranks,
                       const std::function<void(std::string_view taxonomy)>& defer) {
    const auto lr_id = row.opt_text(0);
    const auto image_id = row.opt_i64(1);
    const auto animal_class = row.opt_text(4);
    if (!lr_id || !image_id || !animal_class) return false;

    // Keys in byte order, as a document of the record would dump them.
    out.raw("{\"aesthetics\":");
    out.number(row.opt_f64(17));
    out.raw(",\"animalClass\":");
    out.text(*animal_class);
    out.raw(",\"candidates\":");
    const auto taxonomy = row.opt_text(14);
    // The key is already in `out`, so its value has to be accounted for at this point: either
    // `ranks` writes it at once, or `defer` receives the taxonomy text to settle it. The
    // dereference counts on `read` answering `ranks` for a row without a taxonomy.
    if (ranks.read(taxonomy) == TreeRanks::Read::ranks)
        ranks.write_candidates(out);
    else
        defer(*taxonomy);
    // The text columns by key, in key order.
    static constexpr std::pair<std::string_view, std::size_t> kTexts[] = {{",\"capturedAt\":", 10},
                                                                          {",\"catalog\":", 6},
                                                                          {",\"colorLabel\":", 8},
                                                                          {",\"country\":", 9},
                                                                          {",\"focusLabelAdvanced\":", 15}};
    // Each name already carries its comma, quotes and colon, so it is written as it stands. The
    // numbers are positions in tree_record_columns, and the five keys sort between `candidates`
    // and `imageId`, which is why one loop can write them here.
    for (const auto& [key, col] : kTexts) {
        out.raw(key);
        out.text(row.opt_text(col));
    }
    out.raw(",\"imageId\":");
    out.integer(*image_id);
    out.raw(",\"iucnRarityScore\":");
    out.number(row.opt_f64(11));
    out.raw(",\"location\":");
    out.text(row.opt_text(18));
    out.raw(",\"lrId\":");
    out.text(*lr_id);
    out.raw(",\"rating\":");
    out.integer(row.opt_i64(7));
    out.raw(",\"relDir\":");
    out.text(row.opt_text(12));
    out.raw(",\"sessionId\":");
    out.integer(row.opt_i64(13));
    out.raw(",\"state\":");
    // The same default that record_head gives a box without a state, so the tree and the full
    // record agree on it.
    out.text(row.opt_text(3).value_or("to_review"));
    out.raw(",\"thumbVersion\":");
    out.integer(row.i64(2));
    out.raw(",\"validatedSpecies\":");
    out.text(row.opt_text(5));
    out.raw(",\"validatedTaxonomy\":");
    out.text(row.opt_text(16));
    out.raw("}");
    return true;
}

}  // namespace quillo_tauri::server::detections
