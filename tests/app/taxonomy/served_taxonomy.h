// A server state with every route served on a loopback port, and the
// keyword tests' taxonomy of birds and mammals (with regional forms)
// installed on demand, for the naming, search and regional-form route tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/forms_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/wiring/state_fixture.h"

namespace taxonomy_test {

struct ServedTaxonomy : ingest_test::StateFixture {
    void SetUp() override {
        StateFixture::SetUp();
        served = quillo_test::serve_routes(state);
        ASSERT_NE(served.port, 0);
        client.emplace(served.port);
    }
    // Installs the taxonomy, `extra` SQL run on it last.
    void install(const std::string& extra = "") {
        auto tax = quillo_test::open_forms_taxonomy(tmp.path(), extra);
        ASSERT_TRUE(tax);
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*tax), *state.writer);
    }
    // The reply's status and body, as JSON when it is JSON (else as a text).
    std::pair<long, nlohmann::json> call(const std::string& method, const std::string& path,
                                         const nlohmann::json& body = nullptr) {
        std::vector<std::string> headers;
        std::string text;
        if (!body.is_null()) {
            headers.push_back("Content-Type: application/json");
            text = body.dump();
        }
        auto r = client->request(method, path, headers, text);
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        return {r.status, j.is_discarded() ? nlohmann::json(r.body) : j};
    }
    nlohmann::json get(const std::string& path) {
        auto [status, body] = call("GET", path);
        EXPECT_EQ(status, 200) << path << ": " << body;
        return body;
    }
    nlohmann::json post(const std::string& path, const nlohmann::json& body) {
        auto [status, reply] = call("POST", path, body);
        EXPECT_EQ(status, 200) << path << ": " << reply;
        return reply;
    }

    quillo_test::TestServer served;
    std::optional<quillo_test::Client> client;
};

}  // namespace taxonomy_test
