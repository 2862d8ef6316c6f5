// Process activity assertions as the desktop knows them. The responsive
// assertion has no counterpart on Linux (no process napping) and is state
// only; keeping the computer awake holds a `systemd-inhibit` child that
// blocks sleep and idle until it is ended.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quillo_tauri::platform {

// A held activity; ending it releases the activity.
class ActivityToken {
public:
    virtual ~ActivityToken() = default;
};

class PowerBackend {
public:
    virtual ~PowerBackend() = default;
    // Begins an activity; nothing when the system gives none (the
    // assertion then stays empty and the next pass tries again).
    virtual std::unique_ptr<ActivityToken> begin(std::uint64_t options, std::string_view reason) = 0;
};

// Bit 20 of the options: the activity keeps the computer from idle sleep.
inline constexpr std::uint64_t kIdleSystemSleepDisabled = 1ull << 20;

// The argument vector of the sleep inhibitor for a reason (program first).
std::vector<std::string> inhibit_command(const std::string& systemd_inhibit, std::string_view reason);

// Linux: activities that keep the computer awake hold a systemd-inhibit
// child (found on PATH at each begin; none found: state only), ended with
// the token or with the program; others are state only.
class LinuxPowerBackend final : public PowerBackend {
public:
    std::unique_ptr<ActivityToken> begin(std::uint64_t options, std::string_view reason) override;
};

// One named assertion: empty, or holding one activity.
class Assertion {
public:
    Assertion(std::shared_ptr<PowerBackend> backend) : backend_(std::move(backend)) {}
    // Holds or releases; a held assertion is not renewed, and other options
    // or reason given while held are not applied.
    void set(bool hold, std::uint64_t options, std::string_view reason);
    bool held() const;

private:
    std::shared_ptr<PowerBackend> backend_;
    mutable std::mutex mu_;
    std::unique_ptr<ActivityToken> token_;
};

}  // namespace quillo_tauri::platform
