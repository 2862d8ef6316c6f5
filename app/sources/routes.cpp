/*
 * Binds the source endpoints to the functions that do their work, and adds the PhotoLab and system
 * link routes to the same router. A handler with a JSON body decodes it first and answers the
 * decoder's own error response when that fails, so the service functions receive typed values.
 * Paths the system would misread are turned away next, then the service is called and its result
 * becomes the response. Handlers run on the blocking pool and share nothing here beyond the
 * context they copied.
 */
#include "app/sources/routes.h"

#include "app/runtime/blocking_pool.h"
#include "app/http/extract.h"
#include "app/sources/add.h"
#include "app/sources/catalog_removal.h"
#include "app/sources/independent_routes.h"
#include "app/sources/source_report.h"
#include "app/sources/source_scope.h"
#include "core/support/applog.h"
#include "app/sources/photolab.h"
#include "app/sources/system_links.h"
#include "app/sources/scan_request.h"
#include "core/sources/path_text.h"

namespace quillo_tauri::server::source {

namespace ex = quillo_tauri::server::extract;

namespace {

// The system reads a path only up to a NUL: a dropped path holding one would
// name another file than the one sent. The whole drop is refused, as a
// folder is.
std::optional<Response> refuse_nul_paths(const IndependentAddBody& body) {
    // The first path that is refused decides the answer for the whole list. With three paths and a
    // NUL in the second, the reply is a 400 about the second, the third is not looked at and the
    // first is not acted on.
    for (const auto& path : body.paths)
        if (auto why = quillo_core::path_text::nul_refusal("paths", path)) return Response::text(400, *why);
    // None means the caller may go on. An empty list also ends here, so it is left to the service
    // behind the route.
    return std::nullopt;
}

}  // namespace

// Handlers that need the context capture it by value, so each keeps its own copy and does not
// depend on the caller's reference once this returns. The pool is dereferenced while registering,
// so `state.blocking` must be set before the call.
void register_routes(Router& router, const SourcesContext& state) {
    // Both touch the disk and the database: they run on the pool.
    router.post("/source/add", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<SourceAddBody>(req, decode_source_add_body);
                    if (!body) return body.error().response();
                    // The system reads a path only up to a NUL: the folder
                    // scanned would not be the one sent.
                    if (body->path)
                        if (auto why = quillo_core::path_text::control_char_refusal("path", *body->path))
                            return Response::text(400, *why);
                    // Reached with a path that passed the check or with no path at all, so
                    // `add_source` has to handle a body without one.
                    return Response::json(add_source(state, *body));
                }),
                RouteOptions().json());
    router.post("/source/scan", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<SourceScanBody>(req, decode_source_scan_body);
                    if (!body) return body.error().response();
                    // A scan that is refused still comes back as a JSON object with `ok` false,
                    // not as an error status. Only a body that does not decode leaves through the
                    // branch above.
                    return Response::json(handle_source_scan(state, *body));
                }),
                RouteOptions().json());

    // The dropped files. Each stats files or reads the database: on the pool.
    router.post("/source/classify-drop", blocking_handler(*state.blocking, [](Request& req) {
                    // No context is captured here: the classification works from the paths in the
                    // body and has no database handle to write through.
                    auto body = ex::json_as<IndependentAddBody>(req, decode_independent_add_body);
                    if (!body) return body.error().response();
                    if (auto refused = refuse_nul_paths(*body)) return std::move(*refused);
                    return Response::json(classify_drop(*body));
                }),
                RouteOptions().json());
    router.post("/source/independent/add", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<IndependentAddBody>(req, decode_independent_add_body);
                    if (!body) return body.error().response();
                    // Checked again although the same drop may have been classified before: this
                    // is a separate request with its own body, and nothing carries over from the
                    // earlier one.
                    if (auto refused = refuse_nul_paths(*body)) return std::move(*refused);
                    return Response::json(independent_add(state, *body));
                }),
                RouteOptions().json());
    router.get("/source/independent/last-drop", blocking_handler(*state.blocking, [state](Request&) {
                   return Response::json(independent_last_drop(state));
               }),
               RouteOptions().light());
    router.post("/source/independent/remove-photo", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<RemovePhotoBody>(req, decode_remove_photo_body);
                    if (!body) return body.error().response();
                    return Response::json(independent_remove_photo(state, *body));
                }),
                RouteOptions().json());

    // The per-source report. A failed read answers 500: a report of zeros
    // would look like a source with nothing left out.
    router.get("/source/report", blocking_handler(*state.blocking, [state](Request& req) {
                   auto catalog = req.query_value("catalog");
                   if (!catalog) return Response::text(400, "Failed to deserialize query string: missing field `catalog`");
                   auto report = source_report(state, std::string(*catalog));
                   if (!report) {
                       // The cause goes to the durable log only. The client gets a bare 500, so
                       // this line is where to look when a report fails.
                       quillo_core::applog::durable("source report: " + report.error().to_string());
                       return Response::internal_error();
                   }
                   return Response::json(*report);
               }));
    router.post("/source/report.csv", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<ReportCsvBody>(req, decode_report_csv_body);
                    if (!body) return body.error().response();
                    auto csv = source_report_csv(state, *body);
                    if (!csv) {
                        quillo_core::applog::durable("source report csv: " + csv.error().to_string());
                        return Response::internal_error();
                    }
                    // The type is set after `text` has built the response, so that the body is
                    // announced as CSV. With `no-store` no cache keeps a copy, and a later export
                    // shows the state of that moment.
                    Response r = Response::text(200, std::move(*csv));
                    r.set_header("Content-Type", "text/csv; charset=utf-8");
                    r.set_header("Cache-Control", "no-store");
                    return r;
                }),
                RouteOptions().json());

    // The scope picker walks the folder on every request.
    router.get("/source/scope/tree", blocking_handler(*state.blocking, [state](Request& req) {
                   auto name = req.query_value("name");
                   if (!name) return Response::text(400, "Failed to deserialize query string: missing field `name`");
                   // The tree is serialised by hand, hence the explicit type below. There is no
                   // failure branch: whatever `source_scope_tree` returns is sent with a 200, so a
                   // problem has to be expressed inside the tree.
                   Response r = Response::text(200, source_scope_tree(state, std::string(*name)).dump());
                   r.set_header("Content-Type", "application/json");
                   return r;
               }));
    router.get("/source/metadata/catchup", blocking_handler(*state.blocking, [state](Request&) {
                   return Response::json(source_metadata_catchup(state));
               }),
               RouteOptions().light());
    router.post("/source/metadata", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<SourceMetadataBody>(req, decode_source_metadata_body);
                    if (!body) return body.error().response();
                    return Response::json(source_metadata(state, *body));
                }),
                RouteOptions().json());
    // A whole source removed: long, and it holds the removal gate.
    router.post("/catalog/remove", blocking_handler(*state.blocking, [state](Request& req) {
                    // A single field needs no body struct: the lambda reads `name` straight into a
                    // string. It is passed on as sent, without the trimming that a scan request
                    // gives its name.
                    auto name = ex::json_as<std::string>(
                        req, [](const nlohmann::json& b) { return ex::field<std::string>(b, "name"); });
                    if (!name) return name.error().response();
                    return Response::json(catalog_remove(state, *name));
                }),
                RouteOptions().json());
    register_photolab_routes(router, state);
    register_system_link_routes(router, state);
}

}  // namespace quillo_tauri::server::source
