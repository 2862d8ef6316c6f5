// The routes that offer regional forms: every form of a species with the one
// the photo's place decides and the one the detection already carries (GET
// /taxonomy/regional-forms), and the detail of one form (GET
// /taxonomy/regional-form). The user's chosen form names replace the
// taxonomy's in both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/router.h"
#include "app/places/places_context.h"
#include "core/keywords/naming.h"

namespace quillo_tauri::server::places {

// A place counts as precise up to this accuracy, in metres.
inline constexpr std::int64_t kPreciseAccuracyM = 25'000;

struct RegionalFormsQuery {
    std::string species;  // a label, a common name in parentheses allowed
    std::optional<std::int64_t> det_id;
    std::optional<std::string> lr_id;
};

Response regional_form(const PlacesContext& ctx, const quillo_core::keywords::NamingMirrors& naming,
                       std::string_view trinomial);
Response regional_forms(const PlacesContext& ctx, const quillo_core::keywords::NamingMirrors& naming,
                        const RegionalFormsQuery& query);

void register_regional_form_routes(Router& router, const PlacesContext& ctx,
                                   std::shared_ptr<const quillo_core::keywords::NamingMirrors> naming);

}  // namespace quillo_tauri::server::places
