// Keyword edits as test failures print them.
#pragma once

#include <ostream>

#include "app/platform/photos_library.h"

namespace quillo_tauri::platform {

inline void PrintTo(const KeywordEdit& e, std::ostream* os) { *os << to_string(e); }

}  // namespace quillo_tauri::platform
