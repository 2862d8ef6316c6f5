// `lr_written_fields`: what the program last wrote into a Lightroom Classic
// catalog's Title, Caption, Headline and Keywords of each photo. A file
// keeps that record in its own packet; a catalog has none, and without it a
// later write could not tell the program's earlier text from the
// photographer's. Runs on the connection the caller holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The photo's rows, field ("title", "caption", "headline", "keywords") to
// the value written.
Result<std::map<std::string, std::string, std::less<>>> lr_written_fields(db::Connection& conn,
                                                                          std::string_view lr_id);

// Replaces the photo's row of `field` in one transaction: on error the
// previous row is still there.
Result<> replace_lr_written_field(db::Connection& conn, std::string_view lr_id, std::string_view field,
                                  std::string_view value, std::string_view mode, std::int64_t written_at);

}  // namespace quillo_core::store
