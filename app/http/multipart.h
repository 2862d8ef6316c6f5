// Reader of multipart/form-data bodies, part by part, with limits.
//
// The body is already in memory (bounded by the route's body limit); parts
// are views into it, valid while the Request lives. Reading stops at the
// first error, and the caller decides what to do with the parts read so far.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/extract.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct MultipartLimits {
    std::size_t max_parts = 256;
    std::size_t max_part_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t max_header_bytes = 16 * 1024;
};

struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty when the part declares none
    std::string_view data;
};

class MultipartReader {
public:
    MultipartReader(std::string_view body, std::string boundary, MultipartLimits limits = {});

    // A reader over the request's body; a request that is not
    // multipart/form-data with a boundary gets the 400 rejection.
    static extract::Extracted<MultipartReader> from(const Request& req, MultipartLimits limits = {});

    // The next part, none at the closing delimiter, or the reading error.
    quillo_core::Result<std::optional<MultipartPart>> next();

    // After a failed `next`: the name of the part whose headers were read
    // but whose data could not be (cut off, or over the part limit); none
    // when the failure came before a part's headers.
    const std::optional<std::string>& failed_part_name() const { return failed_part_; }

private:
    std::string_view body_;
    std::string delimiter_;  // "\r\n--" + boundary
    MultipartLimits limits_;
    std::size_t pos_ = 0;
    std::size_t parts_ = 0;
    bool started_ = false;
    bool done_ = false;
    bool failed_ = false;
    std::optional<std::string> failed_part_;
};

}  // namespace quillo_tauri::server
