// Where the API client gets its Adobe access token.
#pragma once

#include <string>

#include "core/cloud/wire.h"

namespace quillo_tauri::lrcloud {

using quillo_core::lrcloud::ApiError;
using quillo_core::lrcloud::ApiResult;

class TokenSource {
public:
    virtual ~TokenSource() = default;
    // The current access token; `force` asks for a renewed one even when
    // the cached one is still valid.
    virtual ApiResult<std::string> access_token(bool force) = 0;
};

}  // namespace quillo_tauri::lrcloud
