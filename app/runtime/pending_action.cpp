/*
 * Converts actions between their JSON form and the typed variant. Text passes the strict parser
 * first, then the "type" member selects a branch of read_kind, which pulls out that kind's fields.
 * TRY hands the first failure straight back, so a caller gets a complete action or an error.
 * Reader and writer name the members separately: a new field has to be added to both, and a new
 * kind also to the variant and, at the same position, to kActionKinds.
 */
#include "app/runtime/pending_action.h"

#include <fmt/format.h>

#include "app/http/extract.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;
namespace ex = quillo_tauri::server::extract;
namespace A = action;

namespace {

// Only an absent member takes the fallback; an error from the field reader is passed on, so it is
// not mistaken for absence.
template <class T>
quillo_core::Result<T> with_default(const json& obj, std::string_view key, T fallback) {
    auto v = TRY(ex::optional_field<T>(obj, key));
    return v ? std::move(*v) : std::move(fallback);
}

// Absent and empty become the same here. write_fields needs the difference, so it reads its lists
// with optional_list_field directly.
template <class T>
quillo_core::Result<std::vector<T>> list_or_empty(const json& obj, std::string_view key) {
    auto v = TRY(ex::optional_list_field<T>(obj, key));
    return v ? std::move(*v) : std::vector<T>{};
}

// An absent prio means background, but an unknown text is refused rather than defaulted. The match
// is exact, so "Screen" fails.
quillo_core::Result<HiresPrio> read_prio(const json& obj) {
    auto v = TRY(ex::optional_field<std::string>(obj, "prio"));
    if (!v || *v == "background") return HiresPrio::background;
    if (*v == "screen") return HiresPrio::screen;
    return quillo_core::fail("prio: unknown variant `{}`, expected `screen` or `background`", *v);
}

std::string kinds_list() {
    std::string out;
    for (std::size_t i = 0; i < std::size(kActionKinds); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", kActionKinds[i]);
    }
    return out;
}

// Most records are filled by position, so the reads must follow the member order of the struct;
// swapping gps_lat and gps_lon would still compile. Braces evaluate left to right, which also
// fixes the error reported: with lr_id and keywords both missing, it is lr_id.
quillo_core::Result<PendingAction> read_kind(std::string_view type, const json& o) {
    if (type == "write_keywords")
        return A::WriteKeywords{TRY(ex::field<std::string>(o, "lr_id")), TRY(ex::list_field<std::string>(o, "keywords"))};
    if (type == "remove_keywords")
        return A::RemoveKeywords{TRY(ex::field<std::string>(o, "lr_id")), TRY(ex::list_field<std::string>(o, "keywords")),
                                 TRY(with_default<std::string>(o, "root", ""))};
    if (type == "rewrite_keywords") {
        A::RewriteKeywords a;
        a.lr_id = TRY(ex::field<std::string>(o, "lr_id"));
        // These lists must be present even when empty; only mark may be left out.
        a.keywords = TRY(ex::list_field<std::string>(o, "keywords"));
        a.roots = TRY(ex::list_field<std::string>(o, "roots"));
        a.chains = TRY(ex::list_field<std::string>(o, "chains"));
        a.groups = TRY(ex::list_field<std::string>(o, "groups"));
        a.leaves = TRY(ex::list_field<std::string>(o, "leaves"));
        a.mark = TRY(list_or_empty<std::int64_t>(o, "mark"));
        return a;
    }
    if (type == "open_in_lr")
        return A::OpenInLr{TRY(ex::field<std::string>(o, "lr_id")), TRY(list_or_empty<std::string>(o, "lr_ids"))};
    if (type == "request_hires")
        return A::RequestHires{TRY(ex::field<std::string>(o, "lr_id")), TRY(with_default<std::uint32_t>(o, "size", 0)),
                               TRY(read_prio(o))};
    if (type == "analyze_catalog")
        return A::AnalyzeCatalog{TRY(ex::field<std::string>(o, "scope")),
                                 TRY(with_default<std::string>(o, "selection_token", "")),
                                 TRY(with_default<std::uint64_t>(o, "selection_count", 0))};
    if (type == "sync_collections") return A::SyncCollections{};
    if (type == "sync_metadata") return A::SyncMetadata{};
    if (type == "dump_keywords") return A::DumpKeywords{TRY(ex::field<std::string>(o, "lr_id"))};
    if (type == "dump_selection") return A::DumpSelection{};
    if (type == "audit_keywords")
        return A::AuditKeywords{TRY(ex::field<std::string>(o, "audit_id")), TRY(ex::list_field<std::string>(o, "keywords"))};
    if (type == "write_location")
        return A::WriteLocation{TRY(ex::field<std::string>(o, "lr_id")), TRY(ex::optional_field<std::string>(o, "country")),
                                TRY(ex::optional_field<std::string>(o, "iso_country_code")),
                                TRY(ex::optional_field<double>(o, "gps_lat")),
                                TRY(ex::optional_field<double>(o, "gps_lon"))};
    if (type == "write_fields") {
        A::WriteFields a;
        a.lr_id = TRY(ex::field<std::string>(o, "lr_id"));
        // The pointers refer to the local record, so the table must not outlive it. Its order
        // decides which bad member is reported first.
        const std::pair<const char*, std::optional<std::string>*> texts[] = {
            {"title", &a.title},         {"title_mode", &a.title_mode},       {"title_prev", &a.title_prev},
            {"caption", &a.caption},     {"caption_mode", &a.caption_mode},   {"caption_prev", &a.caption_prev},
            {"headline", &a.headline},   {"headline_mode", &a.headline_mode}, {"headline_prev", &a.headline_prev},
            {"keywords_mode", &a.keywords_mode}};
        for (auto [key, slot] : texts)
            *slot = TRY(ex::optional_field<std::string>(o, key));
        a.keywords = TRY(ex::optional_list_field<std::string>(o, "keywords"));
        a.keywords_prev = TRY(ex::optional_list_field<std::string>(o, "keywords_prev"));
        return a;
    }
    // Also reached by a kind that is listed in kActionKinds but has no branch above.
    return quillo_core::fail("unknown variant `{}`, expected one of {}", type, kinds_list());
}

// An absent value leaves the member out instead of writing null; a present but empty string or
// list is still written.
template <class T>
void put(json& o, const char* key, const std::optional<T>& v) {
    if (v) o[key] = *v;
}

}  // namespace

// Works only while kActionKinds and the variant keep the same order: OpenInLr is alternative 3 and
// kActionKinds[3] is "open_in_lr".
std::string_view kind_name(const PendingAction& a) { return kActionKinds[a.index()]; }

// A parsed value no longer shows a repeated member, so duplicates can be refused only on the way
// from text, in parse_pending_action.
quillo_core::Result<PendingAction> read_pending_action(const json& value) {
    const std::string type = TRY(ex::field<std::string>(value, "type"));
    return read_kind(type, value);
}

quillo_core::Result<PendingAction> parse_pending_action(std::string_view text) {
    auto doc = ex::parse_json_strict(text);
    if (!doc) {
        // The rejection's text is "<what failed>: <why>"; the reader's message is the why.
        const std::string& t = doc.error().text;
        // Cuts at the first ": " only, so "bad: k: wrong" gives "k: wrong". Text without the
        // separator is passed on whole.
        const auto colon = t.find(": ");
        return quillo_core::fail("{}", colon == std::string::npos ? t : t.substr(colon + 2));
    }
    return read_pending_action(*doc);
}

// The order of the assignments is free, because nlohmann::json objects sort their keys. A kind
// that matches no branch is written as its type alone. That suits the kinds without fields, but a
// new kind with fields would compile without a branch too.
json write_pending_action(const PendingAction& action) {
    json o = json::object();
    o["type"] = std::string(kind_name(action));
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, A::WriteKeywords>) {
                o["lr_id"] = a.lr_id;
                o["keywords"] = a.keywords;
            } else if constexpr (std::is_same_v<T, A::RemoveKeywords>) {
                o["lr_id"] = a.lr_id;
                o["keywords"] = a.keywords;
                if (!a.root.empty()) o["root"] = a.root;
            } else if constexpr (std::is_same_v<T, A::RewriteKeywords>) {
                o["lr_id"] = a.lr_id;
                o["keywords"] = a.keywords;
                o["roots"] = a.roots;
                o["chains"] = a.chains;
                o["groups"] = a.groups;
                o["leaves"] = a.leaves;
                // Without this an empty mark would leave the member out, as the loop would never
                // create it.
                o["mark"] = json::array();
                for (std::int64_t m : a.mark) o["mark"].push_back(json(static_cast<json::number_integer_t>(m)));
            } else if constexpr (std::is_same_v<T, A::OpenInLr>) {
                o["lr_id"] = a.lr_id;
                o["lr_ids"] = a.lr_ids;
            } else if constexpr (std::is_same_v<T, A::RequestHires>) {
                o["lr_id"] = a.lr_id;
                // Defaults are written out, so a request read without size and prio equals one
                // that spelled out 0 and "background".
                o["size"] = static_cast<std::uint64_t>(a.size);
                o["prio"] = a.prio == HiresPrio::screen ? "screen" : "background";
            } else if constexpr (std::is_same_v<T, A::AnalyzeCatalog>) {
                o["scope"] = a.scope;
                o["selection_token"] = a.selection_token;
                o["selection_count"] = a.selection_count;
            } else if constexpr (std::is_same_v<T, A::DumpKeywords>) {
                o["lr_id"] = a.lr_id;
            } else if constexpr (std::is_same_v<T, A::AuditKeywords>) {
                o["audit_id"] = a.audit_id;
                o["keywords"] = a.keywords;
            } else if constexpr (std::is_same_v<T, A::WriteLocation>) {
                o["lr_id"] = a.lr_id;
                put(o, "country", a.country);
                put(o, "iso_country_code", a.iso_country_code);
                put(o, "gps_lat", a.gps_lat);
                put(o, "gps_lon", a.gps_lon);
            } else if constexpr (std::is_same_v<T, A::WriteFields>) {
                o["lr_id"] = a.lr_id;
                put(o, "title", a.title);
                put(o, "title_mode", a.title_mode);
                put(o, "title_prev", a.title_prev);
                put(o, "caption", a.caption);
                put(o, "caption_mode", a.caption_mode);
                put(o, "caption_prev", a.caption_prev);
                put(o, "headline", a.headline);
                put(o, "headline_mode", a.headline_mode);
                put(o, "headline_prev", a.headline_prev);
                put(o, "keywords", a.keywords);
                put(o, "keywords_mode", a.keywords_mode);
                put(o, "keywords_prev", a.keywords_prev);
            }
        },
        action);
    return o;
}

// The view points into the action and must not outlive it. The requires test finds lr_id at
// compile time, so a new kind with that member needs no entry here. OpenInLr gives its lr_id, not
// the lr_ids list.
std::string_view action_photo(const PendingAction& action) {
    return std::visit(
        [](const auto& a) -> std::string_view {
            if constexpr (requires { a.lr_id; }) return a.lr_id;
            else return {};
        },
        action);
}

std::string escape_braces_in_json_strings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is copied without being examined. In "a\\" the
            // second backslash is used up this way, so the next quote ends the string; in "a\""
            // the escaped quote does not.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '{') {
                out += "\\u007b";
                // Skips the push_back below, which would add the raw brace as well.
                continue;
            } else if (c == '}') {
                out += "\\u007d";
                continue;
            }
        } else if (c == '"') {
            in_string = true;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace quillo_tauri::server::bridge
