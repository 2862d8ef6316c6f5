// The self-updater: asks the update service whether a newer version exists,
// downloads its archive, checks the archive's minisign signature against the
// configured public key, and installs it over the install folder.
//
// The service answers a JSON manifest {"version", "notes", "url",
// "signature"}; the signature is the text of a minisign signature file (or
// that text in base64). Nothing downloaded is unpacked before its signature
// verifies. The install unpacks the tar.gz into a staging folder on the
// install folder's volume and swaps the two folders in one rename, so an
// interrupted install leaves the old folder or the new one, whole.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillo_tauri::platform {

// An update the service offers.
struct UpdateOffer {
    std::string version;
    std::string notes;
    std::string url;        // the archive
    std::string signature;  // the minisign signature file's text
};

// Called for every chunk received: its length and the length the server
// announced (none when it announced none).
using UpdateChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// The BLAKE2b-512 digest a prehashed ("ED") minisign signature signs.
using Blake2b512 = std::array<std::uint8_t, 64>;

class ArchiveReceiver;

// A downloaded archive. For an offer signed in the prehashed form it also
// carries the BLAKE2b-512 digest of exactly these bytes, computed while they
// arrived, so the signature check does not read the whole archive again.
// The bytes cannot be changed once received: the digest stays theirs.
class UpdateArchive {
public:
    UpdateArchive() = default;
    std::string_view bytes() const { return {data_.get(), size_}; }
    const std::optional<Blake2b512>& prehash() const { return prehash_; }

private:
    friend class ArchiveReceiver;
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::optional<Blake2b512> prehash_;
};

class Updater {
public:
    virtual ~Updater() = default;
    // The offer, or nothing when the running version is the newest.
    virtual std::expected<std::optional<UpdateOffer>, std::string> check() = 0;
    // The whole archive, from its first byte.
    virtual std::expected<UpdateArchive, std::string> download(const UpdateOffer& offer,
                                                               const UpdateChunkFn& on_chunk) = 0;
    // Whether the archive carries the offer's signature made with the
    // configured key.
    virtual std::expected<void, std::string> verify(const UpdateOffer& offer, const UpdateArchive& archive) = 0;
    // Unpacks the verified archive and puts it in place of the install folder.
    virtual std::expected<void, std::string> install(std::string_view bytes) = 0;
};

struct UpdaterConfig {
    // The manifest's address: https, or http to a loopback host.
    std::string endpoint;
    // The minisign public key: the key line of its file ("RWQ…"), or the
    // whole file in base64.
    std::string public_key;
    std::string current_version;
    // The folder the archive replaces.
    std::filesystem::path install_dir;
    std::chrono::seconds timeout{120};
};

// The configuration from the environment: QUILLO_UPDATE_ENDPOINT,
// QUILLO_UPDATE_PUBLIC_KEY and QUILLO_UPDATE_INSTALL_DIR (default: the
// folder above the executable's "bin"). No endpoint or key is built in, so
// a missing one is an error and no update is ever fetched.
std::expected<UpdaterConfig, std::string> updater_config_from_environment(std::string current_version);

// The folder an update replaces: QUILLO_UPDATE_INSTALL_DIR, else the folder
// above the executable's "bin"; empty when neither tells.
std::filesystem::path update_install_dir();

// The Linux self-updater (libcurl, OpenSSL Ed25519, tar).
std::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterConfig config);

// Pieces of the updater, checked on their own.

// Reads the manifest. The same version is no update; an older one is an
// error (a downgrade is never offered).
std::expected<std::optional<UpdateOffer>, std::string> parse_update_manifest(std::string_view body,
                                                                             std::string_view current_version);
// Dotted numeric versions, "v" prefix allowed; a pre-release suffix
// ("-beta.1") sorts before the release. Negative, zero or positive.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// Verifies a minisign signature (legacy "Ed" or prehashed "ED", and the
// global signature over the trusted comment) of `bytes`.
std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature,
                                                 std::string_view public_key);
// The same for a downloaded archive: a prehashed signature is checked
// against the digest taken while it arrived, when it has one.
std::expected<void, std::string> verify_minisign(const UpdateArchive& archive, std::string_view signature,
                                                 std::string_view public_key);
// Unpacks `archive` (a tar.gz file) under `staging_base` and swaps the
// result with `install_dir`; the staging folder's leftovers are removed.
std::expected<void, std::string> install_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& staging_base);

// The folder the installer stages in, once set for the process (the temp
// folder otherwise). Setting it again to another folder fails and answers
// the folder already set.
std::expected<void, std::filesystem::path> set_update_staging_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> update_staging_dir();
// Forgets the staging folder (tests only: a process sets it once).
void reset_update_staging_dir_for_tests();

}  // namespace quillo_tauri::platform
