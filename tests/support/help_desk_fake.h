// A stand-in help desk on 127.0.0.1: keeps every request whole (head and
// body) and answers each with the scripted reply, by default 200. A silent
// reply reads the request and then answers nothing until the client hangs
// up or the server stops.
#pragma once

#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_listener.h"
#include "tests/support/test_support.h"

namespace quillo_test {

struct DeskReply {
    int status = 200;
    // Sent as a Location header when set.
    std::optional<std::string> location;
    bool silent = false;
};

struct DeskRequest {
    std::string head;
    std::string body;
    // The head's header value (case-insensitive name), if any.
    std::optional<std::string> header(std::string_view name) const {
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", pos + 2);
            const std::string line = head.substr(pos + 2, end - pos - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos && colon == name.size() &&
                strncasecmp(line.c_str(), std::string(name).c_str(), name.size()) == 0) {
                std::size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                return line.substr(v);
            }
            pos = end;
        }
        return std::nullopt;
    }
    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

class HelpDeskFake {
public:
    HelpDeskFake() = default;
    HelpDeskFake(const HelpDeskFake&) = delete;
    HelpDeskFake& operator=(const HelpDeskFake&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    void reply(DeskReply r) {
        std::lock_guard lock(mu_);
        reply_ = std::move(r);
    }
    std::vector<DeskRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve(int c) {
        auto head = LoopbackListener::read_head(c);
        if (!head) return;
        DeskRequest req;
        const auto end = head->text.find("\r\n\r\n") + 4;
        req.head = head->text.substr(0, end);
        req.body = head->text.substr(end);
        std::size_t want = 0;
        if (auto cl = req.header("Content-Length")) want = std::strtoull(cl->c_str(), nullptr, 10);
        char buf[65536];
        while (req.body.size() < want) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        DeskReply r;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(req));
            r = reply_;
        }
        if (r.silent) {
            // Wait for the client to give up (or the server to stop).
            while (!listener_.stopping()) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
            }
            return;
        }
        std::string answer = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nContent-Length: 2\r\n";
        if (r.location) answer += "Location: " + *r.location + "\r\n";
        answer += "Connection: close\r\n\r\nok";
        LoopbackListener::send_all(c, answer);
    }

    mutable std::mutex mu_;
    DeskReply reply_;
    std::vector<DeskRequest> requests_;
    // Last: stops and joins the connection threads before the rest goes.
    LoopbackListener listener_{[this](int c) { serve(c); }};
};

// [name, file name or null, content type or null, payload] of every part
// of a multipart/form-data request, as Python's e-mail package parses it
// (text parts read as UTF-8, file parts byte for byte as Latin-1); the
// payload of an application/zip part is its members' [[name, data], ...]
// as Python's zipfile reads them (CRCs checked). Null when Python fails.
inline nlohmann::json parse_multipart(const DeskRequest& req) {
    TempDir dir;
    const auto file = dir / "body";
    std::ofstream(file, std::ios::binary) << "Content-Type: " << req.header("Content-Type").value_or("") << "\r\n\r\n"
                                          << req.body;
    const char* script = R"(
import email, io, json, sys, zipfile
from email import policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.HTTP)
assert msg.is_multipart()
def payload(p):
    data = p.get_payload(decode=True)
    if p.get_content_type() == 'application/zip' and p.get('content-type'):
        z = zipfile.ZipFile(io.BytesIO(data))
        assert z.testzip() is None
        return [[i.filename, z.read(i).decode('latin-1')] for i in z.infolist()]
    return data.decode('latin-1' if p.get('content-type') else 'utf-8')
print(json.dumps([[p.get_param('name', header='content-disposition'), p.get_filename(),
                   p.get_content_type() if p.get('content-type') else None, payload(p)] for p in msg.iter_parts()]))
)";
    auto out = command_output({"python3", "-c", script, file.string()});
    if (!out) return nlohmann::json();
    return nlohmann::json::parse(*out);
}

}  // namespace quillo_test
