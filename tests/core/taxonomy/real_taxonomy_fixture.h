// The taxonomy tools/fetch_taxonomy_data builds from WordNet, CLDR and
// GeoNames: where it lies (QUILLO_TAXONOMY_DIR, else the fixture cache), and
// a test fixture holding it open; the tests skip without it, and fail under CI.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace quillo_test {

inline std::filesystem::path real_taxonomy_file() {
    if (const char* d = std::getenv("QUILLO_TAXONOMY_DIR"); d && *d) return std::filesystem::path(d) / "taxonomy.duckdb";
    return fixtures_dir() / "taxonomy" / "taxonomy.duckdb";
}

class RealTaxonomyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = real_taxonomy_file();
        QUILLO_NEED_FIXTURES(missing_fixture({file}, "run tools/fetch_taxonomy_data"));
        auto t = quillo_core::taxonomy::TaxonomyDb::open(file);
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

}  // namespace quillo_test
