// Catalog keyword text: the name candidates of each keyword and the single
// species judged from a photo's keyword paths, over lookups that answer
// from the input itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/keywords/keyword_check.h"
#include "core/lightroom/keyword_species.h"
#include "core/text/text.h"
#include "core/thesaurus/resolve.h"

namespace {

// Lines are paths; a '>' separates the levels of one path.
std::vector<std::vector<std::string>> paths_of(std::string_view text) {
    std::vector<std::vector<std::string>> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        std::vector<std::string> path;
        std::string_view line = text.substr(at, nl - at);
        std::size_t p = 0;
        while (p <= line.size()) {
            const std::size_t gt = std::min(line.find('>', p), line.size());
            path.emplace_back(line.substr(p, gt - p));
            p = gt + 1;
        }
        out.push_back(std::move(path));
        at = nl + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace lr = quillo_core::lrcat;
    namespace th = quillo_core::thesaurus;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto paths = paths_of(text);
    for (const auto& path : paths)
        for (const auto& level : path) {
            const auto cands = th::name_candidates(level);
            std::set<std::string> seen;
            for (const auto& c : cands) {
                if (c.empty() || !seen.insert(c).second) __builtin_trap();
                if (quillo_core::taxonomy::trim_unicode(c) != c) __builtin_trap();
            }
            (void)th::looks_binomial(level);
        }

    // Any text of odd length is a known binomial; common names name one
    // species by their first byte, two when it is a digit.
    const lr::KwLookups lookups{
        [](std::span<const std::string> p) -> std::optional<std::string> {
            if (p.size() == 3 && p[1] == "T") return std::string("Thesaurus species");
            return std::nullopt;
        },
        [](const std::string& b) -> std::optional<std::string> {
            if (b.size() % 2) return "Accepted " + b;
            return std::nullopt;
        },
        [](const std::string& v) -> std::vector<std::string> {
            if (v.empty()) return {};
            if (v[0] >= '0' && v[0] <= '9') return {"Species a", "Species b"};
            return {std::string("Species ") + v[0], std::string("Species ") + v[0]};
        }};
    const auto m = lr::match_species_with(paths, lookups);
    if (m.kind == lr::KwMatch::Kind::one) {
        if (m.species.empty() || m.paths.empty()) __builtin_trap();
        for (std::size_t i = 0; i < m.paths.size(); ++i) {
            if (std::find(paths.begin(), paths.end(), m.paths[i]) == paths.end()) __builtin_trap();
            if (std::find(m.paths.begin() + i + 1, m.paths.end(), m.paths[i]) != m.paths.end()) __builtin_trap();
        }
        // The keyword is the leaf or the level above it of the first path.
        const auto& first = m.paths.front();
        const bool leafish = first.back() == m.keyword || (first.size() >= 2 && first[first.size() - 2] == m.keyword);
        if (!leafish) __builtin_trap();
    } else if (!m.species.empty() || !m.keyword.empty() || !m.paths.empty()) {
        __builtin_trap();
    }

    // The same bytes as a candidate list and as a name to judge.
    namespace kw = quillo_core::keywords;
    const auto cands = kw::parse_candidates(text);
    for (const auto& c : cands)
        if (c.label.empty() || kw::word_count(c.name) > 2) __builtin_trap();
    if (kw::word_count(kw::binomial_of(text)) > 2) __builtin_trap();
    const kw::CurrentName same = [](const std::string& n) { return n; };
    (void)kw::judge(text, cands, same);
    (void)kw::judge_confirmed(text, text, same);
    return 0;
}
