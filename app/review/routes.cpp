/*
 * Binds three read endpoints to their handlers and decides where each one runs. The detections
 * listing gets the responder itself, while the photo-id and no-detections handlers run as jobs on
 * the blocking pool and return the response that the job sends. In those two jobs an exception
 * ends in a logged failure and an error reply, so the request is still answered.
 */
#include "app/review/routes.h"

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/extract.h"
#include "app/review/listing.h"
#include "app/review/photo_ids.h"
#include "app/runtime/blocking_pool.h"
#include "app/review/review_context.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::detections {

using nlohmann::json;

namespace {

// The exception's text goes to the log alone; the client gets a plain internal error.
Response task_failure(const Request& req, const std::exception& e) {
    quillo_core::applog::durable(fmt::format("{} {} failed: {}", req.method, req.path, e.what()));
    return Response::internal_error();
}

}  // namespace

// Each route captures its own copy of the context, whose shared pointers keep the pools and caches
// alive after this call returns.
void register_routes(Router& router, const ReviewContext& state) {
    router.get("/detections", [state](Request& req, Responder res) { handle_detections(state, req, std::move(res)); });
    router.get("/image-ids", [state](Request&, Responder res) {
        state.blocking->spawn(res, [state, res] {
            try {
                res.send(handle_image_ids(state, res.request()));
            } catch (const std::exception& e) {
                res.send(task_failure(res.request(), e));
            }
        });
    });
    router.post("/images/no-detections",
                extract::with_json<std::vector<std::string>>(
                    decode_no_detections_body,
                    [state](Request&, std::vector<std::string> ids, Responder res) {
                        // An empty list is answered here with an empty `images` array, without
                        // taking up a pool job.
                        if (ids.empty()) {
                            res.send(Response::json({{"images", json::array()}}));
                            return;
                        }
                        state.blocking->spawn(res, [state, ids = std::move(ids), res] {
                            try {
                                res.send(handle_no_detections(state, ids));
                            } catch (const std::exception& e) {
                                res.send(task_failure(res.request(), e));
                            }
                        });
                    }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::detections
