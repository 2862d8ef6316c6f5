/*
 * Builds a manifest of model resources, either from compiled-in rows or from JSON text, and
 * selects from it the resources that a given choice of backends needs. JSON goes through a strict
 * pass that rejects repeated keys, then field by field into specs, and the first error ends the
 * parse with no partial manifest. Lookups and selections scan the resources in order and take the
 * first match, so the order of rows is part of the behaviour. The role table serves both
 * directions, from text to role and back.
 */
#include "core/models/manifest.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::models {

namespace {

struct RoleText {
    Role role;
    std::string_view json;
    std::string_view name;
};
// A role needs a row here to be usable from JSON: without one, `role_from_json` refuses its text,
// and `role_json` and `role_name` give "?".
constexpr RoleText kRoles[] = {
    {Role::Index, "index", "Index"},
    {Role::Detector, "detector", "Detector"},
    {Role::Encoder, "encoder", "Encoder"},
    {Role::Gate, "gate", "Gate"},
    {Role::GateFp, "gatefp", "GateFp"},
    {Role::Breed, "breed", "Breed"},
    {Role::EyeDetector, "eyedetector", "EyeDetector"},
    {Role::FocusMask, "focusmask", "FocusMask"},
};

// Leaves `sha256` at its default, so a row built here is checked by size alone when it is
// installed; the size must therefore match the download exactly.
ResourceSpec row(std::string id, std::string file, std::string install_as, std::string version,
                 std::string model_version, Role role, Backend backend, std::uint64_t size,
                 bool encrypted = false) {
    ResourceSpec r;
    r.id = std::move(id);
    r.file = std::move(file);
    r.install_as = std::move(install_as);
    r.version = std::move(version);
    r.model_version = std::move(model_version);
    r.role = role;
    r.backend = backend;
    r.size = size;
    r.encrypted = encrypted;
    return r;
}

// Thrown from the parser callback to reject a key given twice in one object.
struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using json = nlohmann::json;

// A key that is present but null fails as a non-string, while an empty string is accepted.
Result<std::string> req_string(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return fail("missing field `{}`", key);
    if (!it->is_string()) return fail("field `{}` must be a string", key);
    return it->get<std::string>();
}

// Keys that are not looked up here are ignored, so a manifest may carry extra fields. The optional
// fields keep the defaults of `ResourceSpec` when absent.
Result<ResourceSpec> parse_resource(const json& o) {
    if (!o.is_object()) return fail("resource must be an object");
    ResourceSpec r;
    r.id = TRY(req_string(o, "id"));
    r.file = TRY(req_string(o, "file"));
    r.install_as = TRY(req_string(o, "install_as"));
    r.version = TRY(req_string(o, "version"));
    auto role = TRY(req_string(o, "role"));
    auto backend = TRY(req_string(o, "backend"));
    auto rl = role_from_json(role);
    if (!rl) return fail("unknown role `{}`", role);
    r.role = *rl;
    auto bk = backend_from_json(backend);
    if (!bk) return fail("unknown backend `{}`", backend);
    r.backend = *bk;
    if (auto it = o.find("model_version"); it != o.end()) {
        if (!it->is_string()) return fail("field `model_version` must be a string");
        r.model_version = it->get<std::string>();
    }
    // Null counts as absent here, unlike in the other optional fields, where null is an error.
    if (auto it = o.find("sha256"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return fail("field `sha256` must be a string or null");
        r.sha256 = it->get<std::string>();
    }
    if (auto it = o.find("size"); it != o.end()) {
        // The parser stores only integers without a minus sign that fit 64 bits as unsigned, so
        // -1, 1.5 and 1e3 are all refused and the `get` below cannot wrap or round.
        if (!it->is_number_unsigned()) return fail("field `size` must be a non-negative integer");
        r.size = it->get<std::uint64_t>();
    }
    if (auto it = o.find("encrypted"); it != o.end()) {
        if (!it->is_boolean()) return fail("field `encrypted` must be a boolean");
        r.encrypted = it->get<bool>();
    }
    return r;
}

Result<ModelManifest> parse_inner(std::string_view text) {
    // A stack with one set of keys per object still open, the innermost last. The same key may
    // thus appear in different objects but not twice in one: in
    // {"resources":[{"id":"a"},{"id":"b"}]} the first inner set is popped before the second "id"
    // arrives, whereas {"id":"a","id":"b"} fails at the second key.
    std::vector<std::set<std::string>> seen;
    json doc;
    try {
        doc = json::parse(text, [&](int, json::parse_event_t ev, json& parsed) {
            if (ev == json::parse_event_t::object_start) {
                seen.emplace_back();
            } else if (ev == json::parse_event_t::object_end) {
                if (!seen.empty()) seen.pop_back();
            } else if (ev == json::parse_event_t::key) {
                auto key = parsed.get<std::string>();
                if (!seen.empty() && !seen.back().insert(key).second)
                    throw DuplicateKey("duplicate field `" + key + "`");
            }
            // Returning false would make the parser discard the element, so every event must
            // answer true for the document to come out whole.
            return true;
        });
    } catch (const DuplicateKey& e) {
        // Needs its own handler because `DuplicateKey` does not derive from `json::exception`; the
        // throw passes out through `json::parse`, leaving `doc` unassigned.
        return fail("{}", e.what());
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (!doc.is_object()) return fail("manifest must be an object");
    auto it = doc.find("resources");
    if (it == doc.end()) return fail("missing field `resources`");
    if (!it->is_array()) return fail("field `resources` must be an array");
    ModelManifest m;
    // One bad resource fails the whole manifest. An empty array gives a valid manifest with no
    // resources, and repeated ids are accepted, with `by_id` finding the first.
    for (const auto& o : *it) m.resources.push_back(TRY(parse_resource(o)));
    return m;
}

}  // namespace

std::string_view role_json(Role r) {
    for (const auto& t : kRoles)
        if (t.role == r) return t.json;
    return "?";
}

std::string_view role_name(Role r) {
    for (const auto& t : kRoles)
        if (t.role == r) return t.name;
    return "?";
}

// The match is exact and case-sensitive: "gatefp" is found, "GateFp" is not.
std::optional<Role> role_from_json(std::string_view s) {
    for (const auto& t : kRoles)
        if (t.json == s) return t.role;
    return std::nullopt;
}

std::optional<Backend> backend_from_json(std::string_view s) {
    if (s == "any") return Backend::Any;
    if (s == "coreml") return Backend::CoreML;
    if (s == "onnx") return Backend::Onnx;
    return std::nullopt;
}

// Plain concatenation: no separator is added, so `base` must bring its own trailing slash when
// `file` has no leading one.
std::string ResourceSpec::url(std::string_view base) const { return std::string(base) + file; }

std::filesystem::path ResourceSpec::dest(const std::filesystem::path& folder) const {
    return folder / install_as;
}

bool ResourceSpec::is_zip() const {
    // The length test comes first because `size() - 4` is unsigned: for a three-character name it
    // would wrap and `substr` would throw.
    return file.size() >= 4 && taxonomy::iequals_ascii(std::string_view(file).substr(file.size() - 4), ".zip");
}

ModelManifest ModelManifest::embedded() {
    // The digests of the published files are not known to this build, so the
    // compiled-in rows carry none; a manifest fetched later may supply them.
    const std::string v25 = "ZedezaRedozurivu/v2.5/";
    ModelManifest m;
    auto& r = m.resources;
    r.push_back(row("index", v25 + "species.usearch.zip", "species.usearch", "2", "2.5", Role::Index, Backend::Any, 891050924));
    r.push_back(row("index-insect", v25 + "c1d9a4.usearch.zip", "c1d9a4.usearch", "1", "2.5", Role::Index, Backend::Any, 556339377));
    r.push_back(row("gate-insect", "packs/d4a1f8.onnx.zip", "d4a1f8.onnx", "2", "2.5", Role::Gate, Backend::Any, 981910));
    r.push_back(row("gate-fp", "packs/9c4e27.onnx.zip", "9c4e27.onnx", "1", "2.5", Role::GateFp, Backend::Any, 983475));
    r.push_back(row("breed", "packs/67ace5.onnx.zip", "67ace5.onnx", "3", "2.1", Role::Breed, Backend::Any, 103096907));
    r.push_back(row("eye-detector-coreml", "packs/2e91a7.mlmodelc.zip", "2e91a7.mlmodelc", "1", "1.0", Role::EyeDetector, Backend::CoreML, 45233703));
    r.push_back(row("eye-detector-onnx", "packs/2e91b3.onnx.zip", "2e91b3.onnx", "1", "1.0", Role::EyeDetector, Backend::Onnx, 45207333));
    r.push_back(row("focus-mask-coreml", "packs/6c4f0d.mlmodelc.zip", "6c4f0d.mlmodelc", "1", "1.0", Role::FocusMask, Backend::CoreML, 82144845));
    r.push_back(row("focus-mask-onnx", "packs/6c4f2b.onnx.zip", "6c4f2b.onnx", "1", "1.0", Role::FocusMask, Backend::Onnx, 165114970));
    r.push_back(row("index-rest", v25 + "f30b72.usearch.zip", "f30b72.usearch", "1", "2.5", Role::Index, Backend::Any, 320737959));
    r.push_back(row("detector-coreml", "packs/ae142a.mlmodelc.zip", "ae142a.mlmodelc", "3", "3.0", Role::Detector, Backend::CoreML, 55557663));
    r.push_back(row("detector-coreml-enc", "packs/238bfa.mlmodelc.zip", "238bfa.mlmodelc", "1", "3.0", Role::Detector, Backend::CoreML, 120641121, true));
    r.push_back(row("detector-onnx", "packs/01ef96.pak", "01ef96.pak", "3", "3.0", Role::Detector, Backend::Onnx, 130962767));
    // This row and the encrypted one below share one `install_as`, so they occupy the same place
    // in the models folder and `spec_for_install_as` returns this one, the earlier.
    r.push_back(row("encoder-coreml", v25 + "BioCLIP25ImageEncoder.mlmodelc.zip", "BioCLIP2ImageEncoder.mlmodelc", "1", "2.5", Role::Encoder, Backend::CoreML, 944399529));
    r.push_back(row("encoder-coreml-enc", v25 + "encrypted/ImageEncoder.mlmodelc.zip", "BioCLIP2ImageEncoder.mlmodelc", "1", "2.5", Role::Encoder, Backend::CoreML, 1265146665, true));
    r.push_back(row("encoder-onnx", v25 + "BioCLIP25ImageEncoder_vith14_fp16.onnx.zip", "BioCLIP2ImageEncoder_fp16.onnx", "1", "2.5", Role::Encoder, Backend::Onnx, 943839962));
    return m;
}

Result<ModelManifest> ModelManifest::parse(std::string_view json_text) {
    auto m = parse_inner(json_text);
    if (!m) return std::unexpected(std::move(m).error().context("parse model manifest"));
    return m;
}

// The pointer refers into `resources`, so it holds only while the manifest lives and that vector
// is not changed; the same goes for the other lookups that return a pointer.
const ResourceSpec* ModelManifest::by_id(std::string_view id) const {
    for (const auto& r : resources)
        if (r.id == id) return &r;
    return nullptr;
}

const ResourceSpec* ModelManifest::spec_for_install_as(std::string_view name) const {
    for (const auto& r : resources)
        if (r.install_as == name) return &r;
    return nullptr;
}

// Rows for `Backend::Any` are not considered. With the embedded manifest, EyeDetector gives
// "eye-detector-coreml" when CoreML is allowed and "eye-detector-onnx" otherwise, but Breed gives
// null because its only row is `Any`.
const ResourceSpec* ModelManifest::optional_backend_pick(Role role, bool coreml_allowed) const {
    auto first = [&](Backend b) -> const ResourceSpec* {
        for (const auto& r : resources)
            if (r.role == role && r.backend == b) return &r;
        return nullptr;
    };
    if (coreml_allowed)
        if (auto* r = first(Backend::CoreML)) return r;
    return first(Backend::Onnx);
}

// Returns copies in a fixed order: index, gates, detector, encoder. A role without a matching row
// is left out silently, so a caller that cannot do without one must check for it. For the embedded
// manifest with the flags true, true, false the result is "index-rest", "gate-insect", "gate-fp",
// "detector-coreml", "encoder-coreml".
std::vector<ResourceSpec> ModelManifest::required(bool coreml_allowed, bool coreml_detector_allowed,
                                                  bool prefer_encrypted_detector) const {
    std::vector<ResourceSpec> out;
    auto first = [&](auto pred) -> const ResourceSpec* {
        for (const auto& r : resources)
            if (pred(r)) return &r;
        return nullptr;
    };

    // Index: the shards when the manifest has any (the insect shard is
    // optional and fetched by its own module), else the single index.
    bool any_shard = std::ranges::any_of(
        resources, [](const ResourceSpec& r) { return r.role == Role::Index && r.id != "index"; });
    if (any_shard) {
        for (const auto& r : resources)
            if (r.role == Role::Index && r.id != "index" && r.id != "index-insect") out.push_back(r);
    } else if (auto* r = first([](const ResourceSpec& x) {
                   return x.role == Role::Index && x.backend == Backend::Any;
               })) {
        out.push_back(*r);
    }

    for (Role g : {Role::Gate, Role::GateFp})
        if (auto* r = first([g](const ResourceSpec& x) { return x.role == g && x.backend == Backend::Any; }))
            out.push_back(*r);

    // An empty `enc` accepts a row whether encrypted or not; a set value must match exactly.
    auto detector = [&](Backend b, std::optional<bool> enc) {
        return first([&](const ResourceSpec& x) {
            return x.role == Role::Detector && x.backend == b && (!enc || x.encrypted == *enc);
        });
    };
    const ResourceSpec* det = nullptr;
    if (coreml_allowed && coreml_detector_allowed) {
        // The encrypted detector is taken only on request, and each step runs only if the one
        // before found nothing: encrypted CoreML, plain CoreML, then ONNX. Without the preference,
        // a manifest whose only CoreML detector is encrypted falls through to ONNX.
        if (prefer_encrypted_detector) det = detector(Backend::CoreML, true);
        if (!det) det = detector(Backend::CoreML, false);
        if (!det) det = detector(Backend::Onnx, std::nullopt);
    } else {
        det = detector(Backend::Onnx, std::nullopt);
    }
    if (det) out.push_back(*det);

    auto encoder = [&](Backend b, std::optional<bool> enc) {
        return first([&](const ResourceSpec& x) {
            return x.role == Role::Encoder && x.backend == b && (!enc || x.encrypted == *enc);
        });
    };
    const ResourceSpec* enc = nullptr;
    // `coreml_detector_allowed` and `prefer_encrypted_detector` have no say here: a CoreML encoder
    // can accompany an ONNX detector, and an encrypted CoreML encoder is never selected.
    if (coreml_allowed) enc = encoder(Backend::CoreML, false);
    if (!enc) enc = encoder(Backend::Onnx, std::nullopt);
    if (enc) out.push_back(*enc);
    return out;
}

}  // namespace quillo_core::models
