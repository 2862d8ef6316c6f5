#include "core/metadata/keyword_rewrite/keyword_rewrite.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::keyword_rewrite {

namespace {

using taxonomy::trim_unicode;

template <class T>
bool contains(std::span<const T> list, const T& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

bool contains_text(std::span<const std::string> list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

std::string join(std::span<const std::string> names) { return taxonomy::join_with(names, '|'); }

// Whether `p` is exactly the first names of `c`.
bool is_prefix_of(std::span<const std::string> p, std::span<const std::string> c) {
    return p.size() <= c.size() && std::equal(p.begin(), p.end(), c.begin());
}

// Whether the segments still to match are one shape's: the shape followed
// by one or two leaves, or a leading part of the shape. Without a root in
// front, a leading part counts only for chains (weight 1) and only from two
// names on: a lone "Aves" or a bare group label is too common a keyword to
// be taken for the system's.
bool matches_rest(std::span<const std::string> p, std::span<const std::string> c, int weight, bool stripped,
                  std::span<const std::string> leaves) {
    const std::size_t b = p.size(), k = c.size();
    if (k == 0) return false;
    if ((b == k + 1 || b == k + 2) && std::equal(c.begin(), c.end(), p.begin()) && !leaves.empty() &&
        std::all_of(p.begin() + static_cast<std::ptrdiff_t>(k), p.end(),
                    [&](const std::string& s) { return contains_text(leaves, s); }))
        return true;
    if (b == 0 || b > k) return false;
    if (!is_prefix_of(p, c)) return false;
    return stripped || (b >= 2 && weight == 1);
}

bool matches_any(std::span<const std::string> p, const QuilloShapes& shapes, bool stripped) {
    for (const Names& chain : shapes.chains)
        if (matches_rest(p, chain, 1, stripped, shapes.leaves)) return true;
    for (const Names& group : shapes.groups)
        if (matches_rest(p, group, 0, stripped, shapes.leaves)) return true;
    return false;
}

bool is_blank(std::string_view root) { return trim_unicode(root).empty(); }

// --- the strict JSON reader ------------------------------------------------

using json = nlohmann::json;

std::string describe(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
        case json::value_t::string: return fmt::format("string {}", j.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", j.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<Names> read_texts(const json& j) {
    if (!j.is_array()) return fail("invalid type: {}, expected a sequence", describe(j));
    Names out;
    out.reserve(j.size());
    for (const json& v : j) {
        if (!v.is_string()) return fail("invalid type: {}, expected a string", describe(v));
        out.push_back(v.get<std::string>());
    }
    return out;
}

Result<std::vector<std::int64_t>> read_ids(const json& j) {
    if (!j.is_array()) return fail("invalid type: {}, expected a sequence", describe(j));
    std::vector<std::int64_t> out;
    out.reserve(j.size());
    for (const json& v : j) {
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out.push_back(v.get<std::int64_t>());
        } else if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("invalid value: integer `{}`, expected i64", u);
            out.push_back(static_cast<std::int64_t>(u));
        } else {
            return fail("invalid type: {}, expected i64", describe(v));
        }
    }
    return out;
}

}  // namespace

void QuilloShapes::push_unique(std::string name) {
    if (!contains_text(leaves, name)) leaves.push_back(std::move(name));
}

void QuilloShapes::push_chain(Names chain) {
    if (!contains<Names>(chains, chain)) chains.push_back(std::move(chain));
}

void QuilloShapes::push_group(Names group) {
    if (!contains<Names>(groups, group)) groups.push_back(std::move(group));
}

Names roots_to_sweep(const std::optional<std::string>& current, std::span<const std::string> earlier) {
    Names out;
    bool blank_seen = false;
    const auto take = [&](std::string_view root) {
        const std::string_view t = trim_unicode(root);
        if (t.empty()) {
            // Kept once, as the sign that lineages went out without a root.
            if (!blank_seen) out.emplace_back();
            blank_seen = true;
            return;
        }
        if (!contains_text(out, t)) out.emplace_back(t);
    };
    if (current) take(*current);
    take(kDefaultRoot);
    for (const std::string& r : earlier) take(r);
    return out;
}

bool is_quillo_path(std::span<const std::string> segments, std::span<const std::string> roots,
                    const QuilloShapes& shapes) {
    if (segments.empty()) return false;
    // Lineages are written under a root; a path under none is the system's
    // only if one was once written while the root was blank.
    const bool rootless = std::any_of(roots.begin(), roots.end(), [](const std::string& r) { return is_blank(r); });
    if (rootless && matches_any(segments, shapes, false)) return true;
    if (segments.size() == 1 || roots.empty()) return false;
    const bool under_root = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return !is_blank(r) && r == segments.front();
    });
    if (!under_root) return false;
    return matches_any(segments.subspan(1), shapes, true);
}

Names split_path(std::string_view path) {
    Names out;
    std::size_t at = 0;
    while (true) {
        const std::size_t bar = path.find('|', at);
        if (bar == std::string_view::npos) {
            out.emplace_back(path.substr(at));
            return out;
        }
        out.emplace_back(path.substr(at, bar - at));
        at = bar + 1;
    }
}

Names rewrite_paths(std::span<const std::string> current, std::span<const Names> lineages,
                    std::span<const std::string> roots, const QuilloShapes& shapes) {
    Names wanted;
    for (const Names& l : lineages)
        if (!l.empty()) wanted.push_back(join(l));

    Names out;
    for (const std::string& p : current) {
        const bool is_wanted = contains_text(wanted, p);
        if (!is_wanted && is_quillo_path(split_path(p), roots, shapes)) continue;
        // An ancestor of a wanted path is implied by it. A wanted path that
        // is itself an ancestor of another (a family-level finding beside a
        // species of that family) keeps its place, or every rewrite would
        // move it to the end and a photo would never be in its final form.
        const bool ancestor = !is_wanted && std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return w.size() > p.size() && w.starts_with(p) && w[p.size()] == '|';
        });
        if (ancestor || contains_text(out, p)) continue;
        out.push_back(p);
    }
    for (std::string& w : wanted)
        if (!contains_text(out, w)) out.push_back(std::move(w));
    return out;
}

RewriteWire RewriteWire::make(std::span<const Names> lineages, std::span<const std::string> roots,
                              const QuilloShapes& shapes) {
    RewriteWire w;
    for (const Names& l : lineages)
        if (!l.empty()) w.keywords.push_back(join(l));
    w.roots.assign(roots.begin(), roots.end());
    for (const Names& c : shapes.chains) w.chains.push_back(join(c));
    for (const Names& g : shapes.groups) w.groups.push_back(join(g));
    w.leaves = shapes.leaves;
    return w;
}

std::string RewriteWire::to_json() const {
    nlohmann::ordered_json j;
    j["keywords"] = keywords;
    j["roots"] = roots;
    j["chains"] = chains;
    j["groups"] = groups;
    j["leaves"] = leaves;
    j["mark"] = mark;
    // Names come from files other programs wrote: a byte that is no UTF-8
    // is replaced rather than refused.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<RewriteWire> RewriteWire::from_json(std::string_view text) {
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> duplicate;
    // The wire is an object of flat arrays; anything nested deeper is a
    // wrong type whatever it holds, so it is not kept.
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
        if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) && depth >= 3)
            return false;
        if (ev == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (!seen.insert(k).second && !duplicate) duplicate = k;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception& e) {
        std::string_view what = e.what();
        if (const std::size_t tag = what.find("] "); what.starts_with("[json.exception.") && tag != what.npos)
            what.remove_prefix(tag + 2);
        return fail("{}", what);
    }
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    if (!doc.is_object()) return fail("invalid type: {}, expected struct RewriteWire", describe(doc));

    RewriteWire w;
    const std::pair<const char*, Names*> lists[] = {{"keywords", &w.keywords}, {"roots", &w.roots},
                                                    {"chains", &w.chains},     {"groups", &w.groups},
                                                    {"leaves", &w.leaves}};
    for (const auto& [key, dst] : lists) {
        const auto it = doc.find(key);
        if (it == doc.end()) return fail("missing field `{}`", key);
        *dst = TRY_CTX(fmt::format("field `{}`", key), read_texts(*it));
    }
    if (const auto it = doc.find("mark"); it != doc.end()) w.mark = TRY_CTX("field `mark`", read_ids(*it));
    return w;
}

}  // namespace quillo_core::keyword_rewrite
