/*
 * Builds and edits replies, and carries each one from a handler to the exchange that delivers it.
 * Copies of a Responder share one exchange, whose atomic `answered` flag decides which of a direct
 * send, a timeout, an abandon or the exchange's own destructor settles the request. A mapped
 * Responder adds a chain of edits that the reply passes through before delivery.
 */
#include "app/http/http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/exchange.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

using quillo_core::taxonomy::iequals_ascii;

// The returned view points into `headers`, so it must not outlive a change to that list.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (iequals_ascii(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string_view> Request::query_value(std::string_view name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return std::string_view(it->second);
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    return r;
}

Response Response::json(const nlohmann::json& value, unsigned status) {
    Response r;
    r.status = status;
    // The replace handler swaps invalid UTF-8 for the replacement character; the strict default
    // would throw on such text.
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.headers.emplace_back("content-type", "application/json");
    return r;
}

Response Response::internal_error() { return json({{"error", "internal error"}}, 500); }

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response& Response::set_header(std::string_view name, std::string value) {
    remove_header(name);
    headers.emplace_back(std::string(name), std::move(value));
    return *this;
}

Response& Response::add_header(std::string_view name, std::string value) {
    headers.emplace_back(std::string(name), std::move(value));
    return *this;
}

void Response::remove_header(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals_ascii(h.first, name); });
}

void Response::gather_body() {
    if (!stream) return;
    body = read_all(*stream);
    stream.reset();
}

std::string read_all(BodyStream& stream) {
    std::string out;
    out.reserve(stream.size());
    // An empty piece is the end mark, so a stream must not give one midway.
    for (std::string_view piece; !(piece = stream.next()).empty();) out.append(piece);
    return out;
}

namespace detail {

Exchange::~Exchange() {
    // Setting the flag first means a request already sent or abandoned gets no second reply from
    // here.
    if (answered.exchange(true) || !deliver) return;
    quillo_core::applog::durable(fmt::format("http: {} {} was never answered; replying 500", request.method, request.path));
    try {
        deliver(Response::text(500, "internal error"));
    } catch (...) {
        // A destructor never throws: the line is a literal.
        quillo_core::log_caught("http: the 500 reply to an unanswered request");
    }
}

}  // namespace detail

Responder::Responder(std::shared_ptr<detail::Exchange> x) : x_(std::move(x)) {}

// The exchange on the flag lets one caller through, even when a handler and a timer race on
// different threads. Edits then run from the newest map() back to the oldest: with
// res.map(a).map(b), b sees the reply before a does.
bool Responder::send(Response response) const {
    if (!x_ || x_->answered.exchange(true)) return false;
    for (const detail::TransformNode* n = node_.get(); n; n = n->parent.get()) {
        try {
            n->fn(response);
        } catch (const std::exception& e) {
            // A failing edit is logged and skipped; the reply goes on with whatever that edit had
            // already changed.
            quillo_core::applog::durable(fmt::format("http: response layer failed: {}", e.what()));
        }
    }
    if (x_->deliver) x_->deliver(std::move(response));
    return true;
}

bool Responder::answered() const { return !x_ || x_->answered.load(); }

void Responder::expire_after(std::chrono::steady_clock::duration after, std::function<Response()> make) const {
    if (!x_ || !x_->arm_timer) return;
    // The timer keeps only a weak hold: a request answered in time leaves
    // nothing alive behind it.
    std::weak_ptr<detail::Exchange> weak = x_;
    // Kept so that a timeout reply passes through the same edits as a normal one.
    auto node = node_;
    x_->arm_timer(after, [weak, node, make = std::move(make)] {
        auto x = weak.lock();
        if (!x || x->answered.load()) return;
        Responder r(x);
        r.node_ = node;
        // The request may be answered between the check above and this call; send() settles that
        // race and drops the late reply.
        r.send(make());
    });
}

Responder Responder::map(std::function<void(Response&)> f) const {
    Responder r(x_);
    // The new node points to the current chain and leaves it untouched, so this responder and its
    // other copies keep their own edits.
    r.node_ = std::make_shared<const detail::TransformNode>(detail::TransformNode{std::move(f), node_});
    return r;
}

// Needs a Responder that holds an exchange; a default-constructed one has no request to return.
Request& Responder::request() const { return x_->request; }

CancelToken Responder::cancel_token() const {
    if (!x_) return {};
    // Shares the exchange's ownership: the flag lives as long as the token.
    return CancelToken(std::shared_ptr<const std::atomic<bool>>(x_, &x_->client_gone));
}

bool Responder::client_gone() const { return x_ && x_->client_gone.load(std::memory_order_relaxed); }

void Responder::abandon() const {
    // With the flag set, later sends return false and the destructor stays silent.
    if (x_) x_->answered.store(true);
}

Handler sync_handler(std::function<Response(Request&)> fn) {
    return [fn = std::move(fn)](Request& req, Responder res) { res.send(fn(req)); };
}

}  // namespace quillo_tauri::server
