// Secrets by (service, account), the stand-in for a system keychain.
//
// `FileSecretStore` keeps one file per entry in a `secrets/` folder (mode
// 0700) of the support folder; each file (mode 0600) holds the secret alone
// and is replaced whole through a uniquely named temporary sibling, so a
// reader sees the old secret or the new one, never a mixture. Errors name
// the entry's file, never its value. `FakeSecretStore` keeps entries in
// memory and fails on request, for tests.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/error.h"

namespace quillo_tauri::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The entry's value; none when there is no such entry.
    virtual quillo_core::Result<std::optional<std::string>> read(std::string_view service,
                                                                  std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual quillo_core::Result<> write(std::string_view service, std::string_view account,
                                        std::string_view secret) = 0;
    // Deletes the entry; a missing entry is an error with code "not_found".
    virtual quillo_core::Result<> remove(std::string_view service, std::string_view account) = 0;
};

class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // `secrets/` in the application support folder.
    static FileSecretStore in_support_folder();

    quillo_core::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    quillo_core::Result<> write(std::string_view service, std::string_view account, std::string_view secret) override;
    quillo_core::Result<> remove(std::string_view service, std::string_view account) override;

    // The file holding an entry.
    std::filesystem::path entry_path(std::string_view service, std::string_view account) const;

private:
    std::filesystem::path dir_;
};

class FakeSecretStore final : public SecretStore {
public:
    quillo_core::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    quillo_core::Result<> write(std::string_view service, std::string_view account, std::string_view secret) override;
    quillo_core::Result<> remove(std::string_view service, std::string_view account) override;

    // Scripted failures: while set, the operation fails with this text.
    void fail_reads(std::optional<std::string> why);
    void fail_writes(std::optional<std::string> why);
    void fail_removes(std::optional<std::string> why);
    // Successful writes so far.
    int writes() const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> fail_read_, fail_write_, fail_remove_;
    int writes_ = 0;
};

}  // namespace quillo_tauri::platform
