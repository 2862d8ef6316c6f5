// The Photos slice of server state: the library the keyword and album
// edits reach, and the keyword queue in front of it.
#pragma once

#include <memory>

#include "app/photos/keyword_queue.h"
#include "app/platform/photos_library.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server::apple_photos {

struct PhotosState {
    // The library; a recorder on Linux, replaced by tests.
    quillo_core::Guarded<std::shared_ptr<platform::PhotosLibrary>> library;
    // Declared after the library: it is stopped (and drained) first.
    KeywordQueue keywords{library};
};

}  // namespace quillo_tauri::server::apple_photos
