// Tiny generated models and sealed packs for the inference tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>

#include <unistd.h>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quillo_test {

// Folder holding the models written by tools/make_test_models.py, made
// once per test binary.
inline const std::filesystem::path& tiny_models_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            path = std::filesystem::temp_directory_path() / ("quillo-tiny-models-" + std::to_string(::getpid()));
            std::string cmd = std::string("/usr/bin/python3 ") + QUILLO_SOURCE_DIR + "/tools/make_test_models.py '" +
                              path.string() + "'";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_models.py failed");
        }
        ~Dir() {
            // The error_code overload keeps a failed removal from throwing, which would end the
            // process if it left a destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    // Built on the first call and removed at normal exit. If the constructor throws, the static
    // stays uninitialised and the next call runs the script again.
    static const Dir dir;
    return dir.path;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    // The stream is not checked, so a file that cannot be opened comes back as an empty vector.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// nonce | AES-256-GCM ciphertext | tag, no associated data.
inline std::vector<std::uint8_t> seal_pack(const std::array<std::uint8_t, 32>& key,
                                           std::span<const std::uint8_t> plain) {
    // GCM ciphertext is as long as its plaintext, so 4 bytes seal to 12 + 4 + 16 = 32 and an empty
    // input to 28.
    std::vector<std::uint8_t> out(12 + plain.size() + 16);
    RAND_bytes(out.data(), 12);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The first init picks just the cipher, so the nonce length is set before the second init
    // supplies key and nonce. The null cipher there keeps the one chosen.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data());
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, plain.data(), static_cast<int>(plain.size()));
    int fin = 0;
    // Final adds no ciphertext in GCM but completes the tag, so it has to run before the tag is
    // read.
    EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    return out;
}

inline constexpr std::array<std::uint8_t, 32> kTestKey = {
    0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
// The bytes of kTestKey in hex; the two must change together.
inline constexpr const char* kTestKeyHex = "1032547698badcfe0123456789abcdef0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A solid RGBA frame.
inline std::vector<std::uint8_t> solid_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b) {
    // Widening w first makes the product std::size_t arithmetic instead of 32-bit. A 64 by 48
    // frame takes 12288 bytes.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 255;
    }
    return px;
}

}  // namespace quillo_test
