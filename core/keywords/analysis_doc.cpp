/*
 * Gathers a photo's detection rows, naming languages and chosen names, then turns them into its
 * analysis document. There are two ways to gather, from an open connection or from rows already
 * read, and both fill the same AnalysisFromDb, so the build itself needs no connection. The build
 * first finds the newest date, then makes a record from each row according to its review state.
 * Confirmed rows get their taxon from analysis_taxon, undecided ones from analysis_best_matches.
 */
#include "core/keywords/analysis_doc.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/keywords/analysis_taxon.h"
#include "core/keywords/chosen_names.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace ab = analysis_block;
namespace ms = metadata_sync;

namespace {

// The state alone does not confirm a row: one marked validated or overridden with a missing or
// empty species fails here, and the build then treats it as undecided and gives it best matches.
bool is_confirmed(const store::AnalysisDetectionRow& r) {
    return (r.state == "validated" || r.state == "overridden") && r.validated_species &&
           !r.validated_species->empty();
}

// The confidence the stored candidates give the validated species.
std::optional<float> confidence_for(std::string_view candidates, std::string_view species) {
    // With exceptions off, malformed text parses to a discarded value, which is not an array, so
    // it ends as no confidence.
    auto arr = nlohmann::json::parse(candidates, nullptr, false);
    if (!arr.is_array()) return std::nullopt;
    // Species and labels both pass through binomial_of_label, so they are compared in the same
    // reduced form and not as raw text.
    const std::string want = taxonomy::binomial_of_label(species);
    for (const auto& c : arr) {
        if (!c.is_object()) continue;
        auto label = c.find("label");
        auto conf = c.find("confidence");
        if (label == c.end() || !label->is_string() || conf == c.end() || !conf->is_number()) continue;
        // The first match in stored order wins. Entries lacking a text label or a numeric
        // confidence were skipped above, so they cannot hide a later usable one.
        if (taxonomy::binomial_of_label(label->get<std::string>()) == want) return conf->get<float>();
    }
    return std::nullopt;
}

std::optional<float> as_f32(std::optional<double> v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

// Resolves a single template token. A blank result becomes none, which leaves the document's field
// unset instead of holding an empty string.
std::optional<std::string> summary(std::string_view token, const ms::PhotoFacts& facts) {
    ms::ResolveOptions opts;
    opts.missing = ms::MissingPolicy::Blank;
    opts.multi = ms::MultiPolicy::All;
    auto r = ms::resolve_template(token, facts, opts);
    if (!r.text || r.text->empty()) return std::nullopt;
    return r.text;
}

}  // namespace

std::optional<AnalysisFromDb> load_analysis_rows(db::Connection& conn, std::string_view lr_id,
                                                 std::string_view primary) {
    AnalysisFromDb out;
    out.languages = name_cascade_on(conn, primary);
    auto exists = store::image_exists(conn, lr_id);
    // A failed query and an absent photo both end as none. The reads after this are more lenient:
    // when one fails, its field keeps its default and the rest is still returned.
    if (!exists || !*exists) return std::nullopt;
    if (auto basis = store::frame_basis(conn, lr_id); basis && *basis == "dxo") out.area_frame = "dxoRendering";
    if (auto rows = store::analysis_detection_rows(conn, lr_id)) out.rows = std::move(*rows);
    for (const auto& r : out.rows) {
        // One such row is enough, because a single call loads the choices for all species; hence
        // the break. Keep this test in step with needs_name_choices, or the two ways of gathering
        // would differ.
        if (r.state == "validated" || r.state == "overridden") {
            if (auto c = store::species_name_choices_all(conn)) out.choices = std::move(*c);
            break;
        }
    }
    return out;
}

bool needs_name_choices(std::span<const store::AnalysisDetectionRow> rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const auto& r) { return r.state == "validated" || r.state == "overridden"; });
}

std::optional<AnalysisFromDb> analysis_rows_of(const std::optional<store::PhotoWriteBackRows>& rows,
                                               std::string_view primary, const store::SpeciesNameChoices& choices) {
    if (!rows) return std::nullopt;
    AnalysisFromDb out;
    out.languages = name_cascade_of(primary, rows->name_languages.value_or(""));
    if (rows->frame_basis == "dxo") out.area_frame = "dxoRendering";
    out.rows = rows->detections;
    // The caller's choices are copied only when a row can use them, so the caller must have read
    // them whenever needs_name_choices holds for these rows.
    if (needs_name_choices(out.rows)) out.choices = choices;
    return out;
}

ab::AnalysisDoc analysis_doc_from_parts(taxonomy::TaxonomyDb* db, std::string_view lr_id,
                                        const ms::PhotoFacts& facts, const AnalysisFromDb& data,
                                        const AnalysisAuthor& author) {
    ab::AnalysisDoc doc;
    doc.photo_id = std::string(lr_id);
    // Rejected rows, and rows dropped further down, count towards the date too. It stays unset
    // when no row has one.
    for (const auto& r : data.rows)
        if (r.created_at && (!doc.analysis_date || *r.created_at > *doc.analysis_date)) doc.analysis_date = r.created_at;

    const std::string naming = data.languages.empty() ? std::string() : data.languages.front();
    for (const auto& r : data.rows) {
        ab::DetectionRecord rec;
        rec.detection_id = fmt::format("det:{}", r.id);
        if (r.state == "rejected") {
            rec.status = ab::DetectionStatus::Rejected;
        } else if (is_confirmed(r)) {
            rec.status = ab::DetectionStatus::Validated;
            const std::string& species = *r.validated_species;
            // The chosen name is passed as the common name, which analysis_taxon prefers over the
            // taxonomy's own. No lineage is at hand here, so that function looks it up.
            auto chosen = chosen_name_from_choices(db, species, naming, data.choices);
            auto taxon = analysis_taxon(db, species, chosen, confidence_for(r.candidates, species), data.languages,
                                        std::nullopt);
            // A confirmed subspecies names the taxon below its species.
            if (db && r.validated_form && !r.validated_form->empty() && db->is_form_of(*r.validated_form, species)) {
                // Splits the name at spaces; the test for position 0 skips the empty words that
                // leading or doubled spaces would give. A normalized "Larus fuscus graellsii"
                // yields three words, and the third, "graellsii", becomes the epithet.
                std::string name = taxonomy::normalize_scientific(*r.validated_form);
                std::vector<std::string> words;
                std::string_view rest = name;
                while (!rest.empty()) {
                    auto sp = rest.find(' ');
                    if (sp != 0) words.emplace_back(rest.substr(0, sp));
                    if (sp == std::string_view::npos) break;
                    rest.remove_prefix(sp + 1);
                }
                // A shorter form leaves the taxon at species rank. Otherwise only these three
                // fields change: the ids, lineage and common name remain those found for the
                // species.
                if (words.size() >= 3) {
                    taxon.scientificName = name;
                    taxon.infraspecificEpithet = words[2];
                    taxon.rank = "subspecies";
                }
            }
            rec.taxa.push_back(std::move(taxon));
        } else {
            rec.status = ab::DetectionStatus::BestMatch;
            rec.taxa = analysis_best_matches(db, r.candidates, r.reranked, data.languages);
        }
        if (rec.status != ab::DetectionStatus::Rejected && rec.taxa.empty()) continue;
        rec.area = {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.w),
                    static_cast<float>(r.h)};
        rec.detection_confidence = as_f32(r.confidence);
        rec.focus_score = as_f32(r.focus_score);
        // An empty or "unknown" label is left out, just like a missing one.
        if (r.focus_label && !r.focus_label->empty() && *r.focus_label != "unknown") rec.focus_label = r.focus_label;
        rec.aesthetics = as_f32(r.aesthetics);
        doc.detections.push_back(std::move(rec));
    }

    doc.install_id = author.install_id;
    doc.app_version = author.app_version;
    doc.detector_model = author.detector_model;
    doc.species_model = author.species_model;
    doc.area_frame = data.area_frame;
    // Counts the stored rows, not the records: of five rows where one undecided row found no
    // taxon, this says 5 while detections holds 4.
    doc.detection_count = data.rows.size();
    doc.species_summary = summary("{species-summary}", facts);
    doc.common_name_summary = summary("{common-name-summary}", facts);
    return doc;
}

}  // namespace quillo_core::keywords
