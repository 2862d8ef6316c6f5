// The stored thesaurus: one row per leaf, replaced whole.
#include "core/store/thesaurus_leaves.h"

#include <gtest/gtest.h>

#include "support/migrated_db.h"

namespace {

namespace th = quillo_core::thesaurus;
namespace store = quillo_core::store;
using quillo_core::db::params;

// Builds a leaf with the fields most tests vary; the method and the other optional fields stay
// unset. The key is computed from the member after the move, since the parameter no longer holds
// the segments by then.
th::MappedLeaf leaf(std::vector<std::string> segments, th::Status status = th::Status::resolved,
                    std::optional<std::string> scientific = "Parus major", std::optional<std::string> form = {}) {
    th::MappedLeaf l;
    l.segments = std::move(segments);
    l.path_key = th::path_key(l.segments);
    l.status = status;
    l.scientific = std::move(scientific);
    l.form = std::move(form);
    return l;
}

struct ThesaurusTable : ::testing::Test, quillo_test::MigratedDb {
    // A missing value becomes -1, which no count can be, so it cannot pass for an empty table.
    std::int64_t rows() { return c.query_i64("SELECT count(*) FROM thesaurus_leaves")->value_or(-1); }
};

TEST_F(ThesaurusTable, SavedLeavesReadBackOrderedByPathKey) {
    // The second segment contains the character that joins segments in a path key. It must still
    // read back as one segment, so the list cannot be rebuilt by splitting the key.
    th::MappedLeaf full = leaf({"Oiseaux", "Cygne | de Bewick"}, th::Status::manual, "Cygnus columbianus",
                               "Cygnus columbianus bewickii");
    full.synonyms = {"Bewick's Swan", "Zwergschwan"};
    full.method = th::Method::manual;
    // Too large for 32 bits, so a narrowing anywhere between the save and the load would show.
    full.node_id = 9'000'000'000'000LL;
    full.warning = "siblings_disagree";
    full.suggestion_node_id = 5;
    full.suggestion = "Cygnus cygnus";
    full.suggestion_form = "Cygnus cygnus islandicus";
    full.alternatives = {{1, "Cygnus olor", std::nullopt}, {2, "Cygnus columbianus", "Cygnus columbianus bewickii"}};
    full.source = "lrcat:Main";
    th::MappedLeaf bare = leaf({"Animaux"}, th::Status::unresolved, std::nullopt);

    ASSERT_TRUE(store::save_thesaurus(c, std::vector{full, bare}));
    const auto got = store::load_thesaurus(c);
    ASSERT_TRUE(got) << got.error().to_string();
    // Saved as full, then bare, and read back the other way round, because "animaux" sorts before
    // "oiseaux".
    EXPECT_EQ(*got, (std::vector{bare, full}));
    // Empty lists of alternatives and absent methods are NULL, not "[]".
    EXPECT_EQ(*c.query_i64("SELECT count(*) FROM thesaurus_leaves WHERE alternatives IS NULL AND method IS NULL"), 1);
    EXPECT_EQ(*c.query_i64("SELECT count(*) FROM thesaurus_leaves WHERE updated_at IS NOT NULL"), 2);
}

TEST_F(ThesaurusTable, SaveRecomputesKeysAndKeepsTheFirstOfEachPath) {
    // The key is trimmed and lower-cased to "birds|tit", while the stored segments keep their
    // spaces and capitals.
    auto stale = leaf({" Birds ", "Tit"});
    stale.path_key = "something|else";
    // Different spelling but the same key as the leaf before it, so this one is dropped. Its
    // status and species differ so that the survivor can be recognised.
    auto twin = leaf({"BIRDS", "tit"}, th::Status::manual, "Cyanistes caeruleus");
    auto empty = leaf({});
    ASSERT_TRUE(store::save_thesaurus(c, std::vector{empty, stale, twin, leaf({"Birds", "Robin"})}));
    const auto got = store::load_thesaurus(c);
    ASSERT_TRUE(got);
    // Four leaves went in: the one without segments is skipped and the twin is dropped, which
    // leaves two.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].path_key, "birds|robin");
    EXPECT_EQ((*got)[1].path_key, "birds|tit");
    EXPECT_EQ((*got)[1].segments, (std::vector<std::string>{" Birds ", "Tit"}));
    // The status of the first leaf; "manual" here would mean the twin had replaced it.
    EXPECT_EQ((*got)[1].status, th::Status::resolved);

    // Saving again replaces everything.
    ASSERT_TRUE(store::save_thesaurus(c, std::vector{leaf({"Owls"})}));
    EXPECT_EQ(rows(), 1);
    // Saving an empty list is a valid replacement that clears the table, not a call that does
    // nothing.
    ASSERT_TRUE(store::save_thesaurus(c, std::vector<th::MappedLeaf>{}));
    EXPECT_EQ(rows(), 0);
}

TEST_F(ThesaurusTable, AFailedSaveLeavesThePreviousThesaurus) {
    // The same table with a check that refuses one source, so the save can
    // fail after it emptied the table and wrote the first new row.
    ASSERT_TRUE(c.exec("DROP TABLE thesaurus_leaves"));
    // The columns are the ones the save and the load name, so this copy has to follow the real
    // table when a column is added there.
    ASSERT_TRUE(c.exec(R"(CREATE TABLE thesaurus_leaves (
        path_key VARCHAR NOT NULL, segments VARCHAR NOT NULL, synonyms VARCHAR,
        status VARCHAR NOT NULL, method VARCHAR, node_id BIGINT, scientific VARCHAR,
        warning VARCHAR, suggestion_node_id BIGINT, suggestion VARCHAR,
        source VARCHAR CHECK (source IS NULL OR source <> 'refused'),
        updated_at TIMESTAMP NOT NULL DEFAULT now(), form VARCHAR, suggestion_form VARCHAR,
        alternatives VARCHAR))"));
    const std::vector old = {leaf({"A", "One"}), leaf({"A", "Two"})};
    ASSERT_TRUE(store::save_thesaurus(c, old));
    auto refused = leaf({"B", "Refused"});
    refused.source = "refused";
    EXPECT_FALSE(store::save_thesaurus(c, std::vector{leaf({"B", "Fine"}), refused}));
    const auto got = store::load_thesaurus(c);
    ASSERT_TRUE(got) << got.error().to_string();
    // The old leaves are back although the save had already removed them, so the removal and the
    // inserts must share one transaction that is rolled back on failure.
    EXPECT_EQ(*got, old);
    // The connection is usable afterwards.
    ASSERT_TRUE(store::save_thesaurus(c, std::vector{leaf({"C"})}));
    // One row shows that the later save ran its own transaction to the end; a failed transaction
    // left open would have made DuckDB refuse its statements.
    EXPECT_EQ(rows(), 1);
}

TEST_F(ThesaurusTable, NamesThatAreNotUtf8AreStoredReplaced) {
    // A catalog may hand over keyword names with stray bytes; the save must
    // neither throw nor fail the whole thesaurus for them.
    auto odd = leaf({"B", "Bad \xFF"});
    // A lead byte with nothing after it, so the string ends in the middle of a character.
    odd.synonyms = {"\xC3"};
    odd.alternatives = {{1, "Genus \xFE", std::nullopt}};
    // The two names differ in their last byte alone, and neither byte can occur in UTF-8. Both
    // become the same replacement character, so the paths are equal and one row remains.
    ASSERT_TRUE(store::save_thesaurus(c, std::vector{odd, leaf({"B", "Bad \xFE"})}));
    const auto got = store::load_thesaurus(c);
    ASSERT_TRUE(got && got->size() == 1);
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ((*got)[0].segments.back(), "Bad \xEF\xBF\xBD");
    // The key is built from the replaced text. Built from the raw bytes, it would no longer match
    // the stored segments.
    EXPECT_EQ((*got)[0].path_key, "b|bad \xEF\xBF\xBD");
    EXPECT_EQ((*got)[0].synonyms, std::vector<std::string>{"\xEF\xBF\xBD"});
    ASSERT_EQ((*got)[0].alternatives.size(), 1u);
    EXPECT_EQ((*got)[0].alternatives[0].scientific, "Genus \xEF\xBF\xBD");
}

TEST_F(ThesaurusTable, UnreadableColumnsReadAsDefaults) {
    // A row as raw column text, bypassing the save so that it can hold values the save would not
    // write. Synonyms, method and source may be null pointers; the other fields are set in every
    // case.
    struct Case {
        const char* name;
        const char* segments;
        const char* synonyms;
        const char* status;
        const char* method;
        const char* alternatives;
        const char* source;
    };
    const Case cases[] = {
        {"a", "not json", "[\"ok\", 3]", "guessed", "magic", "{\"nodeId\":1}", nullptr},
        {"b", "{\"a\":1}", nullptr, "manual", nullptr, "[{\"scientific\":\"no id\"}]", "csv:x"},
        {"c", "[\"C\"]", "[\"syn\"]", "not_species", "spelling", "garbage", ""},
    };
    // The nullable fields are turned into optionals first, so that a null pointer is bound as SQL
    // NULL.
    for (const auto& r : cases)
        ASSERT_TRUE(c.execute("INSERT INTO thesaurus_leaves (path_key, segments, synonyms, status, method, alternatives, "
                              "source) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              params(r.name, r.segments, r.synonyms ? std::optional<std::string>(r.synonyms) : std::nullopt,
                                     r.status, r.method ? std::optional<std::string>(r.method) : std::nullopt,
                                     r.alternatives, r.source ? std::optional<std::string>(r.source) : std::nullopt)));
    const auto got = store::load_thesaurus(c);
    ASSERT_TRUE(got) << got.error().to_string();
    // No row is dropped for a bad column; each column falls back by itself.
    ASSERT_EQ(got->size(), 3u);
    const auto& a = (*got)[0];
    EXPECT_TRUE(a.segments.empty());
    // One element that is not a string discards the whole list, so "ok" is lost along with the 3.
    EXPECT_TRUE(a.synonyms.empty());
    // An unknown status falls back to unresolved, which keeps the leaf out of species lookups,
    // while an unknown method reads as none.
    EXPECT_EQ(a.status, th::Status::unresolved);
    EXPECT_FALSE(a.method);
    EXPECT_TRUE(a.alternatives.empty());
    EXPECT_EQ(a.source, "");
    const auto& b = (*got)[1];
    // Valid JSON of the wrong shape, an object where a list belongs, counts as unreadable too.
    EXPECT_TRUE(b.segments.empty());
    EXPECT_EQ(b.status, th::Status::manual);
    // The list itself parses, but its one entry has no node id and is left out.
    EXPECT_TRUE(b.alternatives.empty());
    EXPECT_EQ(b.source, "csv:x");
    const auto& cc = (*got)[2];
    EXPECT_EQ(cc.segments, std::vector<std::string>{"C"});
    EXPECT_EQ(cc.synonyms, std::vector<std::string>{"syn"});
    EXPECT_EQ(cc.status, th::Status::not_species);
    // The text "garbage" in this row's alternatives does not disturb the columns that can be read.
    EXPECT_EQ(cc.method, th::Method::spelling);
}

TEST_F(ThesaurusTable, PathsForSpeciesAndForms) {
    using Paths = std::vector<std::vector<std::string>>;
    // Among the leaves for Cygnus columbianus, two have no form, two have different forms, one is
    // unresolved and one is marked as not a species. The last two must not appear in any result,
    // whatever is asked for.
    const std::vector<th::MappedLeaf> leaves = {
        leaf({"Oiseaux", "Cygne de Bewick"}, th::Status::manual, "Cygnus columbianus", " Cygnus Columbianus BEWICKII "),
        leaf({"Oiseaux", "Cygne siffleur"}, th::Status::resolved, "Cygnus columbianus"),
        leaf({"Birds", "Tundra Swan"}, th::Status::resolved, "Cygnus columbianus"),
        leaf({"Birds", "Whistling Swan"}, th::Status::resolved, "Cygnus columbianus", "Cygnus columbianus columbianus"),
        leaf({"Birds", "Great Tit"}, th::Status::resolved, "Parus major"),
        leaf({"Birds", "Swan?"}, th::Status::unresolved, "Cygnus columbianus"),
        leaf({"Birds", "Not a swan"}, th::Status::not_species, "Cygnus columbianus"),
        leaf({"Birds", "It's; DROP"}, th::Status::resolved, "x') OR 1=1 --"),
    };
    ASSERT_TRUE(store::save_thesaurus(c, leaves));
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::optional<std::string> form;
        Paths want;
    };
    // Asking for the Bewick form adds that leaf to the two without a form, but not Whistling Swan,
    // whose form is another. Results are ordered by path key, so Birds comes before Oiseaux. The
    // name "x" finds nothing because names are compared whole, not as a prefix of the odd name
    // stored above.
    const Case cases[] = {
        {"bare species only without a form",
         {"Cygnus columbianus"},
         std::nullopt,
         {{"Birds", "Tundra Swan"}, {"Oiseaux", "Cygne siffleur"}}},
        {"a form adds its own leaves, compared trimmed and lower-cased",
         {"Cygnus columbianus"},
         "cygnus columbianus bewickii ",
         {{"Birds", "Tundra Swan"}, {"Oiseaux", "Cygne de Bewick"}, {"Oiseaux", "Cygne siffleur"}}},
        {"several names", {"Parus major", "Cygnus columbianus"}, std::nullopt,
         {{"Birds", "Great Tit"}, {"Birds", "Tundra Swan"}, {"Oiseaux", "Cygne siffleur"}}},
        {"names are bound, never spliced", {"x"}, std::nullopt, {}},
        {"no names", {}, std::nullopt, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto got = store::thesaurus_paths_for(c, k.names, k.form);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, k.want);
    }

    // A failed read is an error, not "no paths".
    ASSERT_TRUE(c.exec("DROP TABLE thesaurus_leaves"));
    const std::vector<std::string> names = {"Parus major"};
    // An empty list of names gave a successful empty result above; a table that cannot be read
    // must not look the same.
    EXPECT_FALSE(store::thesaurus_paths_for(c, names, std::nullopt));
    EXPECT_FALSE(store::load_thesaurus(c));
}

}  // namespace
