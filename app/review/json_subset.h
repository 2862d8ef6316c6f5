// A fast reader of the plain JSON that stored texts are usually written in
// (the candidate lists of every box), for a handler of nlohmann's SAX
// interface. A whole-library listing reads hundreds of thousands of them,
// and the general lexer spends most of that time on its token buffer.
//
// It gives the handler the same events nlohmann's `sax_parse` would, and
// answers "unsure" for anything beyond its subset (a \u escape, a number
// out of range, deep nesting) and for any malformed text, so the caller
// then reads the text with the general parser, which decides.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text/text.h"

namespace quillo_tauri::server::detections {

enum class SubsetScan {
    done,     // the whole text read, and the handler took every event
    refused,  // the handler stopped at an event
    unsure,   // outside the subset or malformed: ask the general parser
};

namespace json_subset_detail {

inline constexpr int kMaxDepth = 32;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Handler>
class Scanner {
public:
    Scanner(std::string_view s, Handler& h, std::string& scratch) : s_(s), h_(h), buf_(scratch) {}

    SubsetScan run() {
        SubsetScan r = value();
        if (r != SubsetScan::done) return r;
        ws();
        return i_ == s_.size() ? SubsetScan::done : SubsetScan::unsure;
    }

private:
    static SubsetScan took(bool accepted) { return accepted ? SubsetScan::done : SubsetScan::refused; }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    SubsetScan value() {
        ws();
        if (i_ >= s_.size()) return SubsetScan::unsure;
        switch (s_[i_]) {
            case '{': return object();
            case '[': return array();
            case '"': {
                if (SubsetScan r = text(); r != SubsetScan::done) return r;
                return took(h_.string(buf_));
            }
            case 't': return literal("true") ? took(h_.boolean(true)) : SubsetScan::unsure;
            case 'f': return literal("false") ? took(h_.boolean(false)) : SubsetScan::unsure;
            case 'n': return literal("null") ? took(h_.null()) : SubsetScan::unsure;
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    SubsetScan object() {
        if (++depth_ > kMaxDepth) return SubsetScan::unsure;
        ++i_;
        if (!h_.start_object(static_cast<std::size_t>(-1))) return SubsetScan::refused;
        ws();
        if (i_ < s_.size() && s_[i_] == '}') return close_object();
        for (;;) {
            ws();
            if (i_ >= s_.size() || s_[i_] != '"') return SubsetScan::unsure;
            if (SubsetScan r = text(); r != SubsetScan::done) return r;
            if (!h_.key(buf_)) return SubsetScan::refused;
            ws();
            if (i_ >= s_.size() || s_[i_] != ':') return SubsetScan::unsure;
            ++i_;
            if (SubsetScan r = value(); r != SubsetScan::done) return r;
            ws();
            if (i_ >= s_.size()) return SubsetScan::unsure;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') return close_object();
            return SubsetScan::unsure;
        }
    }

    SubsetScan close_object() {
        ++i_;
        --depth_;
        return took(h_.end_object());
    }

    SubsetScan array() {
        if (++depth_ > kMaxDepth) return SubsetScan::unsure;
        ++i_;
        if (!h_.start_array(static_cast<std::size_t>(-1))) return SubsetScan::refused;
        ws();
        if (i_ < s_.size() && s_[i_] == ']') return close_array();
        for (;;) {
            if (SubsetScan r = value(); r != SubsetScan::done) return r;
            ws();
            if (i_ >= s_.size()) return SubsetScan::unsure;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == ']') return close_array();
            return SubsetScan::unsure;
        }
    }

    SubsetScan close_array() {
        ++i_;
        --depth_;
        return took(h_.end_array());
    }

    // A string into buf_: plain bytes and the one-character escapes; a
    // \u escape, a control character or bytes that are not UTF-8 are left
    // to the general parser.
    SubsetScan text() {
        ++i_;
        buf_.clear();
        std::size_t start = i_;
        bool high = false;
        for (;;) {
            if (i_ >= s_.size()) return SubsetScan::unsure;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') break;
            if (c == '\\') {
                buf_.append(s_.substr(start, i_ - start));
                if (++i_ >= s_.size()) return SubsetScan::unsure;
                char out = 0;
                switch (s_[i_]) {
                    case '"': out = '"'; break;
                    case '\\': out = '\\'; break;
                    case '/': out = '/'; break;
                    case 'b': out = '\b'; break;
                    case 'f': out = '\f'; break;
                    case 'n': out = '\n'; break;
                    case 'r': out = '\r'; break;
                    case 't': out = '\t'; break;
                    default: return SubsetScan::unsure;
                }
                buf_.push_back(out);
                start = ++i_;
                continue;
            }
            if (c < 0x20) return SubsetScan::unsure;
            if (c >= 0x80) high = true;
            ++i_;
        }
        buf_.append(s_.substr(start, i_ - start));
        ++i_;
        // Escapes only add ASCII, so the text is UTF-8 exactly when its raw
        // bytes are.
        if (high && !quillo_core::taxonomy::valid_utf8(buf_)) return SubsetScan::unsure;
        return SubsetScan::done;
    }

    // A number of JSON's grammar, typed as nlohmann types it: integers
    // without fraction or exponent (signed when negative), floats otherwise.
    SubsetScan number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return SubsetScan::unsure;
        if (s_[i_] == '0') {
            ++i_;
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        } else {
            return SubsetScan::unsure;
        }
        bool fraction = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            fraction = true;
            if (++i_ >= s_.size() || !is_digit(s_[i_])) return SubsetScan::unsure;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            fraction = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) return SubsetScan::unsure;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (!fraction) {
            // Out of range, the general parser reads it as a float.
            if (*first == '-') {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(first, last, v);
                if (ec != std::errc() || p != last) return SubsetScan::unsure;
                return took(h_.number_integer(v));
            }
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || p != last) return SubsetScan::unsure;
            return took(h_.number_unsigned(v));
        }
        double v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec != std::errc() || p != last) return SubsetScan::unsure;
        buf_.assign(first, last);
        return took(h_.number_float(v, buf_));
    }

    std::string_view s_;
    Handler& h_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::string& buf_;  // the current string, key or number text
};

}  // namespace json_subset_detail

// `scratch` holds each string the handler is given, so a caller reading many
// texts keeps its storage from one to the next.
template <class Handler>
SubsetScan scan_json_subset(std::string_view text, Handler& handler, std::string& scratch) {
    return json_subset_detail::Scanner<Handler>(text, handler, scratch).run();
}

}  // namespace quillo_tauri::server::detections
