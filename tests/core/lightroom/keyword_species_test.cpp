// Judging a photo's keyword paths: which single species they name, if any.
#include "core/lightroom/keyword_species.h"

#include <map>

#include <gtest/gtest.h>

#include "core/text/text.h"

namespace {

namespace lr = quillo_core::lrcat;
using lr::KwMatch;
using Path = std::vector<std::string>;
using Paths = std::vector<Path>;

// Builds the key the thesaurus map is searched by: {"Birds", "My black bird"} becomes "Birds|My
// black bird". An empty path gives an empty string, which no entry has as its key.
std::string joined(std::span<const std::string> path) {
    std::string out;
    for (const auto& s : path) out += (out.empty() ? "" : "|") + s;
    return out;
}

// A taxonomy and thesaurus of a few birds: "Crow" is borne by two species,
// "Carrion Crow" twice by one, "Parus oldus" is a former name of Parus
// major, and "Corvus ignotus" is no binomial the taxonomy knows but some
// user's common name for the rook.
struct Tables {
    // Keyed by the whole path, so the same leaf can mean different things: "Passer domesticus" is
    // the rook under "Garden", while under "Birds" the lookup misses and the name itself has to
    // decide.
    std::map<std::string, std::string> thesaurus{{"Birds|My black bird", "Corvus corone"},
                                                 {"Garden|Passer domesticus", "Corvus frugilegus"}};
    // Gives the accepted binomial for a known one. Accepted names map to themselves, and only
    // "Parus oldus" leads to another name. The match is exact, case included.
    std::map<std::string, std::string> binomial{{"Passer domesticus", "Passer domesticus"},
                                                {"Corvus corone", "Corvus corone"},
                                                {"Corvus frugilegus", "Corvus frugilegus"},
                                                {"Parus oldus", "Parus major"}};
    // Keys are lower case because the lookup lowers its text first. The lists are kept raw:
    // "carrion crow" holds the same species twice, so a matcher that counted entries instead of
    // distinct species would wrongly call it ambiguous.
    std::map<std::string, std::vector<std::string>> vernacular{
        {"house sparrow", {"Passer domesticus"}},
        {"crow", {"Corvus frugilegus", "Corvus corone"}},
        {"carrion crow", {"Corvus corone", "Corvus corone"}},
        {"rook", {"Corvus frugilegus"}},
        {"corvus ignotus", {"Corvus frugilegus"}}};
    std::vector<std::string> asked;  // every text handed to the vernacular lookup

    // The three lambdas capture this, so the Tables object must stay alive and in place for as
    // long as the lookups are used. Both tests keep it in a local variable that outlives the call.
    lr::KwLookups lookups() {
        return {[this](std::span<const std::string> p) -> std::optional<std::string> {
                    auto it = thesaurus.find(joined(p));
                    return it == thesaurus.end() ? std::nullopt : std::optional(it->second);
                },
                [this](const std::string& b) -> std::optional<std::string> {
                    auto it = binomial.find(b);
                    return it == binomial.end() ? std::nullopt : std::optional(it->second);
                },
                [this](const std::string& v) -> std::vector<std::string> {
                    // Recorded before lowering and before the search, so a text that finds nothing
                    // is logged too, in the spelling the matcher passed.
                    asked.push_back(v);
                    auto it = vernacular.find(quillo_core::taxonomy::unicode_lower(v));
                    return it == vernacular.end() ? std::vector<std::string>{} : it->second;
                }};
    }
};

// The expected result for a single species. The keyword is the text as the photo carries it, which
// may differ from the species, and the paths are those that led to it.
KwMatch one(std::string species, std::string keyword, Paths paths) {
    return {KwMatch::Kind::one, std::move(species), std::move(keyword), std::move(paths)};
}

// Each case starts from fresh tables and compares the whole result. The names in the table state
// the rule under test, and the paths are given in the order the matcher should meet them, since
// the first one that names the species supplies the keyword.
TEST(MatchSpeciesWith, NamesOneSpeciesSeveralOrNone) {
    const Path sparrow_pair = {"Birds", "House Sparrow (Passer domesticus)"};
    struct Case {
        const char* name;
        Paths paths;
        KwMatch want;
    };
    // The case with three paths shows order and duplicates together: the third path equals the
    // first, so two paths are expected back, in the order of their first appearance, with the
    // first one's leaf as keyword. An ambiguous path such as {"Birds", "Crow"} neither blocks
    // another path nor appears in the result.
    const Case cases[] = {
        {"a bracketed binomial under a common name", {sparrow_pair},
         one("Passer domesticus", "House Sparrow (Passer domesticus)", {sparrow_pair})},
        {"nothing at the leaf: the level above, with its own name as keyword", {{"Passer domesticus", "male"}},
         one("Passer domesticus", "Passer domesticus", {{"Passer domesticus", "male"}})},
        {"two levels above the leaf are never examined", {{"Passer domesticus", "adult", "male"}},
         KwMatch::none_found()},
        {"one species named by two paths keeps both, the first keyword",
         {{"Birds", "Passer domesticus"}, {"Sparrows", "house sparrow"}, {"Birds", "Passer domesticus"}},
         one("Passer domesticus", "Passer domesticus", {{"Birds", "Passer domesticus"}, {"Sparrows", "house sparrow"}})},
        {"two different species", {{"Passer domesticus"}, {"Birds", "Rook"}}, KwMatch::several_found()},
        {"a common name of two species names none", {{"Birds", "Crow"}}, KwMatch::none_found()},
        {"another path may still name one", {{"Birds", "Crow"}, {"Rook"}},
         one("Corvus frugilegus", "Rook", {{"Rook"}})},
        {"a common name borne twice by the same species", {{"Carrion Crow"}},
         one("Corvus corone", "Carrion Crow", {{"Carrion Crow"}})},
        {"an unknown binomial is tried as a common name", {{"Corvus ignotus"}},
         one("Corvus frugilegus", "Corvus ignotus", {{"Corvus ignotus"}})},
        {"a former name gives the accepted one", {{"Parus oldus"}}, one("Parus major", "Parus oldus", {{"Parus oldus"}})},
        {"the thesaurus knows a path no name does", {{"Birds", "My black bird"}},
         one("Corvus corone", "My black bird", {{"Birds", "My black bird"}})},
        {"the thesaurus wins over the leaf's own species", {{"Garden", "Passer domesticus"}},
         one("Corvus frugilegus", "Passer domesticus", {{"Garden", "Passer domesticus"}})},
        {"the thesaurus and a name agreeing are one species",
         {{"Garden", "Passer domesticus"}, {"Rook"}},
         one("Corvus frugilegus", "Passer domesticus", {{"Garden", "Passer domesticus"}, {"Rook"}})},
        {"no paths", {}, KwMatch::none_found()},
        {"only empty paths", {{}, {}}, KwMatch::none_found()},
        {"a path naming nothing", {{"Places", "Camargue"}}, KwMatch::none_found()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the texts logged by one case are not carried into the next.
        Tables t;
        EXPECT_EQ(lr::match_species_with(c.paths, t.lookups()), c.want);
    }
}

// Kind alone could not show the early stop, because "house sparrow" leads to the same species as
// the bracketed binomial. Only the log of vernacular lookups tells the two routes apart.
TEST(MatchSpeciesWith, StopsAtTheFirstCandidateThatNamesASpecies) {
    // The whole text names nothing; its bracketed binomial does, so the
    // common name around it is never asked.
    Tables t;
    const Paths paths = {{"House Sparrow (Passer domesticus)"}};
    EXPECT_EQ(lr::match_species_with(paths, t.lookups()).kind, KwMatch::Kind::one);
    // Exactly one entry: the whole text, tried as a common name and not found. A second entry,
    // "House Sparrow", would mean the search went on past the binomial.
    EXPECT_EQ(t.asked, std::vector<std::string>{"House Sparrow (Passer domesticus)"});
}

}  // namespace
