// The browser's return to the loopback listener of an installed-application
// sign-in: the request bytes, the page the browser is answered with, and
// the sign-in's result. Pure: the listener itself lives in app/cloud.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace quillo_core::google {

// NotFound answers a request for any other path than the redirect's (a
// browser's favicon, a probe): it is no sign-in answer at all.
enum class RedirectPage { AuthFailed, StateMismatch, Connected, NotFound };

// What one redirect request decides.
struct RedirectOutcome {
    RedirectPage page = RedirectPage::AuthFailed;
    // The complete HTTP answer for the browser.
    std::string answer;
    // The authorization code, or why the sign-in failed.
    Result<std::string> result;
    // Whether this request ends the sign-in: only a redirect that carries
    // the expected state does. Any other local client could send the rest,
    // so the listener answers it and keeps waiting for the browser.
    bool settles = false;
};

// The answer page's status line text and body.
std::string_view page_status(RedirectPage page);
std::string_view page_body(RedirectPage page);

// Reads the request bytes against the state the sign-in expects. An error
// (malformed request line, unreadable target) means the browser gets no
// answer at all; otherwise the outcome carries both page and result, which
// are decided independently. The last "code", "state" and "error" of the
// query count; the state must match byte for byte. A target whose path is
// not the redirect's ("/" or none) gets the NotFound page.
Result<RedirectOutcome> read_redirect(std::string_view request, std::string_view expected_state);

// Byte equality whose time does not depend on where the texts differ.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace quillo_core::google
