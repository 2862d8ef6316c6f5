// The list of model resources the application can download and install.
//
// A complete manifest is compiled in (`ModelManifest::embedded`); a newer one
// published beside the models may be read with `ModelManifest::parse`.
// Lookups return the first match: the order of `resources` is significant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::models {

enum class Role { Index, Detector, Encoder, Gate, GateFp, Breed, EyeDetector, FocusMask };
enum class Backend { Any, CoreML, Onnx };

// All roles in enumeration order.
inline constexpr Role kAllRoles[] = {Role::Index,  Role::Detector, Role::Encoder,
                                     Role::Gate,   Role::GateFp,   Role::Breed,
                                     Role::EyeDetector, Role::FocusMask};

// "index", "detector", ... as written in manifest.json.
std::string_view role_json(Role r);
// "Index", "Detector", ... (the enumerator's name, used in log lines).
std::string_view role_name(Role r);
std::optional<Role> role_from_json(std::string_view s);
std::optional<Backend> backend_from_json(std::string_view s);

struct ResourceSpec {
    std::string id;
    std::string file;
    std::string install_as;
    std::string version;
    std::string model_version;
    Role role = Role::Index;
    Backend backend = Backend::Any;
    std::optional<std::string> sha256;
    std::uint64_t size = 0;
    bool encrypted = false;

    // `base` (the download endpoint, ending with a slash) followed by `file`.
    std::string url(std::string_view base) const;
    std::filesystem::path dest(const std::filesystem::path& folder) const;
    bool is_zip() const;

    bool operator==(const ResourceSpec&) const = default;
};

struct ModelManifest {
    std::vector<ResourceSpec> resources;

    static ModelManifest embedded();
    static Result<ModelManifest> parse(std::string_view json_text);

    const ResourceSpec* by_id(std::string_view id) const;
    const ResourceSpec* spec_for_install_as(std::string_view name) const;
    const ResourceSpec* optional_backend_pick(Role role, bool coreml_allowed) const;
    std::vector<ResourceSpec> required(bool coreml_allowed, bool coreml_detector_allowed,
                                       bool prefer_encrypted_detector) const;
};

}  // namespace quillo_core::models
