// The request, response and responder types every handler and middleware
// sees. They carry no Beast types, so handler files compile without the
// protocol headers; only server.cpp speaks HTTP on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillo_tauri::server {

// Header names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct RouteEntry;

// Decoded query pairs; every key appears once (duplicates are refused).
using QueryMap = std::map<std::string, std::string, std::less<>>;
// Decoded path parameters by name.
using PathParams = std::map<std::string, std::string, std::less<>>;

struct Request {
    std::string method;  // upper case as received ("GET", "HEAD", ...)
    std::string target;  // raw request target
    std::string path;    // raw path part of the target
    std::string raw_query;
    Headers headers;
    std::string body;
    std::string remote_addr;

    // Filled by the server before the chain runs.
    PathParams params;
    QueryMap query;
    // Set when the route reads a JSON body (parsed before the handler).
    std::shared_ptr<const nlohmann::json> json;
    // The matched route, or null for an unknown path or method.
    const RouteEntry* route = nullptr;

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // A path parameter's decoded text, or empty when absent.
    std::string_view param(std::string_view name) const;
    // A query value, or none.
    std::optional<std::string_view> query_value(std::string_view name) const;
};

// A reply body produced piece by piece while it is written to the client,
// for replies of hundreds of megabytes: gathering them into one text first
// would cost as much memory again and a copy of every byte. Its length is
// known before the first piece, so the reply is framed by Content-Length
// like any other and its bytes are those the text would hold.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The whole body's length in bytes.
    virtual std::size_t size() const = 0;
    // The next bytes, valid until the next call; empty once every byte has
    // been given.
    virtual std::string_view next() = 0;
};

// Every byte `stream` has left, as one text.
std::string read_all(BodyStream& stream);

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is this stream's bytes (and `body` is empty).
    std::shared_ptr<BodyStream> stream;

    // Plain text, "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);
    // "application/json"; the body is the value's compact dump.
    static Response json(const nlohmann::json& value, unsigned status = 200);
    // No body.
    static Response empty(unsigned status);
    // 500 {"error": "internal error"}: what a JSON route answers when it
    // fails inside. The cause (database text, exception messages) goes to
    // the durable log, never to the client.
    static Response internal_error();

    // Replaces every value of the header.
    Response& set_header(std::string_view name, std::string value);
    // Appends a value (for headers such as Vary that may repeat).
    Response& add_header(std::string_view name, std::string value);
    void remove_header(std::string_view name);
    // The body's length, whichever form it has.
    std::size_t body_size() const { return stream ? stream->size() : body.size(); }
    // Turns a streamed body into `body`, for a step that needs all of it.
    void gather_body();
    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

namespace detail {
struct Exchange;
struct TransformNode;
}  // namespace detail

// Says whether the client of a request has gone (closed or reset its
// connection) while the request waited or ran. Long work checks it between
// steps and stops early: nobody would read its answer. A default token is
// never cancelled.
class CancelToken {
public:
    CancelToken() = default;
    explicit CancelToken(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    bool cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<const std::atomic<bool>> flag_;
};

// The one-shot answer channel of a request.
//
// A handler may answer at once or keep a copy and answer later from any
// thread: a deferred request holds no thread while it waits. The first
// `send` wins; later ones are ignored. The Request stays valid while any
// copy of its Responder lives. If every copy is dropped unanswered, the
// client gets a 500 so its connection is not left hanging.
class Responder {
public:
    Responder() = default;

    // Answers the request; returns false when it had already been answered.
    bool send(Response response) const;
    bool answered() const;

    // Arms a timer on the server: when it fires and the request is still
    // unanswered, `make()` answers it (a long poll's timeout reply).
    void expire_after(std::chrono::steady_clock::duration after,
                      std::function<Response()> make) const;

    // A responder whose responses pass through `f` before going on through
    // this one (how middleware edits every reply, deferred or not).
    Responder map(std::function<void(Response&)> f) const;

    Request& request() const;

    // Cancelled once the request's client has gone.
    CancelToken cancel_token() const;
    bool client_gone() const;
    // Ends a request whose client has gone without answering it (and
    // without the 500 an unanswered request would get).
    void abandon() const;

    // Built by the server (and by tests of middleware).
    explicit Responder(std::shared_ptr<detail::Exchange> x);

private:
    std::shared_ptr<detail::Exchange> x_;
    std::shared_ptr<const detail::TransformNode> node_;
};

// A route handler. It answers through the Responder, now or later.
using Handler = std::function<void(Request&, Responder)>;

// A middleware layer: inspects the request, then either answers itself or
// calls `next` (possibly with a mapped responder).
using Next = std::function<void(Request&, Responder)>;
using Middleware = std::function<void(Request&, Responder, const Next&)>;

// Runs a synchronous handler inline on the I/O thread (only for work that
// never blocks: no database, no files).
Handler sync_handler(std::function<Response(Request&)> fn);

}  // namespace quillo_tauri::server
