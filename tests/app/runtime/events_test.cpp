/*
 * Covers the UI events in three stages: their window name, payload and focus rule, the bus that
 * hands them to receivers, and the forwarder thread that turns them into window calls. The bus
 * tests pin down what a receiver sees when it is too late, too slow or outlives the bus. The
 * forwarder tests use a headless shell that records calls, so order can be checked without a
 * window. A forwarder ends when its bus is destroyed or when a stop is requested.
 */
#include "app/runtime/events.h"

#include <gtest/gtest.h>

#include <string>

#include "app/platform/window_shell.h"

using namespace quillo_tauri::server;
using quillo_tauri::platform::HeadlessWindowShell;
using quillo_tauri::platform::ShellCall;
using Status = Received::Status;

namespace {

// The id is the event's number, so a received event shows its place in the sending order.
UIEvent numbered(int i) { return UIEvent::ImageUpdated{std::to_string(i)}; }

// Needs a result that holds an ImageUpdated event; std::get throws for another type.
std::string lr_id_of(const Received& r) {
    return std::get<UIEvent::ImageUpdated>(r.event->value).lr_id;
}

TEST(UIEventTest, WindowNamesPayloadsAndFocus) {
    struct Case {
        UIEvent ev;
        const char* name;
        const char* payload;
        WindowFocus focus;
    };
    // dump() writes compact JSON with sorted keys, so the expected text is exact: "focus" comes
    // before "lrIds" whatever the order of the fields. Absent values appear as null instead of
    // being left out.
    const Case cases[] = {
        {UIEvent::DetectionsChanged{"a", nlohmann::json::array({{{"id", 1}}})}, "quillo://detections-changed",
         R"({"detections":[{"id":1}],"lrId":"a"})", WindowFocus::Leave},
        {UIEvent::SpeciesIdentified{"a"}, "quillo://species-identified", R"({"lrId":"a"})", WindowFocus::Leave},
        {UIEvent::ImageUpdated{"a"}, "quillo://image-updated", R"({"lrId":"a"})", WindowFocus::Leave},
        {UIEvent::FilesWritten{"a"}, "quillo://files-written", R"({"lrId":"a"})", WindowFocus::Leave},
        {UIEvent::DataChanged{}, "quillo://data-changed", R"({"lrId":null})", WindowFocus::Leave},
        {UIEvent::GeoVerdicts{{"a", "b"}}, "quillo://geo-verdicts", R"({"lrIds":["a","b"]})", WindowFocus::Leave},
        {UIEvent::Open{{"a", "b"}, "b", std::nullopt}, "quillo://open-in-quillo",
         R"({"focus":"b","lrIds":["a","b"],"origin":null})", WindowFocus::BringAfter},
        {UIEvent::OpenResult{"Cat", 2, {"x"}}, "quillo://lr-open-result",
         R"({"catalog":"Cat","found":2,"missing":["x"]})", WindowFocus::Leave},
        {UIEvent::BringToFront{}, "quillo://bring-to-front", "null", WindowFocus::ShowFirst},
        {UIEvent::OpenHome{"vantor"}, "quillo://open-home", R"("vantor")", WindowFocus::BringAfter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window_event_name(c.ev), c.name);
        EXPECT_EQ(window_payload(c.ev).dump(), c.payload);
        EXPECT_EQ(window_focus(c.ev), c.focus);
    }
}

TEST(EventBusTest, SendWithoutReceiverIsDroppedNotFailed) {
    EventBus bus;
    // send() returns how many receivers were subscribed, so 0 here is a normal result and not an
    // error.
    EXPECT_EQ(bus.send(numbered(1)), 0u);
    auto rx = bus.subscribe();
    EXPECT_EQ(rx.try_recv().status, Status::Empty);  // the earlier event is gone
    EXPECT_EQ(bus.send(numbered(2)), 1u);
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, Status::Event);
    EXPECT_EQ(lr_id_of(r), "2");
    {
        auto other = bus.subscribe();
        EXPECT_EQ(bus.receiver_count(), 2u);
    }
    // The inner receiver unsubscribed when its scope ended.
    EXPECT_EQ(bus.receiver_count(), 1u);
}

// A receiver that never reads costs the sender nothing: the ring keeps the
// newest events and the laggard learns how many it lost.
TEST(EventBusTest, LaggingReceiverLosesOldestAndSenderNeverBlocks) {
    EventBus bus;
    auto slow = bus.subscribe();
    auto fast = bus.subscribe();
    const int sent = 10'000;
    for (int i = 0; i < sent; ++i) {
        // A receiver that has fallen behind still counts, so the result stays 2 throughout.
        EXPECT_EQ(bus.send(numbered(i)), 2u);
        // The fast receiver stops after events 0 to 2, so its next unread event is number 3 when
        // the ring overtakes it.
        if (i < 3) {
            auto r = fast.try_recv();
            ASSERT_EQ(r.status, Status::Event);
            EXPECT_EQ(lr_id_of(r), std::to_string(i));
        }
    }
    // The loss is reported once, before any kept event; reading then resumes at the oldest event
    // still in the ring.
    auto lag = slow.try_recv();
    ASSERT_EQ(lag.status, Status::Lagged);
    EXPECT_EQ(lag.lost, static_cast<std::uint64_t>(sent - kEventBusCapacity));
    for (int i = sent - static_cast<int>(kEventBusCapacity); i < sent; ++i) {
        auto r = slow.try_recv();
        ASSERT_EQ(r.status, Status::Event);
        ASSERT_EQ(lr_id_of(r), std::to_string(i));
    }
    EXPECT_EQ(slow.try_recv().status, Status::Empty);
    // The other receiver lagged on its own account, by fewer events.
    auto lag2 = fast.try_recv();
    ASSERT_EQ(lag2.status, Status::Lagged);
    // Three fewer than the slow receiver lost, because it had already read those three.
    EXPECT_EQ(lag2.lost, static_cast<std::uint64_t>(sent - kEventBusCapacity - 3));
}

TEST(EventBusTest, ReceiverDrainsThenSeesClosed) {
    // Optional because the receiver is made inside the scope of the bus but must outlive it.
    std::optional<EventReceiver> rx;
    {
        EventBus bus(4);
        rx.emplace(bus.subscribe());
        bus.send(numbered(1));
        // The deadline has already passed, yet an event that is waiting is still delivered.
        EXPECT_EQ(rx->recv_until(std::chrono::steady_clock::now()).status, Status::Event);
        EXPECT_EQ(rx->recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)).status,
                  Status::Empty);
        bus.send(numbered(2));
    }
    EXPECT_EQ(rx->try_recv().status, Status::Event);
    // Closed is reported only after the event sent before the bus went away has been read.
    EXPECT_EQ(rx->try_recv().status, Status::Closed);
}

TEST(EventForwarderTest, TurnsEventsIntoWindowCallsInOrder) {
    auto shell = std::make_shared<HeadlessWindowShell>();
    // Declared outside the scope of the bus, so that the bus can close before the join below.
    std::jthread forwarder;
    {
        EventBus bus;
        forwarder = spawn_event_forwarder(bus.subscribe(), shell);
        bus.send(UIEvent::DataChanged{});
        bus.send(UIEvent::Open{{"p1"}, std::nullopt, "vantor"});
        bus.send(UIEvent::BringToFront{});
        // Three events make five calls: one for DataChanged, and two each for Open and
        // BringToFront, which also move the window.
        ASSERT_TRUE(shell->wait_until([](const auto& calls) { return calls.size() == 5; },
                                      std::chrono::seconds(10)));
    }
    forwarder.join();  // the closed bus ends the thread
    auto calls = shell->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].event, "quillo://data-changed");
    EXPECT_EQ(calls[0].payload.dump(), R"({"lrId":null})");
    EXPECT_EQ(calls[1].event, "quillo://open-in-quillo");
    // Calls 1 and 2 belong to Open, which emits and then brings the window forward. Calls 3 and 4
    // belong to BringToFront, which does it the other way round.
    EXPECT_EQ(calls[2].kind, ShellCall::Kind::BringForward);
    EXPECT_EQ(calls[3].kind, ShellCall::Kind::BringForward);
    EXPECT_EQ(calls[4].event, "quillo://bring-to-front");
    EXPECT_EQ(shell->payloads_of("quillo://open-in-quillo").at(0)["origin"], "vantor");
}

TEST(EventForwarderTest, TheMainWindowStaysHiddenUntilShownOrBroughtForward) {
    HeadlessWindowShell shell;
    EXPECT_FALSE(shell.main_window_visible());
    shell.set_main_window_visible(false);
    EXPECT_FALSE(shell.main_window_visible());
    shell.bring_main_window_forward();
    EXPECT_TRUE(shell.main_window_visible());
    shell.set_main_window_visible(false);
    shell.set_main_window_visible(true);
    EXPECT_TRUE(shell.main_window_visible());
    const auto calls = shell.calls();
    // Hide, bring forward, hide and show were recorded; asking for visibility adds no call.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, ShellCall::Kind::Hide);
    EXPECT_EQ(calls[3].kind, ShellCall::Kind::Show);
}

TEST(EventForwarderTest, StopsOnRequestWhileIdle) {
    EventBus bus;
    auto shell = std::make_shared<HeadlessWindowShell>();
    auto forwarder = spawn_event_forwarder(bus.subscribe(), shell);
    // The bus is still open and no event is sent, so the stop request alone must wake the thread
    // and end it.
    forwarder.request_stop();
    forwarder.join();
    // Zero shows that the finished thread gave up its receiver.
    EXPECT_EQ(bus.receiver_count(), 0u);
}

}  // namespace
