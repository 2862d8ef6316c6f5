/*
 * Reads and replaces single keys of property lists through libplist, with an in-memory store
 * beside it that records writes. Both file operations start in `load`, which parses the whole file
 * into an owned tree and remembers whether it was binary. A read then turns one node into text; a
 * write changes the tree, serialises it in the remembered format and swaps the file. No tree is
 * kept between calls, so each call sees the file as it is on disk.
 */
#include "app/platform/pref_store.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/support/atomic_file.h"

namespace quillo_tauri::platform {

namespace fs = std::filesystem;

namespace {

// Frees the whole tree. Nodes looked up in it are borrowed and must not be freed or used once the
// root is gone.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct Loaded {
    PlistPtr root;
    bool binary = false;
};

// The file's top dictionary and its format; none when it is no property list.
std::optional<Loaded> load(const fs::path& file) {
    auto bytes = quillo_core::read_file(file);
    // libplist takes 32-bit lengths, so the size is checked before the cast below: a file of 4 GiB
    // plus 10 bytes would otherwise be parsed as its first 10 bytes.
    if (!bytes || bytes->empty() || bytes->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto size = static_cast<std::uint32_t>(bytes->size());
    Loaded out;
    out.binary = plist_is_binary(bytes->data(), size) != 0;
    plist_t root = nullptr;
    if (out.binary)
        plist_from_bin(bytes->data(), size, &root);
    else
        plist_from_xml(bytes->data(), size, &root);
    // Ownership is taken before the type check, so a root that is not a dictionary is freed on the
    // early return.
    out.root.reset(root);
    if (!out.root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> PlistPrefStore::extract_raw(const fs::path& file, const std::string& key) {
    auto loaded = load(file);
    if (!loaded) return std::nullopt;
    plist_t node = plist_dict_get_item(loaded->root.get(), key.c_str());
    if (node == nullptr) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* v = nullptr;
            plist_get_string_val(node, &v);
            if (v == nullptr) return std::nullopt;
            // The library hands out a malloc'd copy, which is copied once more and then released
            // with `free`.
            std::string out(v);
            std::free(v);
            return out;
        }
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return std::to_string(v);
        }
        case PLIST_BOOLEAN: {
            std::uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return std::string(v ? "true" : "false");
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return fmt::format("{}", v);
        }
        default:
            return std::nullopt;
    }
}

bool PlistPrefStore::replace_string(const fs::path& file, const std::string& key, const std::string& text) {
    // Held from load to rename: two calls setting different keys would otherwise each start from
    // the old tree, and the later one would drop the earlier change. The mutex belongs to this
    // object, so writers of one file have to share a store.
    std::lock_guard lock(write_mu_);
    auto loaded = load(file);
    if (!loaded) return false;
    // The dictionary takes ownership of the new node. An existing value under the key is replaced
    // whatever its type, so a number becomes a string.
    plist_dict_set_item(loaded->root.get(), key.c_str(), plist_new_string(text.c_str()));
    char* out = nullptr;
    std::uint32_t len = 0;
    if (loaded->binary)
        plist_to_bin(loaded->root.get(), &out, &len);
    else
        plist_to_xml(loaded->root.get(), &out, &len);
    if (out == nullptr || len == 0) return false;
    const std::string bytes(out, len);
    if (loaded->binary)
        plist_to_bin_free(out);
    else
        plist_to_xml_free(out);
    // The file is replaced whole, keeping its permission bits.
    return quillo_core::replace_file_atomic(file, bytes).has_value();
}

void RecordingPrefStore::set(const fs::path& file, const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[{file, key}] = std::move(value);
}

void RecordingPrefStore::refuse_writes(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
}

std::optional<std::string> RecordingPrefStore::extract_raw(const fs::path& file, const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = values_.find({file, key});
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool RecordingPrefStore::replace_string(const fs::path& file, const std::string& key, const std::string& text) {
    std::lock_guard lock(mu_);
    // Recorded before the refusal check, so refused attempts show in `writes()` too.
    writes_.push_back({file, key, text});
    if (refuse_) return false;
    values_[{file, key}] = text;
    return true;
}

std::vector<RecordingPrefStore::Write> RecordingPrefStore::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

}  // namespace quillo_tauri::platform
