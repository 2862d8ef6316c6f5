// The Photos slice of server state: the library the keyword and album
// edits reach, the keyword queue in front of it, the read side and its
// availability answer.
#pragma once

#include <memory>

#include "app/photos/apple_library.h"
#include "app/photos/apple_online.h"
#include "app/photos/keyword_queue.h"
#include "app/platform/photos_library.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server::apple_photos {

class AppleJournal;

struct PhotosState {
    // The library; a recorder on Linux, replaced by tests.
    quillo_core::Guarded<std::shared_ptr<platform::PhotosLibrary>> library;
    // Declared after the library: it is stopped (and drained) first.
    KeywordQueue keywords{library};
    // The read side: the platform's library behind the render lock (the
    // manifest stand-in when QUILLO_PHOTOS_STANDIN names one).
    std::shared_ptr<PhotoKitAccess> access = std::make_shared<PhotoKitAccess>(platform::make_photokit());
    // The library's last availability answer (APPLE_ONLINE).
    std::shared_ptr<AppleOnline> online = std::make_shared<AppleOnline>();
    // The in-flight journal of the scan rendering now, if any: a quit
    // closes it as ended (end_journal_at_quit).
    quillo_core::Guarded<std::shared_ptr<AppleJournal>> open_journal;
};

// A quit asked for while a scan renders ends its journal normally: the
// photos in flight were not what stopped the process, so the next scan
// analyses them again instead of putting them on the poison list. Later
// lines of the scan's workers are dropped.
void end_journal_at_quit(PhotosState& photos);

}  // namespace quillo_tauri::server::apple_photos
