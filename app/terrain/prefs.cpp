/*
 * Turns loosely typed settings rows into a Prefs whose values are all usable, and a JSON body into
 * such rows. Reading is forgiving: an unknown or missing value becomes its default. Applying is
 * strict about types and names, then ends with a read, so the caller receives what the table holds
 * rather than what was sent.
 */
#include "app/terrain/prefs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/migrations/settings.h"

namespace quillo_terrain {

namespace settings = quillo_core::database_migrations;

namespace {

// The apply function repeats this list. A name added there alone would be stored, then read back
// as "quillo".
constexpr std::array<std::string_view, 4> kLuts = {"quillo", "relief", "red", "ink"};

double clamp_depth(double v) { return std::clamp(v, 0.25, 3.0); }

// to_chars gives the shortest text that parses back to the same double, with no locale: 0.3 is
// stored as "0.3" and 3.0 as "3".
std::string shortest(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("0.3");
}

double depth_of(const std::optional<std::string>& text) {
    if (!text) return 0.3;
    double v = 0;
    const char* b = text->data();
    const char* e = b + text->size();
    // from_chars rejects a leading plus, so "+0.5" is stripped to "0.5" first.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    // The whole text must be a finite number: "1.5x" gives 0.3, not 1.5. A number out of range is
    // clamped instead, so "5" gives 3.
    if (ec != std::errc() || p != e || !std::isfinite(v)) return 0.3;
    return clamp_depth(v);
}

}  // namespace

nlohmann::json Prefs::to_json() const {
    return {{"engine", engine}, {"depth", depth}, {"shadows", shadows}, {"detail", detail}, {"lut", lut}};
}

namespace prefs {

Prefs read(quillo_core::db::Connection& conn) {
    Prefs p;
    p.engine = settings::get_setting(conn, "globe_engine") == "relief" ? "relief" : "standard";
    p.depth = depth_of(settings::get_setting(conn, "globe_relief_depth"));
    // Anything but "0" means on, a missing row included.
    p.shadows = settings::get_setting(conn, "globe_relief_shadows") != "0";
    p.detail = settings::get_setting(conn, "globe_relief_detail") == "simplified" ? "simplified" : "full";
    const auto lut = settings::get_setting(conn, "globe_relief_lut");
    p.lut = lut && std::find(kLuts.begin(), kLuts.end(), *lut) != kLuts.end() ? *lut : "quillo";
    return p;
}

std::expected<Prefs, std::string> apply(quillo_core::db::Connection& conn, const nlohmann::json& body) {
    if (!body.is_object()) return std::unexpected("le corps doit être un objet JSON");
    auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    auto one_of = [](const nlohmann::json* v, std::initializer_list<std::string_view> allowed) {
        if (!v->is_string()) return false;
        const auto& s = v->get_ref<const std::string&>();
        return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
    };

    // Parsed values wait here until every check has passed, so a bad lut also keeps a valid engine
    // from being stored. An empty optional means the field was not sent and its row stays as it
    // is.
    std::optional<std::string> engine, detail, lut;
    std::optional<double> depth;
    std::optional<bool> shadows;
    if (auto v = field("engine")) {
        if (!one_of(v, {"standard", "relief"})) return std::unexpected("engine : \"standard\" ou \"relief\"");
        engine = v->get<std::string>();
    }
    if (auto v = field("depth")) {
        if (!v->is_number()) return std::unexpected("depth : un nombre");
        // Out of range is not an error: a depth of 10 is stored as 3.
        depth = clamp_depth(v->get<double>());
    }
    if (auto v = field("shadows")) {
        if (!v->is_boolean()) return std::unexpected("shadows : un booléen");
        shadows = v->get<bool>();
    }
    if (auto v = field("detail")) {
        if (!one_of(v, {"full", "simplified"})) return std::unexpected("detail : \"full\" ou \"simplified\"");
        detail = v->get<std::string>();
    }
    if (auto v = field("lut")) {
        if (!one_of(v, {"quillo", "relief", "red", "ink"}))
            return std::unexpected("lut : un de [\"quillo\", \"relief\", \"red\", \"ink\"]");
        lut = v->get<std::string>();
    }

    // Each write commits alone, outside any transaction: one that fails
    // cannot abort the others, and the answer read back shows what stuck.
    if (engine) (void)settings::set_setting(conn, "globe_engine", *engine);
    if (lut) (void)settings::set_setting(conn, "globe_relief_lut", *lut);
    if (depth) (void)settings::set_setting(conn, "globe_relief_depth", shortest(*depth));
    if (shadows) (void)settings::set_setting(conn, "globe_relief_shadows", *shadows ? "1" : "0");
    if (detail) (void)settings::set_setting(conn, "globe_relief_detail", *detail);
    return read(conn);
}

}  // namespace prefs
}  // namespace quillo_terrain
