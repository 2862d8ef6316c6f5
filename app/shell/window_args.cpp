/*
 * Declares which commands the interface may call, with their mode and arguments, and checks
 * incoming JSON against that. A caller looks up the row with find_command and passes it with the
 * raw arguments to read_arguments, which answers a new object holding declared keys in one uniform
 * shape, or the first error. Handlers can then read their keys without repeating these checks. The
 * tables are constant, so nothing here needs a lock.
 */
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "app/shell/window_command.h"

namespace quillo_tauri::shell {

using nlohmann::json;

namespace {

using K = ArgKind;

constexpr ArgSpec kGrantAccess[] = {{"path", K::Text}, {"kind", K::OptionalText}};
constexpr ArgSpec kLang[] = {{"lang", K::Text}};
// The body is passed on unchecked, whatever its JSON type, but it must be present and not null.
constexpr ArgSpec kReportCsv[] = {{"filename", K::Text}, {"body", K::Value}};
constexpr ArgSpec kNamedBytes[] = {{"filename", K::Text}, {"data", K::Bytes}};
constexpr ArgSpec kWritePng[] = {{"dir", K::Text}, {"filename", K::Text}, {"data", K::Bytes}};
constexpr ArgSpec kShareImage[] = {{"filename", K::Text}, {"data", K::Bytes}, {"anchor", K::OptionalAnchor}};
constexpr ArgSpec kShareFiles[] = {{"files", K::Files}, {"anchor", K::OptionalAnchor}};
constexpr ArgSpec kPath[] = {{"path", K::Text}};
constexpr ArgSpec kOptLang[] = {{"lang", K::OptionalText}};
constexpr ArgSpec kPage[] = {{"page", K::Text}};
constexpr ArgSpec kHtml[] = {{"html", K::Text}};
// Everything but url may be left out; the defaults are chosen in open_ref_window.
constexpr ArgSpec kRefWindow[] = {{"url", K::Text},
                                  {"title", K::OptionalText},
                                  {"onlyIfOpen", K::OptionalBool},
                                  {"hideOnDeactivate", K::OptionalBool}};
constexpr ArgSpec kSource[] = {{"source", K::Text}};
constexpr ArgSpec kPane[] = {{"pane", K::OptionalText}};
constexpr ArgSpec kSubtitle[] = {{"subtitle", K::Text}};
// The report has its own reader, read_report, which accepts an object or a plain array.
constexpr ArgSpec kBugReport[] = {{"report", K::Report}, {"fileName", K::Text}};
constexpr ArgSpec kMail[] = {{"subject", K::Text}, {"body", K::Text}};
constexpr ArgSpec kFailure[] = {{"kind", K::Text}, {"failure", K::Text}};
constexpr ArgSpec kAction[] = {{"action", K::Value}};

constexpr auto S = Mode::Sync;
constexpr auto A = Mode::Async;

// The size must follow the number of rows: too many rows do not compile, while too few would leave
// blank entries at the end. The keys listed for a command are the ones its handler receives, so a
// key added to a handler has to be added here too.
const std::array<CommandSpec, 42> kTable{{
    {"confirm_quit", S, {}},
    {"get_version", S, {}},
    {"support_email", S, {}},
    {"local_api_token", S, {}},
    {"check_update", A, {}},
    {"restart_app", S, {}},
    {"system_text_scale", S, {}},
    {"system_accent_color", A, {}},
    {"pick_folder", A, {}},
    {"pick_directory", A, {}},
    {"pick_thesaurus_file", A, {}},
    {"pick_lrcat", A, {}},
    {"pick_bug_attachments", A, {}},
    {"grant_access", A, kGrantAccess},
    {"set_menu_language", S, kLang},
    {"save_report_csv", A, kReportCsv},
    {"save_share_png", A, kNamedBytes},
    {"save_share_file", A, kNamedBytes},
    {"write_png", A, kWritePng},
    {"share_image", S, kShareImage},
    {"share_files", S, kShareFiles},
    {"reveal_in_finder", S, kPath},
    {"open_documentation", S, kOptLang},
    {"open_bundled_page", S, kPage},
    {"open_html_external", S, kHtml},
    {"open_ref_window", S, kRefWindow},
    {"set_ref_source", S, kSource},
    {"open_privacy_settings", S, kPane},
    {"set_window_subtitle", S, kSubtitle},
    {"save_bug_report", A, kBugReport},
    {"open_bug_report_email", S, kMail},
    {"log_bug_report_failure", S, kFailure},
    {"launch_lr", S, {}},
    {"lr_running", S, {}},
    {"restart_lr", A, {}},
    {"install_lr_plugin", A, {}},
    {"lr_plugin_path", S, {}},
    {"lr_plugin_installed", S, {}},
    {"installed_plugin_outdated", S, {}},
    {"bundled_plugin_version_cmd", S, {}},
    {"push_lr_action", S, kAction},
    {"apple_photo_access", A, {}},
}};

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// Each check answers the reason the value does not fit, or nothing.
std::optional<std::string> bytes_problem(const json& v) {
    if (!v.is_array()) return "expected an array of bytes";
    for (const auto& b : v) {
        // Holds for signed and unsigned integers but not for floats, so 12.0 is refused. The range
        // test reads each number in the type it is stored in, so a huge unsigned value is not
        // squeezed into a signed one first. 255 passes; 256 and -1 do not.
        if (!b.is_number_integer()) return "expected an array of bytes";
        // Unsigned and signed integers both land here; 0..255 only.
        if (b.is_number_unsigned() ? b.get<std::uint64_t>() > 255 : (b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255))
            return "byte value out of range";
    }
    return std::nullopt;
}

// Checks count and type alone. Negative sizes pass here and are dealt with in share_anchor_rect,
// which then uses its default position.
std::optional<std::string> anchor_problem(const json& v) {
    if (!v.is_array() || v.size() != 4) return "expected an array of four numbers";
    for (const auto& n : v)
        if (!n.is_number()) return "expected an array of four numbers";
    return std::nullopt;
}

// The fields of a problem report in their array order, and whether null is
// accepted for each (kind and reportId only).
struct ReportField {
    std::string_view key;
    bool nullable;
    bool is_list;
};
// The order is part of the format: a report sent as an array is matched by position, so moving or
// inserting an entry changes the meaning of such reports.
constexpr ReportField kReportFields[] = {
    {"kind", true, false},     {"title", false, false},    {"description", false, false}, {"email", false, false},
    {"failure", false, false}, {"reportId", true, false}, {"attachments", false, true},
};

// Accepts a pair of name and data or an object with both keys. The data is a string here, not an
// array of bytes as for shared files; further object keys are ignored.
std::optional<std::string> attachment_problem(const json& a) {
    if (a.is_array()) {
        if (a.size() != 2 || !a[0].is_string() || !a[1].is_string()) return "invalid report attachment";
        return std::nullopt;
    }
    if (!a.is_object()) return "invalid report attachment";
    auto name = a.find("name");
    auto data = a.find("data");
    if (name == a.end() || !name->is_string() || data == a.end() || !data->is_string())
        return "invalid report attachment";
    return std::nullopt;
}

// Turns both report forms into one object: ["bug", "Crash"] becomes kind "bug" and title "Crash".
// Fields that are not sent are left out without an error, in either form, whereas a null is
// refused unless the field is nullable. Unknown keys of an object are dropped.
std::expected<json, std::string> read_report(const json& v) {
    json out = json::object();
    // Returns the problem, if there is one, and otherwise writes the value into out as a side
    // effect. After a problem the callers return at once, so a half-filled out is never handed on.
    auto check = [&](const ReportField& f, const json& value) -> std::optional<std::string> {
        if (value.is_null()) {
            // A nullable field sent as null is left out of the result, the same as one not sent.
            if (f.nullable) return std::nullopt;
            return fmt::format("invalid type: null for report field `{}`", f.key);
        }
        if (f.is_list) {
            if (!value.is_array()) return fmt::format("expected an array for report field `{}`", f.key);
            json list = json::array();
            for (const auto& a : value) {
                if (auto p = attachment_problem(a)) return p;
                // Pairs are rewritten as objects, so later code meets a single attachment shape.
                list.push_back(a.is_array() ? json{{"name", a[0]}, {"data", a[1]}} : json{{"name", a["name"]}, {"data", a["data"]}});
            }
            out[std::string(f.key)] = std::move(list);
            return std::nullopt;
        }
        if (!value.is_string()) return fmt::format("expected a string for report field `{}`", f.key);
        out[std::string(f.key)] = value;
        return std::nullopt;
    };
    if (v.is_object()) {
        for (const auto& f : kReportFields) {
            auto it = v.find(f.key);
            if (it == v.end()) continue;
            if (auto p = check(f, *it)) return std::unexpected(*p);
        }
        return out;
    }
    if (v.is_array()) {
        // Guards the index into kReportFields in the loop below; a shorter array is fine and fills
        // the leading fields.
        if (v.size() > std::size(kReportFields)) return std::unexpected("too many report fields");
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto p = check(kReportFields[i], v[i])) return std::unexpected(*p);
        return out;
    }
    return std::unexpected("expected a report object");
}

// Rewrites each file, given as an object or a pair, as an object with filename and data. One bad
// file refuses the whole list. An empty list passes here and is turned down by share_files.
std::expected<json, std::string> read_files(const json& v) {
    if (!v.is_array()) return std::unexpected("expected an array of files");
    json out = json::array();
    for (const auto& f : v) {
        // Pointers into v avoid copying the byte array before it has been checked.
        const json* name = nullptr;
        const json* data = nullptr;
        if (f.is_object()) {
            auto n = f.find("filename");
            auto d = f.find("data");
            if (n == f.end() || d == f.end()) return std::unexpected("a file needs filename and data");
            name = &*n;
            data = &*d;
        } else if (f.is_array() && f.size() == 2) {
            name = &f[0];
            data = &f[1];
        } else {
            return std::unexpected("expected a file object");
        }
        if (!name->is_string()) return std::unexpected("a file's filename must be a string");
        if (auto p = bytes_problem(*data)) return std::unexpected(*p);
        out.push_back(json{{"filename", *name}, {"data", *data}});
    }
    return out;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

// The name must match exactly, including case; an unknown one gives null. The pointer refers to
// the static table and stays valid for the whole run.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : kTable)
        if (c.name == name) return &c;
    return nullptr;
}

// Walks the declared arguments, not the sent ones, so undeclared keys never reach a handler. Stops
// at the first missing or unfit argument.
std::expected<json, std::string> read_arguments(const CommandSpec& spec, const json& args) {
    json out = json::object();
    // The interface always sends an object; anything else reads as one
    // without keys, so a command without arguments still runs.
    const bool have_object = args.is_object();
    for (const auto& a : spec.args) {
        const json* v = nullptr;
        if (have_object) {
            auto it = args.find(a.key);
            // A null counts as not sent: it is an error for a required key and is skipped for an
            // optional one.
            if (it != args.end() && !it->is_null()) v = &*it;
        }
        const bool optional = a.kind == K::OptionalText || a.kind == K::OptionalBool || a.kind == K::OptionalAnchor;
        if (v == nullptr) {
            // The key stays out of the result, which is how the handlers recognise an argument
            // that was not given.
            if (optional) continue;
            return std::unexpected(fmt::format("command {} missing required key {}", spec.name, a.key));
        }
        std::optional<std::string> problem;
        // Passed on as it came for most kinds; reports and file lists replace it with their
        // uniform form.
        json value = *v;
        switch (a.kind) {
        case K::Text:
        case K::OptionalText:
            if (!v->is_string()) problem = "expected a string";
            break;
        case K::OptionalBool:
            if (!v->is_boolean()) problem = "expected a boolean";
            break;
        case K::Bytes:
            problem = bytes_problem(*v);
            break;
        case K::OptionalAnchor:
            problem = anchor_problem(*v);
            break;
        case K::Value:
            break;
        case K::Report: {
            auto r = read_report(*v);
            if (r) value = std::move(*r);
            else problem = r.error();
            break;
        }
        case K::Files: {
            auto f = read_files(*v);
            if (f) value = std::move(*f);
            else problem = f.error();
            break;
        }
        }
        if (problem) return std::unexpected(arg_error(spec.name, a.key, *problem));
        out[std::string(a.key)] = std::move(value);
    }
    return out;
}

}  // namespace quillo_tauri::shell
