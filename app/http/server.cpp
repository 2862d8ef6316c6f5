#include "app/http/server.h"
#include "app/http/reason_phrase.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "app/http/exchange.h"
#include "app/http/extract.h"
#include "app/http/port_holder.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace applog = quillo_core::applog;

class Session;

namespace {

using Executor = net::any_io_executor;
using AcceptStrand = net::strand<net::io_context::executor_type>;

// What outlives the server object: the I/O contexts and the gate that says
// whether posting to them is still allowed. Responders held anywhere keep it.
//
// One context per I/O thread, each connection on one of them: the threads
// never contend for one scheduler's lock, which at tens of thousands of
// small requests a second costs more than the requests.
struct Core {
    std::vector<std::unique_ptr<net::io_context>> iocs;
    std::atomic<std::size_t> next{0};
    std::shared_mutex gate;

    // The context of the next connection, in turn.
    net::io_context& pick() { return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }
    bool alive = true;

    template <class F>
    void post(const Executor& ex, F&& f) {
        std::shared_lock lock(gate);
        if (!alive) return;
        net::post(ex, std::forward<F>(f));
    }
};

// Where a connection takes its answers: cleared when the connection ends.
struct Outlet {
    std::mutex mu;
    std::optional<Executor> ex;
    std::weak_ptr<Session> session;
};

constexpr std::size_t kDrainLimit = 8u << 20;

// The body of a reply whose bytes a BodyStream gives as they are written:
// Beast asks for each piece once the one before it is on the wire.
struct StreamBody {
    using value_type = std::shared_ptr<BodyStream>;

    static std::uint64_t size(const value_type& stream) { return stream->size(); }

    class writer {
    public:
        using const_buffers_type = net::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& stream) : stream_(*stream) {}

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            const std::string_view piece = stream_.next();
            if (piece.empty()) return boost::none;
            return std::make_pair(net::const_buffer(piece.data(), piece.size()), true);
        }

    private:
        BodyStream& stream_;
    };
};

// The answer to a client that arrives while every connection is busy with a
// request: written straight to the socket, which then closes.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\nserver busy";

// Open connections allowed: the configured cap, and never more than half
// the descriptors the process may open, so files, the database and the
// models keep the rest.
std::size_t connection_cap(std::size_t configured) {
    std::size_t cap = std::max<std::size_t>(configured, 1);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        cap = std::min<std::size_t>(cap, std::max<rlim_t>(rl.rlim_cur / 2, 1));
    return cap;
}

using Clock = std::chrono::steady_clock;

// Now, in steady-clock ticks, never 0 (0 marks "not in that phase").
std::int64_t now_ticks() { return std::max<std::int64_t>(Clock::now().time_since_epoch().count(), 1); }

// How long a connection lingers after an answer that closes it, reading and
// dropping what its client still sends, so the answer is read rather than
// reset; at most this long in all, however slowly the client sends.
constexpr auto kLinger = std::chrono::seconds(2);

// Why a connection may give way to a newcomer at the cap, and how readily:
// the lowest rank goes first, then the lowest key (the oldest stamp, or the
// lowest body rate).
struct GiveWay {
    enum class Phase { lingering, idle, slow_body };
    Phase phase;
    int rank;
    double key;
    std::int64_t stamp;  // the phase's start, which a claim clears
};

}  // namespace


struct HttpServer::Impl {
    Router router;
    std::vector<Middleware> middleware;
    ServerOptions options;
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::optional<AcceptStrand> accept_strand;
    std::optional<tcp::acceptor> acceptor;
    // Keeps the I/O threads running while answers are still awaited and no
    // socket operation is pending (during a graceful stop).
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::uint16_t bound_port = 0;
    bool started = false;
    bool stopped = false;
    std::atomic<bool> stopping{false};

    std::mutex sessions_mu;
    std::condition_variable sessions_cv;
    // Open connections. The map owns them: a connection whose request is
    // with a handler has no pending I/O holding it.
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
    std::size_t max_connections = 0;  // set by start()

    Impl(Router r, std::vector<Middleware> m, ServerOptions o)
        : router(std::move(r)), middleware(std::move(m)), options(std::move(o)) {
        // Half the cores: the requests' own work runs on the blocking pool,
        // and the models and the interface need the rest.
        std::size_t n = options.io_threads;
        if (n == 0) n = std::max(2u, std::thread::hardware_concurrency() / 2);
        for (std::size_t i = 0; i < n; ++i) core->iocs.push_back(std::make_unique<net::io_context>(1));
    }

    void accept();
    // At the cap: closes the connection that gives way most readily (see
    // ServerOptions::max_connections) to make room, or, when none may, tells
    // the newcomer so and closes it. Returns whether `socket` may become a
    // connection.
    bool make_room(tcp::socket& socket);
    void run_chain(std::size_t i, Request& req, Responder res);
    void terminal(Request& req, Responder res);
    void stop();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, HttpServer::Impl& server)
        : stream_(std::move(socket)), server_(server) {}

    ~Session() {
        // Exchanges may outlive the connection (and the I/O context): they
        // must not keep its executor.
        std::lock_guard lock(outlet_->mu);
        outlet_->ex.reset();
    }

    void start() {
        mark_idle();
        outlet_->ex.emplace(stream_.get_executor());
        outlet_->session = weak_from_this();
        {
            std::lock_guard lock(server_.sessions_mu);
            server_.sessions.emplace(this, shared_from_this());
        }
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

    // Called on the session's strand when the server stops.
    void on_stop() {
        if (state_ == State::reading_header) {
            close();
        } else {
            close_after_ = true;
        }
    }

    Executor executor() { return stream_.get_executor(); }

    // Whether and how readily the connection may give way to a newcomer at
    // the cap. Read off its strand: each phase's stamp is an atomic.
    std::optional<GiveWay> give_way(std::int64_t now, std::int64_t slow_after, std::uint64_t slow_rate) const {
        const bool shown_token = authenticated_.load(std::memory_order_relaxed);
        if (const auto t = linger_since_.load(std::memory_order_relaxed); t != 0)
            return GiveWay{GiveWay::Phase::lingering, 0, static_cast<double>(t), t};
        if (const auto t = idle_since_.load(std::memory_order_relaxed); t != 0)
            return GiveWay{GiveWay::Phase::idle, shown_token ? 2 : 1, static_cast<double>(t), t};
        if (const auto t = body_since_.load(std::memory_order_relaxed); t != 0 && now - t >= slow_after) {
            const double secs = std::chrono::duration<double>(Clock::duration(now - t)).count();
            const double rate = static_cast<double>(body_bytes_.load(std::memory_order_relaxed)) / secs;
            if (rate < static_cast<double>(slow_rate))
                return GiveWay{GiveWay::Phase::slow_body, shown_token ? 4 : 3, rate, t};
        }
        return std::nullopt;
    }

    // Takes the connection out of the choice for the next newcomer, so each
    // one at the cap makes room of its own; false when it has left that
    // phase meanwhile.
    bool claim(const GiveWay& g) {
        std::int64_t stamp = g.stamp;
        return phase_stamp(g.phase).compare_exchange_strong(stamp, 0);
    }

    // Called on the session's strand: closes the connection if it is still
    // in the phase it was claimed in (a request that arrived meanwhile, or a
    // body that ended, goes on).
    void evict(GiveWay::Phase phase) {
        const State in = phase == GiveWay::Phase::lingering ? State::draining
                         : phase == GiveWay::Phase::idle    ? State::reading_header
                                                            : State::reading_body;
        if (state_ == in) close();
    }

    void deliver(Response&& r) {
        if (state_ != State::handling) return;
        write_response(std::move(r));
    }

private:
    enum class State { reading_header, reading_body, handling, writing, draining, closed };

    std::atomic<std::int64_t>& phase_stamp(GiveWay::Phase phase) {
        switch (phase) {
            case GiveWay::Phase::lingering: return linger_since_;
            case GiveWay::Phase::idle: return idle_since_;
            case GiveWay::Phase::slow_body: break;
        }
        return body_since_;
    }

    void read_header() {
        if (server_.stopping.load()) {
            close();
            return;
        }
        state_ = State::reading_header;
        mark_idle();
        hparser_.emplace();
        hparser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
        // The route's limit is applied once the route is known.
        hparser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(server_.options.idle_timeout);
        http::async_read_header(stream_, buffer_, *hparser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        idle_since_.store(0, std::memory_order_relaxed);
        if (ec) {
            if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
                ec == net::error::operation_aborted || ec == net::error::connection_reset) {
                close();
            } else {
                keep_alive_ = false;
                state_ = State::handling;
                write_response(Response::text(400, "bad request"));
            }
            return;
        }
        auto& h = hparser_->get();
        keep_alive_ = h.keep_alive();
        std::string_view target(h.target().data(), h.target().size());
        std::string_view method(h.method_string().data(), h.method_string().size());
        head_ = method == "HEAD";
        if (target.empty() || target.front() != '/') {
            keep_alive_ = false;
            state_ = State::handling;
            write_response(Response::text(400, "bad request"));
            return;
        }
        if (!sound_framing(h)) {
            keep_alive_ = false;
            state_ = State::handling;
            write_response(Response::text(400, "bad request"));
            return;
        }
        auto qpos = target.find('?');
        std::string_view path = target.substr(0, qpos);
        match_ = server_.router.match(method, path);
        limit_ = match_.route ? match_.route->body_limit() : kDefaultBodyLimit;

        // The request as its headers give it; the body joins it once read.
        pending_ = Request{};
        pending_.method = std::string(method);
        pending_.target = std::string(target);
        pending_.path = std::string(path);
        if (qpos != std::string_view::npos) pending_.raw_query = std::string(target.substr(qpos + 1));
        pending_.headers.reserve(16);
        for (const auto& f : h) pending_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        pending_.route = match_.kind == RouteMatch::found ? match_.route : nullptr;

        // A body is read only for a request its headers admit: one refused
        // on them (no token where the route needs it) is answered at once
        // and its connection closed, so no client without the token holds a
        // connection by sending its body slowly.
        const HeaderVerdict verdict =
            server_.options.header_check ? server_.options.header_check(pending_) : HeaderVerdict::open;
        if (verdict == HeaderVerdict::authenticated) authenticated_.store(true, std::memory_order_relaxed);
        const bool has_body = hparser_->chunked() || hparser_->content_length().value_or(0) > 0;
        if (verdict == HeaderVerdict::refused && has_body) {
            keep_alive_ = false;
            hparser_.reset();
            stream_.expires_never();
            dispatch();
            return;
        }
        if (auto cl = hparser_->content_length(); cl && *cl > limit_) {
            reject_body();
            return;
        }
        auto expect = h[http::field::expect];
        if (!expect.empty() &&
            quillo_core::taxonomy::iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            stream_.expires_after(server_.options.write_timeout);
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void mark_idle() { idle_since_.store(now_ticks(), std::memory_order_relaxed); }

    // Headers whose meaning is ambiguous between two readers of the request:
    // a transfer coding that does not end in chunked leaves the body's
    // length unknown, and a second Host leaves the target's host open.
    bool sound_framing(const http::request<http::empty_body>& h) const {
        if (h.find(http::field::transfer_encoding) != h.end() && !hparser_->chunked()) return false;
        if (h.count(http::field::host) > 1) return false;
        return true;
    }

    void read_body() {
        state_ = State::reading_body;
        body_deadline_ = Clock::now() + server_.options.body_timeout;
        body_bytes_.store(0, std::memory_order_relaxed);
        body_since_.store(now_ticks(), std::memory_order_relaxed);
        if (const auto length = hparser_->content_length(); length && !hparser_->chunked()) {
            hparser_.reset();
            read_sized_body(*length);
            return;
        }
        bparser_.emplace(std::move(*hparser_));
        hparser_.reset();
        bparser_->body_limit(limit_);
        read_more_body();
    }

    // A body of a declared length (within the route's limit, checked on the
    // headers) goes straight into the request, each read taking all the
    // socket holds rather than the parser's pieces of at most 64 KB. The
    // bytes read with the headers come first; any past the body stay for
    // the next request.
    void read_sized_body(std::uint64_t length) {
        sized_body_.resize(static_cast<std::size_t>(length));
        const std::size_t early = std::min<std::size_t>(buffer_.size(), sized_body_.size());
        net::buffer_copy(net::buffer(sized_body_.data(), early), buffer_.data(), early);
        buffer_.consume(early);
        sized_got_ = early;
        body_bytes_.store(early, std::memory_order_relaxed);
        stream_.expires_never();
        body_due_ = std::min(Clock::now() + server_.options.body_stall_timeout, body_deadline_);
        read_more_sized();
    }

    void read_more_sized() {
        if (sized_got_ == sized_body_.size()) {
            if (body_watched_) {
                body_watched_ = false;
                body_timer_.cancel();
            }
            body_since_.store(0, std::memory_order_relaxed);
            pending_.body = std::move(sized_body_);
            sized_body_ = {};
            dispatch();
            return;
        }
        // Watched from the first read that may wait: a body that came with
        // its headers needs no timer.
        if (!body_watched_) {
            body_watched_ = true;
            watch_body();
        }
        stream_.socket().async_read_some(
            net::buffer(sized_body_.data() + sized_got_, sized_body_.size() - sized_got_),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->sized_got_ += n;
                self->body_bytes_.fetch_add(n, std::memory_order_relaxed);
                if (ec) {
                    if (self->body_watched_) {
                        self->body_watched_ = false;
                        self->body_timer_.cancel();
                    }
                    self->sized_body_ = {};
                    return self->on_body(ec);
                }
                // Progress moves the stall limit on; the timer itself is
                // left alone and finds the later limit when it fires.
                self->body_due_ = std::min(Clock::now() + self->server_.options.body_stall_timeout,
                                           self->body_deadline_);
                self->read_more_sized();
            });
    }

    // The stall and overall limits of a body read by `read_sized_body`: one
    // wait at a time, until `body_due_`, which reads may have moved on
    // meanwhile; a body still unread then ends its connection.
    void watch_body() {
        body_timer_.expires_at(body_due_);
        body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->body_watched_) return;
            if (Clock::now() < self->body_due_) return self->watch_body();
            self->body_watched_ = false;
            beast::error_code ignored;
            self->stream_.socket().cancel(ignored);
            self->close();
        });
    }

    // A piece at a time, so the progress is known: the body must end within
    // body_timeout and never pause for body_stall_timeout.
    void read_more_body() {
        if (bparser_->is_done()) {
            on_body({});
            return;
        }
        stream_.expires_at(std::min(Clock::now() + server_.options.body_stall_timeout, body_deadline_));
        http::async_read_some(stream_, buffer_, *bparser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                  self->body_bytes_.fetch_add(n, std::memory_order_relaxed);
                                  if (ec) return self->on_body(ec);
                                  self->read_more_body();
                              });
    }

    // The body is over the route's limit: answer 413, then close without
    // reading the rest.
    void reject_body() {
        keep_alive_ = false;
        state_ = State::handling;
        write_response(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    }

    void on_body(beast::error_code ec) {
        body_since_.store(0, std::memory_order_relaxed);
        if (ec == http::error::body_limit) {
            reject_body();
            return;
        }
        if (ec) {
            close();
            return;
        }
        stream_.expires_never();
        auto msg = bparser_->release();
        bparser_.reset();
        pending_.body = std::move(msg.body());
        dispatch();
    }

    // Runs the middleware chain and the handler over the request read.
    void dispatch() {
        auto x = std::make_shared<detail::Exchange>();
        x->request = std::move(pending_);
        Request& req = x->request;
        if (!remote_addr_) {
            beast::error_code rec;
            auto remote = stream_.socket().remote_endpoint(rec);
            remote_addr_ = rec ? std::string() : remote.address().to_string();
        }
        req.remote_addr = *remote_addr_;
        req.params = std::move(match_.params);

        std::shared_ptr<Core> core = server_.core;
        std::shared_ptr<Outlet> outlet = outlet_;
        x->deliver = [outlet, core, raw = x.get()](Response&& r) {
            if (raw->chain_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
                raw->held.emplace(std::move(r));
                return;
            }
            std::lock_guard lock(outlet->mu);
            if (!outlet->ex) return;
            core->post(*outlet->ex, [weak = outlet->session, r = std::move(r)]() mutable {
                if (auto s = weak.lock()) s->deliver(std::move(r));
            });
        };
        x->arm_timer = [outlet, weak_core = std::weak_ptr<Core>(core)](std::chrono::steady_clock::duration after,
                                                                       std::function<void()> fire) {
            auto c = weak_core.lock();
            if (!c) return;
            std::lock_guard lock(outlet->mu);
            if (!outlet->ex) return;
            c->post(*outlet->ex, [ex = *outlet->ex, after, fire = std::move(fire)]() mutable {
                auto t = std::make_shared<net::steady_timer>(ex, after);
                t->async_wait([t, fire = std::move(fire)](beast::error_code ec) {
                    if (!ec) fire();
                });
            });
        };
        state_ = State::handling;
        Responder res(x);
        x->chain_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        try {
            server_.run_chain(0, req, res);
        } catch (...) {
            quillo_core::log_caught(fmt::format("http: {} {} failed", req.method, req.path));
            res.send(Response::text(500, "internal error"));
        }
        x->chain_thread.store(std::thread::id(), std::memory_order_relaxed);
        if (x->held) {
            write_response(std::move(*x->held));
            x->held.reset();
            return;
        }
        // A request answered at once needs no watch; one left to a worker
        // or a long poll learns when its client goes.
        if (!x->answered.load()) watch_client(x);
    }

    // Waits for the socket to turn readable while the request is with its
    // handler: an end of stream or an error then means the client has gone.
    void watch_client(const std::shared_ptr<detail::Exchange>& x) {
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this(), weak = std::weak_ptr<detail::Exchange>(x),
                                     gen = watch_gen_](beast::error_code ec) { self->on_client_readable(ec, weak, gen); });
    }

    void on_client_readable(beast::error_code ec, const std::weak_ptr<detail::Exchange>& weak, std::uint64_t gen) {
        if (ec == net::error::operation_aborted || gen != watch_gen_ || state_ != State::handling) return;
        if (!ec) {
            char byte;
            ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // Bytes are the client's next request: it is still there.
            if (n > 0) return;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (auto x = weak.lock()) watch_client(x);
                return;
            }
        }
        if (auto x = weak.lock()) x->client_gone.store(true);
        close();
    }

    void write_response(Response r) {
        bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
        if (no_body) {
            r.body.clear();
            r.stream.reset();
        }
        if (r.stream && !head_) {
            auto res = std::make_shared<http::response<StreamBody>>();
            auto stream = std::move(r.stream);
            const bool keep = start_response(*res, r);
            res->body() = std::move(stream);
            res->prepare_payload();
            write_message(std::move(res), keep);
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>();
        const bool keep = start_response(*res, r);
        if (head_) {
            // HEAD: the headers a GET would send, without the body.
            if (!no_body) res->content_length(r.body_size());
        } else {
            res->body() = std::move(r.body);
            res->prepare_payload();
        }
        write_message(std::move(res), keep);
    }

    // The status line and headers; returns whether the connection stays open.
    template <class Message>
    bool start_response(Message& res, const Response& r) {
        res.version(11);
        res.result(r.status);
        for (const auto& [k, v] : r.headers) res.insert(k, v);
        const bool keep = keep_alive_ && !close_after_ && !server_.stopping.load();
        res.keep_alive(keep);
        return keep;
    }

    template <class Message>
    void write_message(std::shared_ptr<Message> res, bool keep) {
        state_ = State::writing;
        ++watch_gen_;  // a watch still pending belongs to the request answered here
        stream_.expires_after(server_.options.write_timeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            if (!keep) return self->linger_close();
            self->read_header();
        });
    }

    // Half-closes, then reads and drops what the client still sends for a
    // moment, so an early reply (413) reaches it instead of a reset.
    void linger_close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        state_ = State::draining;
        drained_ = 0;
        drain_deadline_ = Clock::now() + kLinger;
        linger_since_.store(now_ticks(), std::memory_order_relaxed);
        drain();
    }

    void drain() {
        stream_.expires_at(drain_deadline_);
        stream_.async_read_some(net::buffer(drain_buf_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kDrainLimit) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        if (state_ == State::closed) return;
        auto keep = shared_from_this();
        state_ = State::closed;
        idle_since_.store(0, std::memory_order_relaxed);
        body_since_.store(0, std::memory_order_relaxed);
        linger_since_.store(0, std::memory_order_relaxed);
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
        std::lock_guard lock(server_.sessions_mu);
        server_.sessions.erase(this);
        server_.sessions_cv.notify_all();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<Outlet> outlet_ = std::make_shared<Outlet>();
    beast::flat_buffer buffer_;
    HttpServer::Impl& server_;
    std::optional<http::request_parser<http::empty_body>> hparser_;
    std::optional<http::request_parser<http::string_body>> bparser_;
    // A body of a declared length being read, and how much of it has come.
    std::string sized_body_;
    std::size_t sized_got_ = 0;
    net::steady_timer body_timer_{stream_.get_executor()};
    Clock::time_point body_due_{};
    bool body_watched_ = false;
    RouteMatch match_;
    std::size_t limit_ = kDefaultBodyLimit;
    State state_ = State::reading_header;
    bool keep_alive_ = true;
    bool head_ = false;
    bool close_after_ = false;
    std::uint64_t watch_gen_ = 0;
    std::optional<std::string> remote_addr_;  // the peer's address, read once per connection
    // The request being read, without its body until that is read.
    Request pending_;
    // When the connection began waiting for its next request's headers, its
    // body, or the end of its lingering, in steady-clock ticks; 0 outside
    // that phase. Read off its strand to choose who gives way at the cap.
    std::atomic<std::int64_t> idle_since_{0};
    std::atomic<std::int64_t> body_since_{0};
    std::atomic<std::int64_t> linger_since_{0};
    std::atomic<std::uint64_t> body_bytes_{0};  // of the body being read
    // A request on this connection carried the token.
    std::atomic<bool> authenticated_{false};
    Clock::time_point body_deadline_{};
    Clock::time_point drain_deadline_{};
    std::size_t drained_ = 0;
    std::array<char, 16384> drain_buf_{};
};

void HttpServer::Impl::accept() {
    acceptor->async_accept(net::make_strand(core->pick()), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == net::error::operation_aborted || !acceptor->is_open() || stopping.load()) return;
            // Out of descriptors and the like: wait a little rather than spin.
            applog::durable(fmt::format("http: accept failed: {}", ec.message()));
            auto t = std::make_shared<net::steady_timer>(*accept_strand, std::chrono::milliseconds(200));
            t->async_wait([this, t](beast::error_code) {
                if (!stopping.load() && acceptor->is_open()) accept();
            });
            return;
        }
        if (make_room(socket)) std::make_shared<Session>(std::move(socket), *this)->start();
        if (!stopping.load()) accept();
    });
}

bool HttpServer::Impl::make_room(tcp::socket& socket) {
    const std::int64_t slow_after =
        std::chrono::duration_cast<Clock::duration>(options.slow_body_after).count();
    // A choice can be overtaken (the connection leaves its phase before it
    // is claimed): choose again a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::shared_ptr<Session> chosen;
        std::optional<GiveWay> way;
        {
            std::lock_guard lock(sessions_mu);
            if (sessions.size() < max_connections) return true;
            const std::int64_t now = now_ticks();
            for (const auto& [_, s] : sessions) {
                auto g = s->give_way(now, slow_after, options.slow_body_rate);
                if (g && (!way || g->rank < way->rank || (g->rank == way->rank && g->key < way->key))) {
                    way = g;
                    chosen = s;
                }
            }
        }
        if (!chosen) break;
        if (chosen->claim(*way)) {
            net::post(chosen->executor(), [chosen, phase = way->phase] { chosen->evict(phase); });
            return true;
        }
    }
    // The client's request is read and dropped for a moment after the
    // answer, so closing does not reset the connection before it is read.
    struct Refused {
        beast::tcp_stream stream;
        std::array<char, 4096> buf{};
        explicit Refused(tcp::socket&& s) : stream(std::move(s)) {}
        static void drain(const std::shared_ptr<Refused>& r) {
            r->stream.async_read_some(net::buffer(r->buf), [r](beast::error_code ec, std::size_t) {
                if (ec) return r->stream.close();
                drain(r);
            });
        }
    };
    auto r = std::make_shared<Refused>(std::move(socket));
    r->stream.expires_after(std::chrono::seconds(2));
    net::async_write(r->stream, net::buffer(kBusyReply.data(), kBusyReply.size()),
                     [r](beast::error_code ec, std::size_t) {
                         if (ec) return r->stream.close();
                         r->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                         Refused::drain(r);
                     });
    return false;
}

void HttpServer::Impl::run_chain(std::size_t i, Request& req, Responder res) {
    if (i == middleware.size()) {
        terminal(req, std::move(res));
        return;
    }
    middleware[i](req, std::move(res), [this, i](Request& r, Responder next_res) {
        run_chain(i + 1, r, std::move(next_res));
    });
}

void HttpServer::Impl::terminal(Request& req, Responder res) {
    // Headers the check refuses never reach a handler, whatever the
    // middleware let through: their body may not even have been read.
    if (req.route && options.header_check && options.header_check(req) == HeaderVerdict::refused) {
        res.send(Response::text(401, "unauthorized"));
        return;
    }
    if (!req.route) {
        // Unknown path or method, or a parameter that does not decode.
        RouteMatch m = router.match(req.method, req.path);
        if (m.kind == RouteMatch::method_not_allowed) {
            Response r = Response::empty(405);
            r.set_header("allow", m.allow);
            res.send(std::move(r));
        } else if (m.kind == RouteMatch::bad_path) {
            res.send(Response::text(400, m.error));
        } else {
            res.send(Response::empty(404));
        }
        return;
    }
    if (auto rejection = extract::prepare(req)) {
        res.send(rejection->response());
        return;
    }
    req.route->handler(req, std::move(res));
}

void HttpServer::Impl::stop() {
    if (!started || stopped) return;
    stopped = true;
    stopping.store(true);
    {
        std::promise<void> closed;
        auto done = closed.get_future();
        net::post(*accept_strand, [this, &closed] {
            beast::error_code ec;
            acceptor->close(ec);
            closed.set_value();
        });
        done.wait_for(std::chrono::seconds(2));
    }
    {
        std::lock_guard lock(sessions_mu);
        for (auto& [_, s] : sessions) net::post(s->executor(), [s] { s->on_stop(); });
    }
    {
        std::unique_lock lock(sessions_mu);
        sessions_cv.wait_for(lock, options.stop_grace, [&] { return sessions.empty(); });
    }
    work.clear();
    for (auto& ioc : core->iocs) ioc->stop();
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    threads.clear();
    {
        std::unique_lock lock(core->gate);
        core->alive = false;
    }
    // Connections left (a request still with its handler) end here, while
    // their sockets' context still exists.
    {
        std::unordered_map<Session*, std::shared_ptr<Session>> left;
        {
            std::lock_guard lock(sessions_mu);
            left.swap(sessions);
        }
        left.clear();
    }
    // Connections and timers still queued die with the context.
    acceptor.reset();
    accept_strand.reset();
    core->iocs.clear();
}

HttpServer::HttpServer(Router router, std::vector<Middleware> middleware, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(middleware), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::stop() { impl_->stop(); }

std::expected<std::uint16_t, BindError> HttpServer::start() {
    Impl& s = *impl_;
    if (s.started) return s.bound_port;
    auto failed = [&](BindError e) -> std::expected<std::uint16_t, BindError> {
        applog::durable(fmt::format("http: {}: {}", e.kind, e.message));
        if (s.options.on_bind_error) s.options.on_bind_error(e);
        return std::unexpected(std::move(e));
    };
    beast::error_code ec;
    auto addr = net::ip::make_address(s.options.address, ec);
    if (ec) return failed({"server-error", fmt::format("bad listen address {}: {}", s.options.address, ec.message())});
    tcp::endpoint ep(addr, s.options.port);
    s.accept_strand.emplace(net::make_strand(*s.core->iocs.front()));
    s.acceptor.emplace(*s.accept_strand);
    auto& a = *s.acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (ec == net::error::address_in_use) {
        std::string msg;
        if (auto holder = find_port_holder(s.options.port))
            msg = fmt::format("port {} is already in use by {} (pid {})", s.options.port, holder->name, holder->pid);
        else
            msg = fmt::format("port {} is already in use", s.options.port);
        s.acceptor.reset();
        return failed({"port-conflict", msg});
    }
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        std::string msg = fmt::format("cannot listen on {}:{}: {}", s.options.address, s.options.port, ec.message());
        s.acceptor.reset();
        return failed({"server-error", msg});
    }
    s.bound_port = a.local_endpoint().port();
    s.max_connections = connection_cap(s.options.max_connections);
    s.started = true;
    for (auto& ioc : s.core->iocs) s.work.emplace_back(ioc->get_executor());
    net::post(*s.accept_strand, [&s] { s.accept(); });

    for (std::size_t i = 0; i < s.core->iocs.size(); ++i) {
        s.threads.emplace_back([&s, i] {
            std::string name = fmt::format("qhttp-{}", i);
            pthread_setname_np(pthread_self(), name.c_str());
            for (;;) {
                try {
                    s.core->iocs[i]->run();
                    break;
                } catch (...) {
                    quillo_core::log_caught("http: I/O thread caught");
                }
            }
        });
    }
    return s.bound_port;
}

std::string_view reason_phrase(unsigned status) {
    const auto sv = http::obsolete_reason(static_cast<http::status>(status));
    return {sv.data(), sv.size()};
}

}  // namespace quillo_tauri::server
