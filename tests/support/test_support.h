// Helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

namespace quillo_test {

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

// The cache of real fixtures that scripts/bootstrap fills outside the
// repository (photos, stand-in models): $QUILLO_FIXTURES, else
// ~/.cache/quillo-fixtures. Read it before an IsolatedHome replaces HOME.
std::filesystem::path fixtures_dir();
// Whether a missing real fixture fails a test instead of skipping it: CI or
// QUILLO_REQUIRE_FIXTURES set (and not "0" or "false").
bool fixtures_required();

}  // namespace quillo_test
