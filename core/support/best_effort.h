// Failures the program deliberately goes on without, made visible.
//
// A Result whose error the caller will not act on goes through
// `best_effort`, which leaves one durable log line when it failed; the
// catch-all of a thread's entry point or of a destructor goes through
// `log_caught`. Reading either call tells that the failure is tolerated on
// purpose, and the log tells that it happened.
#pragma once

#include <string_view>

#include "core/support/error.h"

namespace quillo_core {

namespace detail {
void log_tolerated_failure(std::string_view context, const Error& error) noexcept;
}  // namespace detail

// Writes the durable line "<context>: <error>" when `result` holds an error;
// silent when it holds a value. True when it holds a value. Never throws.
template <class T>
bool best_effort(const Result<T>& result, std::string_view context) noexcept {
    if (result) return true;
    detail::log_tolerated_failure(context, result.error());
    return false;
}

// Inside a catch block: writes the durable line "<context>: <what>" for the
// exception being handled, its what() for a std::exception and "unknown
// exception" otherwise. Never throws.
void log_caught(std::string_view context) noexcept;

}  // namespace quillo_core
