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
    // 1. The version that wrote the sidecar first, then every known one from
    // the newest down: a machine with several versions opens the newest.
    std::vector<std::uint32_t> versions;
    if (major) versions.push_back(*major);
    for (std::uint32_t n = 15; n >= 5; --n)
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
                    // Only a textual lr_id is read; other members are ignored.
                    const nlohmann::json* id = nullptr;
                    if (req.json && req.json->is_object()) {
                        const auto it = req.json->find("lr_id");
                        if (it != req.json->end() && it->is_string()) id = &*it;
                    }
                    if (id == nullptr) return Response::json({{"ok", false}, {"error", "lr_id"}}, 400);
                    // An unknown photo, no path or a failed read: no file to open.
                    std::optional<std::string> path;
                    {
                        auto reader = state.read_pool->lock();
                        auto stored = quillo_core::store::image_lr_path(*reader, id->get_ref<const std::string&>());
                        if (stored) path = *stored;
                    }
                    // Only an absolute stored path names a file to hand over.
                    if (!path || path->empty() || !fs::path(*path).is_absolute())
                        return Response::json({{"ok", false}, {"error", "no_file"}}, 404);
                    // No existence test: a file that has gone is refused by every
                    // version, and a test beforehand would only race its removal.
                    const fs::path file(quillo_core::path_text::path_bytes(*path));
                    auto app = open_photo_in_photolab(*state.images->launcher, file);
                    if (!app) return Response::json({{"ok", false}, {"error", "photolab_not_found"}}, 404);
                    return Response::json({{"ok", true}, {"app", *app}});
                }),
                RouteOptions().json());
}

}  // namespace source

}  // namespace quillo_tauri::server
