/*
 * Turns a detection box in an RGBA frame into the most probable labels of the embedded list. load
 * pairs a model session with that list and refuses a model whose output count differs, so index i
 * of a result stands for label i. top_k then crops and resizes the box, runs the square through
 * probabilities and sorts the scores. Failures travel back as Result at each step.
 */
#include "core/recognition/breed/classifier.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <thread>

#include "core/recognition/breed/labels.h"
#include "core/decode/crop_box.h"
#include "core/inference/ort.h"
#include "core/decode/pil_resize.h"

namespace quillo_core::breed {

Result<std::vector<std::uint8_t>> crop_to_square_rgb(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, const inference::Detection& box) {
    const auto px = crop_box::pixel_box(width, height, box.x1, box.y1, box.x2, box.y2);
    auto rgb = TRY(crop_box::crop_rgb(rgba, width, height, px));
    // Width and height are scaled separately, so a box that is not square is stretched rather than
    // padded.
    return pil_resize::resize_rgb_bicubic(rgb, px.width(), px.height(), kBreedSide, kBreedSide);
}

Result<BreedClassifier> BreedClassifier::load(const std::filesystem::path& path) {
    auto labels = TRY(parse_embedded_labels());
    const unsigned threads = inference::detector_intra_threads(inference::usable_cores());
    auto builder = TRY_CTX("constructeur de session pour la race",
                           inference::build_session_with_threads(false, threads, "BREED"));
    auto session = TRY_CTX(fmt::format("chargement du modèle de race: {}", path.string()), builder.commit_from_file(path));
    BreedClassifier c(std::move(labels), std::move(session));
    // The warm-up makes the first real request fast and checks the model
    // against the list.
    const std::vector<std::uint8_t> zeros(kBreedSquareBytes, 0);
    // A square of zeros has the byte count that probabilities demands, so this runs the same path
    // as a real crop.
    auto probs = TRY(c.probabilities(zeros));
    if (probs.size() != c.labels_.size())
        return fail("le modèle rend {} probabilités, la liste embarquée compte {} races — modèle et libellés ne "
                    "correspondent pas",
                    probs.size(), c.labels_.size());
    return c;
}

Result<std::vector<float>> BreedClassifier::probabilities(std::span<const std::uint8_t> rgb) const {
    // The loop below reads three bytes per pixel without further checks, so the length must be
    // exact.
    if (rgb.size() != kBreedSquareBytes) return fail("carré de {} octets, {} attendus", rgb.size(), kBreedSquareBytes);
    constexpr std::size_t plane = std::size_t{kBreedSide} * kBreedSide;
    std::vector<float> input(plane * 3);
    // Splits interleaved RGB into three planes scaled to 0..1. With 65,536 pixels per plane, bytes
    // 0, 1 and 2 of the first pixel go to input[0], input[65536] and input[131072].
    for (std::size_t p = 0; p < plane; ++p) {
        input[p] = rgb[p * 3] / 255.0f;
        input[plane + p] = rgb[p * 3 + 1] / 255.0f;
        input[2 * plane + p] = rgb[p * 3 + 2] / 255.0f;
    }
    auto* model = session_.onnx();
    if (!model) return fail("session de la race empoisonnée");
    const std::int64_t shape[4] = {1, 3, kBreedSide, kBreedSide};
    // The tensor refers to the memory of input without copying it, so input must stay alive and
    // unresized until Run has returned.
    auto tensor = TRY_CTX("tenseur d'entrée de la race", inference::ort_call([&] {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        return Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    }));
    const char* in_names[] = {"image"};
    const char* out_names[] = {"probs"};
    auto outs = TRY_CTX("exécution du modèle de race", inference::ort_call([&] {
        return model->session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
    }));
    // The values are copied out because the output tensor's memory is released with outs at the
    // end of this method.
    return TRY_CTX("lecture de probs", inference::ort_call([&] {
        auto& v = outs.at(0);
        const std::size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
        const float* p = v.GetTensorData<float>();
        return std::vector<float>(p, p + n);
    }));
}

Result<std::vector<BreedGuess>> BreedClassifier::top_k(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                        std::uint32_t height, const inference::Detection& box,
                                                        std::size_t k) const {
    auto square = TRY(crop_to_square_rgb(rgba, width, height, box));
    auto probs = TRY(probabilities(square));
    std::vector<std::size_t> order(std::min(probs.size(), labels_.size()));
    std::iota(order.begin(), order.end(), 0);
    // Total order, largest first: a positive NaN ranks above every number.
    auto key = [&](std::size_t i) {
        // Reads the float's bits as an integer that sorts like the number. For negatives the bits
        // below the sign are flipped, since their magnitude otherwise sorts the wrong way: -2.0
        // then falls below -1.0.
        auto b = std::bit_cast<std::int32_t>(probs[i]);
        return b < 0 ? (b ^ INT32_MAX) : b;
    };
    // Integer keys keep the comparison consistent even with NaN, which a plain float comparison
    // would not. Equal scores stay in list order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    order.resize(std::min(order.size(), k));
    std::vector<BreedGuess> out;
    out.reserve(order.size());
    for (auto i : order) out.push_back({labels_[i], probs[i]});
    return out;
}

}  // namespace quillo_core::breed
