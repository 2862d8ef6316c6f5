// The in-process species identifier: encodes the crop of one detector box
// into a unit 1024-float embedding and names it from the nearest catalog
// entries of the neighbour index, with the gates and dog corrections.
//
// Built once (from_file) on a blocking thread, gates attached before it is
// shared, then used concurrently by any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/recognition/animal_gate.h"
#include "core/recognition/bioclip/catalog.h"
#include "core/recognition/bioclip/index.h"
#include "core/recognition/breed/classifier.h"
#include "core/recognition/breed/prototypes.h"
#include "core/support/error.h"
#include "core/inference/detector.h"
#include "core/inference/session.h"
#include "core/recognition/insect_gate.h"
#include "core/recognition/plant_gate.h"

namespace quillo_core::bioclip {

inline constexpr std::uint32_t kCropSide = 224;
inline constexpr std::size_t kCropValues = std::size_t{3} * kCropSide * kCropSide;  // 150,528

// Ranking constants.
inline constexpr float kLogitScale = 98.8645f;
inline constexpr float kSoftening = 0.5f;
inline constexpr float kCosineFloor = 0.5f;
inline constexpr float kWidenedFloor = 0.0f;
inline constexpr std::size_t kWidenedK = 64;
inline constexpr float kFalsePositiveReject = 0.99f;
inline constexpr float kDogPrototypeFloor = 0.55f;
inline constexpr float kDogPrototypeMargin = 0.03f;
inline constexpr float kBreedRescueFloor = 0.15f;

struct SpeciesResult {
    std::string label;
    nlohmann::json taxonomy = nlohmann::json::object();
    std::optional<std::string> commonName;
    float confidence = 0;
    float cosineSimilarity = 0;
    std::uint64_t catalogId = 0;
    bool viaDogPrototype = false;
    std::optional<float> dogPrototypeCos;
    std::shared_ptr<const std::vector<float>> embedding;  // first candidate only; never serialised
};

struct Identified {
    bool insect_parked = false;                 // an insect crop and no insect shard loaded
    std::vector<SpeciesResult> candidates;      // best first; empty when a gate rejected the crop
};

struct ClassifyTimings {
    double preprocess_ms = 0;
    double encode_ms = 0;
    double rank_ms = 0;
};

struct ProfiledIdentification {
    Identified identified;
    ClassifyTimings timings;
    std::vector<float> embedding;
};

// (is Core ML, the encoder) as pick_encoder hands it out.
using EncoderPick = std::pair<bool, inference::ModelSession>;

// The box's crop stretched to 224 x 224 (Pillow bicubic), planar R, G, B in
// [0, 1]. Refuses a short frame buffer and a box that starts at the frame's
// right or bottom edge.
Result<std::vector<float>> preprocess_crop(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, const inference::Detection& box);
// "pixel_values" [1,3,224,224] -> "embOutput", L2-normalised.
Result<std::vector<float>> encode_pixels(const EncoderPick& encoder, std::vector<float> pixels);

// Softmax over every neighbour, then the Animalia rows at or above the
// cosine floor, at most k, renormalised.
std::vector<SpeciesResult> rank_neighbours_filtered(const Neighbours& neighbours,
                                                    const std::vector<CatalogLabel>& catalog, std::size_t k,
                                                    float cosine_floor);
// The first Canis lupus row of the catalog as a prototype candidate.
std::optional<SpeciesResult> dog_candidate(const std::vector<CatalogLabel>& catalog, float cosine, float confidence);
// QUILLO_DOG_PROTOTYPE is "0" or "off".
bool prototype_disarmed();
// Stored candidates re-scored with the current logit scale; none when the
// text is not a usable candidate list.
std::optional<std::string> rescale_candidates_json(std::string_view stored);

// What an engine is made of; from_file builds it from files, tests by hand.
struct EngineParts {
    std::vector<inference::ModelSession> encoders;  // one or two
    std::vector<CatalogLabel> labels;
    std::shared_ptr<const LoadedIndex> index;
    std::optional<plant_gate::PlantGate> plant_gate;
    std::shared_ptr<const breed::Embedding> dog_prototype;               // null: dog corrections off
    std::shared_ptr<const std::vector<breed::Embedding>> felid_prototypes;  // may be empty
};

class BioclipEngine {
public:
    explicit BioclipEngine(EngineParts parts);
    BioclipEngine(const BioclipEngine&) = delete;
    BioclipEngine& operator=(const BioclipEngine&) = delete;

    // `intra_threads` sizes each encoder run's thread pool; none means
    // inference::detector_intra_threads of this machine.
    static Result<std::unique_ptr<BioclipEngine>> from_file(const std::filesystem::path& encoder_path,
                                                            const std::filesystem::path& index_path,
                                                            const std::filesystem::path& catalog_path,
                                                            bool accelerate, bool cpu_fallback,
                                                            const std::optional<std::filesystem::path>& crash_sentinel,
                                                            bool dual,
                                                            std::optional<unsigned> intra_threads = std::nullopt);
    static bool wants_ane_encoder(const std::filesystem::path& encoder_path, bool accelerate, bool cpu_fallback,
                                  bool dual);
    Result<> attach_ane_encoder(const std::filesystem::path& path);
    EncoderPick pick_encoder() const;
    std::string backend() const;
    std::optional<std::string> model_version() const;

    // Index.
    Result<std::pair<std::size_t, bool>> reload_index(const std::filesystem::path& path);
    // Replaces the index files under the running engine: new searches wait
    // while the current shards are released (once no search holds them),
    // `apply_staged` puts the staged files in place, and the shards of
    // `index_dir` are loaded. When a search still holds the shards after
    // `max_wait`, they are put back and the staged files stay for the next
    // launch; when the new shards fail to load, the engine is left without
    // shards (searches fail) until a later replacement or a restart.
    Result<std::pair<std::size_t, bool>> replace_index_files(const std::filesystem::path& index_dir,
                                                             std::chrono::nanoseconds max_wait,
                                                             const std::function<void()>& apply_staged);
    std::shared_ptr<const LoadedIndex> index_snapshot() const;
    bool insect_index_present() const;
    std::unordered_map<std::string, std::uint32_t> dex_numbers() const { return build_dex(labels_); }
    const std::vector<CatalogLabel>& labels() const { return labels_; }

    // Gates: attached once, before the engine is shared.
    void set_animal_gate(animal_gate::AnimalGate gate) { animal_gate_ = std::move(gate); }
    void set_insect_gate(insect_gate::InsectGate gate) { insect_gate_ = std::move(gate); }
    bool insect_gate_armed() const { return !insect_index_present(); }
    bool has_insect_gate() const { return insect_gate_.has_value(); }
    bool has_plant_gate() const { return plant_gate_.has_value(); }
    std::uint64_t fp_rejected() const { return fp_rejected_count_.load(); }
    std::uint64_t plant_rejected() const { return plant_rejected_count_.load(); }

    // Identification.
    Result<ProfiledIdentification> identify_sync_profiled(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height, const inference::Detection& box,
                                                          std::size_t k) const;
    Result<Identified> identify_sync(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                     const inference::Detection& box, std::size_t k) const;
    Result<std::vector<SpeciesResult>> classify_sync(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, const inference::Detection& box,
                                                     std::size_t k) const;
    Result<std::vector<SpeciesResult>> classify_sync_unfiltered(std::span<const std::uint8_t> rgba,
                                                                std::uint32_t width, std::uint32_t height,
                                                                const inference::Detection& box,
                                                                std::size_t k) const;
    Result<std::vector<SpeciesResult>> rank_embedding(std::span<const float> embedding, std::size_t k) const;
    Result<std::vector<SpeciesResult>> rank(std::span<const float> embedding, std::size_t k, std::size_t width,
                                            float cosine_floor) const;
    Result<std::vector<SpeciesResult>> rank_in(std::span<const Shard> shards, std::span<const float> embedding,
                                               std::size_t k, std::size_t width, float cosine_floor) const;

    // Breeds.
    std::optional<std::vector<breed::BreedGuess>> breed_for(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                            std::uint32_t height, const inference::Detection& box,
                                                            std::string_view label, std::size_t k) const;
    void set_breed(std::optional<breed::BreedClassifier> classifier);
    bool breed_loaded() const;

private:
    Result<std::vector<float>> encode_crop(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, const inference::Detection& box) const;
    void dog_prototype_check(std::vector<SpeciesResult>& list, std::span<const float> e, std::size_t k) const;
    std::optional<std::vector<SpeciesResult>> breed_rescue(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                           std::uint32_t height, const inference::Detection& box,
                                                           const LoadedIndex& index,
                                                           std::span<const float> e) const;
    std::optional<std::vector<SpeciesResult>> prototype_rescue(std::span<const float> e) const;

    std::optional<insect_gate::InsectGate> insect_gate_;
    std::optional<animal_gate::AnimalGate> animal_gate_;
    std::vector<CatalogLabel> labels_;
    std::optional<plant_gate::PlantGate> plant_gate_;
    std::shared_ptr<const breed::Embedding> dog_prototype_;
    std::shared_ptr<const std::vector<breed::Embedding>> felid_prototypes_;

    mutable std::shared_mutex encoders_mu_;
    std::vector<inference::ModelSession> encoders_;
    mutable std::atomic<std::uint64_t> encoder_turn_{0};

    mutable std::shared_mutex index_mu_;
    std::shared_ptr<const LoadedIndex> index_;

    mutable std::shared_mutex breed_mu_;
    std::optional<breed::BreedClassifier> breed_;

    mutable std::atomic<std::uint64_t> fp_rejected_count_{0};
    mutable std::atomic<std::uint64_t> plant_rejected_count_{0};
};

}  // namespace quillo_core::bioclip
