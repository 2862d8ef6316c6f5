// Interface events: what the server tells the window, and the bus that
// carries them.
//
// Subsystems post a `UIEvent` on the server's bus; the forwarder thread turns
// each into a window event ("quillo://data-changed", ...) with a JSON payload
// and, for the opening events, brings the main window forward.
//
// The bus is a broadcast ring of kEventBusCapacity events. Sending never
// blocks and never fails: with no receiver the event is dropped, and a
// receiver that falls more than a ring behind loses the oldest events and is
// told how many on its next receive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/window_shell.h"

namespace quillo_tauri::server {

struct UIEvent {
    // Boxes of a photo changed; `detections` is the JSON list the interface shows.
    struct DetectionsChanged {
        std::string lr_id;
        nlohmann::json detections = nlohmann::json::array();
    };
    struct SpeciesIdentified {
        std::string lr_id;
    };
    struct ImageUpdated {
        std::string lr_id;
    };
    struct FilesWritten {
        std::string lr_id;
    };
    struct DataChanged {};
    struct GeoVerdicts {
        std::vector<std::string> lr_ids;
    };
    // Photos to open, with an optional focus photo and origin.
    struct Open {
        std::vector<std::string> lr_ids;
        std::optional<std::string> focus;
        std::optional<std::string> origin;
    };
    // What the catalog found of the photos asked to be opened in Lightroom.
    struct OpenResult {
        std::string catalog;
        std::uint64_t found = 0;
        std::vector<std::string> missing;
    };
    struct BringToFront {};
    // Opens the home view; `source` names who asked.
    struct OpenHome {
        std::string source;
    };

    using Variant = std::variant<DetectionsChanged, SpeciesIdentified, ImageUpdated, FilesWritten, DataChanged,
                                 GeoVerdicts, Open, OpenResult, BringToFront, OpenHome>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, UIEvent>)
    UIEvent(T&& v) : value(std::forward<T>(v)) {}

    Variant value;
};

// The window event name of an event, e.g. "quillo://open-in-quillo".
std::string_view window_event_name(const UIEvent& ev);
// Its JSON payload (null for an event without one).
nlohmann::json window_payload(const UIEvent& ev);

// What the forwarder does with the main window around the emit.
enum class WindowFocus {
    Leave,        // emit only
    ShowFirst,    // bring the window forward, then emit
    BringAfter,   // emit, then bring the window forward
};
WindowFocus window_focus(const UIEvent& ev);

// Performs one event on the shell: emit and window handling in order.
void forward_event(const UIEvent& ev, platform::WindowShell& shell);

inline constexpr std::size_t kEventBusCapacity = 256;

namespace detail {
struct BusShared;
}

// The outcome of one receive.
struct Received {
    enum class Status {
        Event,   // `event` holds the next event
        Lagged,  // `lost` events were overwritten before this receiver read them
        Closed,  // the bus is gone and everything sent was read
        Empty,   // nothing yet (try, deadline passed, or stop requested)
    };
    Status status = Status::Empty;
    std::optional<UIEvent> event;
    std::uint64_t lost = 0;
};

class EventReceiver {
public:
    EventReceiver(EventReceiver&&) noexcept;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    Received try_recv();
    Received recv_until(std::chrono::steady_clock::time_point deadline);
    // Waits without a deadline until an event, a lag, the close, or a stop.
    Received recv(std::stop_token st);

private:
    friend class EventBus;
    EventReceiver(std::shared_ptr<detail::BusShared> s, std::uint64_t next);
    std::shared_ptr<detail::BusShared> shared_;
    std::uint64_t next_ = 0;
};

class EventBus {
public:
    explicit EventBus(std::size_t capacity = kEventBusCapacity);
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;
    // Closes the bus: receivers read what is left, then see Closed.
    ~EventBus();

    // Never blocks, never fails; returns the number of receivers the event
    // was queued for (0: dropped).
    std::size_t send(UIEvent ev) noexcept;
    // A receiver that sees the events sent from now on.
    EventReceiver subscribe();
    std::size_t receiver_count() const;

private:
    std::shared_ptr<detail::BusShared> shared_;
};

// Starts the forwarder thread: every received event goes to the shell; a lag
// is logged and skipped; the thread ends when the bus closes or on stop.
std::jthread spawn_event_forwarder(EventReceiver rx, std::shared_ptr<platform::WindowShell> shell);

}  // namespace quillo_tauri::server
