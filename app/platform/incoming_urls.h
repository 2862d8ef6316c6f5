// URLs handed to the application from outside: the stand-in for a custom
// URL scheme's deliveries. The running program listens on a Unix socket in
// the support folder (mode 0600); a second launch with URL arguments sends
// each one as a line and exits. A peer of another user is dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/support/error.h"

namespace quillo_tauri::platform {

class IncomingUrls {
public:
    using Handler = std::function<void(const std::string& url)>;

    // The longest line taken; a longer one ends its connection.
    static constexpr std::size_t kMaxLine = 8192;

    // `incoming-urls.sock` in the support folder.
    static std::filesystem::path default_socket_path();

    // Listens at `socket_path` and calls `on_url` for every line received,
    // on the listener's own thread. A socket file left by a program that is
    // gone is replaced; one another program listens on is an error.
    static quillo_core::Result<std::unique_ptr<IncomingUrls>> listen(const std::filesystem::path& socket_path,
                                                                    Handler on_url);
    ~IncomingUrls();
    IncomingUrls(const IncomingUrls&) = delete;
    IncomingUrls& operator=(const IncomingUrls&) = delete;

private:
    IncomingUrls(int fd, int wake_read, int wake_write, std::filesystem::path path, Handler on_url);
    void run();
    void serve(int conn);

    int fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::filesystem::path path_;
    Handler on_url_;
    std::thread thread_;
};

// Sends the URLs to the program listening at `socket_path`: true once sent,
// false when no program listens there.
quillo_core::Result<bool> send_incoming_urls(const std::filesystem::path& socket_path,
                                             const std::vector<std::string>& urls);

}  // namespace quillo_tauri::platform
