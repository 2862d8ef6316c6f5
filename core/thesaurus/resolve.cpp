/*
 * Decides, leaf by leaf, which species an imported keyword stands for. The leaf version of resolve
 * gathers the names of all leaves and parent keywords, asks the look-up for them in one batch, and
 * turns the answers into candidate lists. Leaves under one parent path form a group whose parent
 * species, if one is found, steers decide. What decide leaves open is tested as a higher rank and
 * then as a misspelling, using the orders counted from the leaves already decided, so the steps
 * must keep their order. The functions at the end turn the outcomes into stored records.
 */
#include "core/thesaurus/resolve.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text/text.h"

namespace quillo_core::thesaurus {

namespace {

using taxonomy::split_unicode_ws;
using taxonomy::trim_unicode;

// A piece of a keyword as a name: blanks, then the separators people leave
// around brackets, then blanks again.
std::string clean_piece(std::string_view s) {
    // The second blank trim is needed because removing a separator can expose a blank: "Parus
    // major - " becomes "Parus major -", then "Parus major ", then "Parus major".
    return std::string(trim_unicode(taxonomy::trim_chars(trim_unicode(s), ",-;")));
}

void add_unique(std::vector<std::string>& out, std::string piece) {
    // Later repeats are dropped and the first position is kept, because candidate_list gives the
    // name at index 0 a special meaning.
    if (piece.empty() || std::find(out.begin(), out.end(), piece) != out.end()) return;
    out.push_back(std::move(piece));
}

// Code points of UTF-8 text; an ill-formed byte reads as a negative value,
// which is neither a letter nor a digit.
std::vector<UChar32> code_points(std::string_view s) {
    std::vector<UChar32> out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves i forward by at least one byte even on ill-formed input, so the loop ends.
        U8_NEXT(p, i, n, c);
        out.push_back(c);
    }
    return out;
}

// Counts characters rather than bytes, so an accented letter weighs the same as a plain one. The
// test for c >= 0 keeps the markers of ill-formed bytes away from u_isalnum.
std::size_t alnum_count(std::string_view s) {
    auto cps = code_points(s);
    return static_cast<std::size_t>(
        std::count_if(cps.begin(), cps.end(), [](UChar32 c) { return c >= 0 && u_isalnum(c); }));
}

void add_parts_between(std::vector<std::string>& out, std::string_view text, std::string_view sep) {
    // A text without the separator adds nothing here, since names_of has already taken the whole
    // keyword.
    if (text.find(sep) == std::string_view::npos) return;
    for (std::size_t start = 0;;) {
        auto at = text.find(sep, start);
        // Each part goes through name_candidates again, so brackets inside a part are opened too.
        // After the last separator `at` is npos and substr takes the rest of the text.
        for (auto& c : name_candidates(text.substr(start, at == std::string_view::npos ? at : at - start)))
            add_unique(out, std::move(c));
        if (at == std::string_view::npos) break;
        start = at + sep.size();
    }
}

// Compares only what a leaf would be mapped to; the exact flag may differ between two hits on the
// same species or form.
bool same_candidate(const ThesaurusCandidate& a, const ThesaurusCandidate& b) {
    return a.scientific == b.scientific && a.form == b.form;
}

using SpeciesMap = std::map<std::string, std::vector<ThesaurusCandidate>>;

// The candidates of a set of names, first name first: each (species, form)
// once, exact only through the first name (the whole keyword), and forms
// dropped as soon as a species itself is among them.
std::vector<ThesaurusCandidate> candidate_list(std::span<const std::string> names, const SpeciesMap& found) {
    std::vector<ThesaurusCandidate> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto it = found.find(names[i]);
        if (it == found.end()) continue;
        for (const auto& c : it->second) {
            // For "Great tit (Parus major)" a hit through the inner "Parus major" is the second
            // name, so it loses its exact flag although the look-up set it.
            const bool exact = c.exact && i == 0;
            auto seen = std::find_if(out.begin(), out.end(), [&](const auto& o) { return same_candidate(o, c); });
            if (seen != out.end()) {
                // A repeat can only raise the flag, so an exact hit through the first name
                // survives later hits through brackets or synonyms.
                seen->exact = seen->exact || exact;
                continue;
            }
            out.push_back(c);
            out.back().exact = exact;
        }
    }
    // One candidate without a form is enough to remove all forms, also those of other species:
    // species A plus a form of B leaves A alone, and the leaf counts as having a single candidate.
    if (std::any_of(out.begin(), out.end(), [](const auto& c) { return !c.form; }))
        std::erase_if(out, [](const auto& c) { return c.form.has_value(); });
    return out;
}

Resolution resolved(ThesaurusCandidate c, Method m) {
    Resolution r;
    r.chosen = std::move(c);
    r.status = Status::resolved;
    r.method = m;
    return r;
}

// Mapped to the leaf's own candidate: exact when the whole keyword is one
// of its names.
Resolution resolved_own(const ThesaurusCandidate& c) {
    return resolved(c, c.exact ? Method::exact : Method::normalized);
}

// The status stays at its default of unresolved, so the suggestion is offered without being mapped
// and dominant_orders does not count the leaf.
Resolution unresolved(std::optional<ThesaurusCandidate> suggestion, std::optional<std::string> warning = {}) {
    Resolution r;
    r.suggestion = std::move(suggestion);
    r.warning = std::move(warning);
    return r;
}

// The species of a sibling group's parent keyword: its own single
// candidate, or, in a group of at most three, the one species that at
// least two siblings agree on alone.
std::optional<ThesaurusCandidate> parent_species(std::span<const std::uint32_t> group, const LeafPaths& leaves,
                                                 std::span<const std::vector<ThesaurusCandidate>> cands,
                                                 const SpeciesMap& found) {
    // The members share one parent key, so the first leaf speaks for the group. The parent's names
    // were part of the batch look-up, which is why `found` can answer here.
    auto own = candidate_list(name_candidates(leaves.above_last(group.front())), found);
    if (own.size() == 1) return own.front();
    if (group.size() > 3) return std::nullopt;
    std::optional<ThesaurusCandidate> agreed;
    std::size_t singles = 0;
    for (auto i : group) {
        // Siblings with no candidate or with several neither support nor block the agreement. In a
        // group of three, A, A and an ambiguous leaf give A, while A, A and B give nothing.
        if (cands[i].size() != 1) continue;
        if (agreed && !same_candidate(*agreed, cands[i].front())) return std::nullopt;
        if (!agreed) agreed = cands[i].front();
        ++singles;
    }
    // One single sibling is no agreement, so a group of one leaf gets its parent species only from
    // the parent keyword.
    if (singles < 2) return std::nullopt;
    return agreed;
}

// A leaf with candidates, or a Latin leaf under a parent species.
std::optional<Resolution> decide(std::string_view t, const std::vector<ThesaurusCandidate>& c,
                                 const std::optional<ThesaurusCandidate>& p,
                                 const std::map<std::string, std::vector<std::string>>& forms) {
    if (c.size() == 1) {
        const auto& own = c.front();
        // Without a parent species there is nothing to contradict the leaf's only candidate.
        if (!p) return resolved_own(own);
        if (own.scientific == p->scientific) {
            // The parent adds no detail here: it names the bare species, or the very form the leaf
            // has.
            if (!p->form || own.form == p->form) return resolved_own(own);
            // The parent keyword is the more precise one: a leaf naming only the species takes
            // over the parent's form.
            if (!own.form) return resolved(*p, Method::sibling);
            // Two different forms of one species: the siblings disagree.
        }
        // Reached with two different species or two different forms of one species. "Parus major"
        // under "Parus ater" is left open with the parent as suggestion, whereas "Parus caeruleus"
        // under "Cyanistes caeruleus" passes because the epithet is the same.
        if (own.form || !same_epithet_as(own.scientific, *p)) return unresolved(p, "siblings_disagree");
        // After a change of genus the leaf's own species wins.
        return resolved_own(own);
    }
    if (c.size() >= 2) {
        if (!p) return Resolution::ambiguous(std::nullopt, c);
        // The parent may pick one of several candidates, but only one that matches in species and
        // form; otherwise it is merely suggested next to the full list.
        auto it = std::find_if(c.begin(), c.end(), [&](const auto& x) { return same_candidate(x, *p); });
        if (it != c.end()) return resolved(*it, Method::sibling);
        return Resolution::ambiguous(p, c);
    }
    // An empty result hands the leaf to step 8. It needs both no candidate and no parent species;
    // a leaf under a parent species is settled here in every case.
    if (!p) return std::nullopt;
    // A keyword that is not written like a Latin name, such as "female", says nothing about the
    // species, so the parent is suggested without a warning.
    if (!looks_binomial(t)) return unresolved(p);
    // A Latin leaf under its species' keyword, possibly of an older genus.
    if (same_epithet_as(t, *p)) return resolved(*p, Method::sibling);
    // Forms were looked up only for parents that are bare species, so a parent with a form has
    // nothing to search.
    if (!p->form) {
        // A subspecies written as genus and epithet under its species.
        const auto epithet = taxonomy::unicode_lower(split_unicode_ws(t)[1]);
        // Exactly one form must carry the epithet. Under "Motacilla alba", the leaf "Motacilla
        // yarrellii" matches the form "Motacilla alba yarrellii"; two forms with the same third
        // word would leave it unresolved.
        std::optional<std::string> match;
        std::size_t matches = 0;
        if (auto it = forms.find(p->scientific); it != forms.end())
            for (const auto& tri : it->second) {
                auto words = split_unicode_ws(tri);
                if (words.size() >= 3 && taxonomy::unicode_lower(words[2]) == epithet) {
                    match = tri;
                    ++matches;
                }
            }
        if (matches == 1) {
            // The copy keeps the node id and name of the parent species and gains only the
            // trinomial.
            auto with_form = *p;
            with_form.form = match;
            return resolved(std::move(with_form), Method::sibling);
        }
    }
    return unresolved(p);
}

// Path prefixes told apart by their path keys, found by the keys' hashes:
// a slot per distinct prefix, each remembered by one leaf and a length.
class PrefixSlots {
public:
    // Keeps a reference, so the LeafPaths must outlive this object.
    explicit PrefixSlots(const LeafPaths& leaves) : leaves_(leaves) {}
    static constexpr std::uint32_t kAbsent = LeafPaths::kNone;

    // The slot of the first `len` keywords of `chain` (leaf `leaf`'s), whose
    // key hashes to `hash`; made when `add` and absent.
    std::uint32_t find(std::uint32_t leaf, std::span<const std::uint32_t> chain, std::uint32_t len,
                       std::uint64_t hash, bool add) {
        auto& list = by_hash_[hash];
        for (auto slot : list) {
            // The hash only narrows the search. The remembered prefix is rebuilt and compared by
            // key, so two prefixes with colliding hashes still get separate slots.
            leaves_.chain(slots_[slot].leaf, other_);
            if (leaves_.same_key(std::span<const std::uint32_t>(other_).first(slots_[slot].len), chain.first(len)))
                return slot;
        }
        if (!add) return kAbsent;
        // Slots are numbered 0, 1, 2 and so on in the order they are made. Callers rely on this to
        // keep vectors indexed by slot.
        list.push_back(static_cast<std::uint32_t>(slots_.size()));
        slots_.push_back({leaf, len});
        return list.back();
    }
    // The read-only search: an unknown prefix gives kAbsent and no slot is made.
    std::uint32_t find(std::uint32_t leaf, std::span<const std::uint32_t> chain, std::uint32_t len,
                       std::uint64_t hash) const {
        const auto it = by_hash_.find(hash);
        if (it == by_hash_.end()) return kAbsent;
        for (auto slot : it->second) {
            leaves_.chain(slots_[slot].leaf, other_);
            if (leaves_.same_key(std::span<const std::uint32_t>(other_).first(slots_[slot].len), chain.first(len)))
                return slot;
        }
        (void)leaf;
        return kAbsent;
    }
    std::size_t size() const { return slots_.size(); }

private:
    // Names a prefix by one leaf that has it and a length, which avoids storing a copy of its
    // keywords.
    struct Slot {
        std::uint32_t leaf, len;
    };
    const LeafPaths& leaves_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_hash_;
    std::vector<Slot> slots_;
    // Scratch space for both searches, written even by the const one. The chain passed to find
    // must not be this vector, and one object must not be searched from two threads at once.
    mutable std::vector<std::uint32_t> other_;
};

// The order that at least 80 % of at least three resolved leaves under
// each path prefix belong to, by the prefix's slot.
struct DominantOrders {
    PrefixSlots prefixes;
    // Indexed by the slots of `prefixes`, so the two members belong together; no value means no
    // order dominates that prefix.
    std::vector<std::optional<std::string>> order;  // by slot
};

// The decisions of step 7 on: per leaf the index of its resolution in a
// list, kPlain for the plain unresolved outcome, kLeft while undecided.
struct Decisions {
    // The two highest values of `at` are markers: 4294967295 for plain and 4294967294 for
    // undecided. Real indexes into `list` must stay below both.
    static constexpr std::uint32_t kLeft = Resolutions::kPlain - 1;
    std::vector<std::uint32_t> at;
    std::vector<Resolution> list;

    // Null means undecided. A returned pointer into `list` may dangle after the next set, which
    // can move the elements.
    const Resolution* find(std::size_t i) const {
        static const Resolution plain;
        if (at[i] == kLeft) return nullptr;
        return at[i] == Resolutions::kPlain ? &plain : &list[at[i]];
    }
    // Meant to be called once per leaf; a second call would leave the earlier entry behind in
    // `list`. An outcome equal to a default Resolution takes no entry.
    void set(std::size_t i, Resolution r) {
        static const Resolution plain;
        if (r == plain) {
            at[i] = Resolutions::kPlain;
            return;
        }
        at[i] = static_cast<std::uint32_t>(list.size());
        list.push_back(std::move(r));
    }
};

void dominant_orders(const LeafPaths& leaves, const Decisions& done, DominantOrders& out) {
    std::vector<std::map<std::string, std::size_t>> counts;
    std::vector<std::uint32_t> chain;
    std::vector<std::uint64_t> hashes;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const Resolution* r = done.find(i);
        // Ambiguous, suggested and undecided leaves carry no weight, nor does a species whose
        // order is unknown.
        if (!r || r->status != Status::resolved || !r->chosen || r->chosen->order.empty()) continue;
        leaves.chain(i, chain);
        leaves.prefix_hashes(chain, hashes);
        // The full path is left out, as a leaf is no branch: a leaf three keywords deep counts for
        // its prefixes of length 1 and 2. Entry `len` of `hashes` belongs to the first `len`
        // keywords.
        for (std::uint32_t len = 1; len < chain.size(); ++len) {
            const auto slot = out.prefixes.find(static_cast<std::uint32_t>(i), chain, len, hashes[len], true);
            if (slot >= counts.size()) counts.resize(slot + 1);
            ++counts[slot][r->chosen->order];
        }
    }
    out.order.assign(counts.size(), std::nullopt);
    for (std::size_t slot = 0; slot < counts.size(); ++slot) {
        const auto& orders = counts[slot];
        std::size_t total = 0;
        const std::pair<const std::string, std::size_t>* top = nullptr;
        for (const auto& entry : orders) {
            total += entry.second;
            if (!top || entry.second > top->second) top = &entry;
        }
        // The 80 % test in whole numbers: 4 of 5 passes with 20 >= 20, 3 of 4 fails with 15 >= 16.
        // Checking the total first also keeps the null `top` of an empty slot from being read.
        if (total >= 3 && 5 * top->second >= 4 * total) out.order[slot] = top->first;
    }
}

// The names of a leaf by its last segment (when it has one) and synonyms.
std::vector<std::string> names_of(std::optional<std::string_view> last, std::span<const std::string> synonyms) {
    std::vector<std::string> out;
    if (last) {
        out = name_candidates(*last);
        // The blanks belong to the separators, so the "ou" inside "Mouette" does not split the
        // word.
        add_parts_between(out, *last, " ou ");
        add_parts_between(out, *last, " or ");
    }
    // Synonyms come last, behind the keyword's own names, and are not split at "ou" or "or".
    for (const auto& syn : synonyms)
        for (auto& c : name_candidates(syn)) add_unique(out, std::move(c));
    return out;
}

}  // namespace

// Status, method and chosen keep their defaults, so nothing is mapped however many candidates are
// offered.
Resolution Resolution::ambiguous(std::optional<ThesaurusCandidate> suggestion,
                                 std::vector<ThesaurusCandidate> candidates) {
    Resolution r;
    r.alternatives = std::move(candidates);
    r.warning = "ambiguous";
    r.suggestion = std::move(suggestion);
    return r;
}

std::vector<std::string> name_candidates(std::string_view text) {
    std::vector<std::string> out;
    add_unique(out, clean_piece(text));
    for (auto [open, close] : {std::pair{'(', ')'}, std::pair{'{', '}'}, std::pair{'[', ']'}}) {
        auto a = text.find(open);
        // Searching the closing bracket from the end yields the outermost pair. "Great tit (Parus
        // major) female" gives the whole text, "Parus major", "Great tit" and "female", in that
        // order.
        auto b = text.rfind(close);
        // A bracket that is missing or closes before it opens adds no pieces; the whole text is
        // already in the list.
        if (a == std::string_view::npos || b == std::string_view::npos || b < a) continue;
        add_unique(out, clean_piece(text.substr(a + 1, b - a - 1)));
        add_unique(out, clean_piece(text.substr(0, a)));
        add_unique(out, clean_piece(text.substr(b + 1)));
    }
    return out;
}

std::vector<std::string> leaf_names(const ThesaurusLeaf& leaf) {
    return names_of(leaf.segments.empty() ? std::nullopt : std::optional<std::string_view>(leaf.segments.back()),
                    leaf.synonyms);
}

// Judges the spelling only: "Great tit" passes as well as "Parus major", while "Parus" and "Parus
// Major" fail. Callers that need a second word may rely on it after a true result.
bool looks_binomial(std::string_view text) {
    auto words = split_unicode_ws(text);
    if (words.size() < 2 || words.size() > 3) return false;
    auto first = code_points(words[0]);
    if (first.empty() || first[0] < 0 || !u_isupper(first[0])) return false;
    if (!std::all_of(first.begin() + 1, first.end(), [](UChar32 c) { return c >= 0 && u_islower(c); })) return false;
    for (std::size_t w = 1; w < words.size(); ++w) {
        auto cps = code_points(words[w]);
        if (!std::all_of(cps.begin(), cps.end(), [](UChar32 c) { return c == '-' || (c >= 0 && u_islower(c)); }))
            return false;
    }
    return true;
}

bool same_epithet_as(std::string_view name, const ThesaurusCandidate& candidate) {
    if (same_epithet(name, candidate.scientific)) return true;
    if (!candidate.form) return false;
    auto form = split_unicode_ws(*candidate.form);
    auto species = split_unicode_ws(candidate.scientific);
    if (form.size() < 3 || species.empty()) return false;
    // same_epithet compares second words, so the form's third word is moved into second place:
    // "Motacilla alba yarrellii" is compared as "Motacilla yarrellii".
    return same_epithet(name, std::string(species[0]) + " " + std::string(form[2]));
}

// Plain leaves share one static object, which lets the result be a reference. `leaf` must be below
// size().
const Resolution& Resolutions::operator[](std::size_t leaf) const {
    static const Resolution plain;
    return at[leaf] == kPlain ? plain : list[at[leaf]];
}

Result<Resolutions> resolve(const LeafPaths& leaves, NameLookup& lookup) {
    const std::size_t n = leaves.size();
    auto last_of = [&](std::size_t i) {
        return leaves.length(i) == 0 ? std::nullopt : std::optional<std::string_view>(leaves.last(i));
    };
    // 1-2. Every name of every leaf and of every parent keyword, in one
    // look-up.
    std::vector<std::vector<std::string>> names;
    names.reserve(n);
    SpeciesMap found;
    {
        std::vector<std::string> asked;
        for (std::size_t i = 0; i < n; ++i) {
            names.push_back(names_of(last_of(i), leaves.synonyms(i)));
            asked.insert(asked.end(), names.back().begin(), names.back().end());
            // A leaf of one keyword has no parent keyword to ask about.
            if (leaves.length(i) >= 2) {
                auto parent = name_candidates(leaves.above_last(i));
                asked.insert(asked.end(), parent.begin(), parent.end());
            }
        }
        // Many leaves share a parent, so repeats are removed before the look-up; the answers are
        // found by text, so the order does not matter.
        std::sort(asked.begin(), asked.end());
        asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        found = TRY(lookup.species(asked));
    }

    // 3. A leaf's candidates; only its whole keyword counts as exact.
    std::vector<std::vector<ThesaurusCandidate>> cands;
    cands.reserve(n);
    for (const auto& nm : names) cands.push_back(candidate_list(nm, found));

    // 4-5. Sibling groups under one parent path, and the parent's species.
    constexpr std::uint32_t kNoGroup = LeafPaths::kNone;
    std::vector<std::vector<std::uint32_t>> groups;
    std::vector<std::uint32_t> group_of(n, kNoGroup);
    std::vector<std::uint32_t> chain;
    {
        PrefixSlots parents_paths(leaves);
        for (std::size_t i = 0; i < n; ++i) {
            // Top-level leaves keep kNoGroup, and parent_of then gives them no parent species.
            if (leaves.length(i) < 2) continue;
            leaves.chain(i, chain);
            const auto len = static_cast<std::uint32_t>(chain.size() - 1);
            const auto hash = leaves.key_hash(std::span<const std::uint32_t>(chain).first(len));
            const auto slot = parents_paths.find(static_cast<std::uint32_t>(i), chain, len, hash, true);
            // A slot equal to the number of groups has just been made, because both grow by one
            // together.
            if (slot == groups.size()) groups.emplace_back();
            groups[slot].push_back(static_cast<std::uint32_t>(i));
            group_of[i] = slot;
        }
    }
    // Maps a group to its entry in `parent_list`, which holds only the groups that have a parent
    // species.
    std::vector<std::uint32_t> parent_at(groups.size(), kNoGroup);
    std::vector<ThesaurusCandidate> parent_list;
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (auto p = parent_species(groups[g], leaves, cands, found)) {
            parent_at[g] = static_cast<std::uint32_t>(parent_list.size());
            parent_list.push_back(std::move(*p));
        }
    // The groups are no longer needed: parent_of reads only `group_of` and `parent_at`.
    groups = {};
    auto parent_of = [&](std::size_t i) -> std::optional<ThesaurusCandidate> {
        if (group_of[i] == kNoGroup || parent_at[group_of[i]] == kNoGroup) return std::nullopt;
        return parent_list[parent_at[group_of[i]]];
    };

    // 6. The regional forms of the parent species, for Latin subspecies
    // leaves written as genus and epithet.
    std::vector<std::string> species_of_parents;
    for (const auto& p : parent_list)
        if (!p.form) species_of_parents.push_back(p.scientific);
    std::sort(species_of_parents.begin(), species_of_parents.end());
    species_of_parents.erase(std::unique(species_of_parents.begin(), species_of_parents.end()),
                             species_of_parents.end());
    std::map<std::string, std::vector<std::string>> forms;
    if (!species_of_parents.empty()) forms = TRY(lookup.forms_of(species_of_parents));

    // 7. Each leaf by its candidates and its parent's species.
    Decisions done;
    done.at.assign(n, Decisions::kLeft);
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < n; ++i) {
        // Leaves without a decision are collected in `left`; their entries in `done` stay kLeft
        // until step 8.
        if (auto r = decide(leaves.last(i), cands[i], parent_of(i), forms))
            done.set(i, std::move(*r));
        else
            left.push_back(i);
    }
    cands = {};

    // 8. Leaves nothing named: a higher rank, or a misspelling within the
    // order that dominates their branch.
    if (!left.empty()) {
        std::set<std::string> higher;
        {
            std::vector<std::string> left_names;
            for (auto i : left) left_names.insert(left_names.end(), names[i].begin(), names[i].end());
            std::sort(left_names.begin(), left_names.end());
            left_names.erase(std::unique(left_names.begin(), left_names.end()), left_names.end());
            higher = TRY(lookup.higher_ranks(left_names));
        }
        DominantOrders dominant{PrefixSlots(leaves), {}};
        // Runs before the loop below, so species found by a spelling fix do not influence which
        // order dominates.
        dominant_orders(leaves, done, dominant);
        std::vector<std::uint64_t> hashes;
        for (auto i : left) {
            Resolution r;
            // Any name will do, synonyms included. This test comes first, so the name of a family
            // or genus is not corrected into a similar species name.
            if (std::any_of(names[i].begin(), names[i].end(), [&](const auto& nm) { return higher.contains(nm); })) {
                r.status = Status::not_species;
            } else if (dominant.prefixes.size() > 0 && leaves.length(i) >= 2 && alnum_count(leaves.last(i)) >= 6) {
                // Only keywords with at least six letters or digits get here, since in a shorter
                // word one edit easily leads to another name.
                leaves.chain(i, chain);
                leaves.prefix_hashes(chain, hashes);
                // Goes from the nearest branch to the widest: for a path of four keywords the
                // lengths 3, 2 and 1 are tried. The chain has at least two keywords here, so `len`
                // starts at 1 or more.
                for (std::size_t len = chain.size() - 1; len >= 1; --len) {
                    const auto slot = std::as_const(dominant.prefixes)
                                          .find(static_cast<std::uint32_t>(i), chain,
                                                static_cast<std::uint32_t>(len), hashes[len]);
                    // No slot means that no leaf under this branch was resolved to a species of
                    // known order; the next wider branch may still have a dominant one.
                    if (slot == PrefixSlots::kAbsent || !dominant.order[slot]) continue;
                    auto near = TRY(lookup.near_species(leaves.last(i), *dominant.order[slot]));
                    // Several near names are as undecided as none, and the leaf stays plainly
                    // unresolved. The search ends at the first branch with a dominant order either
                    // way, so a leaf costs at most one near_species call.
                    if (near.size() == 1) r = resolved(std::move(near.front()), Method::spelling);
                    break;
                }
            }
            done.set(i, std::move(r));
        }
    }
    // Every leaf has been set by step 7 or step 8, so no kLeft marker reaches the result, where
    // operator[] would take it for an index.
    Resolutions out;
    out.at = std::move(done.at);
    out.list = std::move(done.list);
    return out;
}

Result<std::vector<Resolution>> resolve(std::span<const ThesaurusLeaf> leaves, NameLookup& lookup) {
    const Resolutions found = TRY(resolve(LeafPaths::of(leaves), lookup));
    std::vector<Resolution> out;
    out.reserve(found.size());
    // Copies each outcome, so plain leaves become full default objects here instead of a marker.
    for (std::size_t i = 0; i < found.size(); ++i) out.push_back(found[i]);
    return out;
}

MappedLeaf to_mapped_leaf(std::vector<std::string> segments, std::vector<std::string> synonyms, const Resolution& r,
                          std::string_view source) {
    MappedLeaf m;
    // The key must be taken before the segments are moved away in the next statement.
    m.path_key = path_key(segments);
    m.segments = std::move(segments);
    m.synonyms = std::move(synonyms);
    m.status = r.status;
    m.method = r.method;
    m.warning = r.warning;
    if (r.chosen) {
        m.node_id = r.chosen->node_id;
        m.scientific = r.chosen->scientific;
        m.form = r.chosen->form;
    }
    // Kept in fields of its own, so a proposal cannot be mistaken for the mapped species.
    if (r.suggestion) {
        m.suggestion_node_id = r.suggestion->node_id;
        m.suggestion = r.suggestion->scientific;
        m.suggestion_form = r.suggestion->form;
    }
    for (const auto& a : r.alternatives) m.alternatives.push_back({a.node_id, a.scientific, a.form});
    m.source = std::string(source);
    return m;
}

std::vector<MappedLeaf> to_mapped(std::span<const ThesaurusLeaf> leaves, std::span<const Resolution> resolutions,
                                  std::string_view source) {
    std::vector<MappedLeaf> out;
    // With lists of unequal length the surplus entries of the longer one are left out.
    const auto n = std::min(leaves.size(), resolutions.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(to_mapped_leaf(leaves[i].segments, leaves[i].synonyms, resolutions[i], source));
    return out;
}

}  // namespace quillo_core::thesaurus
