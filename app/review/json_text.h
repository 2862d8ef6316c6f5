// JSON text written straight into a reply body, for replies too large to
// build as a document first (a whole library of records). Every value goes
// through the same serializer as `Response::json`, so the text is byte for
// byte what dumping the equivalent document would give; the caller writes
// the punctuation and the object keys, in byte order.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillo_tauri::server::detections {

class JsonText {
public:
    explicit JsonText(std::string& out)
        : out_(out),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                      nlohmann::json::error_handler_t::replace) {}

    // Punctuation and keys, copied as they are.
    void raw(std::string_view text) { out_.append(text); }
    // `"key":`, for keys that need no escaping.
    void key(std::string_view name) {
        out_ += '"';
        out_.append(name);
        out_.append("\":");
    }
    void value(const nlohmann::json& v) { serializer_.dump(v, false, false, 0); }
    void null() { out_.append("null"); }
    void boolean(bool v) { out_.append(v ? "true" : "false"); }
    // Integers are written as the serializer writes them: plain decimal.
    void integer(std::int64_t v) { digits(v); }
    void count(std::size_t v) { digits(v); }
    // Not finite is null, as in every reply.
    void number(double v) {
        scratch_float_ = v;
        value(scratch_float_);
    }
    // Most texts are printable ASCII, which the serializer copies as it is;
    // escapes and UTF-8 (checked, invalid bytes replaced) are left to it.
    void text(std::string_view v) {
        if (plain(v)) {
            out_ += '"';
            out_.append(v);
            out_ += '"';
            return;
        }
        scratch_text_.get_ref<std::string&>().assign(v);
        value(scratch_text_);
    }
    void text(const std::string& v) { text(std::string_view(v)); }
    void text(const char* v) { text(std::string_view(v)); }
    void text(const std::optional<std::string>& v) { v ? text(std::string_view(*v)) : null(); }
    void text(const std::optional<std::string_view>& v) { v ? text(*v) : null(); }
    void integer(const std::optional<std::int64_t>& v) { v ? integer(*v) : null(); }
    void number(const std::optional<double>& v) { v ? number(*v) : null(); }

private:
    static bool plain(std::string_view v) {
        for (const char ch : v) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
        }
        return true;
    }
    template <class Int>
    void digits(Int v) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out_.append(buf, end);
    }

    std::string& out_;
    nlohmann::detail::serializer<nlohmann::json> serializer_;
    nlohmann::json scratch_float_ = 0.0;
    nlohmann::json scratch_text_ = std::string();
};

}  // namespace quillo_tauri::server::detections
