// Builders of small photo files for EXIF and sparse-reading tests, and the
// access to the real sample files fetched by tools/fetch-fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "core/decode/image_source/photo_meta.h"
#include "support/test_support.h"

namespace quillo_test::photo_files {

using Bytes = std::vector<std::uint8_t>;

// A tiny JPEG carrying the given EXIF, written by the EXIF library itself.
inline Bytes jpeg_with_exif(const Exiv2::ExifData& exif) {
    quillo_core::image_source::ensure_exif_reader_ready();
    auto image = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg);
    image->setExifData(exif);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    Bytes out(static_cast<std::size_t>(io.size()));
    io.read(out.data(), static_cast<long>(out.size()));
    io.close();
    return out;
}

inline void put16be(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// A structurally complete baseline JPEG of the given frame size whose
// entropy-coded body is `body` pseudo-random bytes (FF stuffed as FF 00).
// It is never decoded: only its markers and frame header matter.
inline Bytes fake_jpeg(unsigned width, unsigned height, std::size_t body, std::uint32_t seed = 1,
                       std::uint8_t frame_marker = 0xC0) {
    Bytes b{0xFF, 0xD8};
    b.insert(b.end(), {0xFF, 0xDB});  // quantisation table (content irrelevant)
    put16be(b, 67);
    b.push_back(0);
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, frame_marker});
    put16be(b, 17);
    b.push_back(8);
    put16be(b, height);
    put16be(b, width);
    b.push_back(3);
    for (std::uint8_t c = 1; c <= 3; ++c) b.insert(b.end(), {c, 0x11, 0});
    b.insert(b.end(), {0xFF, 0xDA});
    put16be(b, 12);
    b.push_back(3);
    for (std::uint8_t c = 1; c <= 3; ++c) b.insert(b.end(), {c, 0});
    b.insert(b.end(), {0, 63, 0});
    std::uint32_t x = seed * 2654435761u + 12345;
    std::size_t written = 0;
    while (written < body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        auto byte = static_cast<std::uint8_t>(x >> 11);
        b.push_back(byte);
        ++written;
        if (byte == 0xFF) {
            b.push_back(0x00);
            ++written;
        }
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a command and returns its standard output (empty on failure).
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The folder of real sample files (complete once tools/fetch-fixtures
// marked it so).
inline std::filesystem::path files_dir() { return ::quillo_test::fixtures_dir() / "files"; }

}  // namespace quillo_test::photo_files

// Binds `var` to the folder of real sample files; a missing folder fails
// the test where fixtures are required and skips it elsewhere.
#define QUILLO_FIXTURES_OR_SKIP(var)                                                                   \
    const std::filesystem::path var = ::quillo_test::photo_files::files_dir();                        \
    QUILLO_NEED_FIXTURES(::quillo_test::missing_fixture({var / ".complete"}, "run tools/fetch-fixtures"))
