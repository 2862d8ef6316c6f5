#include "core/metadata/metadata_sync/keyword_list.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_core::metadata_sync {

namespace {

std::vector<std::string_view> template_pieces(std::string_view t) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t comma = t.find(',', start);
        if (comma == std::string_view::npos) comma = t.size();
        std::string_view piece = taxonomy::trim_unicode(t.substr(start, comma - start));
        if (!piece.empty()) pieces.push_back(piece);
        start = comma + 1;
    }
    return pieces;
}

void add_keyword(KeywordList& list, std::string_view keyword) {
    keyword = taxonomy::trim_unicode(keyword);
    if (keyword.empty()) return;
    for (const std::string& k : list.keywords)
        if (taxonomy::iequals_ascii(k, keyword)) return;
    list.keywords.emplace_back(keyword);
}

void add_warning(KeywordList& list, TokenWarning w) {
    if (std::find(list.warnings.begin(), list.warnings.end(), w) == list.warnings.end())
        list.warnings.push_back(std::move(w));
}

// The tokens that describe the photo as a whole and so may stand in the
// global template.
bool is_photo_token(std::string_view token) {
    for (std::string_view t : {"date", "lens", "location", "camera", "focal-length", "subject-count"})
        if (token == t) return true;
    return false;
}

bool is_species_token(std::string_view token) {
    for (std::string_view t : {"common-name", "specie", "genus", "family", "order", "class", "synonyms",
                               "common-name-summary", "species-summary"})
        if (token == t) return true;
    return split_alt_token(token).has_value();
}

// The global piece with every token that depends on the species taken out
// (each reported), the others kept in braces.
std::string global_piece(std::string_view piece, KeywordList& list) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        TokenSpan span = next_token_span(piece, pos);
        if (span.first_open == std::string_view::npos || span.close == std::string_view::npos) {
            out += piece.substr(pos);
            return out;
        }
        out += piece.substr(pos, span.open - pos);
        std::string_view token = piece.substr(span.open + 1, span.close - span.open - 1);
        pos = span.close + 1;
        if (!is_photo_token(token) && is_species_token(token)) {
            add_warning(list, {TokenWarning::Kind::NotGlobal, std::string(token), {}});
            continue;
        }
        out += fmt::format("{{{}}}", token);
    }
}

// The species for which one token had no value.
struct MissingToken {
    std::string token;
    std::vector<std::size_t> groups;
    std::vector<std::string> names;
};

}  // namespace

KeywordList resolve_keyword_list(std::string_view keywords_template, std::string_view global_template,
                                 const PhotoFacts& facts, const ResolveOptions& options) {
    KeywordList list;
    const std::vector<SpeciesGroup> groups = groupes(facts.subjects);
    const std::vector<std::string_view> pieces = template_pieces(keywords_template);
    std::vector<MissingToken> missing;

    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const SpeciesGroup& g = groups[gi];
        const std::string name = display_name(g.subject);
        // The summaries and the count of this resolution describe this
        // species alone.
        PhotoFacts group_facts = facts;
        group_facts.subjects.assign(g.count, g.subject);

        for (std::string_view piece : pieces) {
            if (piece == "{synonyms}") {
                for (const std::string& synonym : g.subject.synonyms) add_keyword(list, synonym);
                continue;
            }
            Resolution r = resolve_template(piece, group_facts, options);
            // A keyword that kept the token of a language that is not
            // configured would be written with the braces in it.
            const bool broken = std::any_of(r.warnings.begin(), r.warnings.end(), [](const TokenWarning& w) {
                return w.kind == TokenWarning::Kind::Unknown && split_alt_token(w.token).has_value();
            });
            if (!broken && r.text) add_keyword(list, *r.text);
            for (TokenWarning& w : r.warnings) {
                if (w.kind != TokenWarning::Kind::Missing) {
                    add_warning(list, std::move(w));
                    continue;
                }
                auto it = std::find_if(missing.begin(), missing.end(),
                                       [&](const MissingToken& m) { return m.token == w.token; });
                if (it == missing.end()) it = missing.insert(missing.end(), MissingToken{w.token, {}, {}});
                if (std::find(it->groups.begin(), it->groups.end(), gi) == it->groups.end()) it->groups.push_back(gi);
                if (std::find(it->names.begin(), it->names.end(), name) == it->names.end()) it->names.push_back(name);
            }
        }
    }

    // Counted by species rather than by name: two species that share a
    // name and both lack the value are still every species.
    for (MissingToken& m : missing) {
        if (m.groups.size() == groups.size())
            add_warning(list, {TokenWarning::Kind::Missing, std::move(m.token), {}});
        else
            add_warning(list, {TokenWarning::Kind::MissingFor, std::move(m.token), std::move(m.names)});
    }

    for (std::string_view piece : template_pieces(global_template)) {
        const std::string rewritten = global_piece(piece, list);
        Resolution r = resolve_template(rewritten, facts, options);
        for (TokenWarning& w : r.warnings) add_warning(list, std::move(w));
        if (r.text) add_keyword(list, *r.text);
    }
    return list;
}

}  // namespace quillo_core::metadata_sync
