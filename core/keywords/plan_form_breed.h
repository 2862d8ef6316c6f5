// Planning the keyword change of a new regional form or a new dog breed:
// the species stays, the leaf end of its lineage changes. Both plan from the
// detection as stored before the change; the caller then stores the form or
// breed, ORs `marks_written` into the detection's keywords-written column
// and hands the action to delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keywords/kw_action.h"
#include "core/keywords/naming.h"
#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}
namespace quillo_core::taxonomy {
class TaxonomyDb;
}

namespace quillo_core::keywords {

// A new form (a trinomial; absent or blank clears the stored one). Acts when
// the form changes and the keywords are to be written now or were written:
// the lineage with the new form is added, and once written, the names and
// paths of the old form go unless the new lineage or another counted
// detection of the photo needs them.
Result<std::optional<KwAction>> plan_form_detail(db::Connection& conn, std::int64_t detection_id,
                                                 const std::optional<std::string>& new_form, bool write,
                                                 taxonomy::TaxonomyDb* tax, std::string_view spec,
                                                 KeywordDetail detail);

// A new breed of a wolf or dog detection. Acts when its keywords were
// written, or are to be written now for a validated detection: the lineage
// with the dog's name and the breed's keyword is added, and the names the
// detection wrote before go unless still needed. The breed keyword comes
// only with a chosen breed of at least 0.3 that is not "wolf".
Result<std::optional<KwAction>> plan_breed_detail(db::Connection& conn, std::int64_t detection_id,
                                                  const std::optional<std::string>& breed, bool breed_chosen,
                                                  bool write, taxonomy::TaxonomyDb* tax, std::string_view spec,
                                                  float score, KeywordDetail detail);

}  // namespace quillo_core::keywords
