// The species-list replies: error answers and relegated candidates.
#include "app/taxonomy/species_lists.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;
namespace sl = quillo_core::species_lists;
using quillo_core::taxonomy::ResolvedCandidate;

TEST(SpeciesListReplies, ErrorsCarryTheirTopMessageAndHideServerFaults) {
    quillo_test::IsolatedHome home;
    auto db_failure = quillo_core::Error("Catalog Error: Table with name species_lists does not exist!");
    db_failure.context("list species lists");
    struct Case {
        const char* name;
        Response response;
        unsigned status;
        const char* body;
    };
    const Case cases[] = {
        {"text", species_list_error(404, "no such list"), 404, R"({"error":"no such list"})"},
        {"error without context", species_list_error(400, quillo_core::Error("empty name")), 400,
         R"({"error":"empty name"})"},
        {"top-level message only", species_list_error(400, db_failure), 400, R"({"error":"list species lists"})"},
        {"unavailable", species_list_error(503, "taxonomy not loaded"), 503, R"({"error":"taxonomy not loaded"})"},
        {"server fault", species_list_error(500, db_failure), 500, R"({"error":"internal error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.response.status, c.status);
        EXPECT_EQ(json::parse(c.response.body), json::parse(c.body)) << c.response.body;
    }
    // The database's words of the 500 went to the durable log instead.
    auto log = quillo_core::read_file(*quillo_core::applog::log_path());
    ASSERT_TRUE(log);
    EXPECT_NE(std::string(log->begin(), log->end()).find("species_lists does not exist"), std::string::npos);
}

ResolvedCandidate candidate(std::int64_t node, std::string name, float score) {
    ResolvedCandidate c;
    c.node_id = node;
    c.scientific_name = std::move(name);
    c.score = score;
    return c;
}

TEST(SpeciesListReplies, CandidatesOutsideTheActiveListGoLastAndAreMarked) {
    const std::vector<ResolvedCandidate> cands = {candidate(1, "Vulpes vulpes", 0.4f), candidate(2, "Lynx lynx", 0.3f),
                                                  candidate(77, "Meles  MELES", 0.2f), candidate(4, "Sus scrofa", 0.1f)};
    const std::vector<sl::ListItem> items = {{1, "Vulpes vulpes"}, {3, "Meles meles"}};
    const auto active = sl::ActiveList::from_items(5, "Somme", items);

    const auto relegated = candidates_with_species_list(cands, active);
    ASSERT_EQ(relegated.size(), 4u);
    const std::pair<std::int64_t, bool> want[] = {{1, false}, {77, false}, {2, true}, {4, true}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(relegated[i].at("node_id"), want[i].first);
        EXPECT_EQ(relegated[i].at("outside_list"), want[i].second);
        // Otherwise the candidate's own JSON, unchanged.
        json own = quillo_core::taxonomy::to_json(*std::find_if(cands.begin(), cands.end(), [&](const auto& c) {
            return c.node_id == want[i].first;
        }));
        own["outside_list"] = want[i].second;
        EXPECT_EQ(relegated[i], own);
    }

    const auto plain = candidates_with_species_list(cands, std::nullopt);
    ASSERT_EQ(plain.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(plain[i], quillo_core::taxonomy::to_json(cands[i]));
        EXPECT_FALSE(plain[i].contains("outside_list"));
    }
    EXPECT_TRUE(candidates_with_species_list({}, active).empty());
}

}  // namespace
