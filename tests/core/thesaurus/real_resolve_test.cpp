// A photographer's keyword file resolved on the real taxonomy built from
// WordNet and CLDR (skipped when it has not been built, except under CI or
// QUILLO_REQUIRE_FIXTURES): English, French and German common names,
// Latin names, a typo under its species, a misspelling in a branch of one
// order, names of two species and an order.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/thesaurus/resolve.h"
#include "core/thesaurus/thesaurus_file.h"
#include "core/taxonomy/real_taxonomy_fixture.h"
#include "support/test_support.h"

namespace {

namespace th = quillo_core::thesaurus;
using th::Method;
using th::Status;
using V = std::vector<std::string>;

TEST(RealThesaurus, AKeywordFileResolvesWithTheExpectedMethods) {
    const auto file = quillo_test::real_taxonomy_file();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({file}, "run tools/fetch_taxonomy_data"));
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(file);
    ASSERT_TRUE(tax) << tax.error().to_string();

    const std::string text =
        "Animals\n"
        "\tBirds\n"
        "\t\tSongbirds\n"
        "\t\t\tblackbird\n"
        "\t\t\tmerle\n"
        "\t\t\tTurdus philomelos\n"
        "\t\t\tFringilla coelebs\n"
        "\t\t\tEnglish Sparrow\n"
        "\t\t\tErithacus rubecula\n"
        "\t\t\trobin\n"
        "\t\tRaptors\n"
        "\t\t\tBald Eagle\n"
        "\t\t\t\tHaliaeetus leucocephalus\n"
        "\t\t\t\tAguila\n"
        "\t\t\t\tHaliaetus leucocephalus\n"
        "\t\t\tgolden eagle\n"
        "\t\t\tFalconiformes\n"
        "\t\t\tosprey\n"
        "\tMammals\n"
        "\t\tLöwe (Panthera leo)\n"
        "\t\tZebra\n"
        "\t\tred fox\n"
        "\t\tGepard\n"
        "\t\t\t{cheetah}\n";
    auto leaves = th::parse_thesaurus(text);
    ASSERT_TRUE(leaves) << leaves.error().to_string();

    struct Want {
        std::string leaf;
        Status status;
        std::optional<Method> method;
        std::string scientific;  // chosen; empty when none
        V alternatives = {};
    };
    const std::vector<Want> want = {
        {"blackbird", Status::resolved, Method::exact, "Turdus merula"},
        {"merle", Status::resolved, Method::exact, "Turdus merula"},
        {"Turdus philomelos", Status::resolved, Method::exact, "Turdus philomelos"},
        {"Fringilla coelebs", Status::resolved, Method::exact, "Fringilla coelebs"},
        // A former name leads to the species that bears it now.
        {"English Sparrow", Status::resolved, Method::exact, "Passer domesticus"},
        // The taxonomy spells the robin "rubecola": one edit away, within
        // the order all the other songbirds belong to.
        {"Erithacus rubecula", Status::resolved, Method::spelling, "Erithacus rubecola"},
        {"robin", Status::unresolved, std::nullopt, "", {"Erithacus rubecola", "Turdus migratorius"}},
        {"Haliaeetus leucocephalus", Status::resolved, Method::exact, "Haliaeetus leucocephalus"},
        {"Aguila", Status::resolved, Method::normalized, "Haliaeetus leucocephalus"},
        // A typo that names nothing, under the species' own keyword.
        {"Haliaetus leucocephalus", Status::resolved, Method::sibling, "Haliaeetus leucocephalus"},
        {"golden eagle", Status::resolved, Method::exact, "Aquila chrysaetos"},
        {"Falconiformes", Status::not_species, std::nullopt, ""},
        {"osprey", Status::resolved, Method::exact, "Pandion haliaetus"},
        {"Löwe (Panthera leo)", Status::resolved, Method::normalized, "Panthera leo"},
        {"Zebra", Status::resolved, Method::exact, "Equus burchelli"},
        {"red fox", Status::unresolved, std::nullopt, "", {"Vulpes fulva", "Vulpes vulpes"}},
        {"Gepard", Status::resolved, Method::normalized, "Acinonyx jubatus"},
    };
    ASSERT_EQ(leaves->size(), want.size());

    auto got = th::resolve(*leaves, *tax);
    ASSERT_TRUE(got) << got.error().to_string();
    auto mapped = th::to_mapped(*leaves, *got, "csv:keywords.txt");
    ASSERT_EQ(mapped.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& w = want[i];
        const auto& m = mapped[i];
        SCOPED_TRACE(w.leaf);
        ASSERT_EQ(m.segments.back(), w.leaf);
        EXPECT_EQ(m.status, w.status);
        EXPECT_EQ(m.method, w.method);
        EXPECT_EQ(m.scientific.value_or(""), w.scientific);
        V alts;
        for (const auto& a : m.alternatives) alts.push_back(a.scientific);
        EXPECT_EQ(alts, w.alternatives);
        EXPECT_EQ(m.warning.has_value(), !w.alternatives.empty());
        if (m.scientific) {
            // The mapped node is the species of that name in the database.
            auto node = tax->by_name(*m.scientific);
            ASSERT_TRUE(node && *node);
            EXPECT_EQ(m.node_id, (*node)->id);
        }
    }
}

}  // namespace
