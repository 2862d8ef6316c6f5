/*
 * Rebuilds, from a photo's stored detections, the name sequences and single names its keywords may
 * have been written as. Everything that reads detections goes through `shape_sources`, so the
 * species gathered for a batch and the shapes of each photo rest on the same boxes. For a batch,
 * `binomials_of` gives the scientific names, `common_names_all_langs` turns them into a map, and
 * `shapes_for_photo` looks that map up by the same scientific part of the label. Failed reads and
 * missing values shorten the result and are not reported.
 */
#include "core/keywords/photo_shapes.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/keywords/kw_action.h"
#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"
#include "core/keywords/written_lineages.h"
#include "core/recognition/breed/labels.h"
#include "core/store/detections.h"
#include "core/taxonomy/group_label.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::keyword_rewrite {

static_assert(keywords::kDefaultRoot == kDefaultRoot, "the root written and the root swept are one");

namespace {

using keywords::KeywordDetail;
using keywords::Lineage;
using taxonomy::binomial_of_label;
using taxonomy::normalize_scientific;
using taxonomy::trim_unicode;

// A counted detection with the stored form and breed its keywords were
// named with.
struct ShapeSource {
    CountedDetection detection;
    std::optional<std::string> form;
    std::optional<std::string> breed;
};

std::vector<ShapeSource> shape_sources(db::Connection& conn, std::int64_t image_id) {
    std::vector<ShapeSource> out;
    auto rows = store::counted_boxes_of_image(conn, image_id);
    if (!rows) return out;  // no shapes: nothing counts as the system's
    for (store::CountedBox& box : *rows) {
        // The species is worked out before the box's strings are moved from below; a box that
        // stands for no species gives no source.
        auto species = keywords::effective_species(box.candidates, box.validated_species, box.state);
        if (!species) continue;
        ShapeSource s;
        s.detection.id = box.id;
        s.detection.candidate_texts.push_back(box.candidates);
        // Each text is expanded again for every spec and detail, so an empty list or one equal to
        // the stored list is left out; a source thus has one or two texts.
        if (!box.candidates_geo.empty() && box.candidates_geo != "[]" && box.candidates_geo != box.candidates)
            s.detection.candidate_texts.push_back(std::move(box.candidates_geo));
        s.detection.label = std::move(*species);
        // Only the blank test trims: the form is kept exactly as stored.
        if (box.validated_form && !trim_unicode(*box.validated_form).empty()) s.form = std::move(box.validated_form);
        s.breed = std::move(box.breed);
        out.push_back(std::move(s));
    }
    return out;
}

// Keeps first-seen order by a linear search and compares exactly, so names differing only in case
// both stay. Used for single names and for whole name lists.
template <class T>
void push_new(std::vector<T>& list, T item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// `n` must not exceed the lineage's size; the callers pass the size less one, or the index of a
// name found in it.
Lineage first_names(const Lineage& l, std::size_t n) { return Lineage(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n)); }

Lineage followed_by(Lineage head, std::string last) {
    head.push_back(std::move(last));
    return head;
}

// The lineages a detection may have been written with under one spec and
// detail: today's and the older shapes.
std::vector<Lineage> lineages_of(std::string_view candidates, std::string_view label, taxonomy::TaxonomyDb* tax,
                                 std::string_view spec, KeywordDetail detail) {
    std::vector<Lineage> out{keywords::resolve_lineage_detail(candidates, label, tax, spec, detail)};
    for (Lineage& l : keywords::legacy_lineages(candidates, label, tax, spec, detail)) out.push_back(std::move(l));
    return out;
}

// The common names the classifier stored with the species in a candidate
// list (both key spellings it has used).
void candidate_common_names(std::string_view candidates, std::string_view sci, QuilloShapes& shapes) {
    // With exceptions off, malformed text parses to a discarded value, which is not an array, so
    // it ends at the next check.
    const auto parsed = nlohmann::json::parse(candidates, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return;
    for (const auto& c : parsed) {
        if (!c.is_object()) continue;
        const auto label = c.find("label");
        if (label == c.end() || !label->is_string() || binomial_of_label(label->get_ref<const std::string&>()) != sci)
            continue;
        // The second spelling is tried only when the first key is absent; a `commonName` that is
        // not a string skips the entry.
        auto name = c.find("commonName");
        if (name == c.end()) name = c.find("common_name");
        if (name == c.end() || !name->is_string()) continue;
        const std::string_view t = trim_unicode(name->get_ref<const std::string&>());
        if (!t.empty()) shapes.push_unique(std::string(t));
    }
}

}  // namespace

std::vector<CountedDetection> validated_species(db::Connection& conn, std::int64_t image_id) {
    std::vector<CountedDetection> out;
    for (ShapeSource& s : shape_sources(conn, image_id)) out.push_back(std::move(s.detection));
    return out;
}

// Labels that differ only outside their scientific part count once, across all the photos.
Names binomials_of(db::Connection& conn, std::span<const std::int64_t> image_ids) {
    Names out;
    for (const std::int64_t id : image_ids)
        for (const CountedDetection& d : validated_species(conn, id)) push_new(out, binomial_of_label(d.label));
    return out;
}

CommonNames common_names_all_langs(taxonomy::TaxonomyDb* tax, std::span<const std::string> names) {
    CommonNames out;
    if (!tax || names.empty()) return out;
    Names languages;
    if (auto locales = tax->locales())
        for (const auto& l : *locales) languages.push_back(l.code);
    // Without a readable list of locales the lookup still runs, over these six languages.
    if (languages.empty()) languages = {"en", "fr", "de", "es", "it", "ja"};
    for (const std::string& lang : languages) {
        auto found = tax->common_names(names, lang);
        if (!found) continue;
        for (auto& [sci, common] : *found) {
            // The entry is made before the blank check, so a species found only with blank names
            // maps to an empty list. A name shared by two languages is kept once.
            Names& list = out[sci];
            if (!trim_unicode(common).empty()) push_new(list, common);
        }
    }
    return out;
}

// Each counted detection is expanded over its candidate texts and the specs: full detail gives
// chains and leaves, simple detail gives the parts of the groups, which are combined once all
// texts and specs are done.
QuilloShapes shapes_for_photo(db::Connection& conn, std::int64_t image_id, taxonomy::TaxonomyDb* tax,
                              std::string_view name_language, const CommonNames& common) {
    QuilloShapes shapes;
    const Names specs = keywords::written_lang_specs(name_language);
    for (const ShapeSource& src : shape_sources(conn, image_id)) {
        const std::string& label = src.detection.label;
        const std::string sci = binomial_of_label(label);
        const std::string norm = normalize_scientific(sci);
        // The species may have been written under a name it had before a
        // rename, or under the current one.
        std::string cur = norm;
        // Without a taxonomy, or when the name is not found, `cur` stays equal to `norm` and only
        // the stored name is searched for.
        if (tax)
            if (auto node = tax->by_name_current(sci); node && *node) cur = normalize_scientific((*node)->name);

        // Declared outside the loops over texts and specs, so a group label from one language can
        // be paired with a middle from another.
        Names group_labels;
        std::vector<Names> middles;
        for (const std::string& candidates : src.detection.candidate_texts) {
            for (const std::string& spec : specs) {
                for (const Lineage& l : lineages_of(candidates, label, tax, spec, KeywordDetail::Full)) {
                    const std::size_t n = l.size();
                    // A lineage A, B, C gives the chain A, B and the leaf C; a lineage of a single
                    // name gives neither.
                    if (n >= 2) {
                        shapes.push_chain(first_names(l, n - 1));
                        shapes.push_unique(l.back());
                    }
                    const auto at = std::find_if(l.begin(), l.end(), [&](const std::string& name) {
                        return taxonomy::iequals_ascii(name, norm) || taxonomy::iequals_ascii(name, cur);
                    });
                    if (at == l.end()) continue;
                    const Lineage above = first_names(l, static_cast<std::size_t>(at - l.begin()));
                    // For a lineage A, B, Passer domesticus, `above` is A, B, and the chains
                    // pushed are A, B, Passer and then A, B, Passer domesticus.
                    if (const auto words = taxonomy::split_unicode_ws(*at); !words.empty())
                        shapes.push_chain(followed_by(above, std::string(words.front())));
                    shapes.push_chain(followed_by(above, *at));
                    // The form's name takes the species' place under `above`; it and its leaf, if
                    // there is one, also count as single names.
                    if (src.form)
                        if (auto parts = keywords::form_parts_for(&conn, *src.form, label, tax, spec)) {
                            shapes.push_chain(followed_by(above, parts->name));
                            shapes.push_unique(parts->name);
                            if (parts->leaf) shapes.push_unique(*parts->leaf);
                        }
                }
                for (const Lineage& l : lineages_of(candidates, label, tax, spec, KeywordDetail::Simple)) {
                    if (l.size() < 2) continue;
                    shapes.push_unique(l.back());
                    // All the aliases of the group label are taken, so a group written in another
                    // language is matched too; a label without aliases stands for itself.
                    const Names aliases = group_label::aliases_of_label(l.front());
                    if (aliases.empty()) push_new(group_labels, l.front());
                    for (const std::string& a : aliases) push_new(group_labels, a);
                    // The size check above keeps this range valid. A lineage of two names has an
                    // empty middle, which later gives a group of the label alone.
                    push_new(middles, Names(l.begin() + 1, l.end() - 1));
                }
                // A dog was written with the domestic dog's leaf in place of
                // the wolf's, in each language: without it, its old paths
                // would never be recognised.
                if (breed::is_dog(label))
                    for (const KeywordDetail detail : {KeywordDetail::Full, KeywordDetail::Simple}) {
                        const Lineage base = keywords::resolve_lineage_detail(candidates, label, tax, spec, detail);
                        const Lineage dog = keywords::dog_named_with(src.breed, label, base, tax, spec);
                        if (!dog.empty() && dog != base) shapes.push_unique(dog.back());
                    }
            }
            candidate_common_names(candidates, sci, shapes);
        }
        // Every label is paired with every middle: three labels and two middles give six groups.
        for (const std::string& g : group_labels)
            for (const Names& m : middles) {
                Names group{g};
                group.insert(group.end(), m.begin(), m.end());
                shapes.push_group(std::move(group));
            }
        if (!sci.empty()) shapes.push_unique(sci);
        if (const auto it = common.find(sci); it != common.end())
            for (const std::string& name : it->second) shapes.push_unique(name);
        // No score is checked here, unlike when a breed keyword is planned: a stored breed's label
        // counts whatever its score was.
        if (src.breed && !src.breed->empty() && *src.breed != "wolf") shapes.push_unique(breed::pretty_label(*src.breed));
    }
    return shapes;
}

}  // namespace quillo_core::keyword_rewrite
