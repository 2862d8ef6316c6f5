/*
 * Fetches a signed update, checks it and swaps it in for the installed folder. The steps run in
 * order: check turns the manifest into an offer, download gathers the archive and, where it can,
 * its digest, verify tests the signature, and install unpacks and swaps. install does no signature
 * check of its own, so verify has to succeed on the same bytes first. Failures travel as text in
 * std::expected. What outlives a single call is the updater's configuration, the staging folder
 * behind its mutex, and libcurl's one-time set-up.
 */
#include "app/platform/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"
#include "core/text/base64.h"
#include "core/text/url_http.h"

namespace quillo_tauri::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1 MiB, passed to fetch by check. download passes 0 instead, which on_data takes as no limit.
constexpr std::size_t kManifestLimit = 1 << 20;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The casts are needed because isspace is undefined for negative values, which bytes above 127
// become where char is signed. The result points into s and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Callers pick lines by position, so blank lines are kept, but a final newline adds none:
// "a\r\nb\n" gives "a" and "b". The views point into text.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> b64(std::string_view s) {
    return quillo_core::text::decode_base64_strict(trim(s));
}

// The text a setting or a manifest gives for a minisign file: the file
// itself, or the file in base64.
std::optional<std::string> minisign_file_text(std::string_view given) {
    given = trim(given);
    if (given.starts_with("untrusted comment:")) return std::string(given);
    auto bytes = b64(given);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // A bare public key also decodes as base64 but lacks this header, so it gives none here and
    // read_public_key treats the given text as the key line itself.
    if (!trim(text).starts_with("untrusted comment:")) return std::nullopt;
    return text;
}

// The id is compared with the one in a signature; the key is the raw Ed25519 key that does the
// checking.
struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

std::expected<PublicKey, std::string> read_public_key(std::string_view given) {
    std::string_view line = trim(given);
    // Declared outside the block below because line still points into it when the block has ended.
    std::string file;
    if (auto text = minisign_file_text(given)) {
        file = std::move(*text);
        auto ls = lines_of(file);
        if (ls.size() < 2) return fail("the update public key is not a minisign public key");
        line = trim(ls[1]);
    }
    auto raw = b64(line);
    // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte key, which gives
    // the offsets 2 and 10 below. The length is tested first, so neither the indexing nor the
    // copies can run past the end.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("the update public key is not a minisign Ed25519 public key");
    PublicKey pk;
    std::memcpy(pk.id.data(), raw->data() + 2, 8);
    std::memcpy(pk.key.data(), raw->data() + 10, 32);
    return pk;
}

// sig must point to 64 bytes, as that length is fixed in the call. False covers a failure inside
// OpenSSL as well as a wrong signature.
bool ed25519_verify(const PublicKey& pk, const std::uint8_t* sig, const void* msg, std::size_t len) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.key.data(), pk.key.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and the message has to be given in
    // one call since OpenSSL offers no piecewise form for it.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig, 64, static_cast<const unsigned char*>(msg), len) == 1;
    // Accepts null, so a context that could not be made needs no branch of its own.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::optional<Blake2b512> blake2b512(std::string_view bytes) {
    Blake2b512 out{};
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
        return std::nullopt;
    return out;
}

// A minisign signature file, read: the signature of the file (or of its
// digest), its key id, and the trusted comment with its own signature.
struct MinisignSignature {
    // True for the mark "ED", where sig covers the 64-byte BLAKE2b digest of the file; false for
    // "Ed", where it covers the file itself.
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> sig{};
    // Kept without its "trusted comment: " prefix, because global signs only the text after it.
    std::string comment;
    std::array<std::uint8_t, 64> global{};
};

std::expected<MinisignSignature, std::string> read_signature(std::string_view signature) {
    auto text = minisign_file_text(signature);
    if (!text) return fail("signature verification failed: not a minisign signature");
    // The order is fixed: untrusted comment, signature, trusted comment, signature of the comment.
    // The views point into text, which stays alive until the return.
    auto ls = lines_of(*text);
    if (ls.size() < 4 || !trim(ls[2]).starts_with("trusted comment: "))
        return fail("signature verification failed: the signature file is incomplete");
    auto sig = b64(ls[1]);
    auto global = b64(ls[3]);
    // 74 bytes are a 2-byte mark, an 8-byte key id and a 64-byte signature. Both lengths must hold
    // before the copies below, which check nothing.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return fail("signature verification failed: the signature file is malformed");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return fail("signature verification failed: unknown signature algorithm");
    MinisignSignature out;
    out.prehashed = prehashed;
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.sig.data(), sig->data() + 10, 64);
    out.comment = std::string(trim(ls[2]).substr(std::string_view("trusted comment: ").size()));
    std::memcpy(out.global.data(), global->data(), 64);
    return out;
}

// `prehash`, when given, is the BLAKE2b-512 digest of `bytes`.
std::expected<void, std::string> verify_signature(std::string_view bytes, const std::optional<Blake2b512>& prehash,
                                                  std::string_view signature, std::string_view public_key) {
    auto pk = read_public_key(public_key);
    if (!pk) return std::unexpected(pk.error());
    auto sig = read_signature(signature);
    if (!sig) return std::unexpected(sig.error());
    // Comparing ids only serves a clearer message. An id can be copied, so proof comes from the
    // checks against the key itself below.
    if (sig->key_id != pk->id) return fail("signature verification failed: the update was signed with another key");
    bool ok = false;
    if (sig->prehashed) {
        // Without a prehash the bytes are hashed here, at the cost of one more pass. If that fails
        // too, digest is empty and ok stays false, so the update is refused.
        const std::optional<Blake2b512> digest = prehash ? prehash : blake2b512(bytes);
        ok = digest && ed25519_verify(*pk, sig->sig.data(), digest->data(), digest->size());
    } else {
        ok = ed25519_verify(*pk, sig->sig.data(), bytes.data(), bytes.size());
    }
    if (!ok) return fail("signature verification failed: the update does not match its signature");
    // The trusted comment is signed too (signature then comment), so a
    // changed comment is refused like a changed file.
    std::string joined(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
    // The signed text is the 64 raw signature bytes followed directly by the comment, which ties
    // the comment to this one signature.
    joined.append(sig->comment);
    if (!ed25519_verify(*pk, sig->global.data(), joined.data(), joined.size()))
        return fail("signature verification failed: the trusted comment does not match its signature");
    return {};
}

// Only https, or plain http to this machine: an update fetched in the
// clear could be held back or swapped by anyone on the way.
std::expected<void, std::string> check_update_url(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return fail("cannot parse the address " + url);
    char* scheme = nullptr;
    char* host = nullptr;
    // Begins as success: the two empty branches below accept the address by leaving it alone, and
    // the others replace it with an error.
    std::expected<void, std::string> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        out = fail("not a valid address: " + url);
    } else if (std::string_view(scheme) == "https") {
    } else if (std::string_view(scheme) == "http" && quillo_core::url_http::is_loopback_host(host)) {
    } else {
        out = fail(fmt::format("the update address must use https: {}", url));
    }
    // Both strings were allocated by libcurl, or are still null when an earlier step failed;
    // curl_free ignores null.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

void curl_init_once() {
    // The global set-up must not run in two threads at once, and fetch may be called from any
    // thread.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The announced length is room made once instead of a copy of the body at
// every doubling; capped, since a server may announce anything.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 30;

}  // namespace

// Gathers an archive as it arrives and, for a prehashed signature, hashes it
// on a thread of its own meanwhile: the digest is ready about when the last
// byte is, instead of costing a second pass after the download. The hasher
// reads only bytes already published, and the buffer moves (on growth) only
// while the hasher is not reading it. Each download has its own receiver,
// so a cut transfer's bytes never reach the digest of the next attempt.
class ArchiveReceiver {
public:
    explicit ArchiveReceiver(bool prehash) {
        if (!prehash) return;
        md_ = EVP_MD_CTX_new();
        if (md_ == nullptr || EVP_DigestInit_ex(md_, EVP_blake2b512(), nullptr) != 1) {
            // No digest now: the signature check hashes the bytes itself.
            EVP_MD_CTX_free(md_);
            // A null md_ tells finish that there is no digest; the download itself goes on as
            // usual.
            md_ = nullptr;
            return;
        }
        try {
            // Started last, once md_ is ready, because the new thread may use the members at once.
            hasher_ = std::thread([this] { hash_loop(); });
        } catch (const std::system_error&) {
            EVP_MD_CTX_free(md_);
            md_ = nullptr;
        }
    }
    ArchiveReceiver(const ArchiveReceiver&) = delete;
    ArchiveReceiver& operator=(const ArchiveReceiver&) = delete;
    ~ArchiveReceiver() {
        // Joining comes first: the hasher may still be reading data_ and using md_, and destroying
        // a thread that was not joined ends the program.
        stop_hasher(true);
        EVP_MD_CTX_free(md_);
        std::free(data_);
    }

    std::size_t size() const { return filled_; }

    // False when no memory is left for the bytes.
    bool append(const char* p, std::size_t n, std::optional<std::uint64_t> announced) {
        if (n == 0) return true;
        // filled_ never exceeds cap_, so the subtraction cannot wrap, while filled_ + n might.
        if (n > cap_ - filled_ && !grow(n, announced)) return false;
        // Needs no lock: these bytes lie at or above published_, where the hasher does not look
        // until the count is raised below.
        std::memcpy(data_ + filled_, p, n);
        filled_ += n;
        if (!hasher_.joinable()) return true;
        std::lock_guard lock(mu_);
        published_ = filled_;
        // Wakes the hasher about once per MiB instead of at every small chunk; what is left over
        // at the end is picked up through stop_hasher.
        if (published_ - notified_ >= kSlice) {
            notified_ = published_;
            cv_.notify_all();
        }
        return true;
    }

    // The archive with its digest (none when hashing failed or was not
    // asked). The receiver is empty afterwards.
    UpdateArchive finish() {
        // After the join no other thread touches md_ or hash_ok_, so both are used here without
        // the lock.
        stop_hasher(false);
        UpdateArchive out;
        if (hash_ok_ && md_ != nullptr) {
            Blake2b512 digest{};
            unsigned int n = 0;
            if (EVP_DigestFinal_ex(md_, digest.data(), &n) == 1 && n == digest.size()) out.prehash_ = digest;
        }
        out.data_.reset(data_);
        out.size_ = filled_;
        // The archive owns the buffer now; clearing the pointer keeps the destructor from freeing
        // it a second time.
        data_ = nullptr;
        cap_ = filled_ = 0;
        return out;
    }

private:
    static constexpr std::size_t kSlice = std::size_t{1} << 20;

    bool grow(std::size_t n, std::optional<std::uint64_t> announced) {
        if (n > SIZE_MAX / 2 - filled_) return false;
        // Doubling keeps the number of moves low. With 1 MiB of room nearly full, a 16 KiB chunk
        // that does not fit raises it to 2 MiB.
        std::size_t want = std::max<std::size_t>({filled_ + n, cap_ * 2, kSlice});
        // On the first growth an announced length sets the room: 50 MB announced means one
        // allocation of 50 MB. More than 1 GiB is not taken on trust, and too small a figure only
        // leads to doubling later.
        if (cap_ == 0 && announced)
            want = std::max<std::size_t>(filled_ + n, static_cast<std::size_t>(std::min(*announced, kReserveCap)));
        std::unique_lock lock(mu_);
        // realloc may move the block while the hasher reads it with the lock released, so growth
        // waits for the current slice to end.
        cv_.wait(lock, [&] { return !reading_; });
        char* moved = static_cast<char*>(std::realloc(data_, want));
        // On failure realloc leaves the old block as it was; data_ still owns it and the
        // destructor frees it.
        if (moved == nullptr) return false;
        data_ = moved;
        cap_ = want;
        return true;
    }

    // Ends the hasher: once every published byte is hashed, or at once
    // when the transfer is abandoned.
    void stop_hasher(bool abandon) {
        // Makes a second call harmless: after finish the destructor comes here again and finds
        // nothing to join. The same holds when no hasher was started.
        if (!hasher_.joinable()) return;
        {
            std::lock_guard lock(mu_);
            published_ = filled_;
            // The last bytes are usually fewer than kSlice and would not wake the hasher by
            // themselves; done_ lets them through.
            done_ = true;
            abandon_ = abandon;
        }
        cv_.notify_all();
        hasher_.join();
    }

    void hash_loop() {
        ::pthread_setname_np(::pthread_self(), "update-hash");
        try {
            std::unique_lock lock(mu_);
            std::size_t hashed = 0;
            for (;;) {
                // Sleeps until a full slice is waiting, so small chunks do not each cost a turn of
                // the loop.
                cv_.wait(lock, [&] { return abandon_ || done_ || published_ - hashed >= kSlice; });
                if (abandon_) return;
                if (hashed == published_) {
                    // Tested only when nothing is left to hash, so done_ never cuts off published
                    // bytes.
                    if (done_) return;
                    continue;
                }
                // Read under the lock in every round, since a growth may have moved the buffer
                // since the last one.
                const char* from = data_ + hashed;
                // A bounded slice, so a growth never waits long for the buffer.
                const std::size_t n = std::min(published_ - hashed, kSlice * 8);
                // Set before the lock is released. From here until it is cleared, grow may not
                // move the buffer, while append may go on writing above published_.
                reading_ = true;
                lock.unlock();
                const bool ok = EVP_DigestUpdate(md_, from, n) == 1;
                lock.lock();
                reading_ = false;
                cv_.notify_all();  // a growth may be waiting for the buffer
                if (!ok) {
                    // The thread leaves but stays joinable, so the download continues and
                    // stop_hasher still joins it; finish then returns no digest.
                    hash_ok_ = false;
                    return;
                }
                hashed += n;
            }
        } catch (...) {
            // The thread ends without a digest; the check then hashes the
            // bytes itself. Nothing may escape a thread's entry.
            std::lock_guard lock(mu_);
            hash_ok_ = false;
        }
    }

    // Written only by the receiving thread; the hasher reads the buffer
    // below `published_` and the pointer under `mu_`.
    char* data_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t filled_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    // How many bytes the hasher may read. Guarded by mu_ and never above filled_.
    std::size_t published_ = 0;
    // The value of published_ at the last wake-up; only append uses it.
    std::size_t notified_ = 0;
    bool reading_ = false;
    bool done_ = false;
    // Makes the hasher leave without hashing the rest, as a cut transfer needs no digest.
    bool abandon_ = false;
    bool hash_ok_ = true;
    EVP_MD_CTX* md_ = nullptr;
    std::thread hasher_;
};

namespace {

// State of one transfer. It lives on the stack of fetch, and libcurl hands it back to on_data for
// every chunk.
struct Sink {
    CURL* curl = nullptr;
    std::string body;
    std::size_t limit = 0;
    bool over = false;
    bool no_memory = false;
    const UpdateChunkFn* on_chunk = nullptr;
    // Set: the bytes go there instead of `body`.
    ArchiveReceiver* archive = nullptr;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    const std::size_t have = s->archive != nullptr ? s->archive->size() : s->body.size();
    // Tested before the chunk is stored, so what is held never exceeds the limit, whatever length
    // the server announced.
    if (s->limit != 0 && have + len > s->limit) {
        s->over = true;
        // Returning fewer bytes than were given makes libcurl stop the transfer. The flag set
        // above tells fetch the real reason.
        return 0;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> total;
    // libcurl reports -1 for an unknown length, and total then stays empty.
    if (announced >= 0) total = static_cast<std::uint64_t>(announced);
    if (s->archive != nullptr) {
        if (!s->archive->append(data, len, total)) {
            s->no_memory = true;
            return 0;
        }
    } else {
        if (s->body.empty() && announced > 0) {
            // The reservation obeys both caps: 5 MiB announced for a manifest limited to 1 MiB
            // reserves 1 MiB.
            std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(announced), kReserveCap);
            if (s->limit != 0) want = std::min<std::uint64_t>(want, s->limit);
            s->body.reserve(static_cast<std::size_t>(want));
        }
        s->body.append(data, len);
    }
    // Runs inside the transfer, on the thread that called fetch, so a slow callback holds the
    // download up. It gets the size of this chunk, not the sum so far.
    if (s->on_chunk != nullptr && *s->on_chunk) (*s->on_chunk)(len, total);
    return len;
}

// The words of a failed transfer, so that a cut connection reads as one
// ("error decoding response body", "error sending request", "operation
// timed out") whatever libcurl called it.
std::string transfer_error(CURLcode code, const char* errbuf, const std::string& url) {
    // libcurl does not fill the buffer for every error, so the general text for the code stands
    // in.
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return fmt::format("error decoding response body: {}", detail);
        case CURLE_SEND_ERROR:
        case CURLE_COULDNT_CONNECT:
            return fmt::format("error sending request for url ({}): {}", url, detail);
        case CURLE_OPERATION_TIMEDOUT:
            return fmt::format("operation timed out: {}", detail);
        default:
            return fmt::format("{} ({})", detail, url);
    }
}

// The body, or into `archive` when given (the answer is then empty).
std::expected<std::string, std::string> fetch(const std::string& url, std::chrono::seconds timeout, std::size_t limit,
                                              const UpdateChunkFn* on_chunk, ArchiveReceiver* archive = nullptr) {
    if (auto ok = check_update_url(url); !ok) return std::unexpected(ok.error());
    curl_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("cannot start a transfer");
    CURL* c = curl.get();
    Sink sink;
    sink.curl = c;
    sink.limit = limit;
    sink.on_chunk = on_chunk;
    sink.archive = archive;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Keeps libcurl from using signals for its time-outs, which does not go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // A redirect keeps to https (or loopback http): never down to plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // A stalled transfer ends after the time-out without progress, not a
    // fixed total, so a slow line still gets a large archive through.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte per second, a timeout of 30 ends the transfer after 30
    // seconds at a lower speed.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quillo-Updater");
    const CURLcode rc = curl_easy_perform(c);
    // The two flags are read before rc, because both cases reach rc as the same plain write error.
    if (sink.over) return fail(fmt::format("the answer from {} is larger than {} bytes", url, limit));
    if (sink.no_memory) return fail(fmt::format("not enough memory for the update from {}", url));
    if (rc != CURLE_OK) return fail(transfer_error(rc, errbuf, url));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // No content counts as success with an empty body, which check reads as "no update".
    if (status == 204) return std::string();
    if (status != 200) return fail(fmt::format("the update service answered HTTP {} for {}", status, url));
    return std::move(sink.body);
}

// For /opt/quillo/bin/quillo this gives /opt/quillo. A program that is not in a folder named bin
// gives an empty path, which install refuses.
fs::path default_install_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    const fs::path bin = exe.parent_path();
    if (bin.filename() != "bin" || !bin.has_parent_path()) return {};
    return bin.parent_path();
}

// A variable holding only white space counts as unset.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || trim(v).empty()) return std::nullopt;
    return std::string(trim(v));
}

struct Staging {
    std::mutex mu;
    std::optional<fs::path> dir;
};
// The local static is created on first use, and the language makes that safe when several threads
// arrive together.
Staging& staging() {
    static Staging s;
    return s;
}

class LinuxUpdater final : public Updater {
public:
    explicit LinuxUpdater(UpdaterConfig cfg) : cfg_(std::move(cfg)) {}

    // Three outcomes: an offer, an empty optional when there is nothing newer, or an error text.
    std::expected<std::optional<UpdateOffer>, std::string> check() override {
        auto body = fetch(cfg_.endpoint, cfg_.timeout, kManifestLimit, nullptr);
        if (!body) return std::unexpected(body.error());
        if (trim(*body).empty()) return std::optional<UpdateOffer>();
        return parse_update_manifest(*body, cfg_.current_version);
    }

    std::expected<UpdateArchive, std::string> download(const UpdateOffer& offer,
                                                       const UpdateChunkFn& on_chunk) override {
        // Only a prehashed signature signs a digest worth taking on the way.
        auto sig = read_signature(offer.signature);
        // An unreadable signature does not stop the download; there is just no digest, and verify
        // reports the problem.
        ArchiveReceiver receiver(sig && sig->prehashed);
        auto done = fetch(offer.url, cfg_.timeout, 0, &on_chunk, &receiver);
        // Leaving here destroys the receiver, which abandons the hashing and frees the partial
        // archive.
        if (!done) return std::unexpected(done.error());
        return receiver.finish();
    }

    std::expected<void, std::string> verify(const UpdateOffer& offer, const UpdateArchive& archive) override {
        return verify_minisign(archive, offer.signature, cfg_.public_key);
    }

    std::expected<void, std::string> install(std::string_view bytes) override {
        if (cfg_.install_dir.empty())
            return fail("no install folder is known for this copy of Quillo (set QUILLO_UPDATE_INSTALL_DIR)");
        std::error_code ec;
        const fs::path base = update_staging_dir().value_or(fs::temp_directory_path(ec));
        if (ec) return fail("no temporary folder: " + ec.message());
        // The archive goes to a file of its own under the staging base; the
        // installer then unpacks beside it.
        std::string tmpl = (base / "quillo-archive-XXXXXX").string();
        // Creates the file under a new name and writes that name into tmpl, so the path is taken
        // from tmpl only afterwards.
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
        const fs::path archive = tmpl;
        bool written = true;
        // write may take fewer bytes than offered, so the loop moves on by what was taken; an
        // interrupted call is simply repeated.
        for (std::size_t off = 0; off < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        // Saved at once, because close and remove may change errno before the message is built.
        const int write_errno = errno;
        ::close(fd);
        if (!written) {
            fs::remove(archive, ec);
            return fail(fmt::format("cannot write the update: {} (os error {})", std::strerror(write_errno),
                                    write_errno));
        }
        auto done = install_archive(archive, cfg_.install_dir, base);
        // The packed file goes whether or not the installation worked; done already holds the
        // outcome.
        fs::remove(archive, ec);
        return done;
    }

private:
    UpdaterConfig cfg_;
};

}  // namespace

// Returns -1, 0 or 1 for a before, equal to or after b, and none when either text cannot be read
// as a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    struct Parsed {
        std::vector<long> nums;
        std::string pre;
    };
    auto parse = [](std::string_view v) -> std::optional<Parsed> {
        v = trim(v);
        if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
        Parsed p;
        const auto dash = v.find_first_of("-+");
        std::string_view core = v.substr(0, dash);
        // Text after a plus sign is left out of the comparison, so "1.2.0+7" equals "1.2.0".
        if (dash != std::string_view::npos && v[dash] == '-') p.pre = std::string(v.substr(dash + 1));
        while (true) {
            const auto dot = core.find('.');
            std::string_view part = core.substr(0, dot);
            // Nine digits give at most 999999999, which fits even a 32-bit long. An empty part, as
            // in "1..2", makes the version unreadable.
            if (part.empty() || part.size() > 9) return std::nullopt;
            long n = 0;
            for (char ch : part) {
                if (ch < '0' || ch > '9') return std::nullopt;
                n = n * 10 + (ch - '0');
            }
            p.nums.push_back(n);
            if (dot == std::string_view::npos) break;
            core.remove_prefix(dot + 1);
        }
        return p;
    };
    auto pa = parse(a), pb = parse(b);
    if (!pa || !pb) return std::nullopt;
    const std::size_t n = std::max(pa->nums.size(), pb->nums.size());
    // Numbers are compared part by part and missing parts count as 0: "1.10" comes after "1.9",
    // and "1.2" equals "1.2.0".
    for (std::size_t i = 0; i < n; ++i) {
        const long x = i < pa->nums.size() ? pa->nums[i] : 0;
        const long y = i < pb->nums.size() ? pb->nums[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (pa->pre == pb->pre) return 0;
    // With equal numbers the one without a suffix is later, so "1.3.0" replaces "1.3.0-rc1".
    if (pa->pre.empty()) return 1;
    if (pb->pre.empty()) return -1;
    return pa->pre < pb->pre ? -1 : 1;
}

std::expected<std::optional<UpdateOffer>, std::string> parse_update_manifest(std::string_view body,
                                                                             std::string_view current_version) {
    // The false turns exceptions off; bad input gives a discarded value, tested on the next line.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the update service's answer is not a JSON object");
    // Absent and null are treated alike: an error for a required key, an empty text otherwise. A
    // value of another type is an error either way.
    auto text = [&](const char* key, bool required) -> std::expected<std::string, std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) {
            if (required) return fail(fmt::format("the update service's answer has no \"{}\"", key));
            return std::string();
        }
        if (!it->is_string()) return fail(fmt::format("\"{}\" of the update service's answer is not a text", key));
        return it->get<std::string>();
    };
    UpdateOffer offer;
    auto version = text("version", true);
    if (!version) return std::unexpected(version.error());
    offer.version = std::string(trim(*version));
    if (offer.version.starts_with('v') || offer.version.starts_with('V')) offer.version.erase(0, 1);
    const auto order = compare_versions(offer.version, current_version);
    if (!order) return fail(fmt::format("the update service offers an unreadable version \"{}\"", *version));
    // Returns before the other keys are read, so an answer naming the current version needs no url
    // or signature.
    if (*order == 0) return std::optional<UpdateOffer>();
    if (*order < 0)
        return fail(fmt::format("the update service offers version {}, older than this one ({}): refused",
                                offer.version, current_version));
    auto notes = text("notes", false);
    if (!notes) return std::unexpected(notes.error());
    offer.notes = std::move(*notes);
    auto url = text("url", true);
    if (!url) return std::unexpected(url.error());
    // fetch checks the address again; doing it here refuses a bad offer before anyone is asked to
    // download it.
    if (auto ok = check_update_url(*url); !ok) return std::unexpected(ok.error());
    offer.url = std::move(*url);
    auto sig = text("signature", true);
    if (!sig) return std::unexpected(sig.error());
    // Tests only the outer form. Whether the signature matches can be told only once the archive
    // is there.
    if (!minisign_file_text(*sig)) return fail("the update's signature is not a minisign signature");
    offer.signature = std::move(*sig);
    return offer;
}

std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature,
                                                 std::string_view public_key) {
    return verify_signature(bytes, std::nullopt, signature, public_key);
}

std::expected<void, std::string> verify_minisign(const UpdateArchive& archive, std::string_view signature,
                                                 std::string_view public_key) {
    return verify_signature(archive.bytes(), archive.prehash(), signature, public_key);
}

// staging_base has to be on the same file system as install_dir, because the new folder is put in
// place by renaming, which cannot cross file systems.
std::expected<void, std::string> install_archive(const fs::path& archive, const fs::path& install_dir,
                                                 const fs::path& staging_base) {
    auto tar = find_program("tar");
    if (!tar) return fail("failed to unpack the update: tar is not installed");
    std::string tmpl = (staging_base / "quillo-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        return fail(fmt::format("cannot create a staging folder in {}: {} (os error {})", staging_base.string(),
                                std::strerror(errno), errno));
    const fs::path work = tmpl;
    // Unpacked one level down, so that the old folder can be set aside next to it in work and a
    // single cleanup removes both.
    const fs::path fresh = work / "new";
    std::error_code ec;
    auto cleanup = [&] { fs::remove_all(work, ec); };
    fs::create_directory(fresh, ec);
    if (ec) {
        cleanup();
        return fail("cannot create a staging folder: " + ec.message());
    }
    const DialogRun ran = run_dialog({tar->string(), "-xzf", archive.string(), "-C", fresh.string(),
                                      "--no-same-owner", "--delay-directory-restore"});
    if (ran.exit_code != 0) {
        cleanup();
        return fail(fmt::format("failed to unpack the update (tar ended with {})", ran.exit_code));
    }
    if (fs::is_empty(fresh, ec) || ec) {
        cleanup();
        return fail("failed to unpack the update: the archive is empty");
    }
    // The unpacked files reach the disk before they take the old folder's
    // place, so a power cut after the swap cannot leave a torn program.
    if (const int dfd = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::syncfs(dfd);
        ::close(dfd);
    }
    // On a first installation there is nothing to exchange, and RENAME_EXCHANGE needs both paths
    // to exist, so a plain rename is used.
    const bool had_old = fs::exists(install_dir, ec);
    // The exchange is one atomic step: install_dir always names a whole folder, the old or the
    // new. Afterwards fresh names the old one.
    int rc = had_old ? ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE)
                     : ::rename(fresh.c_str(), install_dir.c_str());
    if (rc != 0 && had_old && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // A file system without an atomic exchange: the old folder moves
        // aside first and comes back when the new one cannot take its place.
        const fs::path aside = work / "old";
        rc = ::rename(install_dir.c_str(), aside.c_str());
        if (rc == 0 && ::rename(fresh.c_str(), install_dir.c_str()) != 0) {
            // Kept across the rename that puts the old folder back, so the message below names the
            // cause of the failure.
            const int e = errno;
            ::rename(aside.c_str(), install_dir.c_str());
            errno = e;
            rc = -1;
        }
    }
    if (rc != 0) {
        // cleanup makes system calls that may change errno, so it is copied first.
        const int e = errno;
        cleanup();
        if (e == EXDEV)
            return fail(fmt::format("Cross-device link (os error 18): the update was unpacked in {}, on another "
                                    "volume than {}",
                                    staging_base.string(), install_dir.string()));
        return fail(fmt::format("cannot put the update in place of {}: {} (os error {})", install_dir.string(),
                                std::strerror(e), e));
    }
    cleanup();  // the old folder, now under the staging name
    return {};
}

// The first folder set stays in force. Setting the same one again succeeds; a different one is
// refused, and the error carries the folder in use.
std::expected<void, fs::path> set_update_staging_dir(const fs::path& dir) {
    auto& s = staging();
    std::lock_guard lock(s.mu);
    if (s.dir && *s.dir != dir) return std::unexpected(*s.dir);
    s.dir = dir;
    return {};
}

std::optional<fs::path> update_staging_dir() {
    auto& s = staging();
    std::lock_guard lock(s.mu);
    return s.dir;
}

void reset_update_staging_dir_for_tests() {
    auto& s = staging();
    std::lock_guard lock(s.mu);
    s.dir.reset();
}

std::expected<UpdaterConfig, std::string> updater_config_from_environment(std::string current_version) {
    UpdaterConfig cfg;
    auto endpoint = env("QUILLO_UPDATE_ENDPOINT");
    if (!endpoint) return fail("no update endpoint is configured (QUILLO_UPDATE_ENDPOINT)");
    auto key = env("QUILLO_UPDATE_PUBLIC_KEY");
    if (!key) return fail("no update public key is configured (QUILLO_UPDATE_PUBLIC_KEY)");
    cfg.endpoint = std::move(*endpoint);
    cfg.public_key = std::move(*key);
    cfg.current_version = std::move(current_version);
    // May be empty. That is no error here, so checking and downloading still work, and install
    // reports it.
    cfg.install_dir = update_install_dir();
    return cfg;
}

fs::path update_install_dir() {
    if (auto dir = env("QUILLO_UPDATE_INSTALL_DIR")) return fs::path(*dir);
    return default_install_dir();
}

std::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterConfig config) {
    // The address and the key are tried out before the updater exists, so a wrong setting shows up
    // here and not after a download.
    if (auto ok = check_update_url(config.endpoint); !ok) return std::unexpected(ok.error());
    if (auto key = read_public_key(config.public_key); !key) return std::unexpected(key.error());
    return std::make_unique<LinuxUpdater>(std::move(config));
}

}  // namespace quillo_tauri::platform
