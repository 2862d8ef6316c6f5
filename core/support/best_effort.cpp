#include "core/support/best_effort.h"

#include <exception>
#include <string>

#include "core/support/applog.h"

namespace quillo_core {

namespace {

void log_line(std::string_view context, std::string_view what) noexcept {
    try {
        std::string line(context);
        line += ": ";
        line += what;
        applog::durable(line);
    } catch (...) {
        // Out of memory for the line itself: nothing is left to tell it with.
    }
}

}  // namespace

namespace detail {

void log_tolerated_failure(std::string_view context, const Error& error) noexcept {
    try {
        log_line(context, error.to_string());
    } catch (...) {
    }
}

}  // namespace detail

void log_caught(std::string_view context) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        log_line(context, e.what());
    } catch (...) {
        log_line(context, "unknown exception");
    }
}

}  // namespace quillo_core
