// A simulated Lightroom Classic plug-in: its metadata sync, and builds the multipart form of POST
// /identify the way the plug-in's HTTP layer writes it (one part per field,
// the JPEG as a file part with its content type) and sends it over HTTP;
// heartbeats, polls its actions and acknowledges them (`PluginPoller`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/http/test_client.h"

namespace quillo_test {

struct PluginForm {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> image;  // JPEG bytes
    std::string image_name = "photo.jpg";

    PluginForm& field(std::string name, std::string value) {
        fields.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    static constexpr const char* kBoundary = "----QuilloPluginBoundary7MA4YWxkTrZu0gW";

    // The body, optionally cut after `keep` bytes (a broken upload).
    std::string body(std::optional<std::size_t> keep = std::nullopt) const {
        std::string b;
        // Appended piece by piece: g++ 12 warns falsely on chains of + here.
        for (const auto& [name, value] : fields) {
            b.append("--").append(kBoundary).append("\r\n");
            b.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
            b.append(value).append("\r\n");
        }
        if (image) {
            b += std::string("--") + kBoundary + "\r\n";
            b += "Content-Disposition: form-data; name=\"image\"; filename=\"" + image_name + "\"\r\n";
            b += "Content-Type: image/jpeg\r\n\r\n";
            b += *image + "\r\n";
        }
        b += std::string("--") + kBoundary + "--\r\n";
        if (keep && *keep < b.size()) b.resize(*keep);
        return b;
    }

    // `auth`: the token header line, when the server asks for it.
    Reply post(Client& client, std::optional<std::size_t> keep = std::nullopt, const std::string& auth = {}) const {
        std::vector<std::string> headers{std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                                         "Expect:"};
        if (!auth.empty()) headers.push_back(auth);
        return client.request("POST", "/identify", headers, body(keep), 60000);
    }
};

// The plug-in's action side: heartbeat with the open catalog, poll the
// queue (optionally waiting, optionally in acknowledged mode) and confirm
// or report missing what it was handed.
struct PluginPoller {
    Client& client;
    std::string auth{};  // the token header line, when the server asks for it

    std::vector<std::string> with_auth(std::vector<std::string> headers) const {
        if (!auth.empty()) headers.push_back(auth);
        return headers;
    }

    Reply heartbeat(const std::string& catalog) {
        PluginForm form;
        form.field("catalog", catalog);
        return client.request(
            "POST", "/heartbeat",
            with_auth({std::string("Content-Type: multipart/form-data; boundary=") + PluginForm::kBoundary}),
            form.body());
    }
    // The handed-out actions.
    nlohmann::json poll(bool ack, unsigned wait = 0) {
        auto r = client.request("GET", fmt::format("/pending-actions?ack={}&wait={}", ack ? "true" : "false", wait),
                                with_auth({}), {}, 90000);
        if (r.status != 200) return nlohmann::json{{"status", r.status}, {"body", r.body}};
        return nlohmann::json::parse(r.body)["actions"];
    }
    nlohmann::json ack(const std::vector<std::uint64_t>& ids, const std::vector<std::uint64_t>& missing = {},
                       std::optional<std::string> catalog = std::nullopt) {
        nlohmann::json body = {{"ids", ids}, {"missing", missing}};
        if (catalog) body["catalog"] = *catalog;
        auto r = client.request("POST", "/pending-actions/ack", with_auth({"Content-Type: application/json"}),
                                body.dump());
        return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json{{"status", r.status}};
    }
};

// The plug-in's metadata sync: one POST /image-metadata of a catalog's
// photos, with the run's progress.
inline Reply post_metadata(Client& client, const nlohmann::json& items, std::optional<std::uint64_t> done = {},
                           std::optional<std::uint64_t> total = {}) {
    nlohmann::json body = {{"items", items}};
    if (done) body["done"] = *done;
    if (total) body["total"] = *total;
    // A thousand items take a minute under the sanitizers (one transaction
    // each): the wait is long enough for that, not a speed bound.
    return client.request("POST", "/image-metadata", {"Content-Type: application/json"}, body.dump(), 300000);
}

}  // namespace quillo_test
