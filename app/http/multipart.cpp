/*
 * Walks a multipart/form-data body held in memory and hands out one part per call. `from` takes
 * the boundary from the request, and the constructor turns it into the delimiter that is searched
 * for. `next` then moves `pos_` from just after one delimiter to just after the following one,
 * cutting headers and data out of the body as views. The closing delimiter and an error are both
 * final, kept in `done_` and `failed_`, so a caller loops until it gets none or an error.
 */
#include "app/http/multipart.h"

#include "core/text/text.h"

namespace quillo_tauri::server {

using quillo_core::taxonomy::iequals_ascii;
using quillo_core::taxonomy::trim_space_tab;

namespace {

// Reads a parameter value of a header: a token or a quoted string.
std::string param_value(std::string_view v) {
    // Without an opening quote the trimmed text is the value. With one, a backslash keeps the next
    // character literally, so "a\"b" in quotes gives a"b; text after the closing quote is dropped,
    // and a missing closing quote takes everything to the end.
    v = trim_space_tab(v);
    if (v.size() < 2 || v.front() != '"') return std::string(v);
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            out.push_back(v[++i]);
        } else if (v[i] == '"') {
            break;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

// Splits "form-data; name=\"a\"; filename=\"b;c\"" at semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view v) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // An escaped quote must not end the quoted run, or a semicolon after it would split the
        // value.
        if (v[i] == '\\' && quoted) {
            ++i;
        } else if (v[i] == '"') {
            quoted = !quoted;
        } else if (v[i] == ';' && !quoted) {
            out.push_back(v.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece is added even when empty, so the result has at least one element and `next`
    // can read `front()` unchecked.
    out.push_back(v.substr(start));
    return out;
}

}  // namespace

// The CRLF before a boundary line belongs to the delimiter, not to the data, so a part's content
// ends without it.
MultipartReader::MultipartReader(std::string_view body, std::string boundary, MultipartLimits limits)
    : body_(body), delimiter_("\r\n--" + boundary), limits_(limits) {}

extract::Extracted<MultipartReader> MultipartReader::from(const Request& req, MultipartLimits limits) {
    auto b = extract::multipart_boundary(req);
    if (!b) return std::unexpected(b.error());
    return MultipartReader(req.body, std::move(*b), limits);
}

quillo_core::Result<std::optional<MultipartPart>> MultipartReader::next() {
    if (done_) return std::optional<MultipartPart>();
    if (failed_) return quillo_core::fail("the multipart body was already found malformed");
    // Errors raised while reading go through here, so that later calls refuse to resume from a
    // half-advanced `pos_`.
    auto fail_with = [&](std::string msg) {
        failed_ = true;
        return std::unexpected(quillo_core::Error(std::move(msg)));
    };
    std::string_view dash_boundary = std::string_view(delimiter_).substr(2);  // "--boundary"
    if (!started_) {
        // The first delimiter may open the body directly or follow a preamble.
        if (body_.starts_with(dash_boundary)) {
            pos_ = dash_boundary.size();
        } else {
            auto at = body_.find(delimiter_);
            if (at == std::string_view::npos) return fail_with("incomplete multipart stream");
            pos_ = at + delimiter_.size();
        }
        started_ = true;
    }
    // After a delimiter: "--" closes the body, otherwise CRLF opens a part.
    std::string_view rest = body_.substr(pos_);
    if (rest.starts_with("--")) {
        done_ = true;
        return std::optional<MultipartPart>();
    }
    // Blanks may pad the boundary line before its CRLF. `pos_` moves along with `rest` because the
    // offsets below are computed from it.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
        rest.remove_prefix(1);
        ++pos_;
    }
    if (!rest.starts_with("\r\n")) return fail_with("incomplete multipart stream");
    pos_ += 2;
    // Counted before the headers are read: with a limit of 256, the 257th part fails and
    // `failed_part_` stays none.
    if (++parts_ > limits_.max_parts) return fail_with("too many parts in the multipart body");

    auto header_end = body_.find("\r\n\r\n", pos_);
    std::size_t header_len;
    // A CRLF right here is the blank line itself. The search above may then have matched inside
    // the data, so its result is replaced: `pos_ - 2` makes `header_end + 4` land just past this
    // CRLF. Such a part has no disposition and is refused below.
    if (body_.substr(pos_).starts_with("\r\n")) {
        header_len = 0;  // a part without headers
        header_end = pos_ - 2;
    } else {
        if (header_end == std::string_view::npos) return fail_with("incomplete multipart stream");
        header_len = header_end - pos_;
    }
    if (header_len > limits_.max_header_bytes) return fail_with("multipart part headers are too large");

    MultipartPart part;
    bool has_disposition = false;
    std::string_view headers = body_.substr(pos_, header_len);
    while (!headers.empty()) {
        auto eol = headers.find("\r\n");
        std::string_view line = headers.substr(0, eol);
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return fail_with("malformed multipart part header");
        std::string_view name = trim_space_tab(line.substr(0, colon));
        std::string_view value = trim_space_tab(line.substr(colon + 1));
        if (iequals_ascii(name, "content-disposition")) {
            auto params = split_params(value);
            if (!iequals_ascii(trim_space_tab(params.front()), "form-data"))
                return fail_with("multipart part is not form-data");
            has_disposition = true;
            // Piece 0 is "form-data" itself. Pieces without '=' and unknown keys are skipped, a
            // repeated key keeps its last value, and a missing name leaves `part.name` empty
            // without an error.
            for (std::size_t i = 1; i < params.size(); ++i) {
                auto eq = params[i].find('=');
                if (eq == std::string_view::npos) continue;
                std::string_view key = trim_space_tab(params[i].substr(0, eq));
                if (iequals_ascii(key, "name")) part.name = param_value(params[i].substr(eq + 1));
                else if (iequals_ascii(key, "filename")) part.filename = param_value(params[i].substr(eq + 1));
            }
        } else if (iequals_ascii(name, "content-type")) {
            part.content_type = std::string(value);
        }
    }
    if (!has_disposition) return fail_with("multipart part without Content-Disposition");

    std::size_t data_start = header_end + 4;
    auto data_end = body_.find(delimiter_, data_start);
    // From here on the headers are known, so a failure can tell the caller which field it hit.
    if (data_end == std::string_view::npos) {
        failed_part_ = part.name;
        return fail_with("incomplete multipart stream");
    }
    if (data_end - data_start > limits_.max_part_bytes) {
        failed_part_ = part.name;
        return fail_with(fmt::format("field `{}` exceeds the size limit", part.name));
    }
    part.data = body_.substr(data_start, data_end - data_start);
    // Leaves `pos_` where the next call expects it: at "--" or at the CRLF that opens another
    // part.
    pos_ = data_end + delimiter_.size();
    return std::optional<MultipartPart>(std::move(part));
}

}  // namespace quillo_tauri::server
