// Loading shared by the embedding gates: always on the CPU.
#pragma once

#include <filesystem>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/support/error.h"
#include "core/inference/session.h"

namespace quillo_core::gate_session {

// Builds a session with the detector's thread count for this machine. The tag goes to the session
// builder, and the two context strings label errors from the two steps.
inline Result<inference::ModelSession> load_cpu(const std::filesystem::path& path, std::string_view tag,
                                                std::string_view builder_ctx, std::string_view load_ctx) {
    const unsigned threads = inference::detector_intra_threads(inference::usable_cores());
    auto builder = TRY_CTX(std::string(builder_ctx), inference::build_session_with_threads(false, threads, tag));
    // load_ctx is a run-time format string, so it must be valid for one argument, the path.
    return TRY_CTX(fmt::format(fmt::runtime(load_ctx), path.string()), builder.commit_from_file(path));
}

}  // namespace quillo_core::gate_session
