// The optional modules of the classifier on the interface's side: the
// insect index (GET and POST /models/insect-index) and the breed classifier
// (GET and POST /models/breed, GET /models/breed/labels). An install
// downloads through the model download runner, puts the model to work in
// the running engine and starts the work that waited for it.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "app/classify/classify_context.h"
#include "app/http/router.h"

namespace quillo_tauri::server {

struct ModelDownloads;

// The insect index: whether the engine has it, what the insect gate holds
// back, and how far its download has got.
nlohmann::json insect_index_status(const ClassifyContext& state, const ModelDownloads& downloads);
// Downloads the insect index, swaps it into the running engine, releases the
// boxes the insect gate held back and resumes their classification.
Response install_insect_index(const ClassifyContext& state, ModelDownloads& downloads);

nlohmann::json breed_status(const ClassifyContext& state, const ModelDownloads& downloads);
// Downloads the breed model, attaches it to the loaded engine and starts the
// breed backfill.
Response install_breed(const ClassifyContext& state, ModelDownloads& downloads);
// {"labels": the breed labels in list order, "wolf": "wolf"}.
nlohmann::json breed_labels();

namespace classify_routes {
void register_routes(Router& router, const ClassifyContext& state, std::shared_ptr<ModelDownloads> downloads);
}

}  // namespace quillo_tauri::server
