// A small libcurl client for the server tests: one object = one
// connection that curl keeps alive between requests.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillo_test {

// The outcome of one request. When the transfer fails, `error` is set and `status` and
// `new_connections` stay 0, but `headers` and `body` may still hold what arrived before the
// failure.
struct Reply {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, last value
    std::string body;
    // Connections curl had to open for this transfer: 0 means it reused the one kept alive, 1 that
    // it opened a fresh one.
    long new_connections = 0;
    std::string error;  // curl's error text when the transfer failed

    // The lookup is exact, so `name` must be given in lower case. A missing header and one with an
    // empty value both come back empty; has_header() tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.contains(name); }
};

// Owns the curl handle and frees it in the destructor, so copying is deleted: two copies would
// clean up the same handle twice.
class Client {
public:
    explicit Client(std::uint16_t port) : port_(port), curl_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `headers` are raw lines ("Name: value"; "Name:" removes curl's own).
    Reply request(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                  const std::string& body = {}, long timeout_ms = 20000) {
        Reply r;
        CURL* c = curl_;
        // Drops every option of the previous request but keeps the live connection. Without it a
        // HEAD would leave its no-body setting on for the next request.
        curl_easy_reset(c);
        std::string url = fmt::format("http://127.0.0.1:{}{}", port_, path);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
        // Keeps curl from using signals for its timeouts, which matters in a process with several
        // threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        // HEAD needs curl's own no-body mode: sent as a mere custom method name, curl would wait
        // for a body that never comes.
        if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Every other method sends a body, even an empty one. The size is passed explicitly so
        // that NUL bytes survive, and curl does not copy the data: `body` has to live until the
        // transfer is over.
        if (method != "GET" && method != "HEAD") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        // curl keeps only the pointer to this list, so it is freed after the transfer and not
        // before. With no headers it stays null, which curl accepts.
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
        CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(list);
        // Only a failed transfer ends here. An HTTP error such as 404 is a completed transfer and
        // is reported through `status`.
        if (rc != CURLE_OK) {
            r.error = curl_easy_strerror(rc);
            return r;
        }
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &r.new_connections);
        return r;
    }

    Reply get(const std::string& path, const std::vector<std::string>& headers = {}) {
        return request("GET", path, headers);
    }

private:
    // May run several times per response, so it appends. Returning anything but the full size
    // would make curl abort the transfer.
    static size_t write_cb(char* p, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
    }
    // curl calls this once per header line, with the line ending included. "Content-Type:
    // text/html\r\n" is stored as "content-type" with the value "text/html"; the blank line that
    // ends the headers matches neither branch.
    static size_t header_cb(char* p, size_t size, size_t n, void* out) {
        std::string line(p, size * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            std::string value = line.substr(colon + 1);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
            (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
        } else if (line.starts_with("HTTP/")) {
            static_cast<std::map<std::string, std::string>*>(out)->clear();  // a new response (after 100)
        }
        return size * n;
    }

    std::uint16_t port_;
    CURL* curl_;
};

// A bare TCP connection to the server that has sent `bytes` (for requests
// curl would not send, or a client that hangs up); -1 on failure.
inline int send_raw(std::uint16_t port, const std::string& bytes) {
    // On success the open descriptor passes to the caller, who has to close it. A short write
    // counts as a failure, so a returned descriptor means that all of `bytes` was handed to the
    // kernel.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace quillo_test
