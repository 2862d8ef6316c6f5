/*
 * Turns the regional form confirmed on a detection into a trinomial with an optional formatted
 * leaf, and works the two into a lineage. The stored form is checked against the taxonomy for the
 * label's species, then named by the user's choice or, failing that, by the taxonomy. One internal
 * function serves the plain and the checked variants, and its flag decides whether a failed read
 * is an error or a missing value. `with_form` reads nothing itself and works only on the parts it
 * is given.
 */
#include "core/keywords/forms.h"

#include <algorithm>

#include "core/store/detections.h"
#include "core/store/name_choices.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

using taxonomy::iequals_ascii;
using taxonomy::trim_unicode;

using Kind = KeywordLang::Kind;

// The user's name for the form in the naming language, or failing that in
// its base language ("de" for "de-CH").
Result<std::optional<std::string>> chosen_form_name(db::Connection& conn, const std::string& form,
                                                    std::string_view code) {
    const std::string one[] = {form};
    auto choices = TRY_CTX("read the chosen names of the form", store::form_name_choices(conn, one));
    const std::string trinomial = taxonomy::unicode_lower(form);
    const std::string key = taxonomy::unicode_lower(trim_unicode(code));
    // "de-CH" is tried as "de-ch" and then as "de". Without a hyphen `substr` keeps the whole
    // code, so the second look-up only repeats the first.
    const std::string base = key.substr(0, key.find('-'));
    for (const std::string* language : {&key, &base})
        if (auto it = choices.find({trinomial, *language}); it != choices.end())
            return std::optional<std::string>(it->second);
    return std::optional<std::string>();
}

// `form_parts_for`; with `checked`, a failed read of the form, of its name
// in the taxonomy or of the user's names for it is an error instead of a
// missing value.
Result<std::optional<FormParts>> form_parts(db::Connection* conn, std::string_view form, std::string_view label,
                                            TaxonomyDb* db, std::string_view spec, bool checked) {
    // No taxonomy, a blank form or a taxonomy without regional forms means no form, even for the
    // checked variant; only failed reads are errors there.
    if (!db) return std::optional<FormParts>();
    const std::string species = label_base_name(label);
    const std::string trinomial(trim_unicode(form));
    if (trinomial.empty()) return std::optional<FormParts>();
    if (!db->has_regional_forms()) return std::optional<FormParts>();
    auto id = db->form_id_of(trinomial, species);
    if (!id && checked) return std::unexpected(id.error().context("look the form up in the taxonomy"));
    // The id itself is not used further. The look-up only settles whether the taxonomy has this
    // form for this species; if not, the lineage keeps its species names.
    if (!id || !*id) return std::optional<FormParts>();

    KeywordLang lang = KeywordLang::parse(spec);
    auto code = lang.name_code();
    std::optional<std::string> name;
    // Without a connection the user's choices are skipped and only the taxonomy can name the form.
    // Without a name code neither is asked, and the parts carry the trinomial alone.
    if (conn && code) {
        auto chosen = chosen_form_name(*conn, trinomial, *code);
        if (!chosen && checked) return std::unexpected(chosen.error());
        // When unchecked, a failed read leaves `name` empty, so the taxonomy's name below is still
        // tried.
        if (chosen) name = std::move(*chosen);
    }
    // A strict language, or a single one, never borrows the English name.
    if (!name && code) {
        auto found = db->regional_form_name_checked(trinomial, species, *code, lang.kind() != Kind::Cascade);
        if (!found && checked) return std::unexpected(found.error().context("read the form's name in the taxonomy"));
        if (found) name = std::move(*found);
    }

    FormParts parts;
    parts.name = taxonomy::normalize_scientific(trinomial);
    if (name && !trim_unicode(*name).empty()) parts.leaf = format_leaf(*name, trinomial, spec);
    return std::optional<FormParts>(std::move(parts));
}

}  // namespace

std::optional<FormParts> form_parts_for(db::Connection* conn, std::string_view form, std::string_view label,
                                        TaxonomyDb* db, std::string_view spec) {
    // The dereference relies on `form_parts` returning no error while `checked` is false: each
    // error return in it is guarded by that flag. A new one without the guard would make this read
    // a failed result.
    return *form_parts(conn, form, label, db, spec, false);
}

Result<std::optional<FormParts>> form_parts_checked(db::Connection* conn, std::string_view form,
                                                    std::string_view label, TaxonomyDb* db, std::string_view spec) {
    return form_parts(conn, form, label, db, spec, true);
}

std::optional<FormParts> confirmed_form(db::Connection& conn, std::int64_t detection_id, std::string_view label,
                                        TaxonomyDb* db, std::string_view spec) {
    auto stored = store::detection_validated_form(conn, detection_id);
    if (!stored || !*stored) return std::nullopt;
    return form_parts_for(&conn, **stored, label, db, spec);
}

Result<std::optional<FormParts>> confirmed_form_checked(db::Connection& conn, std::int64_t detection_id,
                                                        std::string_view label, TaxonomyDb* db,
                                                        std::string_view spec) {
    auto stored = TRY_CTX("read the detection's form", store::detection_validated_form(conn, detection_id));
    if (!stored) return std::optional<FormParts>();
    return form_parts_checked(&conn, *stored, label, db, spec);
}

std::optional<std::string> detection_form(db::Connection& conn, std::int64_t detection_id) {
    return detection_form_checked(conn, detection_id).value_or(std::nullopt);
}

Result<std::optional<std::string>> detection_form_checked(db::Connection& conn, std::int64_t detection_id) {
    auto stored = TRY_CTX("read the detection's form", store::detection_validated_form(conn, detection_id));
    // A form stored as blank text counts as none; any other is returned as stored, untrimmed.
    if (!stored || trim_unicode(*stored).empty()) return std::optional<std::string>();
    return stored;
}

// Simple turns "Felidae", "Tiger" with the leaf "Siberian Tiger" into "Felidae", "Siberian Tiger".
// Full turns "Felidae", "Panthera tigris", "Tiger" with the trinomial "Panthera tigris altaica"
// and no leaf into "Felidae", "Panthera tigris altaica", "Tiger".
Lineage with_form(Lineage lineage, const std::optional<FormParts>& parts, std::string_view label,
                  KeywordDetail detail) {
    if (!parts || lineage.empty()) return lineage;
    if (detail == KeywordDetail::Simple) {
        // The ranks stay; only the leaf names the form.
        if (!parts->leaf) return lineage;
        lineage.pop_back();
        append_common_name(lineage, parts->leaf);
        return lineage;
    }
    // Full: the binomial and the species leaf after it give way to the
    // trinomial and the form's leaf. A lineage without the binomial (a
    // rank-level one) gets both at its end.
    std::string binomial = taxonomy::normalize_scientific(label);
    auto at = std::find_if(lineage.begin(), lineage.end(),
                           [&](const std::string& n) { return iequals_ascii(n, binomial); });
    std::optional<std::string> old_leaf;
    // Copied before the erase below destroys it; it is the leaf to fall back on when the form has
    // no name of its own.
    if (at != lineage.end() && std::next(at) != lineage.end()) old_leaf = *std::next(at);
    // Drops everything from the binomial to the end, so anything meant to stand below the form
    // must be added after this step. When the binomial was not found, `at` is the end and nothing
    // is removed.
    lineage.erase(at, lineage.end());
    append_common_name(lineage, parts->name);
    append_common_name(lineage, parts->leaf ? parts->leaf : old_leaf);
    return lineage;
}

}  // namespace quillo_core::keywords
