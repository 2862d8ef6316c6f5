// The Lightroom cloud API client: credentials on every request, retries
// with back-off and the server's Retry-After, one forced token renewal,
// the status mapping, JSON behind the anti-hijacking prefix, pagination
// and the records the rest of the source reads.
//
// The bearer token and the API key go to the API's own origin only: a
// pagination link to another scheme, host or port ends the listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cloud/http.h"
#include "app/cloud/token_source.h"
#include "core/cloud/model.h"
#include "core/cloud/wire.h"

namespace quillo_tauri::lrcloud::api {

using quillo_core::lrcloud::ApiError;
using quillo_core::lrcloud::ApiResult;
using quillo_core::lrcloud::decode_json;
using quillo_core::lrcloud::parse_error_body;
using quillo_core::lrcloud::xml_datetime;
using quillo_core::lrcloud::Json;
using quillo_core::lrcloud::model::Account;
using quillo_core::lrcloud::model::Album;
using quillo_core::lrcloud::model::Asset;
using quillo_core::lrcloud::model::RenditionKind;

// Answers true when the work in progress must stop.
using CancelCheck = std::function<bool()>;
// The check that never stops anything.
CancelCheck never();

// Sleeps one slice of a wait (never more than 200 ms); tests replace it.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct ProjectAlbum {
    std::string id;
    std::string name;
    std::string subtype;
    std::optional<std::string> parent_id;
};

struct Client {
    std::string base_url;
    std::string client_id;
    std::vector<std::uint64_t> retry_delays_ms;
    std::shared_ptr<HttpPool> http;
    std::shared_ptr<TokenSource> tokens;
    Sleeper sleeper;

    // (Named `new_`: `new` is a keyword of the language.) Trailing "/" of
    // the base dropped, delays 1, 2, 4 and 8 s.
    static Client new_(std::string_view base_url, std::string client_id, std::shared_ptr<TokenSource> tokens);

    ApiResult<> wait(const CancelCheck& cancel, std::uint64_t ms) const;
    ApiResult<std::string> send_req(std::string_view method, const std::string& url, std::chrono::milliseconds timeout,
                                    const std::optional<Json>& body, const CancelCheck& cancel,
                                    std::size_t max_body = kMaxAnswer) const;
    ApiResult<std::string> send(const std::string& url, std::chrono::milliseconds timeout,
                                const CancelCheck& cancel) const;
    ApiResult<Json> get_json(const std::string& url, const CancelCheck& cancel) const;
    ApiResult<> paginate(const std::string& first_url, const CancelCheck& cancel,
                         const std::function<void(std::vector<Json>)>& on_page) const;

    ApiResult<std::string> catalog_id(const CancelCheck& cancel) const;
    ApiResult<Account> account(const CancelCheck& cancel) const;
    ApiResult<std::vector<Album>> albums(std::string_view catalog_id, const CancelCheck& cancel) const;
    ApiResult<> assets(std::string_view catalog_id, const std::optional<std::string>& updated_since,
                       const CancelCheck& cancel, const std::function<void(std::vector<Asset>)>& on_page) const;
    ApiResult<std::vector<std::string>> album_asset_ids(std::string_view catalog_id, std::string_view album_id,
                                                        const CancelCheck& cancel) const;
    ApiResult<std::string> rendition(std::string_view catalog_id, std::string_view asset_id, RenditionKind kind,
                                     const CancelCheck& cancel) const;
    ApiResult<std::pair<std::string, RenditionKind>> best_rendition(std::string_view catalog_id, const Asset& asset,
                                                                    std::uint32_t min_size,
                                                                    const CancelCheck& cancel) const;
    ApiResult<std::vector<ProjectAlbum>> project_albums(std::string_view catalog_id, const CancelCheck& cancel) const;
    ApiResult<> create_album(std::string_view catalog_id, std::string_view album_id, std::string_view name,
                             const std::optional<std::string>& parent_id, bool folder,
                             const CancelCheck& cancel) const;
    ApiResult<> add_to_album(std::string_view catalog_id, std::string_view album_id,
                             const std::vector<std::string>& asset_ids, const CancelCheck& cancel) const;

    // Pages and renditions are read whole up to this size.
    static constexpr std::size_t kMaxAnswer = 64u << 20;
};

// The JSON body of an album creation.
Json album_body(std::string_view service_id, bool folder, std::string_view name,
                const std::optional<std::string>& parent_id);
// 32 hexadecimal digits of a random version-4 UUID.
std::string new_album_id();

inline constexpr std::size_t kPageSize = 500;
inline constexpr std::size_t kAlbumChunk = 50;

}  // namespace quillo_tauri::lrcloud::api
