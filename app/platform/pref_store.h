// The preference files of macOS applications (property lists): reading one
// key's raw value and replacing one key by a string, what
// `plutil -extract KEY raw -o - FILE` and `plutil -replace KEY -string TEXT
// FILE` do there.
//
// `PlistPrefStore` does it here over libplist: it reads XML and binary
// property lists, writes the file back in its own format, and replaces it
// through a temporary sibling and a rename, so a crash never leaves half a
// file. `RecordingPrefStore` is for tests: values held in memory, every
// write recorded.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillo_tauri::platform {

class PrefStore {
public:
    virtual ~PrefStore() = default;
    // The key's value as text (a string as it is; a number or a boolean in
    // its text form); none when the file, the key or such a value is missing.
    virtual std::optional<std::string> extract_raw(const std::filesystem::path& file, const std::string& key) = 0;
    // Sets the key of the file's top dictionary to the string; false when the
    // file cannot be read as a property list or cannot be written.
    virtual bool replace_string(const std::filesystem::path& file, const std::string& key, const std::string& text) = 0;
};

class PlistPrefStore final : public PrefStore {
public:
    std::optional<std::string> extract_raw(const std::filesystem::path& file, const std::string& key) override;
    bool replace_string(const std::filesystem::path& file, const std::string& key, const std::string& text) override;

private:
    std::mutex write_mu_;  // one read-modify-write at a time
};

class RecordingPrefStore final : public PrefStore {
public:
    struct Write {
        std::filesystem::path file;
        std::string key;
        std::string text;
        bool operator==(const Write&) const = default;
    };

    void set(const std::filesystem::path& file, const std::string& key, std::string value);
    // Makes every write fail (as a file that cannot be written).
    void refuse_writes(bool refuse);

    std::optional<std::string> extract_raw(const std::filesystem::path& file, const std::string& key) override;
    bool replace_string(const std::filesystem::path& file, const std::string& key, const std::string& text) override;

    std::vector<Write> writes() const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::filesystem::path, std::string>, std::string> values_;
    std::vector<Write> writes_;
    bool refuse_ = false;
};

}  // namespace quillo_tauri::platform
