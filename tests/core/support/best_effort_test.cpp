/*
 * Runs best_effort() and log_caught() on successes, failures and thrown values, then compares the
 * text they leave in the log. Each test makes an IsolatedHome before anything is logged, and
 * log_text() rereads the whole file at every check.
 */
#include "core/support/best_effort.h"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/support/applog.h"
#include "support/test_support.h"

using namespace quillo_core;

namespace {

// A missing path and a file that cannot be opened both read as empty text, so an empty result does
// not show that a log exists.
std::string log_text() {
    auto path = applog::log_path();
    if (!path) return {};
    std::ifstream in(*path);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // Resumes after the whole match, so overlapping hits count once; an empty what would never
    // advance and would loop forever.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(BestEffort, FailureIsLoggedOnceWithItsContextAndSuccessIsSilent) {
    quillo_test::IsolatedHome home;
    Result<int> good = 7;
    Result<> ok_void;
    EXPECT_TRUE(best_effort(good, "stamp version"));
    EXPECT_TRUE(best_effort(ok_void, "stamp version"));
    EXPECT_EQ(log_text(), "");

    Result<int> bad = std::unexpected(Error("disk full").context("write row"));
    EXPECT_FALSE(best_effort(bad, "stamp version"));
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "[quillo] stamp version: write row: disk full\n"), 1u) << text;
    // A single newline in the whole log shows that the two successes added nothing.
    EXPECT_EQ(count_of(text, "\n"), 1u) << text;
}

TEST(BestEffort, CaughtExceptionsAreNamedWhateverTheirType) {
    quillo_test::IsolatedHome home;
    struct Case {
        const char* name;
        void (*thrower)();
        const char* line;
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("boom"); }, "[quillo] worker: boom\n"},
        {"anything else", [] { throw 42; }, "[quillo] worker: unknown exception\n"},
    };
    // Both cases write to the same log, so their lines must differ for each count to be one.
    for (const auto& c : cases) {
        try {
            c.thrower();
        } catch (...) {
            log_caught("worker");
        }
        EXPECT_EQ(count_of(log_text(), c.line), 1u) << c.name << ": " << log_text();
    }
}

}  // namespace
