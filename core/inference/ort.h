// ONNX Runtime, as every file of the program includes it.
//
// The C++ API is initialised by hand (ORT_API_MANUAL_INIT) so that a runtime
// older than these headers is reported as an error instead of crashing: every
// file that uses ONNX Runtime includes this header, never the runtime's own.
#pragma once

#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include <string>
#include <utility>

#include "core/support/error.h"

namespace quillo_core::inference {

// The process-wide environment, created at first use with the runtime's
// warnings routed into the durable log. Fails when the runtime library is
// older than the headers the program was built with.
Result<Ort::Env*> ort_env();

// A committed session. ONNX Runtime lets any number of threads call Run on
// one session at once (each run owns its inputs and outputs), so callers run
// it without a lock; whoever replaces a model swaps the shared pointer that
// holds it, and runs in flight keep the one they started with.
struct OrtModel {
    explicit OrtModel(Ort::Session s) : session(std::move(s)) {}
    Ort::Session session;
};

// Runs `f`, turning an ONNX Runtime exception into an error.
template <class F>
auto ort_call(F&& f) -> Result<decltype(f())> {
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const Ort::Exception& e) {
        return fail("{}", e.what());
    } catch (const std::exception& e) {
        return fail("{}", e.what());
    }
}

}  // namespace quillo_core::inference
