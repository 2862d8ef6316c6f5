#include "app/review/columnar.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/review/record.h"
#include "core/review/collections/places.h"
#include "core/support/float_cast.h"

namespace quillo_tauri::server::detections {

namespace db = quillo_core::db;
using nlohmann::json;
using quillo_core::Result;

namespace {

constexpr std::string_view kShown = "COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates)";

// A box written before states existed is still waiting for review.
std::string state_of(const db::Row& row, std::size_t col) { return row.opt_str(col).value_or("to_review"); }

json text(const std::optional<std::string>& s) { return s ? json(*s) : json(); }
json position(const std::optional<std::size_t>& p) { return p ? json(*p) : json(); }

// The row's id, photo and photo identifier, which every form needs.
struct RowKeys {
    std::int64_t id;
    std::int64_t image_id;
    std::string lr_id;
};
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
        auto [it, fresh] = map_.try_emplace(image_id, map_.size());
        return {it->second, fresh};
    }

private:
    std::unordered_map<std::int64_t, std::size_t> map_;
};

// A number table: values looked up by their JSON text, so 3 and 3.0 differ.
class NumberTable {
public:
    std::size_t idx(json value) {
        std::string key = value.dump();
        auto [it, fresh] = positions_.try_emplace(std::move(key), values_.size());
        if (fresh) values_.push_back(std::move(value));
        return it->second;
    }
    json values() const { return values_; }

private:
    std::unordered_map<std::string, std::size_t> positions_;
    json values_ = json::array();
};

// The box centre along one axis, in thousandths of the picture.
std::int64_t centre_milli(float origin, float size) {
    float c = std::clamp(origin + 0.5f * size, 0.0f, 1.0f);
    return quillo_core::float_cast::to_i64(std::round(static_cast<double>(c * 1000.0f)));
}

float coord(const db::Row& row, std::size_t col) {
    const double v = row.f64(col);
    return static_cast<float>(v);
}

// ------------------------------------------------------------ triage candidates

struct TriCand {
    std::optional<std::string> label, common_name, cls, family, genus, species;
    std::optional<double> confidence;
};

// An optional text member: absent or null is none; another type refuses the list.
bool opt_text(const json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The displayed list read as candidates; none when it is not such a list.
std::optional<std::vector<TriCand>> parse_candidates(const std::string& stored) {
    json doc = json::parse(stored, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<TriCand> out;
    out.reserve(doc.size());
    for (const auto& c : doc) {
        if (!c.is_object()) return std::nullopt;
        TriCand t;
        if (!opt_text(c, "label", t.label) || !opt_text(c, "commonName", t.common_name)) return std::nullopt;
        if (auto tax = c.find("taxonomy"); tax != c.end() && !tax->is_null()) {
            if (!tax->is_object()) return std::nullopt;
            if (!opt_text(*tax, "class", t.cls) || !opt_text(*tax, "family", t.family) ||
                !opt_text(*tax, "genus", t.genus) || !opt_text(*tax, "species", t.species))
                return std::nullopt;
        }
        if (auto conf = c.find("confidence"); conf != c.end() && !conf->is_null()) {
            if (!conf->is_number()) return std::nullopt;
            t.confidence = conf->get<double>();
        }
        out.push_back(std::move(t));
    }
    return out;
}

using Description = std::array<std::optional<std::size_t>, 6>;

// Label code: 0 when the label is "Genus species (Common name)", 1 when it
// is "Genus species", else 2 plus its position in `names`.
Description describe(const TriCand& c, Interner& names) {
    Description d;
    if (c.label) {
        const bool binomial = c.genus && c.species;
        if (binomial && c.common_name &&
            *c.label == fmt::format("{} {} ({})", *c.genus, *c.species, *c.common_name))
            d[0] = 0;
        else if (binomial && *c.label == fmt::format("{} {}", *c.genus, *c.species))
            d[0] = 1;
        else
            d[0] = 2 + *names.idx(*c.label);
    }
    d[1] = names.idx(c.common_name);
    d[2] = names.idx(c.cls);
    d[3] = names.idx(c.family);
    d[4] = names.idx(c.genus);
    d[5] = names.idx(c.species);
    return d;
}

}  // namespace

// ------------------------------------------------------------ shared pieces

std::optional<std::size_t> Interner::idx(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto it = positions_.find(std::string(*text));
    if (it != positions_.end()) return it->second;
    const std::size_t p = values_.size();
    values_.emplace_back(*text);
    positions_.emplace(values_.back(), p);
    return p;
}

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

Result<json> queue_reply(db::QueryResult& result, const SpeciesNumberMap& numbers) {
    PhotoPositions photos;
    json img = {{"imageId", json::array()},    {"lrId", json::array()},        {"thumbVersion", json::array()},
                {"displayVersion", json::array()}, {"shotType", json::array()},  {"country", json::array()},
                {"location", json::array()},   {"countryCode", json::array()}, {"capturedAt", json::array()},
                {"rating", json::array()},     {"colorLabel", json::array()},  {"catalog", json::array()},
                {"locationManual", json::array()}, {"filename", json::array()}};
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
    json species = json::array();
    using TopKey = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                              std::optional<std::int64_t>>;
    std::map<TopKey, std::size_t> tops;
    std::size_t rows = 0;
    std::optional<quillo_core::Error> failure;

    auto read = result.for_each([&](const db::Row& row) {
        auto keys = row_keys(row, 0, 1, 2);
        if (!keys) {
            failure = std::move(keys).error();
            return false;
        }
        auto [pos, fresh] = photos.place(keys->image_id);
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
        if (label || taxonomy) {
            const auto common = row.opt_str(29);
            const auto catalog_id = row.opt_i64(34);
            auto [it, added] = tops.try_emplace(TopKey{label, common, taxonomy, catalog_id}, tops.size());
            if (added) {
                json tax = nullptr;
                if (taxonomy) {
                    tax = json::parse(*taxonomy, nullptr, false);
                    if (tax.is_discarded()) tax = nullptr;
                }
                species.push_back(json::array({text(label), text(common), std::move(tax),
                                               catalog_id ? json(*catalog_id) : json()}));
            }
            top = it->second;
        }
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
    if (failure) return std::unexpected(std::move(*failure));
    TRY(std::move(read));
    return json{{"format", "queue1"}, {"images", std::move(img)}, {"dets", std::move(dets)},
                {"species", std::move(species)}, {"count", rows}, {"total", rows}};
}

// ------------------------------------------------------------ triage1

std::string triage_columns() {
    return fmt::format(
        "d.id, d.image_id, i.lr_id, i.lr_path, d.animal_class, d.state, d.validated_species, d.bbox_x, d.bbox_y, "
        "d.bbox_w, d.bbox_h, d.breed, d.iucn_rarity_score, d.focus_label_advanced, COALESCE(i.thumb_version, 0), "
        "i.country, {label} AS location, CAST(i.captured_at AS VARCHAR), i.rating, i.color_label, i.catalog, "
        "i.rel_dir, i.session_id, i.lens, i.camera_model, i.focal_mm, {s}",
        fmt::arg("label", quillo_core::collections::place_label_sql("i")), fmt::arg("s", kShown));
}

Result<json> triage_reply(db::QueryResult& result) {
    PhotoPositions photos;
    Interner vals, names;
    NumberTable nums;
    std::map<Description, std::size_t> descriptions;
    json species = json::array();
    std::map<std::vector<std::size_t>, std::size_t> lists;
    json cand_lists = json::array();

    // Photo columns.
    json lr_id = json::array(), filename = json::array(), thumb = json::array(), day = json::array(),
         session = json::array(), country = json::array(), location = json::array(), catalog = json::array(),
         lens = json::array(), camera = json::array(), focal = json::array();
    std::vector<std::optional<std::int32_t>> rating;
    std::vector<std::optional<std::size_t>> color, rel_dir;
    // Detection columns.
    std::vector<std::int64_t> ids, imgs;
    json animal_class = json::array(), state = json::array(), focus_x = json::array(), focus_y = json::array(),
         iucn = json::array(), cands = json::array(), top_conf = json::array();
    std::vector<std::optional<std::string>> validated;
    std::vector<std::optional<std::size_t>> breed, focus_adv;
    std::optional<quillo_core::Error> failure;

    auto read = result.for_each([&](const db::Row& row) {
        auto keys = row_keys(row, 0, 1, 2);
        if (!keys) {
            failure = std::move(keys).error();
            return false;
        }
        auto [pos, fresh] = photos.place(keys->image_id);
        if (fresh) {
            // This order is also the order in which texts and numbers enter the tables.
            lr_id.push_back(keys->lr_id);
            filename.push_back(text(filename_of(row.opt_str(3))));
            thumb.push_back(nums.idx(json(std::max<std::int64_t>(0, row.i64(14)))));
            country.push_back(position(vals.idx(row.opt_str(15))));
            location.push_back(position(vals.idx(row.opt_str(16))));
            auto captured = row.opt_str(17);
            day.push_back(captured ? json(captured->substr(0, 10)) : json());
            auto r = row.opt_i64(18);
            rating.push_back(r && std::in_range<std::int32_t>(*r) ? std::optional<std::int32_t>(*r) : std::nullopt);
            color.push_back(vals.idx(row.opt_str(19)));
            catalog.push_back(position(vals.idx(row.opt_str(20))));
            rel_dir.push_back(vals.idx(row.opt_str(21)));
            auto s = row.opt_i64(22);
            session.push_back(s ? json(*s) : json());
            lens.push_back(position(vals.idx(row.opt_str(23))));
            camera.push_back(position(vals.idx(row.opt_str(24))));
            auto f = row.opt_f64(25);
            focal.push_back(f ? json(nums.idx(json(*f))) : json());
        }

        ids.push_back(keys->id);
        imgs.push_back(static_cast<std::int64_t>(pos));
        animal_class.push_back(position(vals.idx(row.opt_str(4))));
        state.push_back(position(vals.idx(state_of(row, 5))));
        breed.push_back(vals.idx(row.opt_str(11)));
        focus_adv.push_back(vals.idx(row.opt_str(13)));
        validated.push_back(row.opt_str(6));
        focus_x.push_back(centre_milli(coord(row, 7), coord(row, 9)));
        focus_y.push_back(centre_milli(coord(row, 8), coord(row, 10)));
        auto score = row.opt_f64(12);
        iucn.push_back(score ? json(nums.idx(number_or_null(static_cast<float>(*score)))) : json());

        auto parsed = parse_candidates(row.opt_str(26).value_or("[]"));
        if (!parsed) {
            cands.push_back(nullptr);
            top_conf.push_back(nullptr);
            return true;
        }
        top_conf.push_back(parsed->empty() ? json() : number_or_null(parsed->front().confidence));
        std::vector<std::size_t> list;
        list.reserve(parsed->size());
        for (const auto& c : *parsed) {
            Description d = describe(c, names);
            auto [it, added] = descriptions.try_emplace(d, descriptions.size());
            if (added) {
                json entry = json::array();
                for (const auto& v : d) entry.push_back(position(v));
                species.push_back(std::move(entry));
            }
            list.push_back(it->second);
        }
        auto [it, added] = lists.try_emplace(list, lists.size());
        if (added) cand_lists.push_back(list);
        cands.push_back(it->second);
        return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    TRY(std::move(read));

    const std::size_t rows = ids.size();
    json images = {{"lrId", std::move(lr_id)},     {"filename", std::move(filename)},
                   {"thumbVersion", std::move(thumb)}, {"capturedDay", std::move(day)},
                   {"rating", sparse(rating)},     {"sessionId", std::move(session)},
                   {"country", std::move(country)}, {"location", std::move(location)},
                   {"colorLabel", sparse(color)},  {"catalog", std::move(catalog)},
                   {"relDir", sparse(rel_dir)},    {"lens", std::move(lens)},
                   {"cameraModel", std::move(camera)}, {"focalLength", std::move(focal)}};
    json dets = {{"id", delta(ids)},
                 {"img", delta(imgs)},
                 {"animalClass", std::move(animal_class)},
                 {"state", std::move(state)},
                 {"validatedSpecies", sparse(validated)},
                 {"focusX", std::move(focus_x)},
                 {"focusY", std::move(focus_y)},
                 {"breed", sparse(breed)},
                 {"iucnRarityScore", std::move(iucn)},
                 {"focusLabelAdvanced", sparse(focus_adv)},
                 {"cands", std::move(cands)},
                 {"topConf", std::move(top_conf)}};
    return json{{"format", "triage1"},      {"vals", vals.values()},          {"names", names.values()},
                {"nums", nums.values()},    {"species", std::move(species)}, {"candLists", std::move(cand_lists)},
                {"images", std::move(images)}, {"dets", std::move(dets)},   {"count", rows},
                {"total", rows}};
}

}  // namespace quillo_tauri::server::detections
