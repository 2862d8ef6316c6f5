/*
 * Collects what is known about a photo for metadata sync, in two stages. The first takes capture
 * facts, validated species and language settings, either from a database connection or from rows
 * already loaded, and needs no taxonomy. The second takes that result and, under the taxonomy
 * mutex, turns each species into a subject, reusing a memo when one is given. A separate path
 * builds the same kind of facts from JSON, without database or taxonomy.
 */
#include "core/keywords/photo_facts.h"

#include "core/decode/image_source/photo_meta.h"
#include "core/keywords/chosen_names.h"
#include "core/keywords/forms.h"
#include "core/keywords/naming.h"
#include "core/keywords/subject.h"
#include "core/metadata/metadata_sync/field_config.h"
#include "core/migrations/settings.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace ms = metadata_sync;
using nlohmann::json;

// Avoids writing the make twice: make "Acme" with model "ACME X1" gives "ACME X1", with model "X1"
// it gives "Acme X1". The comparison ignores ASCII case. If only one is present it is returned as
// it is, and none if both are missing.
std::optional<std::string> camera_name(const std::optional<std::string>& make,
                                       const std::optional<std::string>& model) {
    if (make && model) {
        if (taxonomy::ascii_lower(*model).find(taxonomy::ascii_lower(*make)) != std::string::npos) return *model;
        return *make + " " + *model;
    }
    if (make) return make;
    return model;
}

namespace {

void put_capture_facts(ms::PhotoFacts& f, const store::CaptureFactsRow& r) {
    f.camera = camera_name(r.camera_make, r.camera_model);
    if (r.lens && !r.lens->empty()) f.lens = r.lens;
    if (r.focal_mm) f.focal_length = image_source::format_focal_mm(*r.focal_mm);
    // Keeps the part before the first "T" or space, which is the day. Without either,
    // `find_first_of` returns npos and the whole text is kept.
    if (r.captured_at) f.date = r.captured_at->substr(0, r.captured_at->find_first_of("T "));
    if (r.place && !r.place->empty()) f.location = r.place;
}

void log_no_capture_facts(std::string_view lr_id, std::string_view why) {
    applog::write_stderr("[quillo] sync facts " + std::string(lr_id) + ": matériel/lieu illisibles (" +
                         std::string(why) + ")\n");
}

// The spec's own cascade, then the codes of the setting `name_languages`
// not listed yet; empty for a spec that is no cascade.
std::vector<std::string> fallback_languages_of(std::string_view spec, std::string_view name_languages) {
    std::vector<std::string> out;
    const KeywordLang lang = KeywordLang::parse(spec);
    if (lang.kind() != KeywordLang::Kind::Cascade) return out;
    out = lang.cascade();
    std::string_view rest = name_languages;
    while (true) {
        auto comma = rest.find(',');
        std::string_view code = taxonomy::trim_unicode(rest.substr(0, comma));
        bool seen = false;
        // Checked against everything gathered so far, so repeats inside the setting are dropped
        // too. The spec "fr>de" with the setting "DE, it" gives fr, de, it.
        for (const auto& have : out) seen = seen || taxonomy::iequals_ascii(have, code);
        if (!code.empty() && !seen) out.emplace_back(code);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

// No failure is returned to the caller: a read that fails leaves its own part unset and the others
// still go ahead. Only the capture facts log their failure.
FactsFromDb sync_facts_db_part(db::Connection& conn, std::string_view lr_id, std::string_view spec) {
    FactsFromDb out;
    auto& f = out.facts;
    f.alt_languages = ms::parse_alt_languages(
        database_migrations::get_setting(conn, std::string(ms::kAltLanguagesKey), ""));

    auto row = store::capture_facts_row(conn, lr_id);
    // Two levels are tested: the read itself may fail, or succeed and find no photo. The log line
    // tells the two apart.
    if (row && *row)
        put_capture_facts(f, **row);
    else
        log_no_capture_facts(lr_id, row ? std::string("no such photo") : row.error().to_string());

    if (auto rows = store::validated_species_rows(conn, lr_id)) out.validated = std::move(*rows);

    // `fallback_languages_of` makes the same check; testing here saves reading the setting for a
    // spec that would ignore it.
    if (KeywordLang::parse(spec).kind() == KeywordLang::Kind::Cascade)
        out.fallback_languages = fallback_languages_of(spec, database_migrations::get_setting(conn, "name_languages", ""));

    // The name choices matter only for naming validated species, so they are not read when there
    // are none.
    if (!out.validated.empty())
        if (auto c = store::species_name_choices_all(conn)) out.choices = std::move(*c);
    return out;
}

// Gives the same result as the connection-based stage but from rows the caller already holds, so
// it does no reading itself. Without rows, the species and fallback languages stay empty and the
// second stage yields no subjects.
FactsFromDb sync_facts_of_rows(const std::optional<store::PhotoWriteBackRows>& rows, std::string_view lr_id,
                               std::string_view spec, const store::SpeciesNameChoices& choices) {
    FactsFromDb out;
    if (!rows) {
        out.facts.alt_languages = ms::parse_alt_languages("");
        log_no_capture_facts(lr_id, "no such photo");
        return out;
    }
    out.facts.alt_languages = ms::parse_alt_languages(rows->alt_languages.value_or(""));
    put_capture_facts(out.facts, rows->capture);
    out.validated = store::validated_species_of(rows->detections);
    out.fallback_languages = fallback_languages_of(spec, rows->name_languages.value_or(""));
    if (!out.validated.empty()) out.choices = choices;
    return out;
}

// The pointer leads into the memo's own storage, so the caller copies the subjects before anything
// else is kept under that key.
const std::vector<ms::Subject>* TaxonomyPartMemo::find(const std::string& key) const {
    const auto it = subjects_.find(key);
    return it == subjects_.end() ? nullptr : &it->second;
}

void TaxonomyPartMemo::keep(std::string key, std::vector<ms::Subject> subjects) {
    subjects_.insert_or_assign(std::move(key), std::move(subjects));
}

namespace {

// Each text with its length first, so no two lists of texts give one key.
void put_text(std::string& key, std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
}

// `alt_languages` are the facts' own (moved out of `part` by then).
std::string memo_key(const FactsFromDb& part, const std::vector<std::string>& alt_languages, std::string_view spec,
                     const taxonomy::TaxonomyDb* tdb) {
    // Whether a taxonomy is open is part of the key, so subjects built without one are not served
    // once it is available.
    std::string key = tdb ? "t|" : "n|";
    put_text(key, spec);
    // Each list starts with its count and a letter, so an entry cannot slide from one list into
    // the next: "fr" and "de" give "2a2:fr2:de".
    key += std::to_string(alt_languages.size()) + "a";
    for (const auto& l : alt_languages) put_text(key, l);
    key += std::to_string(part.fallback_languages.size()) + "f";
    for (const auto& l : part.fallback_languages) put_text(key, l);
    key += std::to_string(part.validated.size()) + "v";
    for (const auto& row : part.validated) {
        put_text(key, row.species);
        put_text(key, row.candidates);
        // An absent form is written as "-", which cannot begin a length, so it differs from an
        // empty form, written "0:".
        if (row.form) put_text(key, *row.form);
        else key += '-';
    }
    return key;
}

}  // namespace

// `part` is taken by value and its facts are moved out at once; after that only its species,
// choices and fallback languages may be used. With no validated species it returns without waiting
// for the mutex.
ms::PhotoFacts sync_facts_taxonomy_part(std::mutex& mu, std::optional<taxonomy::TaxonomyDb>& db, FactsFromDb part,
                                        std::string_view spec, TaxonomyPartMemo* memo) {
    ms::PhotoFacts facts = std::move(part.facts);
    facts.subjects.clear();
    if (part.validated.empty()) return facts;

    // Taken before `db` is looked at and held to the end, so the taxonomy handle and the memo are
    // both used only under this lock.
    std::lock_guard lock(mu);
    taxonomy::TaxonomyDb* tdb = db ? &*db : nullptr;
    std::string key;
    if (memo) {
        key = memo_key(part, facts.alt_languages, spec, tdb);
        if (const auto* kept = memo->find(key)) {
            facts.subjects = *kept;
            return facts;
        }
    }
    // None for scientific names, in which case no chosen common name is looked up.
    const auto code = KeywordLang::parse(spec).name_code();
    std::vector<std::optional<FormParts>> forms;
    for (const auto& row : part.validated) {
        std::optional<std::string> chosen;
        if (code) chosen = chosen_name_from_choices(tdb, row.species, *code, part.choices);
        facts.subjects.push_back(
            subject_for_species(row.candidates, row.species, tdb, spec, chosen, part.fallback_languages));
        // Exactly one entry is added per row, empty when there is no form, so `forms[i]` and
        // `facts.subjects[i]` belong to the same species.
        forms.push_back(row.form ? form_parts_for(nullptr, *row.form, row.species, tdb, spec) : std::nullopt);
    }
    // Runs before the forms are applied, while each subject still carries its species' names.
    if (tdb) alt_common_names(*tdb, facts, part.choices);
    // A confirmed regional form names the subject in place of its species.
    for (std::size_t i = 0; i < facts.subjects.size(); ++i) {
        if (!forms[i]) continue;
        facts.subjects[i].scientific_name = forms[i]->name;
        // A form without a leaf name keeps the common name of its species; only the scientific
        // name changes.
        if (forms[i]->leaf) facts.subjects[i].common_name = forms[i]->leaf;
    }
    // Stored after the forms are applied, so a later hit returns finished subjects and skips all
    // the steps above.
    if (memo) memo->keep(std::move(key), facts.subjects);
    return facts;
}

namespace {

// A missing key, a value that is not a string and an empty string all give none, so callers have a
// single case for "not known".
std::optional<std::string> text_of(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// A value that is not an object gives a blank subject rather than an error.
ms::Subject subject_of(const json& j) {
    ms::Subject s;
    if (!j.is_object()) return s;
    s.taxon_id = text_of(j, "taxonId");
    s.common_name = text_of(j, "commonName");
    s.scientific_name = text_of(j, "scientificName");
    s.genus = text_of(j, "genus");
    s.family = text_of(j, "family");
    s.order = text_of(j, "order");
    s.class_name = text_of(j, "class");
    // Entries that are not strings are skipped one by one and the rest kept. Unlike the fields
    // above, empty strings are not filtered out here.
    if (auto it = j.find("synonyms"); it != j.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) s.synonyms.push_back(v.get<std::string>());
    if (auto it = j.find("altCommon"); it != j.end() && it->is_object())
        for (const auto& [lang, v] : it->items())
            if (v.is_string()) s.alt_common[lang] = v.get<std::string>();
    return s;
}

}  // namespace

// Reads leniently: fields of the wrong type are treated as absent, and a non-object gives blank
// facts. The alternative languages are not read from the JSON.
ms::PhotoFacts sync_facts_from_json(const json& j) {
    ms::PhotoFacts f;
    if (!j.is_object()) return f;
    // Adds one subject per array element, malformed ones included, so positions match those in the
    // JSON.
    if (auto it = j.find("subjects"); it != j.end() && it->is_array())
        for (const auto& s : *it) f.subjects.push_back(subject_of(s));
    f.date = text_of(j, "date");
    f.camera = text_of(j, "camera");
    f.lens = text_of(j, "lens");
    f.focal_length = text_of(j, "focalLength");
    f.location = text_of(j, "location");
    return f;
}

}  // namespace quillo_core::keywords
