// The middleware every route passes, outermost first:
//   1. browser guard (`garde_navigateur`): loopback Host, shell Origin, no
//      cross-site page → else 403 "forbidden";
//   2. cross-origin rules for the shell's origins (exposes x-quillo-stale);
//   3. gzip of bodies over 1 KiB when the client accepts it;
//   4. request log (a hook the request journal connects to);
//   5. local token guard (local_auth.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/http.h"
#include "app/http/refusal_log.h"

namespace quillo_tauri::server {

// The window shell's own origins; the development server's (port 1420)
// only when QUILLO_DEV is set.
class ShellOrigins {
public:
    static ShellOrigins from_env();
    explicit ShellOrigins(bool dev);
    bool contains(std::string_view origin) const;
    const std::vector<std::string>& list() const { return origins_; }

private:
    std::vector<std::string> origins_;
};

// Host header reduced to its host: trimmed, lower-cased, numeric port and
// IPv6 brackets removed.
std::string normalize_host(std::string_view host);

// The browser guard's test: loopback Host (if present), shell Origin (if
// present), and no cross-site page request unless it comes from the shell.
bool appel_admis(const Request& req, const ShellOrigins& origins);

Middleware garde_navigateur(ShellOrigins origins, std::shared_ptr<RefusalLog> refusals = nullptr);
Middleware cross_origin(ShellOrigins origins);

inline constexpr std::size_t kGzipAbove = 1024;
Middleware compression(std::size_t above = kGzipAbove);

// One finished request, as the request log hands it to the journal.
struct RequestRecord {
    std::string method;
    std::string path;
    unsigned status = 0;
    double millis = 0;
    std::int64_t started_unix_ms = 0;
};
// Called once per answered request, on the thread that answered it (an
// I/O thread or a blocking task): it must be thread-safe and quick.
using RequestLogHook = std::function<void(const RequestRecord&)>;
Middleware request_log(RequestLogHook hook);

struct MiddlewareConfig {
    ShellOrigins origins = ShellOrigins::from_env();
    std::string token;  // the installation's token (local_auth::token())
    RequestLogHook on_request;
    std::size_t gzip_above = kGzipAbove;
    // Where the guards log what they refuse; one is made when none is given.
    std::shared_ptr<RefusalLog> refusals = nullptr;
};

// The five layers in order.
std::vector<Middleware> standard_middleware(MiddlewareConfig config);

}  // namespace quillo_tauri::server
