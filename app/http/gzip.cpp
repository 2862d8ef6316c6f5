/*
 * Packs a text into one gzip stream and unpacks one, each call setting up and ending its own zlib
 * state. Compression is a single pass into a buffer sized up front, while decompression goes chunk
 * by chunk because the output length is not known in advance. A failure comes back as an error
 * Result without partial output.
 */
#include "app/http/gzip.h"

#include <zlib.h>

namespace quillo_tauri::server::gzip {

quillo_core::Result<std::string> compress(std::string_view data, int level) {
    z_stream zs{};
    // 15 window bits + 16 asks zlib for a gzip wrapper.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return quillo_core::fail("gzip: deflateInit2 failed");
    std::string out;
    // deflateBound gives the most this state can produce for the input, so the one Z_FINISH call
    // has room to end the stream.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return quillo_core::fail("gzip: deflate failed ({})", rc);
    out.resize(produced);
    return out;
}

quillo_core::Result<std::string> decompress(std::string_view data, std::size_t max_out) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return quillo_core::fail("gzip: inflateInit2 failed");
    std::string out;
    char buf[16384];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return quillo_core::fail("gzip: corrupt stream ({})", rc);
        }
        out.append(buf, sizeof buf - zs.avail_out);
        // Checked after each append, so `out` passes the limit by at most one 16384-byte chunk
        // before the call fails.
        if (out.size() > max_out) {
            inflateEnd(&zs);
            return quillo_core::fail("gzip: output exceeds {} bytes", max_out);
        }
        // Input used up with room left in buf means the stream's end never came; a full buf may
        // only mean more output is pending, so that case loops again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return quillo_core::fail("gzip: truncated stream");
        }
    }
    inflateEnd(&zs);
    return out;
}

}  // namespace quillo_tauri::server::gzip
