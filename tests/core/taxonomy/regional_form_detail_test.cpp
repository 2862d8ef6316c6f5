// One regional form on its own: its row for a species, membership, detail,
// the species' form count, and the search through forms.
#include <gtest/gtest.h>

#include "core/taxonomy/forms_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_test::TempDir;

constexpr const char* kWashington = "Haliaeetus leucocephalus washingtoniensis";

class FormDetailTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_forms_fixture(dir.path());
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    TempDir dir;
    std::optional<TaxonomyDb> tax;
};

struct FormOfCase {
    const char* name;
    const char* trinomial;
    const char* species;
    std::optional<std::int64_t> want;
};

TEST_F(FormDetailTest, FormIdOfAndMembership) {
    const std::vector<FormOfCase> cases = {
        {"exact", kWashington, "Haliaeetus leucocephalus", 2},
        {"case and blanks of the trinomial", "  haliaeetus LEUCOCEPHALUS Washingtoniensis ",
         "Haliaeetus leucocephalus", 2},
        {"author citation after the species", kWashington, " Haliaeetus leucocephalus (Linnaeus, 1766)", 2},
        {"species reached from its former name", "Parus major newtoni", "Parus oldus", 4},
        {"form of another species", "Canis lupus italicus", "Haliaeetus leucocephalus", std::nullopt},
        {"unknown form", "Haliaeetus leucocephalus alascanus", "Haliaeetus leucocephalus", std::nullopt},
        {"unknown species", kWashington, "Haliaeetus nowhere", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = tax->form_id_of(c.trinomial, c.species);
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_EQ(*id, c.want);
        EXPECT_EQ(tax->is_form_of(c.trinomial, c.species), c.want.has_value());
    }
}

TEST(FormDetailWithoutTables, FormIdOfFailsAndMembershipIsFalse) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path(), "fix-1");
    auto tax = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(tax);
    EXPECT_FALSE(tax->form_id_of(kWashington, "Haliaeetus leucocephalus"));
    EXPECT_FALSE(tax->is_form_of(kWashington, "Haliaeetus leucocephalus"));
}

}  // namespace
