// Which Core ML compute units each model is loaded with, and the Neural
// Engine probe that keeps encrypted models off the Neural Engine until it
// has been shown to agree with the GPU on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::inference {

// Allowed (the Neural Engine agrees with the GPU) or refused with a reason.
struct AneVerdict {
    bool allowed = false;
    std::string reason;  // empty when allowed

    static AneVerdict allow() { return {true, {}}; }
    static AneVerdict refuse(std::string why) { return {false, std::move(why)}; }
    bool operator==(const AneVerdict&) const = default;
};

// What one probe feeds the model and which output it compares.
struct AneProbeSpec {
    std::string input_name;
    std::vector<std::uint64_t> input_shape;
    std::string output_name;
    std::vector<float> input_values;
    bool compare_as_embedding = false;

    AneProbeSpec(const std::string& input, const std::vector<std::uint64_t>& shape, const std::string& output,
                 std::vector<float> values, bool as_embedding)
        : input_name(input), input_shape(shape), output_name(output), input_values(std::move(values)),
          compare_as_embedding(as_embedding) {}
};

inline constexpr std::chrono::seconds kAneProbeTimeout{45};

// "cpu" 0, "gpu"/"cpu_and_gpu" 1, "ane"/"cpu_and_ane" 3, anything else 2.
int compute_units_from(std::optional<std::string_view> text);
// Override variables, else the role default.
int compute_units_for(std::string_view model_name);
// Override variables, else the Neural Engine rule for encrypted models, else the role default.
int compute_units_for_model(std::string_view model_name, const std::filesystem::path& model_path);
bool ane_must_be_avoided(const std::filesystem::path& model_path);
std::optional<AneVerdict> recorded_ane_verdict(const std::filesystem::path& model_path);

// Runs the model on CPU+GPU and CPU+Neural Engine on its own thread and
// records the verdict for the process. Never fails: problems refuse.
AneVerdict probe_encrypted_ane(const std::filesystem::path& model_path, const AneProbeSpec& spec,
                               std::chrono::milliseconds timeout = kAneProbeTimeout);

// Reason for refusal, or none when the two outputs agree.
std::optional<std::string> verdict_from_outputs(const std::vector<float>& gpu, const std::vector<float>& ane,
                                                bool compare_as_embedding);

// The macOS product version ("15.3.1"); none on other systems.
std::optional<std::string> macos_product_version();
std::optional<std::uint32_t> macos_major_version();
// The number before the first "." of a version text ("+" allowed in front).
std::optional<std::uint32_t> major_version_of(std::string_view version);

// The system and processor as the start-up line names them, "Linux
// 6.1.0-18-amd64 (x86_64, AMD EPYC 7B13)": the kernel's name and release,
// then the machine and the processor named in the cpuinfo text, each part
// left out when unknown.
std::string describe_system(std::string_view sysname, std::string_view release, std::string_view machine,
                            std::string_view cpuinfo);
// The same for the system this process runs on (uname, /proc/cpuinfo).
std::string system_description();

// One line describing the system and the compute units of every installed
// Core ML model.
std::string coreml_compute_policy_summary();

// Forgets every recorded verdict (tests only).
void clear_ane_verdicts_for_tests();

}  // namespace quillo_core::inference
