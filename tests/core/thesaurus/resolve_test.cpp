// Leaves of a keyword tree tied to species through a scripted name look-up:
// the names of the leaf, its parent keyword and siblings, and the order
// that dominates its branch.
#include <gtest/gtest.h>

#include <set>

#include "core/thesaurus/resolve.h"

namespace {

namespace th = quillo_core::thesaurus;
using th::Method;
using th::Status;
using th::ThesaurusCandidate;
using V = std::vector<std::string>;

// Takes the arguments in another order than the struct: id and exact come before form here, so
// that the rare form can be left out.
ThesaurusCandidate sp(std::string scientific, std::string order, std::int64_t id, bool exact = true,
                      std::optional<std::string> form = std::nullopt) {
    return {std::move(scientific), std::move(order), std::move(form), id, exact};
}

const auto kGreatTit = sp("Parus major", "Passeriformes", 1);
const auto kBlueTit = sp("Cyanistes caeruleus", "Passeriformes", 2);
const auto kSwan = sp("Cygnus columbianus", "Anseriformes", 3);
// This candidate, kSwan and kWhistling share node 3 and the species name. They differ only in the
// form, which is what the cases on a species and its forms turn on.
const auto kBewick = sp("Cygnus columbianus", "Anseriformes", 3, true, "Cygnus columbianus bewickii");
const auto kWhistling = sp("Cygnus columbianus", "Anseriformes", 3, true, "Cygnus columbianus columbianus");
const auto kMute = sp("Cygnus olor", "Anseriformes", 4);
const auto kCorys = sp("Calonectris borealis", "Procellariiformes", 5);
const auto kScopoli = sp("Calonectris diomedea", "Procellariiformes", 6);
const auto kRobin = sp("Erithacus rubecula", "Passeriformes", 7);
const auto kBlackbird = sp("Turdus merula", "Passeriformes", 8);
const auto kMallard = sp("Anas platyrhynchos", "Anseriformes", 9);
// The same epithet as kBlueTit in another genus, with its own id. It stands for a species known
// under an older name, so the cases can tell a change of genus from a different bird.
const auto kOldBlueTit = sp("Parus caeruleus", "Passeriformes", 10);

// Works on a copy, so the shared constants stay exact.
ThesaurusCandidate inexact(ThesaurusCandidate c) {
    c.exact = false;
    return c;
}

// A taxonomy as the resolver sees it, with every call recorded and one
// operation made to fail on request.
class FakeLookup : public th::NameLookup {
public:
    // Texts are matched as written. "Swan" and "Cory's Shearwater" lead to two species and make
    // the ambiguous cases; "mesange charbonniere" is the one entry marked inexact, as a match
    // through the name key would be. "Kohlmeise" is left out on purpose of the cases that need an
    // unknown common name.
    std::map<std::string, std::vector<ThesaurusCandidate>> names = {
        {"Parus major", {kGreatTit}},
        {"Great Tit", {kGreatTit}},
        {"Mésange charbonnière", {kGreatTit}},
        {"mesange charbonniere", {inexact(kGreatTit)}},
        {"Cyanistes caeruleus", {kBlueTit}},
        {"Blue Tit", {kBlueTit}},
        {"Blaumeise", {kOldBlueTit}},
        {"Cygnus columbianus", {kSwan}},
        {"Swan", {kSwan, kMute}},
        {"Bewick's Swan", {kBewick}},
        {"Whistling Swan", {kWhistling}},
        {"Cory's Shearwater", {kCorys, kScopoli}},
        {"Erithacus rubecula", {kRobin}},
        {"Robin", {kRobin}},
        {"Turdus merula", {kBlackbird}},
        {"Blackbird", {kBlackbird}},
        {"Mallard", {kMallard}},
    };
    // "Birds" and "Tits" are ranks here as well as parent keywords in the cases. That does not
    // disturb the leaves below them, because the resolver asks about the names of leaves and not
    // of their parents.
    std::set<std::string> higher = {"Passeriformes", "Birds", "Tits"};
    // Keyed by text and order together, so a misspelling is found only when the right order is
    // asked for. "Turdus merla" has two answers, which must leave its leaf unresolved.
    std::map<std::pair<std::string, std::string>, std::vector<ThesaurusCandidate>> near = {
        {{"Erithacus rubecla", "Passeriformes"}, {inexact(kRobin)}},
        {{"Turdus merla", "Passeriformes"}, {inexact(kBlackbird), inexact(kRobin)}},
        {{"Anas platyrhinchoss", "Anseriformes"}, {inexact(kMallard)}},
    };
    // No entry in names leads to the jankowskii form, so the resolver can learn of it only through
    // forms_of.
    std::map<std::string, std::vector<std::string>> forms = {
        {"Cygnus columbianus",
         {"Cygnus columbianus bewickii", "Cygnus columbianus columbianus", "Cygnus columbianus jankowskii"}},
    };
    // Empty by default, which matches no operation, so all look-ups succeed.
    std::string fail;  // the operation that fails

    // One entry per call, noted before the failure check, so a call that fails is recorded too.
    // The tests read from these both how often the resolver asked and what it asked for.
    std::vector<V> species_asked, higher_asked, forms_asked;
    std::vector<std::pair<std::string, std::string>> near_asked;

    quillo_core::Result<std::map<std::string, std::vector<ThesaurusCandidate>>> species(
        std::span<const std::string> texts) override {
        species_asked.emplace_back(texts.begin(), texts.end());
        if (fail == "species") return quillo_core::fail("species failed");
        std::map<std::string, std::vector<ThesaurusCandidate>> out;
        // Unknown texts are left out of the map; they do not get an empty list.
        for (const auto& t : texts)
            if (auto it = names.find(t); it != names.end()) out.emplace(t, it->second);
        return out;
    }
    quillo_core::Result<std::set<std::string>> higher_ranks(std::span<const std::string> texts) override {
        higher_asked.emplace_back(texts.begin(), texts.end());
        if (fail == "higher_ranks") return quillo_core::fail("higher_ranks failed");
        std::set<std::string> out;
        for (const auto& t : texts)
            if (higher.contains(t)) out.insert(t);
        return out;
    }
    quillo_core::Result<std::vector<ThesaurusCandidate>> near_species(std::string_view text,
                                                                      std::string_view order) override {
        near_asked.emplace_back(text, order);
        if (fail == "near_species") return quillo_core::fail("near_species failed");
        auto it = near.find({std::string(text), std::string(order)});
        // Finding nothing is a success with an empty list, which the resolver must keep apart from
        // an error.
        return it == near.end() ? std::vector<ThesaurusCandidate>{} : it->second;
    }
    quillo_core::Result<std::map<std::string, std::vector<std::string>>> forms_of(
        std::span<const std::string> species_names) override {
        forms_asked.emplace_back(species_names.begin(), species_names.end());
        if (fail == "forms_of") return quillo_core::fail("forms_of failed");
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& n : species_names)
            if (auto it = forms.find(n); it != forms.end()) out.emplace(n, it->second);
        return out;
    }
};

th::ThesaurusLeaf leaf(V segments, V synonyms = {}) { return {std::move(segments), std::move(synonyms)}; }

// What one leaf should come out as; empty texts stand for absent values.
struct Want {
    // The defaults describe a bare outcome, so {Status::not_species} alone demands no method,
    // species, warning, suggestion or alternatives.
    Status status;
    std::optional<Method> method = std::nullopt;
    std::string chosen = "";
    std::string form = "";
    std::string warning = "";
    std::string suggestion = "";
    V alternatives = {};
};

// Leaves warning, suggestion and alternatives empty, so a resolved leaf that still carries one of
// them fails.
Want resolved(Method m, std::string chosen, std::string form = "") {
    return {Status::resolved, m, std::move(chosen), std::move(form)};
}
// Method and chosen species stay absent: an unresolved leaf may suggest a species but must not
// pick it.
Want unresolved(std::string suggestion = "", std::string warning = "", V alternatives = {}) {
    Want w{Status::unresolved};
    w.warning = std::move(warning);
    w.suggestion = std::move(suggestion);
    w.alternatives = std::move(alternatives);
    return w;
}

// Compares one resolution field by field with non-fatal checks, so all differences of a leaf show
// in one run. Absent values are turned into empty texts to match Want.
void expect_resolution(const th::Resolution& r, const Want& w) {
    EXPECT_EQ(r.status, w.status);
    EXPECT_EQ(r.method, w.method);
    EXPECT_EQ(r.chosen ? r.chosen->scientific : "", w.chosen);
    EXPECT_EQ(r.chosen && r.chosen->form ? *r.chosen->form : "", w.form);
    EXPECT_EQ(r.warning.value_or(""), w.warning);
    EXPECT_EQ(r.suggestion ? r.suggestion->scientific : "", w.suggestion);
    // Alternatives are compared by species name and in order; their ids are checked in the
    // ToMapped test.
    V alts;
    for (const auto& a : r.alternatives) alts.push_back(a.scientific);
    EXPECT_EQ(alts, w.alternatives);
}

TEST(ThesaurusNames, NameCandidates) {
    // The whole trimmed text comes first, then the inside of a bracket pair, then what stands
    // before and after it. "Tit {Parus} [major]" gives the whole, "Parus", "Tit" and "[major]"
    // from the curly pair, then "major" and "Tit {Parus}" from the square one. Empty pieces are
    // dropped: "(Parus major)" has nothing on either side and gives two names.
    const std::vector<std::pair<std::string, V>> cases = {
        {"Mésange bleue (Cyanistes caeruleus)",
         {"Mésange bleue (Cyanistes caeruleus)", "Cyanistes caeruleus", "Mésange bleue"}},
        {"  Parus major  ", {"Parus major"}},
        // Separators left beside the brackets go with them.
        {"Robin - [Erithacus rubecula];", {"Robin - [Erithacus rubecula]", "Erithacus rubecula", "Robin"}},
        // The first "(" and the last ")": nested brackets stay in one piece.
        {"a (b (c)) d", {"a (b (c)) d", "b (c)", "a", "d"}},
        // A ")" before the "(" is no bracket pair.
        {"x) y (z", {"x) y (z"}},
        {"Tit {Parus} [major]", {"Tit {Parus} [major]", "Parus", "Tit", "[major]", "major", "Tit {Parus}"}},
        {"(Parus major)", {"(Parus major)", "Parus major"}},
        {" ; - ", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(th::name_candidates(text), want) << text;
}

TEST(ThesaurusNames, LeafNames) {
    struct Case {
        th::ThesaurusLeaf leaf;
        V want;
    };
    // The keyword comes before its synonyms and a name is listed once, at its first place. Each
    // "or" or "ou" cuts the whole text on its own: "a ou b or c" gives "a" and "b or c" at the
    // first word, then "a ou b" and "c" at the second, but never "b" alone.
    const std::vector<Case> cases = {
        {leaf({"Birds", "Great Tit or Parus major"}), {"Great Tit or Parus major", "Great Tit", "Parus major"}},
        {leaf({"Mésange charbonnière ou Parus major (Kohlmeise)"}),
         {"Mésange charbonnière ou Parus major (Kohlmeise)", "Kohlmeise", "Mésange charbonnière ou Parus major",
          "Mésange charbonnière", "Parus major (Kohlmeise)", "Parus major"}},
        {leaf({"a ou b or c"}), {"a ou b or c", "a", "b or c", "a ou b", "c"}},
        {leaf({"Kohlmeise"}, {"Great Tit", "Kohlmeise", "Parus major (L.)"}),
         {"Kohlmeise", "Great Tit", "Parus major (L.)", "L.", "Parus major"}},
        // Only the keyword itself is split, never its parents.
        {leaf({"Tits or chickadees", "Great Tit"}), {"Great Tit"}},
    };
    for (const auto& c : cases) EXPECT_EQ(th::leaf_names(c.leaf), c.want) << c.leaf.segments.back();
}

TEST(ThesaurusNames, LooksBinomial) {
    // Two or three words pass, the first with one leading capital and the others in small letters.
    // Accented letters and hyphens are allowed, digits and apostrophes are not, and a run of
    // spaces counts as one.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Parus major", true},
        {"Cygnus columbianus bewickii", true},
        {"Corvus corone-cornix", true},
        {"Émeraude élégante", true},
        {"  Parus   major ", true},
        {"Parus", false},
        {"Parus major major major", false},
        {"parus major", false},
        {"PArus major", false},
        {"Parus Major", false},
        {"Parus major2", false},
        {"Cory's shearwater", false},
        {"Great tit", true},  // written like one: the look-ups decide
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(th::looks_binomial(text), want) << text;
}

TEST(ThesaurusNames, SameEpithetAsACandidate) {
    struct Case {
        std::string name;
        ThesaurusCandidate candidate;
        bool want;
    };
    // The genus plays no part: the epithet of the name must equal that of the species or of the
    // form. "Olor bewickii" fits kBewick through its form, while kSwan has no form and so refuses
    // "Cygnus bewickii".
    const std::vector<Case> cases = {
        {"Parus caeruleus", kBlueTit, true},
        {"Cygnus bewickii", kSwan, false},
        {"Cygnus bewickii", kBewick, true},
        {"Cygnus columbianus", kBewick, true},
        {"Olor bewickii", kBewick, true},
        {"Cygnus olor", kBewick, false},
        {"Cygnus", kBewick, false},
        // A form given with fewer than three words has no epithet of its own.
        {"Cygnus bewickii", sp("Cygnus columbianus", "", 3, true, "bewickii"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(th::same_epithet_as(c.name, c.candidate), c.want)
            << c.name << " / " << c.candidate.scientific << " " << c.candidate.form.value_or("");
}

// want runs parallel to leaves, one outcome for each leaf in the same order.
struct ResolveCase {
    const char* name;
    std::vector<th::ThesaurusLeaf> leaves;
    std::vector<Want> want;
};

TEST(ThesaurusResolve, Cases) {
    const V kTits = {"Birds", "Mésanges"};
    // Takes the path by value, so kTits can be used again for the next sibling.
    auto under = [](V path, std::string last) {
        path.push_back(std::move(last));
        return leaf(std::move(path));
    };
    // Where the leaf's own names leave two species, the parent may choose: "Swan" is Cygnus
    // columbianus or Cygnus olor, and the keyword above it names the first, so the method is
    // sibling. Where the leaf names a single species that conflicts with the parent's, it stays
    // unresolved with siblings_disagree, and the parent's species is only suggested. The exception
    // is an equal epithet: "Blaumeise" gives Parus caeruleus and "Blue Tit" Cyanistes caeruleus,
    // which count as one bird under two genera, so the leaf's own species stands.
    const std::vector<ResolveCase> cases = {
        {"whole name of one species, parent names none",
         {leaf({"Animals", "Parus major"})},
         {resolved(Method::exact, "Parus major")}},
        {"only through the name key", {leaf({"mesange charbonniere"})}, {resolved(Method::normalized, "Parus major")}},
        {"only a bracket part",
         {leaf({"Mésange bleue (Cyanistes caeruleus)"})},
         {resolved(Method::normalized, "Cyanistes caeruleus")}},
        {"only a synonym", {leaf({"Kohlmeise"}, {"Great Tit"})}, {resolved(Method::normalized, "Parus major")}},
        {"only a part around or", {leaf({"Kohlmeise or Great Tit"})}, {resolved(Method::normalized, "Parus major")}},
        {"a form alone",
         {leaf({"Bewick's Swan"})},
         {resolved(Method::exact, "Cygnus columbianus", "Cygnus columbianus bewickii")}},
        // The species found through the synonym puts the form aside, and
        // the whole keyword matched only that form.
        {"a species beside a form drops the form",
         {leaf({"Bewick's Swan"}, {"Cygnus columbianus"})},
         {resolved(Method::normalized, "Cygnus columbianus")}},
        {"two candidates, the parent names one of them",
         {leaf({"Birds", "Cygnus columbianus", "Swan"})},
         {resolved(Method::sibling, "Cygnus columbianus")}},
        {"two candidates, the parent names another species",
         {leaf({"Birds", "Parus major", "Cory's Shearwater"})},
         {unresolved("Parus major", "ambiguous", {"Calonectris borealis", "Calonectris diomedea"})}},
        {"two candidates, no parent species",
         {leaf({"Birds", "Cory's Shearwater"})},
         {unresolved("", "ambiguous", {"Calonectris borealis", "Calonectris diomedea"})}},
        {"a subspecies by genus and epithet under its species",
         {leaf({"Birds", "Cygnus columbianus", "Cygnus bewickii"})},
         {resolved(Method::sibling, "Cygnus columbianus", "Cygnus columbianus bewickii")}},
        {"a Latin leaf of an older genus under its species",
         {leaf({"Birds", "Blue Tit", "Parus caeruleus"})},
         {resolved(Method::sibling, "Cyanistes caeruleus")}},
        // Under a form, a Latin leaf names that form or nothing.
        {"another form by genus and epithet under a form",
         {leaf({"Birds", "Cygnus columbianus", "Swan"}), leaf({"Birds", "Bewick's Swan", "Cygnus jankowskii"})},
         {resolved(Method::sibling, "Cygnus columbianus"), unresolved("Cygnus columbianus")}},
        {"an unknown binomial of another epithet under a species",
         {leaf({"Birds", "Parus major", "Parus ater"})},
         {unresolved("Parus major")}},
        {"an unknown common name under a species",
         {leaf({"Birds", "Parus major", "Kohlmeise"})},
         {unresolved("Parus major")}},
        {"the species of another epithet than the parent's",
         {leaf({"Birds", "Parus major", "Blue Tit"})},
         {unresolved("Parus major", "siblings_disagree")}},
        {"after a change of genus the leaf's own species wins",
         {leaf({"Birds", "Blaumeise", "Blue Tit"})},
         {resolved(Method::exact, "Cyanistes caeruleus")}},
        {"the species under its own form",
         {leaf({"Birds", "Bewick's Swan", "Cygnus columbianus"})},
         {resolved(Method::sibling, "Cygnus columbianus", "Cygnus columbianus bewickii")}},
        {"another form of the parent's species",
         {leaf({"Birds", "Bewick's Swan", "Whistling Swan"})},
         {unresolved("Cygnus columbianus", "siblings_disagree")}},
        {"a form under its species",
         {leaf({"Birds", "Cygnus columbianus", "Bewick's Swan"})},
         {resolved(Method::exact, "Cygnus columbianus", "Cygnus columbianus bewickii")}},
        {"three siblings: two agreeing singles name the parent",
         {under(kTits, "Parus major"), under(kTits, "Mésange charbonnière"), under(kTits, "Parus maior")},
         {resolved(Method::exact, "Parus major"), resolved(Method::exact, "Parus major"),
          resolved(Method::sibling, "Parus major")}},
        // The fourth sibling takes the decision away; the Latin leaf is
        // then left to the spelling step, which finds nothing near.
        {"four siblings never decide",
         {under(kTits, "Parus major"), under(kTits, "Mésange charbonnière"), under(kTits, "Great Tit"),
          under(kTits, "Parus maior")},
         {resolved(Method::exact, "Parus major"), resolved(Method::exact, "Parus major"),
          resolved(Method::exact, "Parus major"), unresolved()}},
        {"one single sibling does not name the parent",
         {under(kTits, "Parus major"), under(kTits, "Parus maior")},
         {resolved(Method::exact, "Parus major"), unresolved()}},
        {"singles that disagree do not name the parent",
         {
             under(kTits, "Parus major"),
             under(kTits, "Great Tit"),
             under(kTits, "Blue Tit"),
         },
         {resolved(Method::exact, "Parus major"), resolved(Method::exact, "Parus major"),
          resolved(Method::exact, "Cyanistes caeruleus")}},
        {"a higher rank",
         {leaf({"Birds", "Passeriformes"}), leaf({"Tits"})},
         {{Status::not_species}, {Status::not_species}}},
        {"a higher rank through a synonym",
         {leaf({"Birds", "Sperlingsvögel"}, {"Passeriformes"})},
         {{Status::not_species}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so the recorded calls belong to that case alone.
        FakeLookup fake;
        auto got = th::resolve(c.leaves, fake);
        ASSERT_TRUE(got) << got.error().to_string();
        // Fatal, because the loop below indexes both lists. Outcomes come in the order of the
        // leaves.
        ASSERT_EQ(got->size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(c.leaves[i].segments.back());
            expect_resolution((*got)[i], c.want[i]);
        }
        // One look-up must serve all leaves and parents, however many the case has.
        EXPECT_EQ(fake.species_asked.size(), 1u);
    }
}

// Misspelt leaves are corrected only within the order that dominates
// their branch: at least three resolved leaves under a keyword, at least
// 80 % of one order, looked for from the parent up to the first keyword
// that has one.
TEST(ThesaurusResolve, SpellingWithinTheDominantOrder) {
    // Makes n leaves under one path that resolve to Passeriformes. n may not go beyond the five
    // names in the list.
    auto passerines = [](V path, std::size_t n) {
        const V names = {"Robin", "Blackbird", "Great Tit", "Blue Tit", "Erithacus rubecula"};
        std::vector<th::ThesaurusLeaf> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto p = path;
            p.push_back(names[i]);
            out.push_back(leaf(std::move(p)));
        }
        return out;
    };
    // Adds the further leaves at the end. The misspelt leaf has to be the last one, as that is the
    // only outcome the loop checks.
    auto with = [](std::vector<th::ThesaurusLeaf> v, std::vector<th::ThesaurusLeaf> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    using Near = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<th::ThesaurusLeaf> leaves;
        Want want;  // of the last leaf
        Near asked;
    };
    const Near robin_asked = {{"Erithacus rubecla", "Passeriformes"}};
    // With four passerines and a Mallard, 4 of 5 is exactly 80 % and passes; with three, 3 of 4 is
    // 75 % and does not. Under "Odd" 3 of 3 are passerines, while the root has 12 ducks among 15
    // leaves, also 80 %: the walk up stops at "Odd" and never reaches the ducks. "R-o b'i n" has
    // only five letters once the punctuation is left out, and a leaf without a parent has no
    // branch to take an order from.
    const std::vector<Case> cases = {
        {"three of three under the parent",
         with(passerines({"Birds", "Thrushes"}, 3), {leaf({"Birds", "Thrushes", "Erithacus rubecla"})}),
         resolved(Method::spelling, "Erithacus rubecula"), robin_asked},
        {"four of five is enough",
         with(passerines({"Birds"}, 4), {leaf({"Birds", "Mallard"}), leaf({"Birds", "Erithacus rubecla"})}),
         resolved(Method::spelling, "Erithacus rubecula"), robin_asked},
        {"three of four is not",
         with(passerines({"Birds"}, 3), {leaf({"Birds", "Mallard"}), leaf({"Birds", "Erithacus rubecla"})}),
         unresolved(),
         {}},
        {"two resolved leaves are too few",
         with(passerines({"Birds"}, 2), {leaf({"Birds", "Erithacus rubecla"})}),
         unresolved(),
         {}},
        // The resolved leaves sit in a sibling branch: their shared
        // grandparent carries the order.
        {"an ancestor further up",
         with(passerines({"Birds", "Passerines", "Tits"}, 3),
              {leaf({"Birds", "Passerines", "Chats", "Erithacus rubecla"})}),
         resolved(Method::spelling, "Erithacus rubecula"), robin_asked},
        {"two near species",
         with(passerines({"Birds"}, 3), {leaf({"Birds", "Turdus merla"})}),
         unresolved(),
         {{"Turdus merla", "Passeriformes"}}},
        // The parent's order finds nothing; the root's other order, which
        // would, is not tried.
        {"only the nearest ancestor with an order",
         with(with(passerines({"Birds", "Odd"}, 3), std::vector(12, leaf({"Birds", "Ducks", "Mallard"}))),
              {leaf({"Birds", "Odd", "Anas platyrhinchoss"})}),
         unresolved(),
         {{"Anas platyrhinchoss", "Passeriformes"}}},
        {"fewer than six letters and digits",
         with(passerines({"Birds"}, 3), {leaf({"Birds", "R-o b'i n"})}),
         unresolved(),
         {}},
        {"no parent keyword", with(passerines({"Birds"}, 3), {leaf({"Erithacus rubecla"})}), unresolved(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLookup fake;
        auto got = th::resolve(c.leaves, fake);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(got->size(), c.leaves.size());
        // Only the misspelt leaf is compared; the others are there to set the order.
        expect_resolution(got->back(), c.want);
        // Compares the calls as well as the outcome. An unresolved leaf looks the same whether
        // nothing near was found or nothing was asked, and the empty lists above demand the
        // latter.
        EXPECT_EQ(fake.near_asked, c.asked);
    }
}

// The taxonomy is asked in batches: one species look-up for every name of
// every leaf and parent, sorted and unique; forms only of the parents'
// species; higher ranks only of the leaves nothing named.
TEST(ThesaurusResolve, AsksInBatches) {
    // Chosen so that names repeat: "Cygnus columbianus" is the parent of two leaves and
    // "Kohlmeise" is the keyword of two.
    const std::vector<th::ThesaurusLeaf> leaves = {
        leaf({"Birds", "Cygnus columbianus", "Cygnus bewickii"}),
        leaf({"Birds", "Cygnus columbianus", "Swan"}),
        leaf({"Birds", "Parus major", "Kohlmeise"}, {"Great Tit"}),
        leaf({"Animals", "Passeriformes (Sperlingsvögel)"}),
        leaf({"Kohlmeise"}),
    };
    FakeLookup fake;
    auto got = th::resolve(leaves, fake);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(fake.species_asked.size(), 1u);
    // "Animals" is asked for as the direct parent of a leaf. "Birds" is missing because here it
    // stands only above other parents, and those further up are not looked up.
    EXPECT_EQ(fake.species_asked[0],
              (V{"Animals", "Cygnus bewickii", "Cygnus columbianus", "Great Tit", "Kohlmeise", "Parus major",
                 "Passeriformes", "Passeriformes (Sperlingsvögel)", "Sperlingsvögel", "Swan"}));
    // Both parent species go into one call, sorted and without the repeated one.
    EXPECT_EQ(fake.forms_asked, (std::vector<V>{{"Cygnus columbianus", "Parus major"}}));
    // Holds the names of the last two leaves alone. The third leaf also has the keyword
    // "Kohlmeise", but its synonym "Great Tit" already led to a species.
    EXPECT_EQ(fake.higher_asked,
              (std::vector<V>{{"Kohlmeise", "Passeriformes", "Passeriformes (Sperlingsvögel)", "Sperlingsvögel"}}));
    // The keyword as a whole is no rank; its part before the bracket, "Passeriformes", is.
    EXPECT_EQ((*got)[3].status, Status::not_species);
    EXPECT_EQ((*got)[4].status, Status::unresolved);

    // Nothing left over: no higher-rank look-up; no parent species: no
    // forms look-up.
    FakeLookup quiet;
    // Both leaves resolve by their own names and "Birds" names no species, so the first look-up is
    // enough.
    ASSERT_TRUE(th::resolve(std::vector{leaf({"Parus major"}), leaf({"Birds", "Robin"})}, quiet));
    EXPECT_TRUE(quiet.higher_asked.empty());
    EXPECT_TRUE(quiet.forms_asked.empty());
    EXPECT_TRUE(quiet.near_asked.empty());
}

TEST(ThesaurusResolve, ALookupFailureEndsTheWholeCall) {
    // A tree that reaches all four look-ups.
    const std::vector<th::ThesaurusLeaf> leaves = {
        leaf({"Birds", "Robin"}),
        leaf({"Birds", "Blackbird"}),
        leaf({"Birds", "Great Tit"}),
        leaf({"Birds", "Blue Tit"}),
        leaf({"Birds", "Erithacus rubecla"}),
        leaf({"Birds", "Cygnus columbianus", "Cygnus bewickii"}),
    };
    {
        // Runs the tree without a failure first, to show that it does reach the three look-ups
        // that depend on earlier answers.
        FakeLookup all;
        auto got = th::resolve(leaves, all);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_FALSE(all.forms_asked.empty());
        ASSERT_FALSE(all.higher_asked.empty());
        // The branch is just within the limit: four passerines and the swan make 4 of 5, or 80 %.
        // With one passerine fewer it would be 75 %, and near_species would not be asked.
        ASSERT_FALSE(all.near_asked.empty());
    }
    // op names both the look-up that fails and the start of the message it fails with.
    for (const std::string op : {"species", "forms_of", "higher_ranks", "near_species"}) {
        SCOPED_TRACE(op);
        FakeLookup fake;
        fake.fail = op;
        auto got = th::resolve(leaves, fake);
        // No partial result is returned, even when only the last look-up fails and other leaves
        // were already resolved.
        ASSERT_FALSE(got);
        // The message of the look-up comes through unchanged.
        EXPECT_EQ(got.error().to_string(), op + " failed");
    }
}

TEST(ThesaurusResolve, ToMapped) {
    // One leaf for each kind of outcome: resolved through its parent, ambiguous with a suggestion,
    // and a higher rank. The space after the first "Birds " is deliberate.
    const std::vector<th::ThesaurusLeaf> leaves = {
        leaf({"Birds ", "Cygnus columbianus", "Cygnus bewickii"}, {"Bewick"}),
        leaf({"Birds", "Parus major", "Cory's Shearwater"}),
        leaf({"Tits"}),
    };
    FakeLookup fake;
    auto got = th::resolve(leaves, fake);
    ASSERT_TRUE(got) << got.error().to_string();
    auto mapped = th::to_mapped(leaves, *got, "csv:birds.txt");
    ASSERT_EQ(mapped.size(), 3u);

    th::MappedLeaf swan;
    // The key is in small letters and without the stray space, while the segments keep the text as
    // it was written.
    swan.path_key = "birds|cygnus columbianus|cygnus bewickii";
    swan.segments = leaves[0].segments;
    swan.synonyms = {"Bewick"};
    swan.status = Status::resolved;
    swan.method = Method::sibling;
    // Taken from the chosen candidate, as are species and form. Node 3 belongs to the species; the
    // form has no id of its own.
    swan.node_id = 3;
    swan.scientific = "Cygnus columbianus";
    swan.form = "Cygnus columbianus bewickii";
    swan.source = "csv:birds.txt";
    // Whole records are compared, so the fields not set above, such as warning and suggestion,
    // must still have their defaults.
    EXPECT_EQ(mapped[0], swan);

    th::MappedLeaf corys;
    corys.path_key = "birds|parus major|cory's shearwater";
    corys.segments = leaves[1].segments;
    corys.status = Status::unresolved;
    corys.warning = "ambiguous";
    // The suggestion is the parent's species, node 1, and is not among the alternatives, which
    // come from the leaf's own name.
    corys.suggestion_node_id = 1;
    corys.suggestion = "Parus major";
    corys.alternatives = {{5, "Calonectris borealis", std::nullopt}, {6, "Calonectris diomedea", std::nullopt}};
    corys.source = "csv:birds.txt";
    EXPECT_EQ(mapped[1], corys);

    EXPECT_EQ(mapped[2].status, Status::not_species);
    // A higher rank was recognised but ties the leaf to nothing: it has no method, node or
    // species.
    EXPECT_FALSE(mapped[2].method || mapped[2].node_id || mapped[2].scientific);

    // The shorter list bounds the result.
    EXPECT_EQ(th::to_mapped(leaves, std::span(*got).first(1), "x").size(), 1u);
    // The cut is tried from both sides: one resolution for three leaves gave one record, and two
    // leaves for three resolutions give two.
    EXPECT_EQ(th::to_mapped(std::span(leaves).first(2), *got, "x").size(), 2u);
}

}  // namespace
