// The root keywords the user had before the current one, most recent
// first. Lineages written under an earlier root stay on the photos until
// the rewrite job replaces them, so the paths under those roots still count
// as the system's own.
//
// A blank earlier root is kept as the empty text: lineages were written
// with no root at all while it was in force, which `roots_to_sweep` turns
// into the permission to recognise root-less paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"

namespace quillo_core::keyword_rewrite {

// The most earlier roots kept.
inline constexpr std::size_t kMaxRootHistory = 10;

// The stored history (setting `keyword_root_history`, a JSON array of
// texts); an unreadable or malformed value reads as no history.
std::vector<std::string> root_history(db::Connection& conn);

// Puts the root that was just replaced at the front of the history,
// trimmed and only once, keeping at most kMaxRootHistory entries. The
// default root is always swept and never recorded. A failed store is
// logged and otherwise ignored: the history only widens what is swept.
void remember_root(db::Connection& conn, std::string_view previous);

}  // namespace quillo_core::keyword_rewrite
