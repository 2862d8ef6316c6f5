// What the view benchmarks share: an ask timed over a kept connection, a
// write that moves the data generation without changing any answer (so the
// next ask is a first ask of its generation, on warm database pages), and
// the p50 and p99 of a set of timings.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/loopback.h"
#include "core/db/data_gen.h"
#include "core/db/gate.h"

namespace quillo_bench {

// Milliseconds for one ask and its whole answer; negative when it failed.
inline double timed_ask(int fd, const std::string& request, std::string& buf, std::string* body) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    if (!read_response(fd, buf, body)) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A row added to a table of the bench's own, which no view reads: every
// answer stays, the data generation moves. False when it did not move.
inline bool move_generation(quillo_core::db::WriterDb& writer, const quillo_core::db::DataGen& gen) {
    const auto before = gen.generation();
    {
        auto w = writer.lock();
        if (auto done = w->exec(
                "CREATE TABLE IF NOT EXISTS bench_writes (t TIMESTAMP); INSERT INTO bench_writes VALUES (now())");
            !done) {
            std::fprintf(stderr, "the bench's write failed: %s\n", done.error().to_string().c_str());
            return false;
        }
    }
    if (gen.generation() == before) {
        std::fprintf(stderr, "the write did not move the data generation\n");
        return false;
    }
    return true;
}

inline double percentile(std::vector<double> ms, double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size()))) - 1;
    return ms[std::min(at, ms.size() - 1)];
}

}  // namespace quillo_bench
