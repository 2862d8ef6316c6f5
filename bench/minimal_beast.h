// The peer of our server in the HTTP benchmark: a bare Beast server with
// the same Boost, one I/O thread per core, keep-alive, and one fixed small
// JSON body for every request. No routing, no middleware, no pool. A
// request body may be as large as `body_limit` (Beast's default, 1 MiB,
// unless told otherwise).
#pragma once

#include <utility>  // before Asio's headers with g++ 12 in C++23 mode

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quillo_bench {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

class MinimalBeastServer {
public:
    explicit MinimalBeastServer(std::string body, std::uint64_t body_limit = 1024 * 1024)
        : body_(std::move(body)), body_limit_(body_limit) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        accept();
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~MinimalBeastServer() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    using tcp = boost::asio::ip::tcp;
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(tcp::socket s, const std::string& body, std::uint64_t limit)
            : stream(std::move(s)), body(body), limit(limit) {}
        void read() {
            parser.emplace();
            parser->body_limit(limit);
            http::async_read(stream, buf, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->req = self->parser->release();
                self->respond();
            });
        }
        void respond() {
            res = {http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json");
            res.body() = body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (!ec && self->res.keep_alive()) self->read();
            });
        }
        beast::tcp_stream stream;
        const std::string& body;
        std::uint64_t limit;
        beast::flat_buffer buf;
        std::optional<http::request_parser<http::string_body>> parser;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
    };
    void accept() {
        acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<Conn>(std::move(s), body_, body_limit_)->read();
            accept();
        });
    }

    std::string body_;
    std::uint64_t body_limit_;
    boost::asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::vector<std::thread> threads_;
};

}  // namespace quillo_bench
