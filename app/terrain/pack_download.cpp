/*
 * Brings a relief pack from the server to disk in a fixed order: digest text, pack body, hash of
 * the whole partial file, structural check, rename. The partial file is the state that outlives a
 * run: a cancel or a lost connection leaves it for the next start to resume, while a wrong digest,
 * an overrun or a broken pack deletes it. Two callbacks drive the transfer, sharing by reference
 * the descriptor, the byte counts and the cap, and progress goes out through the TerrainState.
 */
#include "app/terrain/pack_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/support/config.h"
#include "core/terrain/pack.h"
#include "core/text/text.h"

namespace quillo_terrain {

using quillo_core::Error;
using quillo_core::fail;
using quillo_core::Result;
using quillo_tauri::server::BodyAction;
using quillo_tauri::server::HttpClient;
using quillo_tauri::server::ResponseHead;

namespace {

constexpr const char* kUserAgent = "Quillo/0.1.0 terrain";

Error io_error(const std::string& what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

// True for empty text too, so a variable set to nothing falls back to the configuration. The
// unsigned char matters: isspace is undefined for negative values, which accented bytes can give.
bool blank(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

// The client's stall error in the download's own words.
Error stall_or(Error e, const DownloadLimits& limits) {
    // Other errors pass through untouched. The reworded one keeps its "stalled" code, which
    // download_part tests again before adding context.
    if (e.code() != "stalled") return e;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.stall_limit).count();
    return Error(fmt::format("aucune donnée reçue depuis {} s", secs)).with_code("stalled");
}

// write may take fewer bytes than asked: with 10 to write and 6 taken, the next round sends the 4
// left from p + 6. An interrupted call is retried.
Result<> write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("écriture", errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Closes its descriptor at scope end; -1 means none. Code that closes by hand must set fd back to
// -1, or the destructor closes the number again, perhaps after another thread has been given it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> base_url() {
    std::string base;
    if (const char* v = std::getenv("QUILLO_TERRAIN_URL"); v && !blank(v)) {
        base = v;
    } else {
        auto cfg = quillo_core::config::load_config();
        // A configuration that cannot be loaded counts the same as one without an address.
        if (!cfg || !cfg->resource_server_url) return std::nullopt;
        base = *cfg->resource_server_url;
        if (base.back() != '/') base += '/';
        base += "terrain/";
    }
    // Callers append the file name directly, so the slash must be there. This serves the
    // environment's value; the configured branch already ends in one.
    if (base.back() != '/') base += '/';
    return base;
}

Result<std::string> sha256_file(const fs::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(io_error(path.string(), errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: init failed");
    // On the heap, as 1 MiB is too much for a thread's small stack.
    std::vector<unsigned char> block(1 << 20);
    for (;;) {
        const ssize_t r = ::read(f.fd, block.data(), block.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(path.string(), errno));
        }
        if (r == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(r));
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    // Two digits per byte, zero-padded: 0x0a gives "0a". The result is 64 lowercase characters,
    // directly comparable with what parse_sha256 returns.
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}


std::uint64_t body_cap(std::uint64_t nominal_bytes) {
    // Saturates rather than wrapping: 300 gives 600, but anything above half the 64-bit range
    // gives the maximum, where doubling would leave a tiny cap.
    return nominal_bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * nominal_bytes;
}

Result<> check_pack_file(const fs::path& path) {
    auto pack = TRY(quillo_core::terrain::Pack::open(path));
    const std::uint64_t want = pack->declared_end();
    // The declared end comes from the index, so a file cut short after a readable index is still
    // caught here.
    if (pack->file_size() < want)
        return fail("pack tronqué : son index annonce {} octets, le fichier en a {}", want, pack->file_size());
    return {};
}

Result<fs::path> download_part(const fs::path& dir, const std::string& file_name, std::uint64_t nominal_bytes,
                               const std::string& base, TerrainState& state) {
    const fs::path work = dir / "pack-download";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail("{}: {}", work.string(), ec.message());

    auto client = TRY(HttpClient::build(base, std::chrono::seconds(0)));
    client.user_agent = kUserAgent;
    client.connect_timeout = state.limits().connect_timeout;
    client.stall_limit = state.limits().stall_limit;

    const std::string digest_url = client.base + file_name + ".sha256";
    // Asked for before the pack: without a valid digest nothing could be verified, and failing
    // here leaves an earlier partial file as it was.
    auto digest_text = quillo_tauri::server::http_get_text(client, digest_url, quillo_tauri::server::kDigestTextCap);
    if (!digest_text)
        return std::unexpected(stall_or(std::move(digest_text).error(), state.limits()).context(fmt::format("lecture de {}", digest_url)));
    const auto expected = parse_sha256(*digest_text);
    if (!expected) return fail("{} ne contient pas de sha256 valide", digest_url);

    const fs::path partial = work / (file_name + ".partial");
    // Stays 0 when there is no partial file, and then no range is requested.
    std::uint64_t have = 0;
    if (struct stat st {}; ::stat(partial.c_str(), &st) == 0) have = static_cast<std::uint64_t>(st.st_size);

    const std::string pack_url = client.base + file_name;
    Fd out;
    std::uint64_t done = 0, total = 0;
    std::optional<Error> failure;
    bool head_seen = false;
    bool skip_body = false;
    // Past this the body is no pack: an endless answer would fill the disk.
    std::uint64_t cap = body_cap(nominal_bytes);
    bool over_cap = false;
    auto publish = [&] { state.publish_progress(done, total); };

    // The callbacks can only say stop or go on, so they leave their reason in `failure`, which is
    // read before the client's own result.
    auto fetched = quillo_tauri::server::http_get_streaming(
        client, pack_url, have > 0 ? std::optional<std::uint64_t>(have) : std::nullopt,
        [&](const ResponseHead& h) {
            head_seen = true;
            int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
            // The server has nothing past the bytes already held, so the partial file is taken as
            // complete and goes straight to the digest check, which decides.
            if (h.status == 416) {
                done = total = have;
                skip_body = true;
            } else if (h.status == 206 || (h.status >= 200 && h.status < 300)) {
                const bool resumed = h.status == 206;
                // A 206 carries the remainder: with 600 bytes held and a Content-Length of 400,
                // the total is 1000. A plain 200 restarts from zero, so its offset is 0.
                const auto declared = total_from(h, resumed ? have : 0);
                if (declared && *declared > cap) {
                    failure = Error(fmt::format("{} : taille annoncée {} octets, au-delà des {} attendus au plus",
                                                pack_url, *declared, cap));
                    return BodyAction::stop;
                }
                // From here the declared size is the limit: a nominal 500 allows 1000, but an
                // answer declaring 520 is stopped beyond 520.
                if (declared) cap = *declared;
                done = resumed ? have : 0;
                total = declared.value_or(nominal_bytes);
                // The whole body is coming again, so the old bytes must go; appending would put a
                // second copy after them.
                if (!resumed) flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
            } else {
                failure = Error(fmt::format("{} : HTTP {}", pack_url, h.status));
                return BodyAction::stop;
            }
            out.fd = ::open(partial.c_str(), flags, 0644);
            if (out.fd < 0) {
                failure = io_error(partial.string(), errno);
                return BodyAction::stop;
            }
            publish();
            return skip_body ? BodyAction::stop : BodyAction::take;
        },
        [&](std::span<const char> chunk) {
            if (state.cancel_requested()) {
                ::fsync(out.fd);  // what arrived stays for the next start
                failure = Error("annulé");
                return false;
            }
            // Compares with the room left, since done plus the chunk could overflow. With a cap of
            // 100 and 90 done, 11 bytes are refused; the min keeps the room at 0 when a resumed
            // file already exceeds the cap.
            if (chunk.size() > cap - std::min(cap, done)) {
                over_cap = true;
                failure = Error(fmt::format("{} : plus de {} octets reçus, le téléchargement s'arrête", pack_url, cap));
                return false;
            }
            if (auto w = write_all(out.fd, chunk.data(), chunk.size()); !w) {
                failure = w.error();
                return false;
            }
            done += chunk.size();
            total = std::max(total, done);
            publish();
            return true;
        });
    if (over_cap) {
        // What ran past its size is not what a later start should resume.
        ::close(out.fd);
        out.fd = -1;
        fs::remove(partial, ec);
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (!fetched) {
        // A stall is told in its own words, whether or not the headers came.
        Error e = stall_or(std::move(fetched).error(), state.limits());
        if (!head_seen && e.code() != "stalled") e.context(fmt::format("connexion à {}", pack_url));
        return std::unexpected(std::move(e));
    }
    if (!head_seen || out.fd < 0) return fail("{} : réponse sans en-tête", pack_url);
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(out.fd) != 0) return std::unexpected(io_error(partial.string(), errno));
    ::close(out.fd);
    out.fd = -1;

    if (skip_body) done = have;
    total = done;
    publish();

    // Hashes the file rather than the stream, because a resumed file also holds bytes from earlier
    // runs.
    const std::string got = TRY(sha256_file(partial));
    if (got != *expected) {
        // Kept, it would be resumed by the next start and fail the same check again.
        fs::remove(partial, ec);
        return fail("empreinte sha256 fausse pour {} (attendue {}, reçue {})", file_name, *expected, got);
    }
    // A file that matches its digest but is no whole relief pack would be
    // installed and then serve no tile: it is removed instead.
    if (auto whole = check_pack_file(partial); !whole) {
        fs::remove(partial, ec);
        return std::unexpected(std::move(whole.error()).context(fmt::format("installation de {}", file_name)));
    }
    const fs::path dest = dir / file_name;
    // Replaces any earlier pack of that name in one step, so a reader opening it finds the old
    // file or the whole new one.
    if (::rename(partial.c_str(), dest.c_str()) != 0)
        return std::unexpected(io_error("rename", errno).context(fmt::format("installation de {}", dest.string())));
    // The rename itself reaches the disk before the pack counts as installed.
    if (Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.fd >= 0) ::fsync(d.fd);
    return dest;
}

}  // namespace quillo_terrain
