// Shows a file to the user in the desktop's file manager.
//
// Linux opens the file manager on the file's folder through `xdg-open`,
// started with an argument vector (never a shell) and not waited for.
// Tests use `RecordingLauncher`, which only remembers what it was asked.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace quillo_tauri::platform {

class Launcher {
public:
    virtual ~Launcher() = default;
    // Reveals the file (or folder); false when the command could not start.
    virtual bool reveal(const std::filesystem::path& target) = 0;
};

class XdgLauncher final : public Launcher {
public:
    bool reveal(const std::filesystem::path& target) override;
};

class RecordingLauncher final : public Launcher {
public:
    bool reveal(const std::filesystem::path& target) override;
    std::vector<std::filesystem::path> revealed() const;

private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> revealed_;
};

// The argument vector XdgLauncher starts for a target: "xdg-open" and the
// absolute folder to open (absolute, so it can never read as an option).
std::vector<std::string> reveal_command(const std::filesystem::path& target);

}  // namespace quillo_tauri::platform
