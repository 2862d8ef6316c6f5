// Crash reports as any text a crashing process or a full disk may leave:
// parse_ips never throws, and a summary it gives always has its twelve
// members with the types the diagnostics read (texts or null, three flags,
// at most ten frame texts).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/diagnostics/lr_crash_reports.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cr = quillo_core::diagnostics::lr_crash_reports;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto summary = cr::parse_ips(text, "Quillo-fuzz.ips");
    if (!summary) return 0;
    check(summary->is_object() && summary->size() == 12);
    for (const char* key : {"app", "appVersion", "exceptionType", "faultingThreadName", "osVersion", "signal",
                            "timestamp"}) {
        const auto it = summary->find(key);
        check(it != summary->end() && (it->is_string() || it->is_null()));
    }
    for (const char* key : {"knownCfstreamRace", "knownDuckdbOptimizer", "knownDuckdbTeardown"}) {
        const auto it = summary->find(key);
        check(it != summary->end() && it->is_boolean());
    }
    check((*summary)["file"] == "Quillo-fuzz.ips");
    const auto& frames = (*summary)["topFrames"];
    check(frames.is_array() && frames.size() <= 10);
    for (const auto& f : frames) check(f.is_string());
    (void)summary->dump();
    return 0;
}
