// Small readers of the diagnostics snapshot that need no server state: the
// panic lines of the durable log and the ingest permit cap of the
// environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::diagnostics {

// How much of the end of the durable log is searched for panic lines.
inline constexpr std::size_t kPanicTailBytes = 65'536;
// Most panic lines reported.
inline constexpr std::size_t kPanicLinesMax = 5;

// The last five lines holding "PANIC at" in the last 64 KiB of the durable
// log, in file order (invalid UTF-8 replaced, a CR before each LF dropped);
// empty without a log path or when it cannot be read. The rotated log is
// not read.
std::vector<std::string> recent_panic_lines();
std::vector<std::string> recent_panic_lines(const std::optional<std::filesystem::path>& log);

// The ingest permit cap as written in `QUILLO_INGEST_INFLIGHT`: an optional
// single "+" and ASCII digits that fit in 64 bits give their value (0
// included); anything else, or no value, gives 16.
std::uint64_t ingest_permits_cap(std::optional<std::string_view> value);
std::uint64_t ingest_permits_cap();

}  // namespace quillo_core::diagnostics
