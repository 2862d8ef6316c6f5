/*
 * Decides whether an Apple source can still be read by probing the Photos library with a few of
 * the catalog's identifiers, and asks the user for access to it. The sample read from the database
 * goes to `apple_source_online`, whose callers share one `AppleOnline` under its mutex: a fresh
 * answer returns at once, otherwise a detached thread probes while callers wait for a bounded
 * time. The access request is separate: it starts the prompt on the main thread and waits on a
 * channel for the reply.
 */
#include "app/photos/apple_online.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/photos/apple_photos.h"
#include "core/store/source_photos.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::apple_photos {

namespace {

constexpr std::uint32_t kSample = 24;

}  // namespace

std::vector<std::string> apple_online_sample(quillo_core::db::Connection& conn, const std::string& catalog) {
    auto ids = quillo_core::store::apple_lr_id_sample(conn, catalog, kSample);
    if (!ids) return {};
    std::vector<std::string> out;
    for (const auto& lr_id : *ids) out.push_back(asset_id(lr_id));
    return out;
}

bool apple_source_online(const std::shared_ptr<AppleOnline>& online, const std::shared_ptr<PhotoKitAccess>& access,
                         std::vector<std::string> sample) {
    if (sample.empty()) return true;
    if (!online || !access) return true;
    std::unique_lock lock(online->mu);
    const auto known_at = online->at;
    const bool known = online->answer;
    const auto now = std::chrono::steady_clock::now();
    if (known_at && now - *known_at < online->fresh) return known;

    // One probe at a time: a slow library would otherwise gather a thread
    // per caller. A caller finding one running waits on it instead.
    const std::uint64_t seen = online->probes_finished;
    if (!online->probing) {
        online->probing = true;
        try {
            // The thread owns copies of both shared pointers, so it can outlive a caller that
            // stops waiting. It needs the mutex to publish, and the caller holds that until
            // `wait_for` releases it, so the result cannot slip past the wait.
            std::thread([online, access, sample = std::move(sample)] {
                pthread_setname_np(pthread_self(), "apple-online");
                bool answer = true;
                try {
                    const auto n = access->count_present(sample);
                    // Only a definite count of zero means offline: 0 gives false, while 3, no
                    // count or an exception leave true, which is then cached like any other
                    // answer.
                    answer = !(n && *n == 0);
                } catch (const std::exception& e) {
                    quillo_core::applog::durable(fmt::format("apple-online: probe failed: {}", e.what()));
                } catch (...) {
                    quillo_core::applog::durable("apple-online: probe failed");
                }
                {
                    std::lock_guard l(online->mu);
                    online->at = std::chrono::steady_clock::now();
                    online->answer = answer;
                    online->probing = false;
                    ++online->probes_finished;
                }
                online->done.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // Reset here, or later callers would wait on a probe that never started.
            online->probing = false;
            return known_at ? known : true;
        }
    }
    // Comparing the counter with `seen` filters spurious wake-ups, and still holds if another
    // probe has begun by the time this caller wakes.
    if (online->done.wait_for(lock, online->wait, [&] { return online->probes_finished != seen; }))
        return online->answer;
    return known_at ? known : true;
}

bool apple_photo_access(const std::shared_ptr<PhotoKitAccess>& access, platform::WindowShell& shell, std::chrono::milliseconds wait) {
    const int status = access->authorization_status();
    dbg_log(fmt::format("apple_photo_access: ENTER status={} is_authorized={} is_undetermined={}", status,
                        is_granted(status), status == platform::kAuthNotDetermined));
    const int again = access->authorization_status();
    if (is_granted(again)) {
        dbg_log("apple_photo_access: already authorized → true");
        return true;
    }
    if (again != platform::kAuthNotDetermined) {
        dbg_log("apple_photo_access: status determined-but-not-authorized → false (Settings only)");
        return false;
    }
    // Shared with the closure, so a reply arriving after the wait has timed out still finds its
    // channel alive.
    auto reply = std::make_shared<Channel<bool>>(1);
    const bool dispatched = shell.run_on_main_thread([access, reply] { access->begin_authorization(reply); });
    dbg_log(fmt::format("apple_photo_access: run_on_main_thread dispatched ok={}", dispatched));
    if (!dispatched) return false;
    // A timeout counts as a refusal for this call.
    const bool granted = reply->recv_for(wait).value_or(false);
    reply->close();
    dbg_log(fmt::format("apple_photo_access: RESULT granted={} status_now={}", granted,
                        access->authorization_status()));
    return granted;
}

}  // namespace quillo_tauri::server::apple_photos
