/*
 * Checks link normalisation and the loopback test through tables of literal inputs. The first two
 * tests call url_http_valide, one comparing the normalised text and the other expecting no value,
 * and the third asks is_loopback_host about bare host names. The checks are non-fatal and print
 * their input, so one bad row does not hide the rest.
 */
#include "core/text/url_http.h"

#include <gtest/gtest.h>

using quillo_core::url_http::url_http_valide;

TEST(UrlHttp, AcceptsWebLinksInNormalForm) {
    const struct {
        // A port goes when it is the default of its scheme: 80 after http and 443 after https are
        // dropped, 8443 stays. In "/a/./b/../c" the "." vanishes and ".." takes "b" with it, which
        // leaves "/a/c".
        const char* in;
        const char* out;
    } cases[] = {
        {"https://x", "https://x/"},
        {"  https://example.org/a b?q=1 2#f g \n", "https://example.org/a%20b?q=1%202#f%20g"},
        {"HTTP://Example.ORG:80/", "http://example.org/"},
        {"https://example.org:443/p", "https://example.org/p"},
        {"https://example.org:8443/p", "https://example.org:8443/p"},
        {"http://example.org/a/./b/../c", "http://example.org/a/c"},
        {"http:\\\\example.org\\a\\b", "http://example.org/a/b"},
        {"http://user:pw@example.org/", "http://user:pw@example.org/"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"http://[::1]:3947/x", "http://[::1]:3947/x"},
        {"https://ex\tample.org/", "https://example.org/"},
        {"http:///x", "http://x/"},  // extra slashes are skipped, as browsers do
    };
    // The expected text is wrapped in an optional, so a refused link fails the comparison and
    // nothing empty is dereferenced.
    for (const auto& c : cases) EXPECT_EQ(url_http_valide(c.in), std::optional<std::string>(c.out)) << c.in;
}

TEST(UrlHttp, RefusesOtherSchemesAndHostlessLinks) {
    for (const char* in : {"file:///etc/passwd", "file://host/x", "https://", "https://:443/", "http://@/",
                           "javascript:alert(1)", "ftp://example.org/", "mailto:a@b.c", "", "   ", "example.org",
                           "//example.org/", "https://exa mple.org/", "https://example.org:99999/",
                           "https://example.org:8x/", "https://a<b/", "-https://x/"})
        EXPECT_FALSE(url_http_valide(in)) << in;
}

// Plain http may go only to this machine: names that merely start like a
// loopback address are somebody else's.
TEST(UrlHttp, LoopbackHostsAreWholeLoopbackAddresses) {
    const struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"127.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"127.0.0.256", false},
        {"127.0.0", false},
        {"128.0.0.1", false},
        {"localhost.attacker.example", false},
        {"::2", false},
        {"[::1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(quillo_core::url_http::is_loopback_host(c.host), c.loopback) << c.host;
}
