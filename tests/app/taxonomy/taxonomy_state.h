// A server state over a migrated database, with the tiny fixture taxonomy
// (its distribution file and regional forms) installed on demand, for the
// taxonomy and naming route tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "app/http/http.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/taxonomy/forms_fixture.h"
#include "tests/app/wiring/state_fixture.h"

namespace taxonomy_test {

struct TaxonomyState : ingest_test::StateFixture {
    void install_taxonomy() {
        std::filesystem::create_directories(tmp / "tax");
        quillo_test::make_forms_fixture(tmp / "tax");
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }
};

// The reply's status and its body read as JSON (null when it is not JSON).
struct Answer {
    unsigned status = 0;
    nlohmann::json body;
};
inline Answer answer(const quillo_tauri::server::Response& r) {
    return {r.status, nlohmann::json::parse(r.body, nullptr, false)};
}

}  // namespace taxonomy_test
