// The Google Photos Picker API calls, each over a new client with the
// access token as a Bearer header, and the photo facts of a picked item.
//
// The token goes only to the configured Picker base and to download
// addresses that are https (or http on a loopback host); redirects are
// never followed, so it never reaches another host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/google_wire.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/support/error.h"

namespace quillo_tauri::server::google_picker {

using quillo_core::google::MediaItem;
using quillo_core::google::PickerSession;

// The largest photo a download takes.
inline constexpr std::size_t kMaxDownloadBytes = 64u << 20;

// POST {base}/sessions with {}. Errors: "create picker session", "picker
// create_session failed ({status}): {text}", "parse picker session".
quillo_core::Result<PickerSession> create_session(const std::string& token);
// GET {base}/sessions/{id}. Errors: "get picker session", "picker
// get_session failed ({status}): {text}", "parse picker session".
quillo_core::Result<PickerSession> get_session(const std::string& token, const std::string& session_id);
// Every page of GET {base}/mediaItems (pageSize 100), in page order. Errors:
// "list picker media items", "picker list_media_items failed ({status}):
// {text}", "parse media items page"; a page token that came before fails
// the listing instead of looping for ever.
quillo_core::Result<std::vector<MediaItem>> list_media_items(const std::string& token, const std::string& session_id);
// GET of `base_url` + "=w{size}-h{size}". Errors: "download picker media",
// "picker download failed ({status})", "read picker media bytes".
quillo_core::Result<std::string> download_media(const std::string& token, const std::string& base_url,
                                                unsigned size);
// DELETE {base}/sessions/{id}; answer and errors ignored.
void delete_session(const std::string& token, const std::string& session_id);

// The facts of a picked photo, from the Picker's metadata alone.
quillo_core::image_source::PhotoMeta media_item_to_photo_meta(const MediaItem& item);

}  // namespace quillo_tauri::server::google_picker
