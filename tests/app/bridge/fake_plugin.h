// A stand-in for the application's Lightroom Classic plug-in, driving a
// running server over HTTP the way the plug-in does: a heartbeat thread
// naming the open catalog, and a poll thread fetching actions in
// acknowledged mode (long poll) and answering each by its kind. It reads
// the installation token like any client of the server.
//
// Per-photo writes are confirmed by default; a test scripts, per photo,
// that they are reported missing or left unanswered. Other kinds go to a
// responder the test registers for that kind (none: only recorded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/analysis/plugin_client.h"
#include "tests/app/http/test_client.h"

namespace quillo_test {

class FakePlugin {
public:
    enum class Answer { confirm, missing, none };
    // Answers one action of a kind; `client` is the poll thread's own.
    using Responder = std::function<void(const nlohmann::json& action, PluginPoller& client)>;

    FakePlugin(std::uint16_t port, std::string auth, std::string catalog, unsigned wait_seconds = 5)
        : port_(port), auth_(std::move(auth)), catalog_(std::move(catalog)), wait_(wait_seconds) {}
    ~FakePlugin() { stop(); }
    FakePlugin(const FakePlugin&) = delete;
    FakePlugin& operator=(const FakePlugin&) = delete;

    void start() {
        running_ = true;
        heart_ = std::thread([this] { heartbeat_loop(); });
        poll_ = std::thread([this] { poll_loop(); });
    }
    void stop() {
        if (!running_.exchange(false)) return;
        {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        }
        if (heart_.joinable()) heart_.join();
        if (poll_.joinable()) poll_.join();
    }

    // The catalog the next heartbeats name (sent at once).
    void open_catalog(std::string catalog) {
        {
            std::lock_guard lock(mu_);
            catalog_ = std::move(catalog);
            beat_now_ = true;
        }
        cv_.notify_all();
    }
    void answer_photo(const std::string& lr_id, Answer a) {
        std::lock_guard lock(mu_);
        answers_[lr_id] = a;
    }
    void on(const std::string& kind, Responder fn) {
        std::lock_guard lock(mu_);
        responders_[kind] = std::move(fn);
    }

    // Posts the open catalog's collections and their members, as the
    // plug-in reports them (POST /collections/sync, a JSON body).
    Reply sync_collections(const std::string& body) {
        Client c(port_);
        PluginPoller p{c, auth_};
        return c.request("POST", "/collections/sync", p.with_auth({"Content-Type: application/json"}), body, 120000);
    }

    // Every action received, in order, as sent (with its "ack_id").
    std::vector<nlohmann::json> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    // The poll answers that carried actions, as the text on the wire.
    std::vector<std::string> wire() const {
        std::lock_guard lock(mu_);
        return wire_;
    }
    std::uint64_t heartbeats() const { return heartbeats_.load(); }
    std::uint64_t polls() const { return polls_.load(); }
    // Statuses other than 200 the server gave the plug-in's requests.
    std::vector<long> refusals() const {
        std::lock_guard lock(mu_);
        return refusals_;
    }

    // Waits until `pred(received())` holds, or `limit` passes.
    bool wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait_for([&] { return pred(received()); }, limit);
    }
    // Waits until `cond()` holds (checked without the plug-in's lock held).
    static bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    void heartbeat_loop() {
        Client c(port_);
        PluginPoller p{c, auth_};
        while (running_) {
            std::string catalog;
            {
                std::lock_guard lock(mu_);
                catalog = catalog_;
                beat_now_ = false;
            }
            auto r = p.heartbeat(catalog);
            if (r.status == 200) ++heartbeats_;
            else note_refusal(r.status);
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !running_ || beat_now_; });
        }
    }

    void poll_loop() {
        Client c(port_);
        PluginPoller p{c, auth_};
        while (running_) {
            auto r = c.request("GET", fmt::format("/pending-actions?ack=true&wait={}", wait_), p.with_auth({}), {},
                               (wait_ + 30) * 1000L);
            if (r.status != 200) {
                note_refusal(r.status);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            ++polls_;
            const auto actions = nlohmann::json::parse(r.body)["actions"];
            if (!actions.empty()) {
                std::lock_guard lock(mu_);
                wire_.push_back(r.body);
            }
            std::vector<std::uint64_t> ids, missing;
            for (const auto& a : actions) {
                Responder fn;
                Answer answer = Answer::confirm;
                {
                    std::lock_guard lock(mu_);
                    received_.push_back(a);
                    if (auto it = responders_.find(a.value("type", "")); it != responders_.end()) fn = it->second;
                    if (auto it = answers_.find(a.value("lr_id", "")); it != answers_.end()) answer = it->second;
                }
                if (fn) fn(a, p);
                if (!a.contains("ack_id")) continue;
                if (answer == Answer::confirm) ids.push_back(a["ack_id"]);
                if (answer == Answer::missing) missing.push_back(a["ack_id"]);
            }
            if (!ids.empty() || !missing.empty()) {
                std::string catalog;
                {
                    std::lock_guard lock(mu_);
                    catalog = catalog_;
                }
                auto acked = p.ack(ids, missing, catalog);
                if (acked.contains("status")) note_refusal(acked["status"]);
            }
        }
    }

    void note_refusal(long status) {
        std::lock_guard lock(mu_);
        refusals_.push_back(status);
    }

    std::uint16_t port_;
    std::string auth_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string catalog_;
    bool beat_now_ = false;
    unsigned wait_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, Responder> responders_;
    std::vector<nlohmann::json> received_;
    std::vector<long> refusals_;
    std::vector<std::string> wire_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> heartbeats_{0}, polls_{0};
    std::thread heart_, poll_;
};

}  // namespace quillo_test
