/*
 * Runs the real HTTP server and talks to it over real connections, through a curl client or, where
 * the exact bytes or their timing matter, over raw sockets. `Live` builds the routes, the
 * middleware and the header check and starts the server; each test creates its own, so no
 * connection or limit carries over. Handlers that park a request leave its Responder in `Live`
 * under a mutex, and the test takes it out later to answer it. Tests that need a request to be in
 * progress therefore first wait until its Responder shows up there.
 */
#include "app/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/runtime/blocking_pool.h"
#include "app/http/extract.h"
#include "app/http/gzip.h"
#include "app/http/local_auth.h"
#include "app/http/middleware.h"
#include "app/http/multipart.h"
#include "app/http/refusal_log.h"
#include "tests/app/http/test_client.h"

namespace {

using namespace quillo_tauri::server;
using namespace std::chrono_literals;
using quillo_test::Client;
using quillo_test::Reply;
using extract::json;

// The middleware, the header check and the clients all use this one value; with two different
// tokens in the server, a request could pass one check and fail the other.
const std::string kToken = "0123456789abcdef0123456789abcdef-test-token";
const std::string kTokenHeader = "X-Quillo-Token: " + kToken;

struct Echo {
    std::string name;
    std::optional<std::uint32_t> n;
};

// A body of uneven pieces given one at a time, as a large reply streams.
class Pieces final : public BodyStream {
public:
    // Piece k has (k % 17) × 997 + 1 bytes of one letter: 1 byte for k = 0, 998 for k = 1, 15,953
    // for k = 16. The added 1 matters, as an empty view from `next` means the end and an empty
    // piece would cut the body short.
    Pieces() {
        for (int k = 0; k < 300; ++k)
            pieces_.emplace_back(static_cast<std::size_t>(k % 17) * 997 + 1, static_cast<char>('a' + k % 26));
        for (const auto& p : pieces_) size_ += p.size();
    }
    // The expected body, read from a separate object because reading uses a stream up.
    static std::string text() {
        Pieces p;
        return read_all(p);
    }
    std::size_t size() const override { return size_; }
    // The view points into `pieces_`, which doesn't change after construction, so it stays valid
    // after later calls. Past the last piece each call gives an empty view.
    std::string_view next() override {
        return next_ < pieces_.size() ? std::string_view(pieces_[next_++]) : std::string_view();
    }

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0, size_ = 0;
};

// The first bad field ends the decoding, so a body wrong in both fields reports only `name`. A
// missing `n` and a null `n` both leave the optional empty.
quillo_core::Result<Echo> decode_echo(const json& body) {
    Echo e;
    e.name = TRY(extract::field<std::string>(body, "name"));
    e.n = TRY(extract::optional_field<std::uint32_t>(body, "n"));
    return e;
}

// What a test may change about the live server.
struct LiveSetup {
    // The defaults are the server's own, read from the constant and from a default ServerOptions,
    // so a test that passes no setup runs with the ordinary limits and follows them when they
    // change.
    std::size_t max_connections = kMaxConnections;
    std::shared_ptr<RefusalLog> refusals = nullptr;
    std::chrono::milliseconds body_timeout = ServerOptions{}.body_timeout;
    std::chrono::milliseconds body_stall_timeout = ServerOptions{}.body_stall_timeout;
};

// A server with one route per behaviour under test.
class Live {
public:
    // The router and the middleware settings are moved into the server, so both have to be
    // complete before it is built. A failed start throws, which ends the test there instead of
    // letting its clients try port 0.
    explicit Live(bool dev = false, std::size_t io_threads = 2, LiveSetup setup = {}) {
        Router r;
        Handler text_ok = sync_handler([](Request& req) { return Response::text(200, "ok " + req.path); });
        r.get("/data", text_ok);
        r.get("/open", text_ok, RouteOptions().open());
        r.get("/img", text_ok, RouteOptions().image());
        // Marked open although the path is one that needs the token whatever its route says; the
        // guard tests use it to show that the mark doesn't lift the rule.
        r.post("/admin/reset", text_ok, RouteOptions().open());
        // A body that can't be decoded is answered before the callback, which sees only a finished
        // Echo. An empty `n` goes out as JSON null.
        r.post("/echo-json", extract::with_json<Echo>(decode_echo, [](Request&, Echo e, Responder res) {
                   res.send(Response::json({{"name", e.name}, {"n", e.n ? json(*e.n) : json()}}));
               }),
               RouteOptions().json());
        r.get("/query", sync_handler([](Request& req) {
                  json j = json::object();
                  for (auto& [k, v] : req.query) j[k] = v;
                  return Response::json(j);
              }));
        r.post("/upload", sync_handler([](Request& req) {
                   // The multipart option has a request without a usable boundary refused before
                   // this handler, so `reader` is used without a check.
                   auto reader = MultipartReader::from(req);
                   std::string names;
                   for (;;) {
                       auto p = reader->next();
                       // An error inside the form gives 400, while a success without a part is the
                       // normal end of the loop.
                       if (!p) return Response::text(400, p.error().to_string());
                       if (!*p) break;
                       names += (*p)->name + "=" + std::to_string((*p)->data.size()) + ";";
                   }
                   return Response::text(200, names);
               }),
               RouteOptions().multipart());
        r.post("/small", sync_handler([](Request& req) { return Response::text(200, std::to_string(req.body.size())); }),
               RouteOptions().limit(16));
        r.post("/default-limit", sync_handler([](Request& req) { return Response::text(200, std::to_string(req.body.size())); }));
        // 400 rows of 9 bytes make 3,600 bytes of repetitive text, long enough to be compressed
        // when the client accepts it.
        r.get("/big", sync_handler([](Request&) {
                  std::string s;
                  for (int i = 0; i < 400; ++i) s += fmt::format("row {:04}\n", i);
                  return Response::text(200, s);
              }),
              RouteOptions().open());
        // Sets a stream and a type but no length; the server has to take that from the stream's
        // size. Each request gets a new `Pieces`, because one can be read only once.
        r.get("/streamed", sync_handler([](Request&) {
                  Response res;
                  res.stream = std::make_shared<Pieces>();
                  res.set_header("content-type", "application/json");
                  return res;
              }),
              RouteOptions().open());
        r.get("/png", sync_handler([](Request&) {
                  // 5,000 equal bytes would shrink to almost nothing, and the body is longer than
                  // that of `/big`, so only its image type can keep this reply uncompressed.
                  Response res = Response::text(200, std::string(5000, 'p'));
                  res.set_header("content-type", "image/png");
                  return res;
              }),
              RouteOptions().open());
        r.get("/tiles/{z}/{x}", sync_handler([](Request& req) {
                  auto z = extract::path_param<std::uint8_t>(req, "z");
                  // The error makes its own reply, so an out-of-range `z` gives the 400 whose text
                  // names the parameter and its type.
                  if (!z) return z.error().response();
                  return Response::text(200, fmt::format("z={} x={}", *z, req.param("x")));
              }),
              RouteOptions().open());
        // Parks the request: the Responder is moved into the list and the handler returns without
        // an answer, leaving the client waiting until a test sends one. The lock is needed because
        // this runs on a server thread while the test looks at the same list.
        r.get("/wait", [this](Request&, Responder res) {
            std::lock_guard lock(mu);
            waiters.push_back(std::move(res));
        }, RouteOptions().open());
        r.get("/poll", [this](Request&, Responder res) {
            // The timer has to be set before the Responder is moved into the list, as `res` no
            // longer stands for the request after that. From then on the timer and the test can
            // both try to answer, and the first one counts.
            res.expire_after(100ms, [] { return Response::text(200, "timeout"); });
            std::lock_guard lock(mu);
            waiters.push_back(std::move(res));
        }, RouteOptions().open());
        // Lets the Responder die without an answer, which has to become a 500 and not a client
        // that waits forever.
        r.get("/drop", [](Request&, Responder) {}, RouteOptions().open());
        r.get("/throw", [](Request&, Responder) -> void { throw std::runtime_error("boom"); }, RouteOptions().open());
        // Handed the pool to run on, so that its 20 ms sleep doesn't occupy an I/O thread.
        r.get("/blocking", blocking_handler(pool, [](Request&) {
                  std::this_thread::sleep_for(20ms);
                  return Response::text(200, "done");
              }),
              RouteOptions().open());

        // `setup.refusals` is moved in, so `Live` keeps no reference of its own. The refusal flood
        // test depends on that: the log has to end, and write its last lines, together with the
        // server.
        MiddlewareConfig mc{.origins = ShellOrigins(dev),
                            .token = kToken,
                            .on_request =
                                [this](const RequestRecord& rec) {
                                    std::lock_guard lock(mu);
                                    records.push_back(rec);
                                },
                            .refusals = std::move(setup.refusals)};
        ServerOptions opt;
        // Port 0 lets the system choose a free port, so tests don't collide with each other or
        // with a running program. `start` returns the port chosen, which the clients then use.
        opt.port = 0;
        opt.io_threads = io_threads;
        // Short because the test that leaves a request unanswered waits out the whole grace
        // period, yet long enough for the test that answers 100 ms into the stop.
        opt.stop_grace = 500ms;
        opt.max_connections = setup.max_connections;
        opt.body_timeout = setup.body_timeout;
        opt.body_stall_timeout = setup.body_stall_timeout;
        // As the program runs it: the token is checked before a body is read.
        opt.header_check = local_auth::header_check(kToken);
        server = std::make_unique<HttpServer>(std::move(r), standard_middleware(std::move(mc)), opt);
        auto p = server->start();
        if (!p) throw std::runtime_error(p.error().message);
        port = *p;
    }

    // Tests poll this to learn that a request has reached its handler; the client can't tell them,
    // as it is blocked until the answer comes.
    std::size_t waiting() {
        std::lock_guard lock(mu);
        return waiters.size();
    }
    // Empties the list under the lock and hands the Responders over, so the answers are sent with
    // the mutex released and no second caller gets the same ones.
    std::vector<Responder> take_waiters() {
        std::lock_guard lock(mu);
        return std::exchange(waiters, {});
    }

    // Guards `waiters` and `records`, which server threads fill while the tests read them.
    std::mutex mu;
    std::vector<Responder> waiters;
    std::vector<RequestRecord> records;
    BlockingPool pool{8};
    // Declared after the mutex, the lists and the pool, and so destroyed before them. Handlers and
    // the request log reach all of these through `this` while the server is still running, so
    // moving this member up would leave them with destroyed objects during the shutdown.
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
};

struct GuardCase {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
};

// Sends all cases through one client, so a refusal must also leave the client able to go on with
// the next. Only the 401 and 403 replies have a fixed body to compare; other rows are judged by
// their status.
void run_cases(Live& live, const std::vector<GuardCase>& cases) {
    Client client(live.port);
    for (const auto& c : cases) {
        Reply r = client.request(c.method, c.path, c.headers);
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.body, "forbidden") << c.name;
        }
        if (c.status == 401) {
            EXPECT_EQ(r.body, "unauthorized") << c.name;
        }
    }
}

// Pins the order of the checks as well as their results: a foreign host or a cross-site request
// gives 403 even with the right token, so those checks come first and the token decides only about
// what they let through.
TEST(LiveServer, GuardMatrix) {
    Live live;
    const std::string host_port = fmt::format("Host: 127.0.0.1:{}", live.port);
    // Curl leaves out a header given as a name and a colon with nothing after it, so the `no host`
    // row sends none. The rebinding row begins with the loopback address, which a comparison of
    // prefixes would let in. A cross-site request passes when its Origin or Referer is the
    // shell's. The cookie is enough on the image route but not on the data route, and an unknown
    // path is a 404 even without a token.
    std::vector<GuardCase> cases = {
        // Host
        {"loopback host", "GET", "/open", {host_port}, 200},
        {"localhost with port", "GET", "/open", {"Host: LOCALHOST:3947"}, 200},
        {"ipv6 loopback", "GET", "/open", {"Host: [::1]:3947"}, 200},
        {"no host", "GET", "/open", {"Host:"}, 200},
        {"foreign host", "GET", "/open", {"Host: evil.example"}, 403},
        {"rebinding host", "GET", "/open", {"Host: 127.0.0.1.evil.example"}, 403},
        {"foreign host beats token", "GET", "/data", {"Host: evil.example", kTokenHeader}, 403},
        // Origin
        {"shell origin", "GET", "/open", {"Origin: tauri://localhost"}, 200},
        {"shell origin (http)", "GET", "/open", {"Origin: http://tauri.localhost"}, 200},
        {"web origin", "GET", "/open", {"Origin: https://evil.example"}, 403},
        {"null origin", "GET", "/open", {"Origin: null"}, 403},
        {"dev origin outside dev mode", "GET", "/open", {"Origin: http://localhost:1420"}, 403},
        // Sec-Fetch-Site
        {"cross-site page", "GET", "/open", {"Sec-Fetch-Site: cross-site"}, 403},
        {"cross-site with token", "GET", "/data", {"Sec-Fetch-Site: cross-site", kTokenHeader}, 403},
        {"cross-site from web referer", "GET", "/open", {"Sec-Fetch-Site: cross-site", "Referer: https://evil.example/"}, 403},
        {"cross-site from shell origin", "GET", "/open", {"Sec-Fetch-Site: cross-site", "Origin: tauri://localhost"}, 200},
        {"cross-site image from shell page", "GET", "/open", {"Sec-Fetch-Site: cross-site", "Referer: tauri://localhost/review"}, 200},
        {"same-origin", "GET", "/open", {"Sec-Fetch-Site: same-origin"}, 200},
        {"typed by user", "GET", "/open", {"Sec-Fetch-Site: none"}, 200},
        // Token
        {"token absent", "GET", "/data", {}, 401},
        {"token wrong", "GET", "/data", {"X-Quillo-Token: nope"}, 401},
        {"token prefix", "GET", "/data", {"X-Quillo-Token: " + kToken.substr(0, 10)}, 401},
        {"token right", "GET", "/data", {kTokenHeader}, 200},
        {"token right, shell origin", "GET", "/data", {kTokenHeader, "Origin: tauri://localhost"}, 200},
        {"cookie on a data route", "GET", "/data", {"Cookie: quillo_token=" + kToken}, 401},
        {"cookie on an image route", "GET", "/img", {"Cookie: a=b; quillo_token=" + kToken}, 200},
        {"wrong cookie on an image route", "GET", "/img", {"Cookie: quillo_token=nope"}, 401},
        {"header on an image route", "GET", "/img", {kTokenHeader}, 200},
        {"open route, no token", "GET", "/open", {}, 200},
        {"open route, wrong token accepted", "GET", "/open", {"X-Quillo-Token: nope"}, 200},
        {"maintenance path flagged open", "POST", "/admin/reset", {}, 401},
        {"maintenance path with token", "POST", "/admin/reset", {kTokenHeader}, 200},
        {"unknown path", "GET", "/nowhere", {}, 404},
    };
    run_cases(live, cases);
}

// The allowed origins are compared down to the port, so 1421 is refused although the host is
// right. The first row is the same origin that the guard matrix sees refused outside dev mode.
TEST(LiveServer, DevOriginOnlyInDevMode) {
    Live dev(/*dev=*/true);
    run_cases(dev, {
                       {"dev origin", "GET", "/open", {"Origin: http://localhost:1420"}, 200},
                       {"dev origin by address", "GET", "/open", {"Origin: http://127.0.0.1:1420"}, 200},
                       {"other port", "GET", "/open", {"Origin: http://localhost:1421"}, 403},
                   });
}

// The allow-origin header repeats the caller's origin and is present only when the request had an
// allowed one; a request without Origin gets none.
TEST(LiveServer, CrossOriginHeadersForTheShell) {
    Live live;
    Client c(live.port);
    Reply r = c.get("/open", {"Origin: tauri://localhost"});
    EXPECT_EQ(r.header("access-control-allow-origin"), "tauri://localhost");
    EXPECT_EQ(r.header("access-control-expose-headers"), "x-quillo-stale");
    // A browser sends its preflight without the token, so this has to succeed on `/data`, a route
    // where a plain GET without the token is a 401.
    Reply pre = c.request("OPTIONS", "/data", {"Origin: tauri://localhost", "Access-Control-Request-Method: POST",
                                               "Access-Control-Request-Headers: content-type,x-quillo-token"});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("access-control-allow-origin"), "tauri://localhost");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,x-quillo-token");
    Reply plain = c.get("/open");
    EXPECT_FALSE(plain.has_header("access-control-allow-origin"));
}

// Refusals stand next to close neighbours that pass, which shows where each line is drawn: 17
// bytes against 16 on `/small`, `z` as 300 against 12.
TEST(LiveServer, RejectionsBeforeTheHandler) {
    Live live;
    Client c(live.port);
    const std::string json_ct = "Content-Type: application/json";
    struct Case {
        const char* name;
        std::string method, path;
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string text;  // exact, or prefix when it ends with "…"
    };
    const std::vector<Case> cases = {
        {"accepted", "POST", "/echo-json", {json_ct}, R"({"name":"a","n":3})", 200, R"({"n":3,"name":"a"})"},
        {"duplicate JSON key", "POST", "/echo-json", {json_ct}, R"({"name":"a","name":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
        {"missing field", "POST", "/echo-json", {json_ct}, R"({"n":3})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name`"},
        {"wrong type", "POST", "/echo-json", {json_ct}, R"({"name":"a","n":"3"})", 422,
         "Failed to deserialize the JSON body into the target type: n: invalid type: string, expected u32"},
        {"invalid JSON", "POST", "/echo-json", {json_ct}, R"({"name":)", 400,
         "Failed to parse the request body as JSON: …"},
        {"wrong content type", "POST", "/echo-json", {"Content-Type: text/plain"}, R"({"name":"a"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"no content type", "POST", "/echo-json", {"Content-Type:"}, R"({"name":"a"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"duplicate query key", "GET", "/query?a=1&a=2", {}, "", 400,
         "Failed to deserialize query string: duplicate field `a`"},
        {"bad query escape", "GET", "/query?a=%G1", {}, "", 400, "Failed to deserialize query string: …"},
        {"query decoded", "GET", "/query?a=x+y&b=%C3%A9", {}, "", 200, R"({"a":"x y","b":"é"})"},
        {"not multipart", "POST", "/upload", {json_ct}, "{}", 400,
         "Invalid `boundary` for `multipart/form-data` request"},
        {"path param out of range", "GET", "/tiles/300/1", {}, "", 400,
         "Invalid URL: Cannot parse `z` with value `300` to a `u8`"},
        {"path param ok", "GET", "/tiles/12/a%20b", {}, "", 200, "z=12 x=a b"},
        {"path not UTF-8", "GET", "/tiles/1/%ff", {}, "", 400, "Invalid URL: …"},
        {"body over route limit", "POST", "/small", {}, std::string(17, 'x'), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"body at route limit", "POST", "/small", {}, std::string(16, 'x'), 200, "16"},
        {"method not allowed", "DELETE", "/open", {}, "", 405, ""},
    };
    for (const auto& k : cases) {
        std::vector<std::string> headers = k.headers;
        // With the token on each row, none can be refused for lack of it and so miss the refusal
        // it is about.
        headers.push_back(kTokenHeader);
        Client fresh(live.port);  // a 413 closes its connection
        Reply r = fresh.request(k.method, k.path, headers, k.body);
        EXPECT_EQ(r.error, "") << k.name;
        EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
        // The ellipsis takes three bytes in UTF-8, so cutting three bytes off the end leaves the
        // prefix.
        if (k.text.ends_with("…")) {
            EXPECT_TRUE(r.body.starts_with(k.text.substr(0, k.text.size() - 3))) << k.name << ": " << r.body;
        } else {
            EXPECT_EQ(r.body, k.text) << k.name;
        }
    }
    // A 405 lists what the path does accept. HEAD is in the list because the GET route answers it.
    Reply r405 = c.request("DELETE", "/open");
    EXPECT_EQ(r405.header("allow"), "GET,HEAD");
}

TEST(LiveServer, DefaultBodyLimitAndLargeUploads) {
    Live live;
    // Over 1 MiB curl sends "Expect: 100-continue": the server answers 100
    // for a body within the limit and 413 at once for one over it.
    Client c(live.port);
    // A body of exactly the limit passes; the next request is one byte longer and is refused.
    Reply ok = c.request("POST", "/default-limit", {kTokenHeader}, std::string(kDefaultBodyLimit, 'a'));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, std::to_string(kDefaultBodyLimit));
    Reply over = c.request("POST", "/default-limit", {kTokenHeader}, std::string(kDefaultBodyLimit + 1, 'a'));
    EXPECT_EQ(over.status, 413);
    // Without Expect, and without a length (chunked): the limit holds while reading.
    Client c2(live.port);
    // `Expect:` without a value makes curl leave that header out, so the body is sent without
    // waiting for a go-ahead.
    Reply chunked = c2.request("POST", "/default-limit",
                               {kTokenHeader, "Transfer-Encoding: chunked", "Expect:"},
                               std::string(kDefaultBodyLimit + 100, 'b'));
    EXPECT_EQ(chunked.status, 413) << chunked.error;
    // Five chunked bytes fit the route's limit of 16, which shows that the 413 above came from the
    // size and not from the chunked coding.
    Client c3(live.port);
    Reply small_chunked = c3.request("POST", "/small", {kTokenHeader, "Transfer-Encoding: chunked"}, "12345");
    EXPECT_EQ(small_chunked.body, "5");
}

TEST(LiveServer, MultipartUpload) {
    Live live;
    Client c(live.port);
    // The image part is 1,000 bytes of 0xFF, which is never valid UTF-8, so the count in the reply
    // shows that part data passes through as raw bytes.
    std::string body = "--xx\r\nContent-Disposition: form-data; name=\"lr_id\"\r\n\r\nabc\r\n"
                       "--xx\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
                       "Content-Type: image/jpeg\r\n\r\n" + std::string(1000, '\xff') + "\r\n--xx--\r\n";
    Reply r = c.request("POST", "/upload", {kTokenHeader, "Content-Type: multipart/form-data; boundary=xx"}, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "lr_id=3;image=1000;");
}

// The length has to be the one a GET would announce although no body follows. Were a body sent all
// the same, the client would find it in front of the next reply, so the last request goes over the
// same connection.
TEST(LiveServer, HeadAnswersLikeGetWithoutBody) {
    Live live;
    Client c(live.port);
    Reply get = c.get("/big");
    Reply head = c.request("HEAD", "/big");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
    // The connection stays usable after a HEAD.
    Reply again = c.get("/open");
    EXPECT_EQ(again.status, 200);
    // `new_connections` counts the connections opened for this one request, so 0 means that the
    // existing one was used again.
    EXPECT_EQ(again.new_connections, 0);
}

TEST(LiveServer, GzipWhenAcceptedAndWorthIt) {
    Live live;
    Client c(live.port);
    Reply plain = c.get("/big");
    // Without this the test could pass for the wrong reason: a body too short to be worth
    // compressing comes back plain whatever the client accepts.
    ASSERT_GT(plain.body.size(), 1024u);
    EXPECT_FALSE(plain.has_header("content-encoding"));

    // `q=0.8` is still an acceptance, while `q=0` further down is a refusal. `*` covers gzip too.
    Reply z = c.get("/big", {"Accept-Encoding: br, gzip;q=0.8"});
    EXPECT_EQ(z.header("content-encoding"), "gzip");
    // Tells caches that the reply depends on Accept-Encoding, so that a compressed copy isn't
    // handed to a client that can't unpack it.
    EXPECT_EQ(z.header("vary"), "accept-encoding");
    EXPECT_LT(z.body.size(), plain.body.size());
    auto unpacked = gzip::decompress(z.body);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, plain.body);

    EXPECT_FALSE(c.get("/big", {"Accept-Encoding: gzip;q=0"}).has_header("content-encoding"));
    EXPECT_FALSE(c.get("/open", {"Accept-Encoding: gzip"}).has_header("content-encoding"));  // small
    EXPECT_FALSE(c.get("/png", {"Accept-Encoding: gzip"}).has_header("content-encoding"));   // image
    EXPECT_EQ(c.get("/big", {"Accept-Encoding: *"}).header("content-encoding"), "gzip");
}

// A body given in pieces arrives whole, framed by its length like any
// other, plain, compressed or asked for with HEAD, and leaves the
// connection open for the next request.
TEST(LiveServer, StreamedBodyArrivesWholeInEveryForm) {
    Live live;
    Client c(live.port);
    const std::string expected = Pieces::text();
    // The 300 pieces come to 2,360,199 bytes, above the 2,097,152 demanded here. The check keeps
    // the body large if the sizes in `Pieces` are ever changed.
    ASSERT_GT(expected.size(), 2u << 20);
    Reply plain = c.get("/streamed");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("content-length"), std::to_string(expected.size()));
    // The size is known from the start, so the reply needs no chunked framing even though the body
    // comes in pieces.
    EXPECT_FALSE(plain.has_header("transfer-encoding"));
    EXPECT_EQ(plain.body, expected);

    Reply head = c.request("HEAD", "/streamed");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(expected.size()));

    Reply z = c.get("/streamed", {"Accept-Encoding: gzip"});
    EXPECT_EQ(z.header("content-encoding"), "gzip");
    auto unpacked = gzip::decompress(z.body);
    ASSERT_TRUE(unpacked);
    // The gzip stream is built from many pieces; unpacking it to the exact text shows that none
    // was lost, repeated or put out of order.
    EXPECT_EQ(*unpacked, expected);

    Reply again = c.get("/streamed");
    EXPECT_EQ(again.body, expected);
    EXPECT_EQ(again.new_connections, 0);
}

TEST(LiveServer, KeepAliveReusesOneConnection) {
    Live live;
    Client c(live.port);
    // The first request has to open the connection; those after it must find it still there.
    EXPECT_EQ(c.get("/open").new_connections, 1);
    for (int i = 0; i < 5; ++i) {
        Reply r = c.get("/data", {kTokenHeader});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.new_connections, 0);
    }
    // Rejections answered after the body was read keep the connection too.
    EXPECT_EQ(c.get("/data").status, 401);
    // Had the 401 closed the connection, this request would have needed a new one.
    EXPECT_EQ(c.get("/open").new_connections, 0);
}

TEST(LiveServer, DeferredAnswerHoldsNoThread) {
    Live live(/*dev=*/false, /*io_threads=*/1);
    // `get` blocks until the answer is there, so the waiting client runs on a thread of its own.
    auto waiting = std::async(std::launch::async, [&] {
        Client c(live.port);
        return c.get("/wait");
    });
    // Waits up to 500 × 5 ms = 2.5 s for the request to be parked. Before that there is no
    // Responder to answer, and the requests below would prove nothing about a parked one.
    for (int i = 0; i < 500 && live.waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(live.waiting(), 1u);
    // With a single I/O thread and a request parked, others are still served.
    Client other(live.port);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(other.get("/open").status, 200);
    EXPECT_EQ(other.get("/blocking").body, "done");
    // A wait of zero only asks whether the reply has arrived: it must still be outstanding after
    // the other requests were served.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    // Answer from another thread.
    std::thread([&] {
        // `send` reports whether this answer was the one that counted. Here nothing else answers
        // the request, so it must be true.
        for (auto& res : live.take_waiters()) EXPECT_TRUE(res.send(Response::text(200, "woken")));
    }).join();
    Reply r = waiting.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "woken");
}

TEST(LiveServer, LongPollTimesOutAndAnswersOnce) {
    Live live;
    Client c(live.port);
    auto t0 = std::chrono::steady_clock::now();
    Reply r = c.get("/poll");
    EXPECT_EQ(r.body, "timeout");
    // The timer is set to 100 ms; the bound of 90 leaves some room for timer and clock
    // granularity. It shows that the reply came from the timer and not straight away.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
    // The timer answered; a late answer is refused.
    for (auto& res : live.take_waiters()) EXPECT_FALSE(res.send(Response::text(200, "late")));
    // The refused answer must leave no bytes on the connection, or they would be in the way of
    // this request, which uses it again.
    EXPECT_EQ(c.get("/open").new_connections, 0);
}

// Both failures stay within their own request: the client gets a reply instead of a hang, and the
// last request shows that the server goes on serving.
TEST(LiveServer, DroppedOrThrowingHandlersGive500) {
    Live live;
    Client c(live.port);
    EXPECT_EQ(c.get("/drop").status, 500);
    EXPECT_EQ(c.get("/throw").status, 500);
    EXPECT_EQ(c.get("/open").status, 200);
}

TEST(LiveServer, RequestLogSeesEveryAnsweredRequest) {
    Live live;
    Client c(live.port);
    c.get("/data", {kTokenHeader});
    c.get("/data");
    c.get("/open", {"Host: evil.example"});  // refused by the outer guard, before the log
    std::lock_guard lock(live.mu);
    ASSERT_EQ(live.records.size(), 2u);
    EXPECT_EQ(live.records[0].method, "GET");
    EXPECT_EQ(live.records[0].path, "/data");
    EXPECT_EQ(live.records[0].status, 200u);
    // A request refused for its token is logged like an answered one, so the token check lies
    // inside the log while the host check lies outside it.
    EXPECT_EQ(live.records[1].status, 401u);
    EXPECT_GT(live.records[0].started_unix_ms, 0);
}

// The second server asks for the port the first one holds. Both live in this process, so the
// holder named in the message has to be this process's own pid. The error has to reach the
// callback as well as the caller of `start`.
TEST(LiveServer, PortInUseIsAPortConflict) {
    Live live;
    std::optional<BindError> seen;
    ServerOptions opt;
    opt.port = live.port;
    opt.on_bind_error = [&](const BindError& e) { seen = e; };
    HttpServer second(Router{}, {}, opt);
    auto r = second.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "port-conflict");
    EXPECT_NE(r.error().message.find(fmt::format("pid {}", ::getpid())), std::string::npos) << r.error().message;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, "port-conflict");

    ServerOptions bad;
    // Binding fails here for a reason other than a busy port, so the error has to be of the other
    // kind; reported as a conflict, it would send the user looking for a process that doesn't
    // exist.
    bad.address = "203.0.113.7";  // not an address of this machine
    bad.port = 0;
    HttpServer third(Router{}, {}, bad);
    auto e = third.start();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, "server-error");
}

TEST(LiveServer, StopClosesIdleConnectionsPromptly) {
    auto live = std::make_unique<Live>();
    Client c(live->port);
    EXPECT_EQ(c.get("/open").status, 200);  // leaves an idle keep-alive connection
    auto t0 = std::chrono::steady_clock::now();
    live->server->stop();
    // Below the 500 ms grace period set in `Live`: only requests in progress may be waited for, so
    // an idle connection must not use that time up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    Reply after = c.get("/open");
    EXPECT_NE(after.error, "");
}

TEST(LiveServer, StopLetsRequestsInProgressFinish) {
    auto live = std::make_unique<Live>();
    // Copies the port, so the client's thread doesn't touch `live` while this one stops the
    // server.
    auto waiting = std::async(std::launch::async, [port = live->port] {
        Client c(port);
        return c.get("/wait");
    });
    for (int i = 0; i < 500 && live->waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
    // `stop` waits for the request in progress, so it gets its own thread while this one sends the
    // answer it is waiting for.
    std::thread stopper([&] { live->server->stop(); });
    std::this_thread::sleep_for(100ms);  // within the grace period
    auto ws = live->take_waiters();
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_TRUE(ws[0].send(Response::text(200, "finished")));
    stopper.join();
    Reply r = waiting.get();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "finished");
    // Tells the client not to send another request on this connection, which the stopping server
    // is about to close.
    EXPECT_EQ(r.header("connection"), "close");
}

TEST(LiveServer, MalformedRequestGets400AndClose) {
    Live live;
    // No method, path or version can be read from this line, so no route or middleware has
    // anything to work on; the reply has to come from the server itself.
    int fd = quillo_test::send_raw(live.port, "NOT HTTP AT ALL\r\n\r\n");
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[1024];
    // Reads until the connection ends, so the close is tested too: a server that kept the
    // connection open would leave the test stuck in this loop.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
}

// The other side of letting requests finish: nobody answers within the 500 ms of grace, so `stop`
// has to return all the same and the client gets an error instead of a reply.
TEST(LiveServer, StopReleasesParkedRequests) {
    auto live = std::make_unique<Live>();
    auto waiting = std::async(std::launch::async, [port = live->port] {
        Client c(port);
        return c.get("/wait");
    });
    for (int i = 0; i < 500 && live->waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
    live->server->stop();  // waits the grace period, then ends the connection
    Reply r = waiting.get();
    EXPECT_NE(r.error, "");
    // Answering after the server is gone is harmless.
    for (auto& res : live->take_waiters()) res.send(Response::text(200, "late"));
}

// Sends raw bytes and reads one response (headers and a Content-Length
// body), or what came before the server closed or 5 s passed.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    int fd = quillo_test::send_raw(port, bytes);
    if (fd < 0) return {};
    // Without a read timeout, a server that neither finishes its reply nor closes would block the
    // test for good.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    // A reply is whole once the blank line after the headers and the announced number of body
    // bytes are in. With the blank line at offset 50 and a length of 3 that takes 50 + 4 + 3 = 57
    // bytes. Without the header the length stays 0 and the reply ends with its headers.
    auto complete = [&] {
        auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::size_t length = 0;
        // 16 is the number of characters in `Content-Length: `. The match has to lie before the
        // end of the headers, so the same words in a body don't count.
        if (auto cl = got.find("Content-Length: "); cl != std::string::npos && cl < end)
            length = std::stoul(got.substr(cl + 16));
        return got.size() >= end + 4 + length;
    };
    // Checks for a whole reply before each read: on a connection that stays open, one more read
    // would wait until the timeout.
    for (ssize_t n; !complete() && (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

// A body sent over a raw connection on a schedule: the head, then `pieces`
// pieces of `piece` bytes `gap` apart. What the server sent back by the
// time it closed the connection (or 5 s after the last piece), and when
// it closed, from the first byte sent; no close: nullopt.
struct PacedBody {
    // Sent in one go before the first pause. It may already hold the start of the body, as the
    // stalled case does with 100 bytes.
    std::string head;
    int pieces = 0;
    std::size_t piece = 0;
    std::chrono::milliseconds gap{};
};
struct PacedOutcome {
    std::string got;
    // Empty when no close was seen, so a test has to check it before it compares times.
    std::optional<std::chrono::milliseconds> closed_after;
};
PacedOutcome send_paced(std::uint16_t port, const PacedBody& b) {
    PacedOutcome out;
    const auto t0 = std::chrono::steady_clock::now();
    int fd = quillo_test::send_raw(port, b.head);
    if (fd < 0) return out;
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < b.pieces; ++i) {
        // The pause comes before the piece, so with a gap of 100 ms the twelfth piece leaves about
        // 1.2 s after the head.
        std::this_thread::sleep_for(b.gap);
        const std::string piece(b.piece, 'p');
        // A failed or partial send ends the sending but not the function: the server may have
        // closed in the middle of the body, and that close is what the loop below looks for.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    }
    char buf[4096];
    for (;;) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // Five seconds without an event, or a failed poll, means that no close was seen;
        // `closed_after` stays empty.
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An orderly end and a reset both count as the server closing the connection.
        if (n <= 0) {
            out.closed_after =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            break;
        }
        out.got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(LiveServer, BodiesEndWithinTheirStallAndOverallLimits) {
    // Stall limit 400 ms, overall 1.5 s.
    Live live(false, 2, LiveSetup{.body_timeout = 1500ms, .body_stall_timeout = 400ms});
    // `Connection: close` makes the server close after its reply too, so an answered case ends at
    // once instead of after the 5 s poll.
    auto head = [](std::size_t length) {
        return fmt::format("POST /default-limit HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{}\r\n"
                           "Content-Length: {}\r\n\r\n",
                           kTokenHeader, length);
    };
    struct Case {
        const char* name;
        PacedBody body;
        bool answered;  // 200 with the body's length; else closed unanswered
        std::chrono::milliseconds closed_from, closed_by;
    };
    // The time bounds tell the two limits apart. The stalled case has to close by 1,400 ms, before
    // the overall limit of 1,500 could have ended it. The endless case sends a piece each 100 ms,
    // well inside the 400 ms stall limit, and has to last at least 1,400 ms, so the stall limit
    // can't have ended it.
    const std::vector<Case> cases{
        // Every pause shorter than the stall limit, 1.2 s in all: the body
        // is whole, however often the limit had to move on.
        {"steady", {head(12 * 1000), 12, 1000, 100ms}, true, 0ms, 60s},
        // 100 bytes of 1,000, then nothing: ended once the stall limit has
        // passed since the last byte.
        {"stalled", {head(1000).append(100, 'p'), 0, 0, 0ms}, false, 350ms, 1400ms},
        // Never pausing for long, but 40 s of body: ended at the overall
        // limit.
        {"endless", {head(400 * 10), 400, 10, 100ms}, false, 1400ms, 5000ms},
    };
    for (const auto& c : cases) {
        const auto out = send_paced(live.port, c.body);
        if (c.answered) {
            EXPECT_TRUE(out.got.starts_with("HTTP/1.1 200")) << c.name << ": " << out.got;
            // The handler answers with the number of bytes it read, here 12 × 1,000 = 12000, so no
            // piece was lost when a limit moved on.
            EXPECT_TRUE(out.got.ends_with("\r\n\r\n" + std::to_string(c.body.pieces * c.body.piece)))
                << c.name << ": " << out.got;
            continue;
        }
        EXPECT_EQ(out.got, "") << c.name;
        ASSERT_TRUE(out.closed_after) << c.name;
        EXPECT_GE(*out.closed_after, c.closed_from) << c.name;
        EXPECT_LE(*out.closed_after, c.closed_by) << c.name;
    }
}

TEST(LiveServer, BytesAfterABodyAreTheNextRequest) {
    // A body and the next request in one write, the body split across
    // the headers' read: both are answered, in order, on one connection.
    Live live;
    const std::string body(70000, 'b');
    const std::string bytes = fmt::format("POST /default-limit HTTP/1.1\r\nHost: localhost\r\n{}\r\nContent-Length: {}\r\n\r\n",
                                          kTokenHeader, body.size()) +
                              body + "GET /open HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    int fd = quillo_test::send_raw(live.port, bytes);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[4096];
    // The second request asks for a close, which ends this loop once both replies are in.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto first = got.find("HTTP/1.1 200");
    // Starts one past the first match so as not to find the same status line again. With no reply
    // at all, `first + 1` wraps round to 0 and this search finds nothing either, so the check
    // below still fails as it should.
    const auto second = got.find("HTTP/1.1 200", first + 1);
    ASSERT_NE(second, std::string::npos) << got;
    // The count has to be exactly 70000: bytes of the second request taken into the body, or body
    // bytes left for the parser, would show up here or break the second reply.
    EXPECT_NE(got.substr(0, second).find("\r\n\r\n70000"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("ok /open")) << got;
}

TEST(LiveServer, AmbiguousFramingAndDuplicateCredentialsGet400) {
    Live live;
    // Carries its own line ending, unlike `kTokenHeader`, so a row can place it once or twice
    // between other headers.
    const std::string token = "X-Quillo-Token: " + kToken + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Rows are refused for how often a header occurs, not for what it says: two equal hosts, two
    // right tokens, two spellings of the name and two tokens on a route that needs none all give
    // 400. The rows with status 200 show that one of each passes.
    const std::vector<Case> cases = {
        // Transfer codings: the body's length is known only when chunked
        // comes last.
        {"chunked then identity", "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                                      "Transfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"identity alone", "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                               "Transfer-Encoding: identity\r\n\r\n", 400},
        {"chunked twice", "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                              "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked with a length", "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                                      "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunked alone is read", "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
        // Host and token: a second copy leaves it open which one counts.
        {"two hosts", "GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
        {"two equal hosts", "GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"two tokens, right first", "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                                        "X-Quillo-Token: nope\r\n\r\n", 400},
        {"two right tokens", "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + token + "\r\n", 400},
        {"two tokens in other cases", "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                                          "x-quillo-token: " + kToken + "\r\n\r\n", 400},
        {"two tokens on an open route", "GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillo-Token: a\r\n"
                                        "X-Quillo-Token: b\r\n\r\n", 400},
        {"one host, one token", "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Connection: close\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        std::string got = raw_exchange(live.port, c.request);
        EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << ": " << got;
        // The body `abc` has 3 bytes, so the reply ends in 3 and not in the length of the chunked
        // form.
        if (c.status == 200 && std::string_view(c.name).starts_with("chunked")) {
            EXPECT_TRUE(got.ends_with("\r\n\r\n3")) << c.name << ": " << got;
        }
    }
}

// A body is read only when the headers admit the request: one refused on
// them is answered at once, without waiting for a body it announced and
// never sends, and its connection closes. Each request here announces 1000
// bytes and sends one.
TEST(LiveServer, BodiesAreReadOnlyForRequestsTheirHeadersAdmit) {
    Live live;
    // Announces 1000 bytes of which the refused rows send one at most. A server that waited for
    // the rest would run into the 5 s read timeout in `raw_exchange`, and the row would fail for
    // want of a reply.
    const std::string head = "Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    // Covers each reason to refuse that can be known from the headers: the token, a repeated
    // token, the path, the method and the page the request comes from. The route marked open is
    // refused as well, so the early check doesn't go by the route's mark for that path.
    const std::vector<Case> cases = {
        {"no token", "POST /default-limit HTTP/1.1\r\n" + head + "\r\n{", 401, "unauthorized"},
        {"wrong token", "POST /default-limit HTTP/1.1\r\n" + head + "X-Quillo-Token: nope\r\n\r\n{", 401,
         "unauthorized"},
        {"guarded whatever the route says", "POST /admin/reset HTTP/1.1\r\n" + head + "\r\n{", 401,
         "unauthorized"},
        {"waiting for 100-continue", "POST /default-limit HTTP/1.1\r\n" + head + "Expect: 100-continue\r\n\r\n", 401,
         "unauthorized"},
        {"two tokens", "POST /default-limit HTTP/1.1\r\n" + head + kTokenHeader + "\r\n" + kTokenHeader +
                           "\r\n\r\n{",
         400, "bad request"},
        {"unknown path", "POST /nowhere HTTP/1.1\r\n" + head + kTokenHeader + "\r\n\r\n{", 404, ""},
        {"unknown method", "PATCH /open HTTP/1.1\r\n" + head + "\r\n{", 405, ""},
        {"cross-site page", "POST /default-limit HTTP/1.1\r\n" + head + "Sec-Fetch-Site: cross-site\r\n\r\n{", 403,
         "forbidden"},
    };
    for (const auto& c : cases) {
        const std::string got = raw_exchange(live.port, c.request);
        EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << ": " << got;
        // The connection can't be kept: the rest of the announced body was never read, and
        // whatever the client sent next would be taken for it.
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << got;
        // An interim 100 would invite the client to send a body that is about to be refused.
        EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name << ": " << got;
    }
    // With the token the body is waited for and read whole.
    const std::string whole = raw_exchange(
        live.port, "POST /default-limit HTTP/1.1\r\n" + head + kTokenHeader + "\r\n\r\n" + std::string(1000, 'x'));
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 ")) << whole;
    EXPECT_TRUE(whole.ends_with("\r\n\r\n1000")) << whole;
}

// Opens a connection that sends nothing; -1 on failure.
int idle_connection(std::uint16_t port) { return quillo_test::send_raw(port, ""); }

// How many of the connections the server has closed, waiting up to 10 s for
// at least `want` of them.
std::size_t closed_by_server(std::vector<int>& fds, std::size_t want) {
    // Remembers which connections were already counted. A closed one stays readable, so without
    // this it would be counted again on each round.
    std::vector<bool> closed(fds.size(), false);
    std::size_t n = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A round is finished before `want` is looked at again, so the result can be larger than
    // `want`. An equality check in the caller can therefore notice connections closed in excess.
    while (n < want && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        for (int fd : fds) polls.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        ::poll(polls.data(), polls.size(), 100);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i] || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char b;
            // 0 is the server's close and a negative result an error such as a reset. A byte
            // received means that the connection still lives. MSG_DONTWAIT keeps the call from
            // blocking after a false wake-up.
            if (::recv(fds[i], &b, 1, MSG_DONTWAIT) <= 0) {
                closed[i] = true;
                ++n;
            }
        }
    }
    return n;
}

TEST(LiveServer, ConnectionCapMakesRoomForNewClients) {
    constexpr std::size_t kCap = 8, kExtra = 12;
    Live live(false, 2, {.max_connections = kCap});
    std::vector<int> idle;
    for (std::size_t i = 0; i < kCap + kExtra; ++i) {
        int fd = idle_connection(live.port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Every idle connection past the cap, and the client's own, pushed out
    // the one idle the longest; the newcomer is served.
    Client c(live.port);
    Reply r = c.get("/open");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    // 20 idle connections and the client's own make 21 against a cap of 8, so 13 had to go, which
    // is `kExtra + 1`.
    EXPECT_EQ(closed_by_server(idle, kExtra + 1), kExtra + 1);
    // The client's connection stays open while it is in use.
    Reply again = c.get("/open");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.new_connections, 0);
    for (int fd : idle) ::close(fd);
}

TEST(LiveServer, ConnectionCapWithEveryConnectionBusyAnswers503) {
    constexpr std::size_t kCap = 3;
    Live live(false, 2, {.max_connections = kCap});
    std::vector<std::future<Reply>> parked;
    for (std::size_t i = 0; i < kCap; ++i)
        parked.push_back(std::async(std::launch::async, [port = live.port] {
            Client c(port);
            return c.get("/wait");
        }));
    // Waits up to 1000 × 5 ms = 5 s for all three requests to be parked. The test needs them all
    // in progress: a connection still idle would be closed to make room, and the newcomer would
    // get a 200.
    for (int i = 0; i < 1000 && live.waiting() < kCap; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(live.waiting(), kCap);
    // No connection is idle: the newcomer is told to come back, and the
    // server goes on accepting.
    Client c(live.port);
    Reply busy = c.get("/open");
    EXPECT_EQ(busy.error, "");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "1");
    for (auto& res : live.take_waiters()) res.send(Response::text(200, "released"));
    // None of the parked requests was dropped for the newcomer; each still gets its answer.
    for (auto& p : parked) EXPECT_EQ(p.get().status, 200);
    // Once the parked requests are answered their connections are idle and
    // give way to a new client.
    Client late(live.port);
    EXPECT_EQ(late.get("/open").status, 200);
}

TEST(LiveServer, RefusalFloodWritesOneLineAndACount) {
    std::vector<std::string> lines;
    // Declared outside the block, like `lines`, because the log's writer uses both until the
    // server has ended, which happens at the closing brace.
    std::mutex lines_mu;
    {
        // A clock that stands still: the whole flood falls in one window.
        auto refusals = std::make_shared<RefusalLog>(
            [&](std::string_view line) {
                std::lock_guard lock(lines_mu);
                lines.emplace_back(line);
            },
            [] { return RefusalLog::Clock::time_point{} + 1h; });
        Live live(false, 2, {.refusals = refusals});
        refusals.reset();  // the chain holds it; it ends with the server
        Client c(live.port);
        // 40 refusals for the token make one full line and 39 counted; the 5 for the host make one
        // and 4. The two kinds are counted apart although they arrive one after the other on the
        // same client.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(c.get("/data").status, 401);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(c.get("/open", {"Host: evil.example"}).status, 403);
        EXPECT_EQ(c.get("/data", {kTokenHeader}).status, 200);
        // Declared last in the block, so it is released before `live` is destroyed. That order is
        // needed: the log writes its pending counts when the server ends, and its writer takes
        // this same mutex.
        std::lock_guard lock(lines_mu);
        EXPECT_EQ(lines, (std::vector<std::string>{"local token missing on GET /data: refused",
                                                   "browser guard refused GET /open host=evil.example origin=-"}));
    }
    // When the server ends, the counts still pending are written.
    ASSERT_GE(lines.size(), 2u);
    // The order in which the two pending counts are written isn't fixed, so they are sorted before
    // the comparison. The first two lines keep their place, as their order is part of what is
    // tested. No lock is needed here, since the server and its log are gone.
    std::sort(lines.begin() + 2, lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "local token missing on GET /data: refused",
                         "browser guard refused GET /open host=evil.example origin=-",
                         "browser guard: 4 more refused since the last line (latest: browser guard refused GET /open "
                         "host=evil.example origin=-)",
                         "local token: 39 more refused since the last line (latest: local token missing on GET /data: "
                         "refused)",
                     }));
}

}  // namespace
