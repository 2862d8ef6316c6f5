// The leaf record the thesaurus dialog exchanges as JSON.
#include <gtest/gtest.h>

#include "core/thesaurus/model.h"

namespace {

namespace th = quillo_core::thesaurus;
using nlohmann::json;

// Gives every field a value of its own, so a field lost or swapped on the way to JSON and back
// breaks the equality.
th::MappedLeaf full_leaf() {
    th::MappedLeaf l;
    l.path_key = "oiseaux|cygne de bewick";
    l.segments = {"Oiseaux", "Cygne de Bewick"};
    l.synonyms = {"Bewick's Swan"};
    l.status = th::Status::manual;
    l.method = th::Method::manual;
    // Too large for 32 bits, so a reader that narrowed the id would return another number. The
    // negative suggestion id below does the same for a reader that took ids as unsigned.
    l.node_id = 9'000'000'000'000LL;
    l.scientific = "Cygnus columbianus";
    l.form = "Cygnus columbianus bewickii";
    l.warning = "ambiguous";
    l.suggestion_node_id = -4;
    l.suggestion = "Cygnus cygnus";
    l.suggestion_form = "Cygnus cygnus islandicus";
    // One alternative without a form and one with it, to cover both the null and the text.
    l.alternatives = {{12, "Cygnus olor", std::nullopt}, {13, "Cygnus columbianus", "Cygnus columbianus bewickii"}};
    l.source = "csv:keywords.txt";
    return l;
}

TEST(MappedLeafJson, EveryKeyWrittenAndReadBack) {
    const auto full = full_leaf();
    const json j = th::to_json(full);
    auto back = th::mapped_leaf_from_json(j);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, full);
    // The keys are also read by name: a round trip alone would pass if writer and reader shared a
    // wrong spelling.
    EXPECT_EQ(j["alternatives"][1]["form"], "Cygnus columbianus bewickii");
    EXPECT_EQ(j["alternatives"][0]["nodeId"], 12);

    // A bare leaf still writes every key: nulls and empty lists.
    th::MappedLeaf bare;
    bare.path_key = "x";
    bare.segments = {"X"};
    const json b = th::to_json(bare);
    // Whole documents are compared, so an extra key fails as surely as a missing one.
    EXPECT_EQ(b, json::parse(R"({"pathKey":"x","segments":["X"],"synonyms":[],"status":"unresolved","method":null,
        "nodeId":null,"scientific":null,"form":null,"warning":null,"suggestionNodeId":null,"suggestion":null,
        "suggestionForm":null,"alternatives":[],"source":""})"));

    // Each status and method keeps its own text.
    for (const auto s : {th::Status::resolved, th::Status::manual, th::Status::unresolved, th::Status::not_species})
        EXPECT_EQ(th::parse_status(th::status_text(s)), s);
    for (const auto m : {th::Method::exact, th::Method::normalized, th::Method::sibling, th::Method::spelling,
                         th::Method::manual})
        EXPECT_EQ(th::parse_method(th::method_text(m)), m);
    // The round trips above accept any set of distinct texts; this pins one of them.
    EXPECT_EQ(th::status_text(th::Status::not_species), "not_species");

    // The counters keep an underscore in kept_manual, unlike the camel-case keys of a leaf.
    EXPECT_EQ(th::to_json(th::MergeStats{1, 2, 3, 4}),
              json::parse(R"({"added":1,"removed":2,"moved":3,"kept_manual":4})"));
}

TEST(MappedLeafJson, RequestsAreReadStrictly) {
    // Only the three required keys, plus one the reader does not know.
    const auto minimal = th::mapped_leaf_from_json(
        json::parse(R"({"pathKey":"a","segments":["A"],"status":"not_species","uiOpen":true,"method":null})"));
    ASSERT_TRUE(minimal) << minimal.error().to_string();
    EXPECT_EQ(minimal->status, th::Status::not_species);
    // A null method reads the same as an absent one and is no error.
    EXPECT_FALSE(minimal->method);
    EXPECT_TRUE(minimal->synonyms.empty());
    EXPECT_TRUE(minimal->alternatives.empty());
    EXPECT_EQ(minimal->source, "");

    struct Case {
        const char* name;
        const char* patch;  // merged into a valid leaf; null values remove the key
        const char* error;  // part of the message
    };
    // 18446744073709551615 is the largest unsigned 64-bit number. JSON can hold it but a signed id
    // cannot, so it must be refused and not wrapped to -1.
    const Case cases[] = {
        {"missing pathKey", R"({"pathKey":null})", "pathKey"},
        {"missing segments", R"({"segments":null})", "segments"},
        {"missing status", R"({"status":null})", "status"},
        {"unknown status", R"({"status":"guessed"})", "guessed"},
        {"unknown method", R"({"method":"magic"})", "magic"},
        {"segments not strings", R"({"segments":["A",3]})", "segments"},
        {"synonyms not a list", R"({"synonyms":"Tit"})", "synonyms"},
        {"nodeId as text", R"({"nodeId":"12"})", "nodeId"},
        {"nodeId beyond 64 bits", R"({"nodeId":18446744073709551615})", "nodeId"},
        {"nodeId fractional", R"({"nodeId":1.5})", "nodeId"},
        {"scientific as a number", R"({"scientific":5})", "scientific"},
        {"alternative without a name", R"({"alternatives":[{"nodeId":1}]})", "scientific"},
        {"alternatives not a list", R"({"alternatives":{}})", "alternatives"},
        {"source as a number", R"({"source":1})", "source"},
    };
    const json valid = th::to_json(full_leaf());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps the patches from adding up, so each leaf has a single
        // fault.
        json j = valid;
        // A merge patch replaces arrays whole: the patched alternatives hold just the one entry
        // without a name, not the two of full_leaf().
        j.merge_patch(json::parse(c.patch));
        const auto got = th::mapped_leaf_from_json(j);
        ASSERT_FALSE(got);
        // The message has to name the offending key or, for an unknown status or method, the text
        // that was not understood.
        EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    }
    // A top-level value that is no object is reported as an error too.
    EXPECT_FALSE(th::mapped_leaf_from_json(json::array()));
}

}  // namespace
