/*
 * Weighs a photo's keyword species against a box's classifier candidates, or against the species a
 * user validated, and answers with a Verdict. Candidate JSON becomes a list in array order, and
 * judging takes the front entry as the top answer. Names on both sides are cut to a binomial and
 * passed through the caller's CurrentName before they are compared, so names it maps to the same
 * accepted name agree. Nothing is kept between calls.
 */
#include "core/keywords/keyword_check.h"

#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

// Unicode white space as UTF-8 sequences (the ones `char32_t` White_Space
// lists), matched by prefix at a position.
std::size_t space_at(std::string_view s, std::size_t i) {
    static constexpr std::string_view kSpaces[] = {
        " ",  "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
        "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto sp : kSpaces)
        if (s.substr(i).starts_with(sp)) return sp.size();
    return 0;
}

// The views point into `s`, so the text must outlive the result.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        if (const std::size_t n = space_at(s, i)) {
            if (i > start) out.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            // Stepping by single bytes is enough: in valid UTF-8 a space sequence cannot match
            // from the middle of another character.
            ++i;
        }
    }
    if (i > start) out.push_back(s.substr(start, i - start));
    return out;
}

}  // namespace

std::string binomial_of(std::string_view text) {
    const auto w = words(text.substr(0, text.find('(')));
    std::string out;
    for (std::size_t i = 0; i < w.size() && i < 2; ++i) {
        if (i) out += ' ';
        out += w[i];
    }
    return out;
}

std::size_t word_count(std::string_view text) { return words(text).size(); }

std::vector<Cand> parse_candidates(std::string_view json_text) {
    // With exceptions off, malformed text yields a discarded value, which fails the array test
    // below.
    auto j = nlohmann::json::parse(json_text, nullptr, false);
    std::vector<Cand> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_object()) continue;
        auto l = e.find("label");
        if (l == e.end() || !l->is_string()) continue;
        std::string label(taxonomy::trim_unicode(l->get_ref<const std::string&>()));
        if (label.empty()) continue;
        double score = 0;
        if (auto c = e.find("confidence"); c != e.end() && c->is_number()) score = c->get<double>();
        out.push_back({binomial_of(label), std::move(label), score});
    }
    return out;
}

Verdict judge(std::string_view keyword_species, const std::vector<Cand>& candidates, const CurrentName& current) {
    const std::string k = current(binomial_of(keyword_species));
    // A keyword with a genus alone names no species to compare.
    if (candidates.empty() || word_count(k) < 2) return Unknown{};
    const Cand& top = candidates.front();
    if (current(top.name) == k) return Agree{};
    if (top.score < 0.8) return Unknown{};
    Contradicted c{std::nullopt, std::nullopt, top.label, top.name, top.score};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The first matching candidate decides. With another species on top at 0.9, a keyword
        // species at index 2 scoring 0.05 gives Contradicted with rank 2; at 0.15 it gives
        // Unknown.
        if (current(candidates[i].name) != k) continue;
        // A keyword species the classifier still rates is a serious candidate.
        if (candidates[i].score >= 0.1) return Unknown{};
        c.rank = i;
        c.keyword_score = candidates[i].score;
        break;
    }
    return c;
}

Verdict judge_confirmed(std::string_view keyword_species, std::string_view validated, const CurrentName& current) {
    const std::string v = binomial_of(validated);
    // "Corvus sp." counts as two words, so the word count alone would let it through.
    if (word_count(v) < 2 || v.ends_with(" sp.") || v.ends_with(" sp")) return Unknown{};
    if (current(v) != current(binomial_of(keyword_species)))
        return Contradicted{std::nullopt, std::nullopt, std::string(validated), v, 1.0};
    return Agree{};
}

}  // namespace quillo_core::keywords
