// The photo-level conditions of a browse filter, appended to a query over
// `images i` as SQL text with placeholders and the bind values in
// placeholder order.
#pragma once

#include <string>

#include "core/browse/browse_filter.h"
#include "core/review/card_scope.h"

namespace quillo_core::browse {

// Appends, for each field that is set, one condition beginning " AND "
// (session, catalog, folder, recent days, rating, colour, country, place,
// lenses, cameras, date bounds, then the card scope's own clause).
void push_image_filters(std::string& sql, quillo_tauri::server::ScopeBinds& binds, const BrowseFilter& f);

}  // namespace quillo_core::browse
