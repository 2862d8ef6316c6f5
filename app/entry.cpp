#include "app/entry.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "core/applog.h"
#include "core/db/duckdb.h"

namespace quillo_tauri {

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--photokit-helper" || a == "--photokit-probe") {
            std::fprintf(stderr, "quillo: %s: Photos library access is not available on this platform\n", argv[i]);
            return 2;
        }
    }
    quillo_core::applog::durable(fmt::format("startup v{} — duckdb {}", QUILLO_VERSION,
                                             quillo_core::db::library_version()));
    return 0;
}

}  // namespace quillo_tauri
