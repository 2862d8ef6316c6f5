// A stand-in for the GBIF API on 127.0.0.1: answers the occurrence search
// and the species records in the shapes the API documents, each from a
// scripted answer, and records every request it saw (path, user agent).
// Every connection is served on a thread of its own and closed after one
// answer, so concurrent look-ups really run side by side.
#pragma once

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_listener.h"

namespace quillo_test {

struct StandInAnswer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    // Waits this long before answering anything (a server that stalls).
    std::chrono::milliseconds stall{0};
};

struct StandInRequest {
    std::string path;  // with its query
    std::string user_agent;
};

class GbifStandIn {
public:
    using Script = std::function<StandInAnswer(const std::string& path)>;

    explicit GbifStandIn(Script script) : script_(std::move(script)) {}
    GbifStandIn(const GbifStandIn&) = delete;
    GbifStandIn& operator=(const GbifStandIn&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

    std::vector<StandInRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // How many requests asked for a path starting with `prefix`.
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& r : seen_) n += r.path.rfind(prefix, 0) == 0;
        return n;
    }

    // The occurrence-search answer with one species-key facet of `pairs`.
    static std::string facet_answer(const std::vector<std::pair<std::int64_t, std::uint64_t>>& pairs) {
        nlohmann::json counts = nlohmann::json::array();
        for (const auto& [key, n] : pairs) counts.push_back({{"name", std::to_string(key)}, {"count", n}});
        return nlohmann::json{{"offset", 0},
                              {"limit", 0},
                              {"endOfRecords", false},
                              {"count", 123456},
                              {"results", nlohmann::json::array()},
                              {"facets", {{{"field", "SPECIES_KEY"}, {"counts", counts}}}}}
            .dump();
    }

private:
    static std::string header_value(const std::string& head, const std::string& name) {
        for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
            const auto next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next - pos - 2);
            if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                auto v = line.substr(name.size() + 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
            pos = next;
        }
        return {};
    }

    void serve(int c) {
        auto head = LoopbackListener::read_head(c);
        if (!head) return;
        const std::string& path = head->target;
        {
            std::lock_guard lock(mu_);
            seen_.push_back({path, header_value(head->text, "User-Agent")});
        }
        const StandInAnswer a = script_(path);
        const auto until = std::chrono::steady_clock::now() + a.stall;
        while (!listener_.stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (listener_.stopping() && a.stall.count() > 0) return;
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + a.body;
        LoopbackListener::send_all(c, out);
    }

    Script script_;
    mutable std::mutex mu_;
    std::vector<StandInRequest> seen_;
    // Last: stopped, and its threads joined, before the members above go.
    LoopbackListener listener_{[this](int c) { serve(c); }};
};

}  // namespace quillo_test
