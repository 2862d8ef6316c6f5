// Photos whose files the write-back could not write, with the reason last
// logged for each. The catch-up retries every listed photo each period; a
// file that cannot be written (a packet the editor cannot keep, a file
// that stays busy) would otherwise put the same line in the log every 30
// seconds. A photo is forgotten once it no longer owes a write, so a later
// failure is logged again.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/support/guarded.h"

namespace quillo_tauri::server {

class UnwritableFiles {
public:
    // True when this failure is news: the photo was not known to fail, or
    // failed for another reason. The reason is remembered either way.
    bool first_report(std::string_view lr_id, std::string_view reason) {
        return logged_.with([&](auto& m) {
            auto it = m.find(lr_id);
            if (it == m.end()) {
                m.emplace(std::string(lr_id), std::string(reason));
                return true;
            }
            if (it->second == reason) return false;
            it->second = std::string(reason);
            return true;
        });
    }
    void forget(std::string_view lr_id) {
        logged_.with([&](auto& m) {
            if (auto it = m.find(lr_id); it != m.end()) m.erase(it);
        });
    }

private:
    quillo_core::Guarded<std::map<std::string, std::string, std::less<>>> logged_;
};

}  // namespace quillo_tauri::server
