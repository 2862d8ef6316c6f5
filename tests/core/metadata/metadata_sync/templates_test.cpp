/*
 * Exercises the text side of metadata sync: grouping a photo's subjects into species, reducing the
 * groups to one value or a summary, resolving templates with their warnings, and building keyword
 * lists. Small builders make subjects, facts, options and expected warnings, and tables run them
 * through resolve_template and resolve_keyword_list. The order of the groups decides the order of
 * names in the results, so many expected strings depend on it. Warnings are compared as ordered
 * lists, so their sequence counts too.
 */
#include "core/metadata/metadata_sync/templates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/metadata/metadata_sync/keyword_list.h"

namespace ms = quillo_core::metadata_sync;
using Kind = ms::TokenWarning::Kind;

namespace {

// The taxon id is set to the scientific name, so two calls with the same scientific name give one
// species. The family is the genus plus "idae": "Anas" gives "Anasidae", the value the keyword
// tests expect. A test that needs a missing or different identity copies a subject and edits it.
ms::Subject subject(std::string common, std::string scientific, std::string genus,
                    std::vector<std::string> synonyms = {}) {
    ms::Subject s;
    s.taxon_id = scientific;
    s.common_name = common;
    s.scientific_name = scientific;
    s.genus = genus;
    s.family = genus + "idae";
    s.synonyms = std::move(synonyms);
    return s;
}

// Shared by the tests, which copy one before changing it. The heron's name sorts before the
// mallard's, so at equal counts the heron comes first even when passed second.
const ms::Subject kMallard = subject("Mallard", "Anas platyrhynchos", "Anas");
const ms::Subject kHeron = subject("Grey Heron", "Ardea cinerea", "Ardea");

// Leaves the remaining facts unset, so {location} or {date} counts as missing until a test fills
// it in.
ms::PhotoFacts facts(std::vector<ms::Subject> subjects) {
    ms::PhotoFacts f;
    f.subjects = std::move(subjects);
    return f;
}

// With no arguments a missing token leaves blank text and several values are all listed.
ms::ResolveOptions opts(ms::MissingPolicy missing = ms::MissingPolicy::Blank,
                        ms::MultiPolicy multi = ms::MultiPolicy::All) {
    ms::ResolveOptions o;
    o.mixed_label = "Mixed";
    o.missing = missing;
    o.multi = multi;
    return o;
}

// Leave values empty for kinds that name the token alone; Several lists the differing values and
// MissingFor the species concerned.
ms::TokenWarning warn(Kind kind, std::string token, std::vector<std::string> values = {}) {
    return {kind, std::move(token), std::move(values)};
}

}  // namespace

TEST(Templates, GroupsByIdentityCountThenNameThenFirstSeen) {
    // Without an id the scientific name is the identity. subject() uses that same text as the
    // taxon id, so this heron joins the group of kHeron, for a count of 2.
    ms::Subject no_id = kHeron;
    no_id.taxon_id.reset();
    ms::Subject only_common;
    only_common.common_name = "Robin";
    // Has neither an id nor a name. Such subjects still form one group, shown with an empty
    // display name: three of them outrank two Robins.
    ms::Subject nameless;
    // An id that is present but empty must not become an identity of its own, or this mallard
    // would be split from kMallard.
    ms::Subject empty_id = kMallard;
    empty_id.taxon_id = "";

    struct Case {
        const char* name;
        std::vector<ms::Subject> subjects;
        std::vector<std::pair<std::string, std::size_t>> want;  // display name, count
    };
    for (const Case& c : std::vector<Case>{
             {"count first", {kHeron, kMallard, kMallard}, {{"Mallard", 2}, {"Grey Heron", 1}}},
             {"equal counts by name, whatever the order seen", {kMallard, kHeron}, {{"Grey Heron", 1}, {"Mallard", 1}}},
             {"scientific name is the identity without a taxon id", {kHeron, no_id, kMallard},
              {{"Grey Heron", 2}, {"Mallard", 1}}},
             {"an empty taxon id gives way to the scientific name", {kMallard, empty_id}, {{"Mallard", 2}}},
             {"common name, then nothing", {only_common, nameless, only_common, nameless, nameless},
              {{"", 3}, {"Robin", 2}}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::size_t>> got;
        for (const ms::SpeciesGroup& g : ms::groupes(c.subjects))
            got.emplace_back(ms::display_name(g.subject), g.count);
        EXPECT_EQ(got, c.want);
    }

    // Species tied on count and name come out in the order seen, so the same
    // facts give the same text every time (enough of them that an unstable
    // sort would reorder them).
    std::vector<ms::Subject> crows;
    std::vector<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        // 17 and 40 share no factor, so i * 17 % 40 hits each number from 0 to 39 once, in
        // scattered order: 0, 17, 34, 11 and so on. A sort by id would therefore be noticed.
        std::string id = fmt::format("Corvus sp{:02}", (i * 17) % 40);
        crows.push_back(subject("Crow", id, "Corvus"));
        seen.push_back(id);
    }
    // A second sighting of the species at index 5, which is sp05 since 5 * 17 % 40 = 5. Its count
    // of 2 moves it to the front.
    crows.push_back(subject("Crow", seen[5], "Corvus"));
    std::vector<std::string> got;
    // The display name is Crow throughout, so scientific names are compared to tell the groups
    // apart.
    for (const ms::SpeciesGroup& g : ms::groupes(crows)) got.push_back(*g.subject.scientific_name);
    std::vector<std::string> want = seen;
    // Erasing comes first, while index 5 still points at the repeated species. The other 39 stay
    // in the order seen.
    want.erase(want.begin() + 5);
    want.insert(want.begin(), seen[5]);
    EXPECT_EQ(got, want);
}

TEST(Templates, PerSpeciesValuesAndSummaries) {
    // Two mallards and one heron: the mallard group leads by count, although the heron's name
    // sorts first.
    const auto groups = ms::groupes({kMallard, kHeron, kMallard});
    auto common = [](const ms::Subject& s) { return s.common_name; };
    EXPECT_EQ(ms::single_valued(groups, common, opts(ms::MissingPolicy::Blank, ms::MultiPolicy::All)),
              "Mallard, Grey Heron");
    // Dominant takes the value of the leading group; Mixed replaces differing values with the
    // label set in opts().
    EXPECT_EQ(ms::single_valued(groups, common, opts(ms::MissingPolicy::Blank, ms::MultiPolicy::Dominant)), "Mallard");
    EXPECT_EQ(ms::single_valued(groups, common, opts(ms::MissingPolicy::Blank, ms::MultiPolicy::Mixed)), "Mixed");
    // Equal values count once, groups without one are skipped.
    ms::Subject teal = subject("Teal", "Anas crecca", "Anas");
    ms::Subject no_genus = kHeron;
    no_genus.genus.reset();
    auto genus = [](const ms::Subject& s) { return s.genus; };
    // Mallard and teal both give Anas and the heron has no genus, so one distinct value remains.
    // When no group has a value the result is nullopt, which keeps a missing value apart from an
    // empty one.
    EXPECT_EQ(ms::single_valued(ms::groupes({kMallard, teal, no_genus}), genus, opts()), "Anas");
    EXPECT_EQ(ms::single_valued(ms::groupes({no_genus}), genus, opts()), std::nullopt);

    EXPECT_EQ(ms::resume(groups, ms::common_name_summary), "2 \u00D7 Mallard, 1 \u00D7 Grey Heron");
    EXPECT_EQ(ms::resume(ms::groupes({kMallard}), ms::species_summary), "1 \u00D7 Anas platyrhynchos");
    // The summary of a species without a common name uses its scientific
    // name; a value that is empty is left out.
    ms::Subject unnamed = kHeron;
    unnamed.common_name.reset();
    EXPECT_EQ(ms::resume(ms::groupes({unnamed}), ms::common_name_summary), "1 \u00D7 Ardea cinerea");
    // The mallard's empty string drops its whole entry, count included, instead of leaving a bare
    // "1 ×" behind. The explicit optional gives both branches of the conditional the same type.
    EXPECT_EQ(ms::resume(ms::groupes({kMallard, kHeron}), [](const ms::Subject& s) {
                  return s.genus == "Anas" ? std::optional<std::string>("") : s.genus;
              }),
              "1 \u00D7 Ardea");
    EXPECT_EQ(ms::resume({}, ms::common_name_summary), std::nullopt);

    // Identical synonym lists count once; lists that differ are joined
    // one after the other even when they share names.
    ms::Subject a = subject("A", "Aa", "G", {"x", "y"});
    ms::Subject b = subject("B", "Bb", "G", {"x", "y"});
    ms::Subject c = subject("C", "Cc", "G", {"y", "z"});
    EXPECT_EQ(ms::resolve_template("{synonyms}", facts({a, b}), opts()).text, "x, y");
    EXPECT_EQ(ms::resolve_template("{synonyms}", facts({a, c}), opts()).text, "x, y, y, z");
}

TEST(Templates, ResolvesTokensUnderEachPolicy) {
    ms::PhotoFacts two_mallards_heron = facts({kMallard, kMallard, kHeron});
    ms::PhotoFacts one_mallard = facts({kMallard});
    ms::PhotoFacts nothing = facts({});
    ms::PhotoFacts captured = facts({kMallard});
    captured.date = "2024-05-01";
    captured.camera = "Body";
    captured.lens = "300 mm";
    captured.focal_length = "300 mm";
    captured.location = "Camargue";
    captured.alt_languages = {"de"};
    ms::PhotoFacts german = facts({kMallard, kHeron});
    german.alt_languages = {"de", "fr"};
    // French is configured but blank here and absent for the heron, so {common-name:fr} has no
    // value at all. Output order still follows the base names: Grey Heron before Mallard puts
    // Graureiher before Stockente.
    german.subjects[0].alt_common = {{"de", "Stockente"}, {"fr", " "}};
    german.subjects[1].alt_common = {{"de", "Graureiher"}};

    ms::ResolveOptions with_fallbacks = opts(ms::MissingPolicy::Fallback);
    // Fallbacks are keyed by the bare token name: {common-name:fr} finds common-name and yields
    // Bird. {date} has no entry and adds nothing.
    with_fallbacks.fallbacks = {{"location", "Somewhere"}, {"common-name", "Bird"}};
    const std::string headline = "{common-name-summary} \u2014 {location}";

    struct Case {
        const char* name;
        std::string tmpl;
        // A reference, so the facts declared above must stay in scope for as long as cases is
        // used.
        const ms::PhotoFacts& facts;
        ms::ResolveOptions options;
        // nullopt means the field is skipped altogether, which differs from resolving to an empty
        // text.
        std::optional<std::string> text;
        std::vector<ms::TokenWarning> warnings;
    };
    // Several is reported whichever multi policy applies, and lists all the values even when the
    // text shows one. SkipField ends the work at {location}, so {bogus} after it raises no
    // warning. With blank tokens "1 × Mallard —" stays because it has letters, while a lone dash
    // collapses to an empty text. A subject count over no subjects is missing, not 0. In
    // "a{b{genus}" the last opening brace before the closing one starts the token, giving
    // "a{bAnas"; the same rule leaves one pair around {{specie}}.
    const std::vector<Case> cases = {
        {"summary counts by species", "{common-name-summary}", two_mallards_heron, opts(),
         "2 \u00D7 Mallard, 1 \u00D7 Grey Heron", {}},
        {"subject count counts subjects", "{subject-count}", two_mallards_heron, opts(), "3", {}},
        {"all values, with a warning", "{common-name}", two_mallards_heron, opts(), "Mallard, Grey Heron",
         {warn(Kind::Several, "common-name", {"Mallard", "Grey Heron"})}},
        {"dominant", "{common-name}", two_mallards_heron, opts(ms::MissingPolicy::Blank, ms::MultiPolicy::Dominant),
         "Mallard", {warn(Kind::Several, "common-name", {"Mallard", "Grey Heron"})}},
        {"mixed label", "{genus}", two_mallards_heron, opts(ms::MissingPolicy::Blank, ms::MultiPolicy::Mixed), "Mixed",
         {warn(Kind::Several, "genus", {"Anas", "Ardea"})}},
        {"summaries are never several", "{species-summary}", two_mallards_heron, opts(),
         "2 \u00D7 Anas platyrhynchos, 1 \u00D7 Ardea cinerea", {}},
        {"capture tokens as given", "{date} {camera} {lens} {focal-length} {location}", captured, opts(),
         "2024-05-01 Body 300 mm 300 mm Camargue", {}},
        {"no subjects: missing", "{common-name}{specie}{common-name-summary}{subject-count}", nothing, opts(), "",
         {warn(Kind::Missing, "common-name"), warn(Kind::Missing, "specie"),
          warn(Kind::Missing, "common-name-summary"), warn(Kind::Missing, "subject-count")}},
        {"blank keeps the dash: only white space is trimmed", headline, one_mallard, opts(),
         "1 \u00D7 Mallard \u2014", {warn(Kind::Missing, "location")}},
        {"skip field stops at the missing token", headline + " {bogus}", one_mallard,
         opts(ms::MissingPolicy::SkipField), std::nullopt, {warn(Kind::Missing, "location")}},
        {"fallback text", headline, one_mallard, with_fallbacks, "1 \u00D7 Mallard \u2014 Somewhere",
         {warn(Kind::Missing, "location")}},
        {"fallback without a text appends nothing", "{genus} {date}", one_mallard, with_fallbacks, "Anas",
         {warn(Kind::Missing, "date")}},
        {"punctuation alone is no text", "{location} \u2014 {date}", one_mallard, opts(), "",
         {warn(Kind::Missing, "location"), warn(Kind::Missing, "date")}},
        {"a number counts as text", "\u2014 {subject-count} \u2014", one_mallard, opts(), "\u2014 1 \u2014", {}},
        {"unconfigured language stays visible", "{common-name:de}", one_mallard, opts(), "{common-name:de}",
         {warn(Kind::Unknown, "common-name:de")}},
        {"configured language", "{common-name:de} / {common-name-summary:de}", german, opts(),
         "Graureiher, Stockente / 1 \u00D7 Graureiher, 1 \u00D7 Stockente",
         {warn(Kind::Several, "common-name:de", {"Graureiher", "Stockente"})}},
        {"blank language name is missing, falls back to the base", "{common-name:fr}", german, with_fallbacks,
         "Bird", {warn(Kind::Missing, "common-name:fr")}},
        {"tokens are case-sensitive", "{Genus}", one_mallard, opts(), "{Genus}", {warn(Kind::Unknown, "Genus")}},
        {"empty template", "", one_mallard, opts(), "", {}},
        {"white space only", " \t\u00A0 ", one_mallard, opts(), "", {}},
        {"unclosed brace returns what is there, trimmed", " Start {date ", one_mallard, opts(), "Start {date", {}},
        {"unclosed brace after a token", "{genus} {date", one_mallard, opts(), "Anas {date", {}},
        {"the innermost brace opens the token", "a{b{genus}", one_mallard, opts(), "a{bAnas", {}},
        {"doubled braces keep one pair", "{common-name} {{specie}}", one_mallard, opts(),
         "Mallard {Anas platyrhynchos}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ms::Resolution r = ms::resolve_template(c.tmpl, c.facts, c.options);
        EXPECT_EQ(r.text, c.text);
        // Order is part of the check: for {common-name}{specie} the warnings must follow the
        // template from left to right.
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// dump() writes compact text with the keys in alphabetical order, so whole strings can be
// compared. The values key is present when there are values to list and absent otherwise.
TEST(Templates, WarningsAsJson) {
    EXPECT_EQ(ms::warning_json(warn(Kind::Missing, "date")).dump(), R"({"kind":"missing","token":"date"})");
    EXPECT_EQ(ms::warning_json(warn(Kind::NotGlobal, "genus")).dump(), R"({"kind":"notGlobal","token":"genus"})");
    EXPECT_EQ(ms::warning_json(warn(Kind::Unknown, "x")).dump(), R"({"kind":"unknown","token":"x"})");
    EXPECT_EQ(ms::warning_json(warn(Kind::Several, "genus", {"A", "B"})).dump(),
              R"({"kind":"several","token":"genus","values":["A","B"]})");
    EXPECT_EQ(ms::warning_json(warn(Kind::MissingFor, "family", {"Heron"})).dump(),
              R"({"kind":"missingFor","token":"family","values":["Heron"]})");
}

TEST(KeywordList, OneResolutionPerSpeciesThenTheGlobalTemplate) {
    ms::Subject teal = subject("Teal", "Anas crecca", "Anas");
    // Another species whose name differs from Mallard by case alone. It is passed along with two
    // mallards, so the capitalised spelling comes first by count and survives.
    ms::Subject lower = subject("mallard", "Anas mallardii", "Anas");
    // Robin sorts after Grey Heron, so its keywords follow the heron's, and its synonyms come
    // after its common name.
    ms::Subject with_synonyms = subject("Robin", "Erithacus rubecula", "Erithacus", {"Redbreast", "Robin Redbreast"});
    // Removing the family from copies of both species lets the cases make {family} missing for one
    // species or for all of them.
    ms::Subject no_family = kHeron;
    no_family.family.reset();
    ms::Subject no_family2 = kMallard;
    no_family2.family.reset();
    // Two forms of one species: different identities, one name.
    ms::Subject form_a = kMallard;
    // Changing the id splits the two into separate groups that both display as Mallard. The
    // warning must still be a plain Missing, which would go wrong if species without a value were
    // counted by name.
    form_a.taxon_id = "form-a";
    form_a.family.reset();
    ms::Subject form_b = kMallard;
    form_b.taxon_id = "form-b";
    form_b.family.reset();

    // Two species seen once each. In the global template {subject-count} is therefore 2, while the
    // species template would give 1 for each of them.
    ms::PhotoFacts placed = facts({kMallard, kHeron});
    placed.location = "Camargue";
    placed.camera = "Body";
    ms::PhotoFacts german = facts({kMallard});
    german.alt_languages = {"de"};
    german.subjects[0].alt_common = {{"de", "Stockente"}};

    struct Case {
        const char* name;
        std::string tmpl;
        std::string global;
        // Held by value, because many cases are built from temporary facts that a reference would
        // outlive by the time the loop runs.
        ms::PhotoFacts facts;
        std::vector<std::string> keywords;
        std::vector<ms::TokenWarning> warnings;
        // Last and defaulted, so that cases can leave it out; the skip field case sets it.
        ms::MissingPolicy missing = ms::MissingPolicy::Blank;
    };
    // The species template is resolved per species and repeats are dropped: the mallard gives
    // Mallard and Anas, then the teal adds Teal alone. A token without a value raises MissingFor
    // when another species has one, and plain Missing when none does. An unconfigured language
    // drops its whole piece, "bird" included, while {bogus} stays as literal text. In the global
    // template a species token raises NotGlobal and its piece is dropped, so "{location},
    // {common-name}, Seen with {camera}" adds Camargue and Seen with Body.
    const std::vector<Case> cases = {
        {"species by count, tokens in template order", "{common-name}, {genus}", "",
         facts({kMallard, kHeron, kMallard}), {"Mallard", "Anas", "Grey Heron", "Ardea"}, {}},
        {"one genus keyword for two species", "{common-name}, {genus}", "", facts({kMallard, teal}),
         {"Mallard", "Anas", "Teal"}, {}},
        {"first spelling wins, ignoring case", "{common-name}", "", facts({kMallard, kMallard, lower}),
         {"Mallard"}, {}},
        {"synonyms each their own keyword", "{common-name}, {synonyms}", "", facts({with_synonyms, kHeron}),
         {"Grey Heron", "Robin", "Redbreast", "Robin Redbreast"}, {}},
        {"summary and count describe one species", "{common-name-summary}, {subject-count}", "",
         facts({kMallard, kMallard, kHeron}), {"2 \u00D7 Mallard", "2", "1 \u00D7 Grey Heron", "1"}, {}},
        {"unconfigured language piece is dropped", "{common-name}, {common-name:de} bird", "", facts({kMallard}),
         {"Mallard"}, {warn(Kind::Unknown, "common-name:de")}},
        {"configured language", "{common-name:de}", "", german, {"Stockente"}, {}},
        {"missing for one species", "{common-name}, {family}", "", facts({kMallard, no_family}),
         {"Grey Heron", "Mallard", "Anasidae"},
         {warn(Kind::MissingFor, "family", {"Grey Heron"})}},
        {"missing for every species", "{family}", "", facts({no_family2, no_family}), {},
         {warn(Kind::Missing, "family")}},
        {"missing for every species that share a name", "{family}", "", facts({form_a, form_b}), {},
         {warn(Kind::Missing, "family")}},
        {"skip field drops only that keyword", "{common-name}, {family} family", "", facts({no_family}),
         {"Grey Heron"}, {warn(Kind::Missing, "family")}, ms::MissingPolicy::SkipField},
        {"global template: photo tokens only", "{common-name}", "{location}, {common-name}, Seen with {camera}",
         placed, {"Grey Heron", "Mallard", "Camargue", "Seen with Body"}, {warn(Kind::NotGlobal, "common-name")}},
        {"global template of species tokens adds nothing", "", "{genus}{common-name-summary}, {common-name:de}",
         placed, {}, {warn(Kind::NotGlobal, "genus"), warn(Kind::NotGlobal, "common-name-summary"),
                      warn(Kind::NotGlobal, "common-name:de")}},
        {"global template counts the whole photo", "", "{subject-count} animals, {bogus}", placed,
         {"2 animals", "{bogus}"}, {warn(Kind::Unknown, "bogus")}},
        {"no subjects: only the global template", "{common-name}, {family}", "{location}", [&] {
             // With no subjects there is no species to resolve for, so {common-name} and {family}
             // raise no Missing warnings and the global template alone supplies keywords.
             ms::PhotoFacts f = facts({});
             f.location = "Camargue";
             return f;
         }(),
         {"Camargue"}, {}},
        {"empty templates", "", "", facts({kMallard}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The multi policy stays at All, yet no case expects a Several warning, because the
        // species template sees one species at a time.
        ms::KeywordList list = ms::resolve_keyword_list(c.tmpl, c.global, c.facts, opts(c.missing));
        // Order matters: species by count and then name, tokens as they stand in the template, and
        // the global template's keywords last.
        EXPECT_EQ(list.keywords, c.keywords);
        EXPECT_EQ(list.warnings, c.warnings);
    }
}
