/*
 * Gives dogs their own leaf in place of the wolf's name and works out the breed keyword, both from
 * the label and the breed stored on the detection. The renaming variants all end in the overload
 * that takes `reads`, and the breed variants in `breed_leaf_of`. The unchecked variants treat a
 * failed read as a missing value, while the checked ones return it as an error. The stored
 * probability matters only for the breed keyword, not for the renaming.
 */
#include "core/keywords/dogs.h"

#include "core/recognition/breed/labels.h"
#include "core/store/detections.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

using taxonomy::ascii_lower;
using taxonomy::iequals_ascii;

// A breed guess below this probability is no keyword.
constexpr float kMinBreedProb = 0.3f;

// The classifier's breed for an animal it takes for a wolf.
constexpr std::string_view kWolfBreed = "wolf";

// Stricter than `breed::is_dog`: the note after the "(" must also contain "dog" in any ASCII case.
// "Canis lupus (Domestic Dog)" can pass, a bare "Canis lupus" cannot and keeps the wolf's name.
bool is_dog_named_label(std::string_view label) {
    if (!breed::is_dog(label)) return false;
    std::size_t open = label.find('(');
    if (open == std::string_view::npos) return false;
    return ascii_lower(label.substr(open + 1)).find("dog") != std::string::npos;
}

// Only the first two letters count, so "de-CH" gives "Haushund". A language not listed, such as
// "pt", gives none, and the caller then leaves the leaf as it is.
std::optional<std::string_view> dog_leaf_for(std::string_view code) {
    if (code.size() < 2) return std::nullopt;
    std::string two = ascii_lower(code.substr(0, 2));
    if (two == "en") return "Domestic Dog";
    if (two == "fr") return "Chien domestique";
    if (two == "de") return "Haushund";
    if (two == "es") return "Perro doméstico";
    if (two == "it") return "Cane domestico";
    if (two == "ja") return "イヌ";
    return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> breed_leaf_checked(db::Connection& conn, std::int64_t detection_id,
                                                      std::string_view label) {
    // Tested before the read, so a label that is no dog costs no query and cannot fail.
    if (!breed::is_dog(label)) return std::optional<std::string>();
    auto stored = TRY_CTX("read the detection's breed", store::detection_breed(conn, detection_id));
    if (!stored) return std::optional<std::string>();
    return breed_leaf_of(stored->breed, stored->breed_prob, label);
}

std::optional<std::string> breed_leaf_of(const std::optional<std::string>& breed, std::optional<float> prob,
                                         std::string_view label) {
    if (!breed::is_dog(label)) return std::nullopt;
    if (!breed || breed->empty() || *breed == kWolfBreed) return std::nullopt;
    // The limit itself passes: 0.3 gives a keyword, 0.29 does not, and a missing probability
    // counts as too low.
    if (!prob || *prob < kMinBreedProb) return std::nullopt;
    return breed::pretty_label(*breed);
}

std::optional<std::string> breed_leaf(db::Connection& conn, std::int64_t detection_id, std::string_view label) {
    return breed_leaf_checked(conn, detection_id, label).value_or(std::nullopt);
}

Lineage dog_named(db::Connection& conn, std::int64_t detection_id, std::string_view label, Lineage lineage,
                  TaxonomyDb* db, std::string_view spec) {
    if (!breed::is_dog(label)) return lineage;
    std::optional<std::string> breed;
    // A failed read leaves `breed` empty, and the renaming then goes ahead even if the stored
    // breed was "wolf". The checked variant returns an error there instead.
    if (auto stored = store::detection_breed(conn, detection_id); stored && *stored) breed = (*stored)->breed;
    return dog_named_with(breed, label, std::move(lineage), db, spec);
}

Result<Lineage> dog_named_checked(db::Connection& conn, std::int64_t detection_id, std::string_view label,
                                  Lineage lineage, TaxonomyDb* db, std::string_view spec) {
    if (!breed::is_dog(label)) return lineage;
    std::optional<std::string> breed;
    auto stored = TRY_CTX("read the detection's breed", store::detection_breed(conn, detection_id));
    if (stored) breed = std::move(stored->breed);
    TaxonomyReads reads;
    Lineage out = dog_named_with(breed, label, std::move(lineage), db, spec, reads);
    if (reads.failed) return fail("the taxonomy's names of {} could not be read", label_base_name(label));
    return out;
}

Lineage dog_named_with(const std::optional<std::string>& breed, std::string_view label, Lineage lineage,
                       TaxonomyDb* db, std::string_view spec) {
    // The note of a failed read ends with this local; callers that need it pass their own `reads`.
    TaxonomyReads reads;
    return dog_named_with(breed, label, std::move(lineage), db, spec, reads);
}

Lineage dog_named_with(const std::optional<std::string>& breed, std::string_view label, Lineage lineage,
                       TaxonomyDb* db, std::string_view spec, TaxonomyReads& reads) {
    if (!is_dog_named_label(label) || lineage.empty()) return lineage;
    auto code = KeywordLang::parse(spec).name_code();
    if (!code) return lineage;
    auto dog_leaf = dog_leaf_for(*code);
    if (!dog_leaf) return lineage;
    // The breed classifier saw a wolf after all: the wolf's name stands.
    if (breed && *breed == kWolfBreed) return lineage;
    if (!db) return lineage;

    // The leaf is replaced only while it is one of the wolf's own names: a
    // name the user chose, or a form's name, is left alone.
    std::string base = label_base_name(label);
    // The leaf may hold the wolf's name in the naming language or its English one, so both are
    // compared.
    std::optional<std::string> wolf_names[2];
    wolf_names[0] = localized_common(db, base, spec, std::nullopt, reads);
    if (auto ranks = taxonomy_ranks(*db, base, reads)) wolf_names[1] = ranks->english;
    for (const auto& name : wolf_names) {
        if (!name) continue;
        // The leaf in the lineage is already formatted, so each wolf name goes through
        // `format_leaf` with the same base and spec before the comparison; a raw name could miss a
        // match. The dog's name is formatted the same way.
        if (iequals_ascii(format_leaf(*name, base, spec), lineage.back())) {
            lineage.back() = format_leaf(*dog_leaf, base, spec);
            break;
        }
    }
    return lineage;
}

}  // namespace quillo_core::keywords
