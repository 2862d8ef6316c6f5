/*
 * Turns the raw request a browser sends to the sign-in's loopback address into a page to answer
 * with and a sign-in result. read_redirect isolates the request line, checks the target, splits
 * its query with the decoder from wire.h, and compares the state. Page and result come from
 * separate chains of tests over the same three query values. No state is kept between calls, so
 * each request is judged only against the expected state passed in.
 */
#include "core/cloud/oauth_redirect.h"

#include <fmt/format.h>

#include "core/cloud/wire.h"
#include "core/text/text.h"

namespace quillo_core::google {

// AuthFailed and StateMismatch share the default branch, so a failed sign-in is answered with
// status 400.
std::string_view page_status(RedirectPage page) {
    switch (page) {
        case RedirectPage::Connected: return "200 OK";
        case RedirectPage::NotFound: return "404 Not Found";
        default: return "400 Bad Request";
    }
}

std::string_view page_body(RedirectPage page) {
    switch (page) {
        case RedirectPage::AuthFailed:
            return "<h2>Quillo \xE2\x80\x94 authorization failed.</h2><p>You can close this window.</p>";
        case RedirectPage::StateMismatch:
            return "<h2>Quillo \xE2\x80\x94 state mismatch.</h2><p>You can close this window.</p>";
        case RedirectPage::Connected:
            return "<h2>Quillo \xE2\x80\x94 connected to Google Photos.</h2><p>You can close this window and return to "
                   "Quillo.</p>";
        case RedirectPage::NotFound: return "<h2>Not found.</h2>";
    }
    return {};
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // The length is not secret (every state has 22 characters); the bytes are.
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR over the full length and tested once at the end; returning
    // at the first mismatch would make the time depend on the matching prefix.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string page_answer(RedirectPage page) {
    // Content-Length needs bytes, which size() gives: the dash in these texts counts as three.
    const std::string_view body = page_body(page);
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        page_status(page), body.size(), body);
}

// The path of a target already checked by target_query: what stands before
// its query or fragment.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// The query of "http://127.0.0.1" + target. Only a target that keeps the
// host as it is (a path, a query or a fragment) forms a valid address.
Result<std::string_view> target_query(std::string_view target) {
    if (target.empty() || (target[0] != '/' && target[0] != '?' && target[0] != '#'))
        return fail("invalid OAuth redirect URL");
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid OAuth redirect URL");
    // The fragment goes first, so a question mark inside it opens no query: "/#a?code=x" yields an
    // empty query.
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::string_view{};
    return target.substr(q + 1);
}

}  // namespace

Result<RedirectOutcome> read_redirect(std::string_view request, std::string_view expected_state) {
    // The line, tokens and query below are views into this string, so it must live until the query
    // has been decoded.
    const std::string text = taxonomy::utf8_lossy(request);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // The second white-space separated token.
    std::string_view tokens[2];
    // "GET /?code=a HTTP/1.1" leaves "/?code=a" in tokens[1]; the loop stops there and the
    // protocol version is not looked at.
    int count = 0;
    for (std::size_t i = 0; i < line.size() && count < 2;) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) tokens[count++] = line.substr(start, i - start);
    }
    if (count < 2) return fail("malformed OAuth redirect request line");
    const std::string_view query = TRY(target_query(tokens[1]));
    // This return comes before any look at the state, so settles keeps its default of false and a
    // stray request cannot end the sign-in.
    if (const auto path = target_path(tokens[1]); !path.empty() && path != "/") {
        RedirectOutcome out;
        out.page = RedirectPage::NotFound;
        out.answer = page_answer(out.page);
        out.result = fail("not the OAuth redirect path");
        return out;
    }

    std::optional<std::string> code, state, error;
    for (auto& [k, v] : lrcloud::query_pairs(query)) {
        if (k == "code") code = std::move(v);
        else if (k == "state") state = std::move(v);
        else if (k == "error") error = std::move(v);
    }
    // A missing state counts as a mismatch.
    const bool state_ok = state && equal_constant_time(*state, expected_state);

    RedirectOutcome out;
    // A missing code outranks a wrong state here, while the result below tests the state first:
    // "/?state=wrong" shows the AuthFailed page but reports a state mismatch.
    if (error || !code) out.page = RedirectPage::AuthFailed;
    else if (!state_ok) out.page = RedirectPage::StateMismatch;
    else out.page = RedirectPage::Connected;
    out.answer = page_answer(out.page);

    if (error) out.result = fail("google oauth error: {}", *error);
    else if (!state_ok) out.result = fail("google oauth state mismatch (possible CSRF)");
    else if (!code) out.result = fail("no authorization code in redirect");
    else out.result = std::move(*code);
    // A refusal also settles when its state matches: "/?error=access_denied&state=..." ends the
    // sign-in with an error result.
    out.settles = state_ok;
    return out;
}

}  // namespace quillo_core::google
