/*
 * Collects panic lines from the end of the log and reads the ingest cap from the environment. The
 * overloads without arguments fetch the log path or the variable and pass it to the overloads that
 * do the work. No state is kept between calls, and failures come back as an empty list or the
 * default cap.
 */
#include "core/diagnostics/diagnostics_inputs.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_core::diagnostics {

namespace fs = std::filesystem;

std::vector<std::string> recent_panic_lines() { return recent_panic_lines(applog::log_path()); }

std::vector<std::string> recent_panic_lines(const std::optional<fs::path>& log) {
    if (!log) return {};
    std::ifstream in(*log, std::ios::binary);
    if (!in) return {};
    // Only the tail is decoded: seek to it rather than reading a large log whole.
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(in.tellg());
    if (size < 0) return {};
    // A 100000-byte log is read from offset 34464, one of 65536 bytes or less from 0. The cut can
    // fall inside a line, so the first line searched may be a fragment.
    const auto start = size > static_cast<std::streamoff>(kPanicTailBytes)
                           ? size - static_cast<std::streamoff>(kPanicTailBytes)
                           : std::streamoff{0};
    in.seekg(start);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    const std::string text = quillo_core::taxonomy::utf8_lossy(raw);

    std::vector<std::string> hits;
    std::size_t pos = 0;
    // With `<=`, text ending in LF gets one last pass: pos equals the size, the line is empty and
    // the loop ends.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        const bool last = end == std::string::npos;
        std::string_view line(text.data() + pos, (last ? text.size() : end) - pos);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("PANIC at") != std::string_view::npos) hits.emplace_back(line);
        if (last) break;
        pos = end + 1;
    }
    if (hits.size() > kPanicLinesMax) hits.erase(hits.begin(), hits.end() - kPanicLinesMax);
    return hits;
}

std::uint64_t ingest_permits_cap(std::optional<std::string_view> value) {
    constexpr std::uint64_t kDefault = 16;
    if (!value) return kDefault;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return kDefault;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return kDefault;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently:
        // 18446744073709551615 is accepted, one more gives the default.
        if (n > (UINT64_MAX - d) / 10) return kDefault;
        n = n * 10 + d;
    }
    return n;
}

std::uint64_t ingest_permits_cap() {
    const char* v = std::getenv("QUILLO_INGEST_INFLIGHT");
    if (!v) return ingest_permits_cap(std::nullopt);
    return ingest_permits_cap(std::string_view(v));
}

}  // namespace quillo_core::diagnostics
