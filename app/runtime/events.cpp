/*
 * Maps each interface event to a window event name, a JSON payload and a window action, and
 * carries events from senders to receivers over a broadcast ring. The ring sits in a BusShared
 * owned jointly by the bus and its receivers, and its one mutex guards the slots, the sequence
 * numbers and the receiver count. send writes at the tail and wakes the waiters; each receiver
 * keeps its own position and reads through take_locked, which decides between a lag, an event, the
 * close and nothing. The forwarder thread loops on recv and hands what it gets to forward_event.
 */
#include "app/runtime/events.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "app/runtime/periodic.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace applog = quillo_core::applog;
using nlohmann::json;

namespace {

// Merges several lambdas into one visitor for std::visit. The visits below have no catch-all
// lambda, so a new event type does not compile until it has a name and a payload.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

json lr_id_payload(const std::string& lr_id) { return json{{"lrId", lr_id}}; }

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

std::string_view window_event_name(const UIEvent& ev) {
    return std::visit(
        Overloaded{
            [](const UIEvent::DetectionsChanged&) { return std::string_view("quillo://detections-changed"); },
            [](const UIEvent::SpeciesIdentified&) { return std::string_view("quillo://species-identified"); },
            [](const UIEvent::ImageUpdated&) { return std::string_view("quillo://image-updated"); },
            [](const UIEvent::FilesWritten&) { return std::string_view("quillo://files-written"); },
            [](const UIEvent::DataChanged&) { return std::string_view("quillo://data-changed"); },
            [](const UIEvent::GeoVerdicts&) { return std::string_view("quillo://geo-verdicts"); },
            [](const UIEvent::Open&) { return std::string_view("quillo://open-in-quillo"); },
            [](const UIEvent::OpenResult&) { return std::string_view("quillo://lr-open-result"); },
            [](const UIEvent::BringToFront&) { return std::string_view("quillo://bring-to-front"); },
            [](const UIEvent::OpenHome&) { return std::string_view("quillo://open-home"); },
        },
        ev.value);
}

// The keys and shapes here are what the window's listeners receive. Events about one photo use
// lrId, events about several use lrIds, and DataChanged sends lrId as null because it names no
// photo.
json window_payload(const UIEvent& ev) {
    return std::visit(
        Overloaded{
            [](const UIEvent::DetectionsChanged& e) {
                return json{{"lrId", e.lr_id}, {"detections", e.detections}};
            },
            [](const UIEvent::SpeciesIdentified& e) { return lr_id_payload(e.lr_id); },
            [](const UIEvent::ImageUpdated& e) { return lr_id_payload(e.lr_id); },
            [](const UIEvent::FilesWritten& e) { return lr_id_payload(e.lr_id); },
            [](const UIEvent::DataChanged&) { return json{{"lrId", nullptr}}; },
            [](const UIEvent::GeoVerdicts& e) { return json{{"lrIds", e.lr_ids}}; },
            [](const UIEvent::Open& e) {
                return json{{"lrIds", e.lr_ids}, {"focus", opt_text(e.focus)}, {"origin", opt_text(e.origin)}};
            },
            [](const UIEvent::OpenResult& e) {
                return json{{"catalog", e.catalog}, {"found", e.found}, {"missing", e.missing}};
            },
            [](const UIEvent::BringToFront&) { return json(nullptr); },
            [](const UIEvent::OpenHome& e) { return json(e.source); },
        },
        ev.value);
}

WindowFocus window_focus(const UIEvent& ev) {
    if (std::holds_alternative<UIEvent::BringToFront>(ev.value)) return WindowFocus::ShowFirst;
    if (std::holds_alternative<UIEvent::Open>(ev.value) || std::holds_alternative<UIEvent::OpenHome>(ev.value))
        return WindowFocus::BringAfter;
    return WindowFocus::Leave;
}

// An exception from the emit skips the bring-forward that follows it, while for ShowFirst the
// window has already been brought forward by then.
void forward_event(const UIEvent& ev, platform::WindowShell& shell) {
    WindowFocus focus = window_focus(ev);
    if (focus == WindowFocus::ShowFirst) shell.bring_main_window_forward();
    shell.emit_event(window_event_name(ev), window_payload(ev));
    if (focus == WindowFocus::BringAfter) shell.bring_main_window_forward();
}

// ---------------------------------------------------------------------------
// Bus

namespace detail {

// Sequence numbers only grow, and an event lives in slot sequence % ring size. The events kept are
// those from head up to but not including tail, at most one ring of them. A capacity of 0 becomes
// 1 so that the modulo never divides by zero.
struct BusShared {
    explicit BusShared(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::optional<UIEvent>> ring;
    std::uint64_t head = 0;  // sequence of the oldest event kept
    std::uint64_t tail = 0;  // sequence the next event gets
    std::size_t receivers = 0;
    bool closed = false;
};

}  // namespace detail

namespace {

// Takes the next outcome for a receiver at `next`, if there is one (lock held).
std::optional<Received> take_locked(detail::BusShared& s, std::uint64_t& next) {
    // The lag is tested first because slots before head already hold newer events. A receiver at 3
    // when head is 10 is told 7 were lost and resumes at 10, so its next call returns the oldest
    // event still kept.
    if (next < s.head) {
        Received r;
        r.status = Received::Status::Lagged;
        r.lost = s.head - next;
        next = s.head;
        return r;
    }
    if (next < s.tail) {
        Received r;
        r.status = Received::Status::Event;
        // Copied, not moved: other receivers may still have to read the same slot.
        r.event = s.ring[next % s.ring.size()];
        ++next;
        return r;
    }
    // Tested last, so that a closed bus still hands over everything left in the ring.
    if (s.closed) return Received{Received::Status::Closed, std::nullopt, 0};
    return std::nullopt;
}

}  // namespace

EventBus::EventBus(std::size_t capacity) : shared_(std::make_shared<detail::BusShared>(capacity)) {}

EventBus::~EventBus() {
    {
        // Setting the flag under the mutex keeps a receiver from checking it, finding it false and
        // then going to sleep after the notification has passed.
        std::lock_guard lk(shared_->mu);
        shared_->closed = true;
    }
    shared_->cv.notify_all();
}

std::size_t EventBus::send(UIEvent ev) noexcept {
    try {
        std::size_t receivers;
        {
            std::lock_guard lk(shared_->mu);
            receivers = shared_->receivers;
            // With nobody subscribed the ring and tail stay as they are, so a later subscriber has
            // no trace of this event.
            if (receivers == 0) return 0;
            auto& s = *shared_;
            s.ring[s.tail % s.ring.size()] = std::move(ev);
            ++s.tail;
            // Once the ring is full, each send drops the oldest event. With 4 slots, the fifth
            // send brings tail to 5 and moves head from 0 to 1, since slot 0 now holds event 4.
            if (s.tail - s.head > s.ring.size()) s.head = s.tail - s.ring.size();
        }
        shared_->cv.notify_all();
        return receivers;
    } catch (...) {
        // Only an allocation failure can land here; the event is dropped.
        quillo_core::log_caught("event bus: event dropped");
        return 0;
    }
}

EventReceiver EventBus::subscribe() {
    std::lock_guard lk(shared_->mu);
    ++shared_->receivers;
    // Starting at tail, under the same lock as the count, means the receiver misses no event sent
    // after this call and sees none sent before.
    return EventReceiver(shared_, shared_->tail);
}

std::size_t EventBus::receiver_count() const {
    std::lock_guard lk(shared_->mu);
    return shared_->receivers;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::BusShared> s, std::uint64_t next)
    : shared_(std::move(s)), next_(next) {}

// The count stays unchanged because the subscription only changes hands. The source is left with a
// null shared_, so it may only be destroyed or assigned to afterwards.
EventReceiver::EventReceiver(EventReceiver&& o) noexcept : shared_(std::move(o.shared_)), next_(o.next_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& o) noexcept {
    if (this != &o) {
        if (shared_) {
            // The old subscription is given up first. The lock must be released before shared_ is
            // replaced, since that may free the mutex along with the old bus state.
            std::lock_guard lk(shared_->mu);
            --shared_->receivers;
        }
        shared_ = std::move(o.shared_);
        next_ = o.next_;
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    if (!shared_) return;
    std::lock_guard lk(shared_->mu);
    --shared_->receivers;
}

Received EventReceiver::try_recv() {
    std::lock_guard lk(shared_->mu);
    if (auto r = take_locked(*shared_, next_)) return std::move(*r);
    return {};
}

Received EventReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(shared_->mu);
    std::optional<Received> r;
    // The predicate does the taking itself: it advances next_ and fills r. The wait returns as
    // soon as it yields true, so no outcome is taken twice or lost.
    shared_->cv.wait_until(lk, deadline, [&] { return (r = take_locked(*shared_, next_)).has_value(); });
    if (r) return std::move(*r);
    return {};
}

Received EventReceiver::recv(std::stop_token st) {
    std::unique_lock lk(shared_->mu);
    std::optional<Received> r;
    // A stop request ends the wait, but the predicate is tried once more, so an outcome already
    // pending is returned in preference to Empty.
    shared_->cv.wait(lk, st, [&] { return (r = take_locked(*shared_, next_)).has_value(); });
    if (r) return std::move(*r);
    return {};
}

std::jthread spawn_event_forwarder(EventReceiver rx, std::shared_ptr<platform::WindowShell> shell) {
    // The receiver moves into the thread's function, so it counts as subscribed from before the
    // thread starts. The lambda is mutable because recv advances the receiver's position.
    return spawn_named("ui-forwarder", [rx = std::move(rx), shell = std::move(shell)](std::stop_token st) mutable {
        while (!st.stop_requested()) {
            Received r = rx.recv(st);
            switch (r.status) {
                case Received::Status::Closed:
                    return;
                case Received::Status::Empty:
                    continue;  // stop requested
                case Received::Status::Lagged:
                    applog::durable(fmt::format("ui events: forwarder fell behind, {} event(s) lost", r.lost));
                    continue;
                case Received::Status::Event:
                    // One failing emit must not end the forwarding of later events.
                    try {
                        forward_event(*r.event, *shell);
                    } catch (const std::exception& e) {
                        applog::durable(fmt::format("ui events: forwarding {} failed: {}",
                                                    window_event_name(*r.event), e.what()));
                    }
                    continue;
            }
        }
    });
}

}  // namespace quillo_tauri::server
