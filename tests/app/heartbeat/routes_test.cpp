// The heartbeat answers with the members registered on its own server's
// list, in registration order, after its own fields.
#include "app/heartbeat/routes.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/app/wiring/state_fixture.h"

namespace {

namespace heartbeat = quillo_tauri::server::heartbeat;
using quillo_tauri::server::Request;
using quillo_tauri::server::ServerState;

using HeartbeatMembers = ingest_test::StateFixture;

TEST_F(HeartbeatMembers, AnswerCarriesTheMembersOfItsOwnServer) {
    state.heartbeat_members->add_member(
        [](const Request& req, nlohmann::json& out) { out["seen"] = req.path; });
    state.heartbeat_members->add_member([](const Request&, nlohmann::json& out) {
        out["after"] = out.contains("seen");  // runs second
    });
    Request req;
    req.path = "/heartbeat";
    EXPECT_EQ(heartbeat::build(state, req),
              (nlohmann::json{{"status", "ok"}, {"dbFatal", false}, {"seen", "/heartbeat"}, {"after", true}}));

    ServerState other = state;
    other.heartbeat_members = std::make_shared<heartbeat::Members>();
    EXPECT_EQ(heartbeat::build(other, req), (nlohmann::json{{"status", "ok"}, {"dbFatal", false}}));
}

}  // namespace
