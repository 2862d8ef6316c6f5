/*
 * Runs one 1024-value crop embedding through a CPU model and returns its false-positive
 * probability. AnimalGate::load builds the single session, and p_false_positive checks the length,
 * wraps a copy of the embedding as a tensor, runs the model and copies the output out. ONNX
 * Runtime calls go through ort_call, and their failures come back as a Result with context.
 */
#include "core/recognition/animal_gate.h"

#include "core/recognition/gate_session.h"
#include "core/inference/ort.h"

namespace quillo_core::animal_gate {

Result<AnimalGate> AnimalGate::load(const std::filesystem::path& path) {
    auto s = TRY(gate_session::load_cpu(path, "ANIMAL_GATE", "constructeur de session pour le portillon faux-positif",
                                        "chargement du portillon faux-positif: {}"));
    return AnimalGate(std::move(s));
}

Result<float> AnimalGate::p_false_positive(std::span<const float> embedding) const {
    constexpr std::size_t kDim = 1024;
    if (embedding.size() != kDim) return fail("embedding de {} valeurs, {} attendues", embedding.size(), kDim);
    auto* model = session_.onnx();
    if (!model) return fail("session du portillon faux-positif empoisonnée");
    // CreateTensor wants a mutable pointer and borrows the memory, so the read-only view is copied
    // into a vector that outlives Run.
    std::vector<float> input(embedding.begin(), embedding.end());
    const std::int64_t shape[2] = {1, static_cast<std::int64_t>(kDim)};
    auto tensor = TRY_CTX("tenseur d'entrée du portillon faux-positif", inference::ort_call([&] {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        return Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 2);
    }));
    const char* in_names[] = {"embedding"};
    const char* out_names[] = {"p_fp"};
    auto outs = TRY_CTX("exécution du portillon faux-positif", inference::ort_call([&] {
        return model->session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
    }));
    auto values = TRY_CTX("lecture de p_fp", inference::ort_call([&] {
        auto& v = outs.at(0);
        const std::size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
        const float* p = v.GetTensorData<float>();
        return std::vector<float>(p, p + n);
    }));
    // Guards the read of values[0]; further values, if the model gives them, are ignored.
    if (values.empty()) return fail("p_fp vide");
    return values[0];
}

}  // namespace quillo_core::animal_gate
