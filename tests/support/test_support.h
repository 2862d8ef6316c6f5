// Helpers shared by the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_test {

// Whether this binary runs under AddressSanitizer. A test that drives
// hundreds of thousands of rows or kills a child many times runs a smaller
// size there: it checks the same paths, and the sanitizer stage keeps to
// its time.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A fresh temporary folder, removed with everything in it at scope exit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Points HOME and the XDG folders at a temporary folder for one test.
class IsolatedHome {
public:
    IsolatedHome();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv home_, data_, state_, quillo_data_;
};

// The cache of real sample files and stand-in models that scripts/bootstrap
// fills (QUILLO_FIXTURES, else ~/.cache/quillo-fixtures). Read it before an
// IsolatedHome replaces HOME.
std::filesystem::path fixtures_dir();
// Whether missing fixtures fail a test rather than skip it (CI or
// QUILLO_REQUIRE_FIXTURES set to anything but "0" or "false").
bool fixtures_required();

// "missing <path>: <how>" for the first of `needed` that does not exist;
// none when all are there.
std::optional<std::string> missing_fixture(const std::vector<std::filesystem::path>& needed,
                                           std::string_view how = "run scripts/bootstrap");

// The standard output of a program run with an argument vector (no shell),
// searched on PATH; none when it cannot start or does not exit with 0.
std::optional<std::string> command_output(std::vector<std::string> args);

}  // namespace quillo_test

// Ends the test when `missing` (an optional message) holds what it lacks:
// a failure where fixtures are required (CI), a skip elsewhere. Every test
// that needs files, tools or tables that bootstrap provides goes through it,
// so none can pass in CI without checking.
#define QUILLO_NEED_FIXTURES(missing)                                                     \
    do {                                                                                  \
        if (const std::optional<std::string> quillo_missing_ = (missing)) {               \
            if (::quillo_test::fixtures_required()) FAIL() << *quillo_missing_;           \
            GTEST_SKIP() << *quillo_missing_;                                             \
        }                                                                                 \
    } while (0)
