/*
 * Works out, from a detection's stored data, both the names that may have to come off a photo and
 * the lineages that belong on it. For removal, lineage_in_written_langs_with_form resolves the
 * species under each spec from written_lang_specs, adds dog name, form and breed, and gathers
 * these with the shapes from legacy_lineages into one flat list. For rewriting,
 * lineages_where_impl walks a photo's boxes under the one given spec, and the functions after it
 * choose the boxes and whether the thesaurus is consulted. The rewriting side returns a failed
 * read as an error, because its result replaces what the photo carries.
 */
#include "core/keywords/written_lineages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/keywords/detection_lineage.h"
#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/keywords/thesaurus_paths.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

template <class T>
bool holds(const std::vector<T>& list, const T& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The linear search keeps the list in first-seen order, which a set would lose.
template <class T>
void push_unique(std::vector<T>& list, T v) {
    if (!holds(list, v)) list.push_back(std::move(v));
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test must come first: for a shorter s the subtraction would wrap round and substr
    // would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The interface languages; keywords may have been written in any of them.
constexpr std::string_view kInterfaceLanguages[] = {"en", "fr", "de", "es", "it", "ja"};
constexpr std::string_view kLatinSpec = "kw:latin";

}  // namespace

std::vector<std::string> written_lang_specs(std::string_view spec) {
    // The given spec goes in first and unchanged, so names under the current setting lead the
    // lists built from this one.
    std::vector<std::string> out{std::string(spec)};
    auto cascade = KeywordLang::parse(spec).cascade();
    if (cascade.size() >= 2)
        for (auto& code : cascade) push_unique(out, std::move(code));
    // If the cascade of "de" has a single code, the list is now de, en, fr, es, it, ja: the second
    // "de" is dropped as a repeat.
    for (auto code : kInterfaceLanguages) push_unique(out, std::string(code));
    // The scientific-name spec goes last even when it is the current one, so
    // that it is always tried.
    out.emplace_back(kLatinSpec);

    // Trimmed only for the suffix test; the list keeps the spec as it was given.
    std::string_view t = taxonomy::trim_unicode(spec);
    if (!ends_with(t, kLatinLeafPast) && !ends_with(t, kLatinLeaf)) return out;
    // A leaf-format suffix in force now says nothing of what was written
    // before: every spec is also tried bare and with the scientific-name leaf.
    std::vector<std::string> expanded;
    for (const auto& w : out) {
        // Repeats are expected here, since a spec's bare form may equal the spec itself or another
        // entry; the first place of each is kept.
        push_unique(expanded, w);
        push_unique(expanded, with_leaf_format(w, "", false));
        push_unique(expanded, with_leaf_format(w, "common_latin", true));
    }
    return expanded;
}

std::vector<Lineage> legacy_lineages(std::string_view candidates, std::string_view species, TaxonomyDb* db,
                                     std::string_view spec, KeywordDetail detail) {
    // What is noted here about failed reads is lost on return, so use the other overload where a
    // failure matters.
    TaxonomyReads reads;
    return legacy_lineages(candidates, species, db, spec, detail, reads);
}

std::vector<Lineage> legacy_lineages(std::string_view candidates, std::string_view species, TaxonomyDb* db,
                                     std::string_view spec, KeywordDetail detail, TaxonomyReads& reads) {
    std::vector<Lineage> out;
    // Both older shapes are compared with this one, so a shape equal to today's adds nothing.
    const Lineage current = resolve_lineage_detail(candidates, species, db, spec, detail, reads);

    // The lineage the stored candidate record gives on its own, as earlier
    // releases wrote it.
    auto parsed = nlohmann::json::parse(candidates, nullptr, /*allow_exceptions=*/false);
    // Text that is not valid JSON parses to a discarded value, which is no array, so this shape is
    // skipped instead of throwing.
    if (parsed.is_array()) {
        // The type is tested before get_ref, which throws on a non-string. The first candidate
        // whose label equals the species exactly is taken.
        auto it = std::find_if(parsed.begin(), parsed.end(), [&](const nlohmann::json& c) {
            if (!c.is_object()) return false;
            auto l = c.find("label");
            return l != c.end() && l->is_string() && l->get_ref<const std::string&>() == species;
        });
        if (it != parsed.end()) {
            Lineage from_record = candidate_lineage(*it, species, db, spec, detail, std::nullopt, reads);
            if (!from_record.empty() && from_record != current) out.push_back(std::move(from_record));
        }
    }

    // A genus only derived from the binomial was once left out of the lineage.
    if (detail == KeywordDetail::Full && db) {
        if (auto ranks = taxonomy_ranks(*db, label_base_name(species), reads)) {
            auto genus = ranks->ranks.find("genus");
            // Without a genus_from_name entry the genus stays and no second shape is made.
            if (ranks->ranks.contains("genus_from_name") && genus != ranks->ranks.end()) {
                Lineage without = current;
                // Whole names are compared: {"Aves", "Parus", "Parus major"} loses "Parus" but
                // keeps "Parus major". A lineage that does not hold this genus name stays as it
                // was and is not added below.
                std::erase(without, genus->second);
                if (without != current) push_unique(out, std::move(without));
            }
        }
    }
    return out;
}

std::vector<std::string> lineage_in_written_langs_with_form(db::Connection& conn, std::int64_t detection_id,
                                                            const std::optional<std::string>& form,
                                                            std::string_view candidates, std::string_view species,
                                                            TaxonomyDb* db, std::string_view spec,
                                                            KeywordDetail detail) {
    std::vector<std::string> out;
    auto add_all = [&](const Lineage& names) {
        for (const auto& n : names) push_unique(out, n);
    };
    auto add = [&](const std::optional<std::string>& name) {
        if (name) push_unique(out, *name);
    };

    // Read once, before the loop, because the breed does not depend on the spec.
    const auto breed = breed_leaf(conn, detection_id, species);
    for (const auto& w : written_lang_specs(spec)) {
        Lineage base = resolve_lineage_detail(candidates, species, db, w, detail);

        // The leaf may also have gone out in lower case; a leaf carrying its
        // scientific name, or written by a single-language spec, never did.
        std::optional<std::string> lower_leaf;
        // Taken from the leaf before a breed is appended below, so it is the species name that is
        // lowered: "Blue Tit" adds "blue tit". A leaf already in lower case adds nothing.
        if (!base.empty() && !w.starts_with("kw:") && !ends_with(taxonomy::trim_unicode(w), kLatinLeaf)) {
            std::string l = taxonomy::unicode_lower(base.back());
            if (l != base.back()) lower_leaf = std::move(l);
        }

        // Each step builds on the one before: base, then dog, then formed. All three are kept
        // apart so that a name a later step replaces is still listed.
        Lineage dog = dog_named(conn, detection_id, species, base, db, w);
        std::optional<FormParts> parts;
        std::optional<std::string> form_leaf;
        if (form) {
            parts = form_parts_for(&conn, *form, species, db, w);
            // A form without a leaf of its own is listed by its name.
            if (parts) form_leaf = parts->leaf ? *parts->leaf : parts->name;
        }
        Lineage formed = with_form(dog, parts, species, detail);
        const auto epithet = old_epithet(species, detail);
        const auto older = legacy_lineages(candidates, species, db, w, detail);

        // Appended only after formed was built from dog; earlier, the breed would already sit
        // inside dog when the form is applied. An empty lineage gets no breed.
        if (breed) {
            for (Lineage* l : {&formed, &dog, &base})
                if (!l->empty()) l->push_back(*breed);
        }
        // These lineages share most of their ancestors and the list is flat, so {"Birds", "Tits"}
        // after {"Birds", "Tits", "Blue Tit"} adds nothing new.
        add_all(formed);
        add_all(dog);
        add_all(base);
        add(lower_leaf);
        add(form_leaf);
        add(epithet);
        for (const auto& l : older) add_all(l);
    }
    return out;
}

std::vector<std::string> lineage_in_written_langs(db::Connection& conn, std::int64_t detection_id,
                                                  std::string_view candidates, std::string_view species,
                                                  TaxonomyDb* db, std::string_view spec, KeywordDetail detail) {
    return lineage_in_written_langs_with_form(conn, detection_id, detection_form(conn, detection_id), candidates,
                                              species, db, spec, detail);
}

// A failure returns at once and drops the lineages gathered so far. The list behind `paths` may by
// then hold entries from earlier boxes, so use it only when the call succeeds.
Result<std::vector<Lineage>> lineages_where_impl(db::Connection& conn, std::int64_t image_id, TaxonomyDb* db,
                                                 std::string_view spec, KeywordDetail detail,
                                                 store::KeywordBoxes which, std::vector<ThesaurusPath>* paths) {
    const auto boxes = TRY_CTX("read the photo's boxes", store::keyword_decisions_of_image(conn, image_id, which));
    std::vector<Lineage> out;
    for (const auto& box : boxes) {
        auto species = effective_species(box.candidates, box.validated_species, box.state);
        if (!species) continue;
        // With a null `paths` the thesaurus is not consulted, and a mapped box gives its built-in
        // lineage like the others.
        if (paths) {
            // A box the user's thesaurus maps is written as its paths.
            const auto form = TRY_CTX("read the form of a box", detection_form_checked(conn, box.id));
            auto mapped = TRY_CTX("read the thesaurus paths of a box", thesaurus_paths_checked(conn, *species, form, db));
            // A box without a mapped path falls through to the lineage below, so one photo can
            // fill both lists.
            if (!mapped.empty()) {
                append_new_paths(*paths, mapped);
                continue;
            }
        }
        Lineage l = TRY_CTX("name the keywords of a box",
                            detection_lineage_checked(conn, box.id, box.candidates, *species, db, spec, detail));
        // Two boxes with equal lineages give one entry, at the place of the first.
        if (!l.empty()) push_unique(out, std::move(l));
    }
    return out;
}

Result<std::vector<Lineage>> written_lineages(db::Connection& conn, std::int64_t image_id, TaxonomyDb* db,
                                              std::string_view spec, KeywordDetail detail) {
    return lineages_where_impl(conn, image_id, db, spec, detail, store::KeywordBoxes::written, nullptr);
}

Result<std::vector<Lineage>> written_and_validated_lineages(db::Connection& conn, std::int64_t image_id,
                                                            TaxonomyDb* db, std::string_view spec,
                                                            KeywordDetail detail) {
    return lineages_where_impl(conn, image_id, db, spec, detail, store::KeywordBoxes::written_or_validated,
                               nullptr);
}

Result<std::pair<std::vector<Lineage>, std::vector<ThesaurusPath>>> written_keywords_with_thesaurus(
    db::Connection& conn, std::int64_t image_id, TaxonomyDb* db, std::string_view spec, KeywordDetail detail,
    bool include_validated) {
    std::vector<ThesaurusPath> paths;
    // TRY leaves here on an error, so paths gathered before the failure do not reach the caller.
    auto lineages = TRY(lineages_where_impl(
        conn, image_id, db, spec, detail,
        include_validated ? store::KeywordBoxes::written_or_validated : store::KeywordBoxes::written, &paths));
    return std::pair{std::move(lineages), std::move(paths)};
}

}  // namespace quillo_core::keywords
