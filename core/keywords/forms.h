// Regional forms in keywords: a subspecies or named population the user
// confirmed on a detection takes the place of the species level of its
// lineage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keywords/lineage.h"
#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_core::keywords {

// How one form is written under one names-language spec.
struct FormParts {
    // The trinomial, normalised like a scientific name.
    std::string name;
    // The form's common name in the naming language, shaped like a species
    // leaf; none without a known name, or when only scientific names are
    // written.
    std::optional<std::string> leaf;
    bool operator==(const FormParts&) const = default;
};

// How form `form` of the species `label` names is written under `spec`;
// none without a taxonomy with forms, for a blank form, or for one that is
// not a form of that species. The user's chosen name for the form (read on
// `conn`, when given) comes before the taxonomy's. Failed reads count as
// missing names.
std::optional<FormParts> form_parts_for(db::Connection* conn, std::string_view form, std::string_view label,
                                        TaxonomyDb* db, std::string_view spec);

// `form_parts_for` of the form confirmed on detection `id`.
std::optional<FormParts> confirmed_form(db::Connection& conn, std::int64_t detection_id, std::string_view label,
                                        TaxonomyDb* db, std::string_view spec);

// The stored form text of detection `id` when it is not blank; a failed
// read counts as no form.
std::optional<std::string> detection_form(db::Connection& conn, std::int64_t detection_id);

// The same three where a missing value would let a planner take off what
// another detection wrote (its keep set): a failed read of the stored form,
// of the form or its name in the taxonomy or of the user's names for it is
// an error.
Result<std::optional<FormParts>> form_parts_checked(db::Connection* conn, std::string_view form,
                                                    std::string_view label, TaxonomyDb* db, std::string_view spec);
Result<std::optional<FormParts>> confirmed_form_checked(db::Connection& conn, std::int64_t detection_id,
                                                        std::string_view label, TaxonomyDb* db,
                                                        std::string_view spec);
Result<std::optional<std::string>> detection_form_checked(db::Connection& conn, std::int64_t detection_id);

// The lineage with the form in place of the species level. Full: the
// binomial and what follows it give way to the form's name and its leaf
// (the old leaf when the form has no name of its own); Simple: the leaf is
// swapped for the form's leaf, when it has one.
Lineage with_form(Lineage lineage, const std::optional<FormParts>& parts, std::string_view label,
                  KeywordDetail detail);

}  // namespace quillo_core::keywords
