// The album listing when the library cannot be listed: the route must not
// answer an empty success, which the picker would show as a library
// without albums. The library here fails on purpose mid-listing, something
// the manifest stand-in cannot be made to do.
#include "app/photos/apple_routes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/platform/launcher.h"
#include "tests/app/photos/photos_standin.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
namespace platform = quillo_tauri::platform;
namespace ap = quillo_tauri::server::apple_photos;

// The stand-in library, except that listing its collections fails.
class FailingListing final : public platform::PhotoKit {
public:
    // Shares ownership of the wrapped library, so the caller can go on using its own pointer
    // beside the wrapper, as the album test does with kit.
    explicit FailingListing(std::shared_ptr<platform::PhotoKit> inner) : inner_(std::move(inner)) {}
    // Forwarded so that the access check still sees the manifest's status 3 and the route gets as
    // far as the listing. A refusal here would exercise another path.
    int authorization_status() override { return inner_->authorization_status(); }
    void request_authorization(std::function<void(int)> h) override { inner_->request_authorization(std::move(h)); }
    std::vector<platform::PkAsset> fetch_images() override { return inner_->fetch_images(); }
    std::vector<platform::PkAsset> fetch_assets(std::span<const std::string> ids) override {
        return inner_->fetch_assets(ids);
    }
    // The one method that does not forward. It throws and does not return an empty vector, because
    // an empty vector is what a library without albums gives.
    std::vector<platform::PkCollection> top_level_collections() override {
        throw std::runtime_error("collections fetch failed");
    }
    std::vector<platform::PkCollection> collections_in(const std::string& id) override {
        return inner_->collections_in(id);
    }
    std::vector<platform::PkCollection> fetch_albums(std::span<const std::string> ids) override {
        return inner_->fetch_albums(ids);
    }
    std::vector<std::string> album_members(const std::string& id) override { return inner_->album_members(id); }
    // The handler is passed on unwrapped and the returned number is the inner library's own, which
    // is why cancel_image_request can hand its argument straight through.
    std::int64_t request_image(const std::string& id, std::uint32_t side, const platform::PkImageOptions& o,
                               bool caching, platform::PkImageHandler h) override {
        return inner_->request_image(id, side, o, caching, std::move(h));
    }
    void cancel_image_request(std::int64_t r) override { inner_->cancel_image_request(r); }
    void request_image_data(const std::string& id,
                            const std::function<void(const std::vector<std::uint8_t>*)>& h) override {
        inner_->request_image_data(id, h);
    }
    std::vector<int> resource_types(const std::string& id) override { return inner_->resource_types(id); }
    void start_caching(std::span<const std::string> ids, std::uint32_t side, const platform::PkImageOptions& o) override {
        inner_->start_caching(ids, side, o);
    }
    void stop_caching(std::span<const std::string> ids, std::uint32_t side, const platform::PkImageOptions& o) override {
        inner_->stop_caching(ids, side, o);
    }
    bool perform_changes(const platform::PkChangeBlock& b) override { return inner_->perform_changes(b); }

private:
    // Must not be null: the forwarding methods use it unchecked. The test asserts on kit before it
    // builds a wrapper.
    std::shared_ptr<platform::PhotoKit> inner_;
};

TEST(AppleAlbumsRoute, FailedListingIsAnErrorNotAnEmptyLibrary) {
    quillo_test::TempDir dir;
    // Full access, one asset and one album holding it, so a healthy listing has exactly one album
    // to return.
    const json manifest = {{"status", 3},
                           {"assets", {{{"id", "AAAA/L0/001"}, {"width", 1600}, {"height", 1067}}}},
                           {"collections", {{{"id", "A1"}, {"title", "Birds"}, {"members", {"AAAA/L0/001"}}}}}};
    auto kit = quillo_test::load_standin(dir.path(), manifest);
    ASSERT_TRUE(kit);

    ap::PhotoKitAccess healthy(kit);
    // The control: the same library listed without the wrapper succeeds, so the failure below can
    // come from nothing but the throwing call.
    const auto ok = ap::handle_apple_albums(healthy);
    EXPECT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_EQ(ok["albums"].size(), 1u) << ok.dump();

    ap::PhotoKitAccess failing(std::make_shared<FailingListing>(kit));
    // The whole object is compared, so an added albums key would fail the test even with an empty
    // list. The handler has to catch the exception itself, and its text does not appear in the
    // answer.
    EXPECT_EQ(json(ap::handle_apple_albums(failing)), json({{"ok", false}, {"error", "apple_listing_failed"}}));
}

TEST(AppleOpenPhotos, AsksTheLauncherForPhotosAndAnswersOkEitherWay) {
    platform::RecordingLauncher launcher;  // Photos not installed: open_app answers false
    EXPECT_EQ(json(ap::handle_apple_open_photos(&launcher)), json({{"ok", true}}));
    // The reply is the same whether the app opened or not, so the launcher's own record is needed
    // to show that it was asked.
    EXPECT_EQ(launcher.apps_opened(), std::vector<std::string>{"Photos"});
    // A null launcher is allowed, so the handler must check the pointer before it uses it.
    EXPECT_EQ(json(ap::handle_apple_open_photos(nullptr)), json({{"ok", true}}));
}

}  // namespace
