// One thing the server asks the Lightroom Classic plug-in to do inside a
// catalog, as a typed record, and its JSON form.
//
// In JSON an action is one object whose "type" names the kind and whose
// other members are the kind's fields. The reader is strict where the
// plug-in and the interface rely on it (a required member missing, a member
// given twice, an unknown kind are refused with the reader's usual messages)
// and lenient elsewhere ("type" anywhere, unknown members ignored). The
// writer always gives the same text for the same action: members in
// ascending byte order, absent optionals and an empty "root" left out, every
// other member written, empty lists included. So two actions are the same
// exactly when their written forms are equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_tauri::server::bridge {

enum class HiresPrio { screen, background };

namespace action {

struct WriteKeywords {
    std::string lr_id;
    std::vector<std::string> keywords;
};
struct RemoveKeywords {
    std::string lr_id;
    std::vector<std::string> keywords;
    std::string root;
};
struct RewriteKeywords {
    std::string lr_id;
    std::vector<std::string> keywords, roots, chains, groups, leaves;
    std::vector<std::int64_t> mark;
};
struct OpenInLr {
    std::string lr_id;
    std::vector<std::string> lr_ids;
};
struct RequestHires {
    std::string lr_id;
    std::uint32_t size = 0;
    HiresPrio prio = HiresPrio::background;
};
struct AnalyzeCatalog {
    std::string scope;
    std::string selection_token;
    std::uint64_t selection_count = 0;
};
struct SyncCollections {};
struct SyncMetadata {};
struct DumpKeywords {
    std::string lr_id;
};
struct DumpSelection {};
struct AuditKeywords {
    std::string audit_id;
    std::vector<std::string> keywords;
};
struct WriteLocation {
    std::string lr_id;
    std::optional<std::string> country, iso_country_code;
    std::optional<double> gps_lat, gps_lon;
};
struct WriteFields {
    std::string lr_id;
    std::optional<std::string> title, title_mode, title_prev;
    std::optional<std::string> caption, caption_mode, caption_prev;
    std::optional<std::string> headline, headline_mode, headline_prev;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> keywords_mode;
    std::optional<std::vector<std::string>> keywords_prev;
};

}  // namespace action

// The kinds in their declared order; the index of a kind is its index here.
using PendingAction =
    std::variant<action::WriteKeywords, action::RemoveKeywords, action::RewriteKeywords, action::OpenInLr,
                 action::RequestHires, action::AnalyzeCatalog, action::SyncCollections, action::SyncMetadata,
                 action::DumpKeywords, action::DumpSelection, action::AuditKeywords, action::WriteLocation,
                 action::WriteFields>;

// The "type" name of each kind, in declaration order.
inline constexpr std::string_view kActionKinds[] = {
    "write_keywords", "remove_keywords", "rewrite_keywords", "open_in_lr",      "request_hires",
    "analyze_catalog", "sync_collections", "sync_metadata",   "dump_keywords",   "dump_selection",
    "audit_keywords",  "write_location",   "write_fields"};

std::string_view kind_name(const PendingAction& a);

// Reads an action from a JSON value: "missing field `k`", "unknown variant
// `x`, expected one of `write_keywords`, ...", "k: invalid type: ...".
quillo_core::Result<PendingAction> read_pending_action(const nlohmann::json& value);
// Reads an action from JSON text; a member given twice in one object is
// refused with "duplicate field `k`", invalid JSON with the parser's message.
quillo_core::Result<PendingAction> parse_pending_action(std::string_view text);

// The action's JSON object (see above for the form).
nlohmann::json write_pending_action(const PendingAction& a);

// The photo a per-photo action names ("" for kinds without "lr_id").
std::string_view action_photo(const PendingAction& a);

// Writes every "{" and "}" inside a JSON text's strings as \u007b / \u007d
// (the plug-in's JSON reader takes braces in strings for its own markers);
// the text outside strings is left as it is.
std::string escape_braces_in_json_strings(std::string_view json_text);

}  // namespace quillo_tauri::server::bridge
