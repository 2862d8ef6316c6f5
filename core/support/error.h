// Errors as values: a message plus a chain of short context strings.
//
// Fallible functions return `Result<T>` (std::expected<T, Error>) and
// propagate failures with TRY, adding context with TRY_CTX where the caller
// knows something the callee does not. `to_string()` prints the outermost
// context first: "open catalog: read header: unexpected end of file".
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillo_core {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Adds an outer context ("while doing X") and returns the error.
    Error& context(std::string what) & {
        contexts_.push_back(std::move(what));
        return *this;
    }
    Error&& context(std::string what) && {
        contexts_.push_back(std::move(what));
        return std::move(*this);
    }

    // A machine-readable kind ("db_locked", "not_found", ...) or empty.
    Error& with_code(std::string code) & {
        code_ = std::move(code);
        return *this;
    }
    Error&& with_code(std::string code) && {
        code_ = std::move(code);
        return std::move(*this);
    }
    const std::string& code() const { return code_; }

    // The innermost message, without contexts.
    const std::string& message() const { return message_; }
    const std::vector<std::string>& contexts() const { return contexts_; }

    std::string to_string() const {
        std::string out;
        for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
            out += *it;
            out += ": ";
        }
        out += message_;
        return out;
    }

private:
    std::string message_;
    std::vector<std::string> contexts_;  // innermost first
    std::string code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds an unexpected Error from a fmt format string.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Result<> ok() { return {}; }

}  // namespace quillo_core

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise yields the value (nothing for Result<void>).
#define TRY(...)                                                             \
    ({                                                                       \
        auto quillo_try_r_ = (__VA_ARGS__);                                  \
        if (!quillo_try_r_)                                                  \
            return std::unexpected(std::move(quillo_try_r_).error());        \
        std::move(quillo_try_r_).value();                                    \
    })

// Like TRY, adding a context string to the propagated error.
#define TRY_CTX(ctx, ...)                                                    \
    ({                                                                       \
        auto quillo_try_r_ = (__VA_ARGS__);                                  \
        if (!quillo_try_r_)                                                  \
            return std::unexpected(                                          \
                std::move(quillo_try_r_).error().context(ctx));              \
        std::move(quillo_try_r_).value();                                    \
    })
