#include "app/sources/photolab.h"

#include <algorithm>
#include <vector>

#include "app/http/extract.h"
#include "app/images/images_state.h"
#include "app/runtime/blocking_pool.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/store/images.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace ex = extract;

std::optional<std::string> open_in_photolab(platform::Launcher& launcher, const fs::path& photo,
                                            std::optional<std::uint32_t> major) {
    // 1. The version that wrote the sidecar first, then every known one.
    std::vector<std::uint32_t> versions;
    if (major) versions.push_back(*major);
    for (std::uint32_t n = 5; n <= 15; ++n)
        if (n != major) versions.push_back(n);
    // The application reads the path as given: make it absolute, so a name
    // starting with "-" can never read as an option.
    std::error_code ec;
    const fs::path abs = fs::absolute(photo, ec);
    const std::string argument = ec ? photo.string() : abs.lexically_normal().string();
    // 2. The first version that opens the photo.
    for (const std::uint32_t n : versions) {
        const std::string id = "com.dxo.PhotoLab" + std::to_string(n);
        if (launcher.open_with_app(id, argument)) return id;
    }
    // 3. None did.
    return std::nullopt;
}

std::optional<std::string> open_photo_in_photolab(platform::Launcher& launcher, const fs::path& photo) {
    const auto info = quillo_core::dop::read_info_file(photo);
    return open_in_photolab(launcher, photo, info ? info->photolab_major : std::nullopt);
}

namespace source {

void register_photolab_routes(Router& router, const SourcesContext& state) {
    router.post("/photo/open-in-photolab", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = ex::json_as<std::optional<std::string>>(req, [](const nlohmann::json& b) {
                        return ex::optional_field<std::string>(b, "lr_id");
                    });
                    if (!body) return body.error().response();
                    if (!*body || (*body)->empty())
                        return Response::json({{"ok", false}, {"error", "lr_id"}}, 400);
                    std::optional<std::string> path;
                    {
                        auto reader = state.read_pool->lock();
                        auto stored = quillo_core::store::image_lr_path(*reader, **body);
                        if (!stored) return Response::internal_error();
                        path = *stored;
                    }
                    // Only an absolute stored path names a file to hand over.
                    if (!path || path->empty() || !fs::path(*path).is_absolute())
                        return Response::json({{"ok", false}, {"error", "no_file"}}, 404);
                    const fs::path file(quillo_core::path_text::path_bytes(*path));
                    std::error_code ec;
                    if (!fs::exists(file, ec)) return Response::json({{"ok", false}, {"error", "no_file"}}, 404);
                    auto app = open_photo_in_photolab(*state.images->launcher, file);
                    if (!app) return Response::json({{"ok", false}, {"error", "photolab_not_found"}}, 404);
                    return Response::json({{"ok", true}, {"app", *app}});
                }),
                RouteOptions().json());
}

}  // namespace source

}  // namespace quillo_tauri::server
