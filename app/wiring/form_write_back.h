// What the file write-back does around a change of a detection's regional
// form, put together where both areas are seen: the photo's templated text
// fields rewritten, and its file write summary for the reply.
#pragma once

#include "app/keywords/detection_form.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

keywords::FormWriteBack form_write_back(const ServerState& state);

}  // namespace quillo_tauri::server
