/*
 * Reads every detection with its photo row from the database and turns it into columns of small
 * ids. Chunks are folded in parallel, each part with its own text table and its own memo of
 * derived values, so the parts share nothing while they run. The build then translates the ids of
 * the parts into one table, numbers the photos and reorders the rows so that the boxes of a photo
 * are adjacent. Photo totals come from separate queries, because photos without detections have no
 * row here.
 */
#include "core/home_index/stats_facts.h"

#include <fmt/format.h>

#include "core/review/collections/animal_group.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/review/collections/species_key.h"
#include "core/taxonomy/species_current.h"
#include "core/text/text.h"

namespace quillo_core::home_index {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// What a distinct combination of decision and top candidate gives.
struct Derived {
    // The ids point into the text table of the part that made them and mean nothing in another
    // part. kNone says that the row has no such value.
    std::uint32_t current_name = kNone, species_key = kNone, family = kNone, lineage = kNone,
                  lineage_species = kNone;
    std::uint8_t section = 0;
};

// Reptiles and amphibians share code 3. An unknown or empty group gives 0, which casts no vote for
// a section later.
std::uint8_t section_of_group(std::string_view group) {
    if (group == "bird") return 1;
    if (group == "mammal") return 2;
    if (group == "insect") return 4;
    if (group == "reptiles" || group == "amphibian") return 3;
    if (group == "marine animals") return 5;
    return 0;
}

// A text member of a JSON object text; "" when missing or not text.
std::string member(const std::optional<std::string>& json_text, const char* key) {
    if (!json_text) return {};
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends as "" like a missing member.
    auto j = nlohmann::json::parse(*json_text, nullptr, false);
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return std::string(taxonomy::trim_unicode(it->get<std::string>()));
}

std::optional<std::string> opt_copy(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The length in front keeps neighbouring parts apart: "a","bc" gives "1:a2:bc" and "ab","c" gives
// "2:ab1:c". A missing value gives "-:", distinct from an empty text, which gives "0:".
void append_key_part(std::string& key, std::string_view v, bool present = true) {
    key += present ? std::to_string(v.size()) : std::string("-");
    key += ':';
    key += v;
}

}  // namespace

// `image_id` and `det_id` run parallel to the rows of `facts`. They are needed only until the
// build has numbered and ordered the photos, so they stay out of the facts themselves.
struct StatsPart {
    StatsFacts facts = StatsFacts::empty(0);
    std::vector<std::optional<std::int64_t>> image_id;
    std::vector<std::int64_t> det_id;
    std::unordered_map<std::string, Derived> facts_memo;
};

// The order of the selected columns is a contract with `fold_stats`, which reads them by position
// 0 to 12. The left join keeps boxes whose photo row is gone, and column 11 tells them apart.
// Column 6 carries the candidates text only for confirmed rows whose validated taxonomy has no
// class text, so that long texts are not sent for rows that do not need them.
std::string stats_query_sql() {
    const char* ident =
        "(((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL "
        "OR d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected')";
    // One malformed candidates text would fail the whole statement: TRY
    // reads it as missing instead.
    return fmt::format(
        "SELECT d.image_id, d.rtdetr_confidence, d.state, ({}), d.validated_species, d.animal_class, CASE WHEN "
        "d.state IN ('validated','overridden') AND COALESCE(CASE WHEN json_valid(d.validated_taxonomy) THEN CASE "
        "WHEN json_type(d.validated_taxonomy, '$.class') = 'VARCHAR' THEN json_extract_string(d.validated_taxonomy, "
        "'$.class') END END, '') = '' THEN COALESCE(d.candidates, '[]') END, "
        "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
        "['$[0].taxonomy.kingdom','$[0].taxonomy.phylum','$[0].taxonomy.class','$[0].taxonomy.order', "
        "'$[0].taxonomy.family','$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label'])), "
        "d.validated_taxonomy, i.catalog, i.country, (i.id IS NOT NULL), d.id FROM detections d LEFT JOIN images i "
        "ON d.image_id = i.id",
        ident);
}

// Appends one entry to every column for each row of the chunk, whatever is missing in it, so that
// an index means the same box in all of them.
void fold_stats(StatsPart& part, const db::Chunk& c) {
    StatsFacts& f = part.facts;
    Strs& s = f.strs;
    for (std::size_t r = 0; r < c.size(); ++r) {
        // Every text of the row is copied out of the chunk before anything
        // is interned: interning may move the texts of the table.
        const auto image = c.opt_i64(0, r);
        const auto state = opt_copy(c.opt_text(2, r));
        const bool identified = c.opt_bool(3, r).value_or(false);
        const auto validated_species = opt_copy(c.opt_text(4, r));
        const auto animal_class = opt_copy(c.opt_text(5, r));
        const auto decided_candidates = opt_copy(c.opt_text(6, r));
        const C::ListStrs top_views = C::list_strs(c, 7, r);
        std::array<std::string, 8> top;
        // A missing entry, or a missing list, must end as "" here, because the tests below ask
        // only whether a text is empty.
        for (std::size_t k = 0; k < top.size(); ++k) top[k] = std::string(top_views[k].value_or(std::string_view{}));
        const auto validated_taxonomy = opt_copy(c.opt_text(8, r));
        const bool photo_exists = c.opt_bool(11, r).value_or(false);

        const std::string st = state.value_or("");
        const bool confirmed = st == "validated" || st == "overridden";
        const std::string& label = top[7];
        std::uint8_t flags = 0;
        if (confirmed) flags |= stats_flag::kConfirmed;
        // At most one of these two flags and the confirmed flag is set, since each asks for a
        // different value of the same state.
        if (st == "to_review") flags |= stats_flag::kToReview;
        if (st == "rejected") flags |= stats_flag::kRejected;
        if (identified) flags |= stats_flag::kIdentified;
        if (confirmed || (validated_species && !validated_species->empty()) || !label.empty())
            flags |= stats_flag::kNamesSpecies;
        if (photo_exists) flags |= stats_flag::kPhotoExists;
        // This looks at the values as read, before any default: an empty class text is not
        // missing, but a NULL one is.
        if (!animal_class || !state || !image) flags |= stats_flag::kSomethingNull;

        std::string key;
        append_key_part(key, confirmed ? "1" : "0");
        append_key_part(key, validated_species.value_or(""), validated_species.has_value());
        for (const auto& t : top) append_key_part(key, t);
        append_key_part(key, validated_taxonomy.value_or(""), validated_taxonomy.has_value());
        // The texts the memo holds ids of are this part's own.
        auto [it, fresh] = part.facts_memo.try_emplace(std::move(key));
        // The same species comes back in many rows, so the costly name, key and lineage work runs
        // once per distinct key and later rows copy the ids.
        if (fresh) {
            Derived d;
            const std::string name_source =
                confirmed && validated_species && !validated_species->empty() ? *validated_species : label;
            // The name ends before the first bracket: "Red Fox (Vulpes vulpes)" becomes "Red Fox".
            // Without a bracket `find` gives npos and the whole text is kept.
            const std::string name(taxonomy::trim_unicode(std::string_view(name_source).substr(0, name_source.find('('))));
            if (!name.empty()) d.current_name = s.intern_str(species_current::current_name(name));
            const auto skey = collections::species_key(confirmed, validated_species, top[5], top[6], label);
            if (skey) {
                d.species_key = s.intern_str(*skey);
                std::string cls = confirmed ? member(validated_taxonomy, "class") : std::string();
                std::string fam;
                // Class and family are taken as a pair from one source. A decision without a class
                // gives up its family too, so that a family is never joined to the class of
                // another source.
                if (!cls.empty()) {
                    fam = member(validated_taxonomy, "family");
                } else {
                    cls = top[2];
                    fam = top[4];
                }
                if (auto g = collections::group_for_taxon(cls, fam))
                    d.section = section_of_group(*g);
                else
                    d.section = section_of_group(animal_class.value_or(""));
                if (!fam.empty()) d.family = s.intern_str(fam);
            }
            // The candidate's species is only the second word of the name: "Vulpes" and "vulpes"
            // give "Vulpes vulpes". Without a genus the species text stands alone.
            const std::string species_entry = !top[5].empty() && !top[6].empty() ? top[5] + " " + top[6] : top[6];
            const collections::TaxonomyChain chain = collections::taxonomy_chain_for_detection(
                st, validated_species, {top[0], top[1], top[2], top[3], top[4], top[5], species_entry},
                validated_taxonomy);
            // A chain with neither its first nor its last entry leaves the lineage at kNone, and
            // the box then adds to no lineage count.
            if (!chain[0].empty() || !chain[6].empty()) {
                std::string joined;
                for (std::size_t k = 0; k < chain.size(); ++k) {
                    // The separator keeps the levels apart, and empty levels keep their place, so
                    // chains that differ only in which level a text stands at get different ids.
                    if (k) joined += '\x1f';
                    joined += chain[k];
                }
                d.lineage = s.intern_str(joined);
                d.lineage_species = s.intern_str(chain[6]);
            }
            it->second = d;
        }
        // A copy of the ids is enough from here on, for fresh and remembered rows alike.
        const Derived d = it->second;

        std::string group;
        // A confirmed row is grouped by its decision. Any other row uses the class and family of
        // its top candidate, and the stored animal class only when these give no group.
        if (confirmed) {
            group = collections::group_for_detection(st, validated_species, decided_candidates.value_or("[]"),
                                                     animal_class.value_or(""), validated_taxonomy);
        } else if (auto g = collections::group_for_taxon(top[2], top[4])) {
            group = *g;
        } else {
            group = animal_class.value_or("");
        }

        part.image_id.push_back(image);
        part.det_id.push_back(C::i64(c, 12, r, 0));
        // A placeholder: photo numbers must be the same across parts, so they can be given only
        // after the merge.
        f.photo.push_back(0);
        // NaN stands for a missing confidence, which the floor test of the card lets through.
        f.confidence.push_back(c.opt_f64(1, r) ? static_cast<float>(*c.opt_f64(1, r)) : kNaNf);
        f.flags.push_back(flags);
        f.catalog.push_back(C::str(s, c, 9, r));
        f.country.push_back(C::str(s, c, 10, r));
        f.group.push_back(s.intern_str(group));
        f.current_name.push_back(d.current_name);
        f.species_key.push_back(d.species_key);
        f.section.push_back(d.section);
        f.family.push_back(d.family);
        f.lineage.push_back(d.lineage);
        f.lineage_species.push_back(d.lineage_species);
    }
}

StatsFacts StatsFacts::empty(std::uint64_t generation) {
    StatsFacts f;
    f.generation = generation;
    return f;
}

// An error in any query ends the build and is returned, so a caller gets complete facts or none.
Result<StatsFacts> StatsFacts::build(db::Connection& conn, std::uint64_t generation) {
    StatsFacts out = empty(generation);
    std::vector<std::optional<std::int64_t>> image_id;
    std::vector<std::int64_t> det_id;
    {
        // The inner block ends the stream, its statement and the parts before the connection is
        // used for the counts below, and frees the parts' memory before the sort.
        auto st = TRY(prepare_streamed(conn, stats_query_sql()));
        auto stream = TRY(st.execute_streaming());
        auto parts = TRY(par_consume<StatsPart>(
            stream, [&] { return StatsPart{empty(generation), {}, {}, {}}; }, fold_stats));
        for (auto& p : parts) {
            // `t` maps a part's text id to the merged one. If "bird" is id 0 in a part and already
            // id 4 in the merged table, t[0] is 4. A column of ids has to go through `ids`; only
            // plain values may be inserted as they are.
            std::vector<std::uint32_t> t;
            t.reserve(p.facts.strs.strs.size());
            for (const auto& text : p.facts.strs.strs) t.push_back(out.strs.intern_str(text));
            auto ids = [&](std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& from) {
                for (auto id : from) to.push_back(id == kNone ? kNone : t[id]);
            };
            out.photo.insert(out.photo.end(), p.facts.photo.begin(), p.facts.photo.end());
            out.confidence.insert(out.confidence.end(), p.facts.confidence.begin(), p.facts.confidence.end());
            out.flags.insert(out.flags.end(), p.facts.flags.begin(), p.facts.flags.end());
            out.section.insert(out.section.end(), p.facts.section.begin(), p.facts.section.end());
            ids(out.catalog, p.facts.catalog);
            ids(out.country, p.facts.country);
            ids(out.group, p.facts.group);
            ids(out.current_name, p.facts.current_name);
            ids(out.species_key, p.facts.species_key);
            ids(out.family, p.facts.family);
            ids(out.lineage, p.facts.lineage);
            ids(out.lineage_species, p.facts.lineage_species);
            image_id.insert(image_id.end(), p.image_id.begin(), p.image_id.end());
            det_id.insert(det_id.end(), p.det_id.begin(), p.det_id.end());
        }
    }
    // Photo numbers and text ids are 32 bits wide and kNone is reserved, so the row count is
    // checked before the casts below.
    if (out.size() >= kNone) return fail("{} detections are more than the facts hold", out.size());
    // Photos numbered in order of first appearance; rows without a photo id last.
    std::unordered_map<std::int64_t, std::uint32_t> numbers;
    // The map's size before the insert is the next free number: photo ids 40, 12, 40 become 0, 1,
    // 0.
    for (std::size_t r = 0; r < image_id.size(); ++r)
        if (image_id[r])
            out.photo[r] = numbers.try_emplace(*image_id[r], static_cast<std::uint32_t>(numbers.size())).first->second;
    // All rows without a photo id share this number and look like one photo to the passes. They do
    // no harm to the counts, since they have no photo row and carry the flag for a missing value.
    const auto none_number = static_cast<std::uint32_t>(numbers.size());
    for (std::size_t r = 0; r < image_id.size(); ++r)
        if (!image_id[r]) out.photo[r] = none_number;
    // The extra 1 makes room for the number of the rows without a photo id.
    const auto order = group_order(out.photo, det_id, numbers.size() + 1).order;
    // Each column must go through the same order exactly once. A column left out here or in the
    // three calls below would pair its values with other boxes.
    for (auto* col : {&out.photo, &out.catalog, &out.country, &out.group, &out.current_name, &out.species_key,
                      &out.family, &out.lineage, &out.lineage_species})
        permute(*col, order);
    permute(out.confidence, order);
    permute(out.flags, order);
    permute(out.section, order);

    out.photo_total = static_cast<std::uint64_t>(TRY(conn.query_i64("SELECT COUNT(*) FROM images")).value_or(0));
    // Photos without a catalog are in `photo_total` but in none of these counts, so the counts may
    // add up to less than the total.
    auto counts = TRY(conn.query("SELECT catalog, COUNT(*) FROM images WHERE catalog IS NOT NULL GROUP BY 1"));
    TRY(counts.for_each([&](const db::Row& row) {
        out.catalog_photos[row.str(0)] = row.i64(1);
        return true;
    }));
    return out;
}

}  // namespace quillo_core::home_index
