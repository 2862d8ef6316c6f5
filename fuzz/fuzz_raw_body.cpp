// The raw bodies of the ingest calls (the body that opens an analysis run,
// the body of a source sync),
// as any local client may send them: whatever the bytes, reading gives the
// body or a refusal, the same one every time, and a read body written back
// as JSON reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/api/ingest/run_body.h"

namespace {

// A source sync's body: the same reading twice, and a read body written
// back reads back the same.
void check_sync_body(std::string_view bytes) {
    namespace ingest = quillo_tauri::server::v1_ingest;
    const auto body = ingest::parse_sync_body(bytes);
    const auto again = ingest::parse_sync_body(bytes);
    if (bool(body) != bool(again)) __builtin_trap();
    if (!body) return;
    if (*body != *again) __builtin_trap();
    nlohmann::json j = nlohmann::json::object();
    if (body->photo_ids) j["photo_ids"] = *body->photo_ids;
    std::string text;
    try {
        text = j.dump();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    const auto back = ingest::parse_sync_body(text);
    if (!back || *back != *body) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ingest = quillo_tauri::server::v1_ingest;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_sync_body(bytes);
    const auto body = ingest::parse_open_run_body(bytes);
    const auto again = ingest::parse_open_run_body(bytes);
    if (bool(body) != bool(again)) __builtin_trap();
    if (!body) return 0;
    if (*body != *again) __builtin_trap();
    nlohmann::json j = nlohmann::json::object();
    if (body->client) j["client"] = *body->client;
    if (body->catalog) j["catalog"] = *body->catalog;
    if (body->total) j["total"] = *body->total;
    std::string text;
    try {
        text = j.dump();
    } catch (const nlohmann::json::exception&) {
        return 0;  // text members that are not UTF-8 have no JSON form to compare
    }
    const auto back = ingest::parse_open_run_body(text);
    if (!back || *back != *body) __builtin_trap();
    return 0;
}
