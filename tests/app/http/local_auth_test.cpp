/*
 * Tests what the local server relies on before it answers: the token file and its permissions, the
 * paths that need a token, host normalisation, the port setting and the lookup of the process that
 * holds a port. The token tests use real files in a temporary directory, and the port tests use
 * real environment variables and a real loopback socket, so they check the effect on the system as
 * well as the return value.
 */
#include "app/http/local_auth.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/http/middleware.h"
#include "app/http/port.h"
#include "app/http/port_holder.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;

// Gives the permission bits without the file type. A failed stat is reported but doesn't stop the
// caller, which then compares against mode 0 from the zeroed struct.
mode_t file_mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Neither directory level exists yet, so the loader has to create both. The second call must
// return the stored token and not make a new one.
TEST(LocalToken, CreatedPrivateAndReused) {
    quillo_test::TempDir dir;
    fs::path support = dir / "support" / "nested";
    auto first = local_auth::load_or_create(support);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->size(), 64u);
    fs::path file = support / "local-api-token";
    EXPECT_EQ(file_mode(file), 0600u);
    auto second = local_auth::load_or_create(support);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
}

TEST(LocalToken, NarrowsLoosePermissionsAndReplacesUnusableFiles) {
    quillo_test::TempDir dir;
    fs::path file = dir / "local-api-token";
    std::string existing(40, 'k');
    ASSERT_TRUE(quillo_core::write_file_atomic(file, existing + "\n", fs::perms::owner_read | fs::perms::owner_write |
                                                                         fs::perms::group_read | fs::perms::others_read));
    ::chmod(file.c_str(), 0644);
    // The file is readable by everyone at this point: its 40-character token is kept, without the
    // newline, and only the mode is narrowed. The `short` token further down is replaced instead.
    EXPECT_EQ(*local_auth::load_or_create(dir.path()), existing);
    EXPECT_EQ(file_mode(file), 0600u);

    ASSERT_TRUE(quillo_core::write_file_atomic(file, "short\n"));
    auto replaced = local_auth::load_or_create(dir.path());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 64u);
    EXPECT_EQ(file_mode(file), 0600u);
}

TEST(LocalToken, ComparisonAndRequiredPaths) {
    EXPECT_TRUE(local_auth::constant_time_equals("abc", "abc"));
    EXPECT_FALSE(local_auth::constant_time_equals("abc", "abd"));
    EXPECT_FALSE(local_auth::constant_time_equals("abc", "abcd"));
    EXPECT_FALSE(local_auth::constant_time_equals("", "a"));
    EXPECT_NE(local_auth::generate_token(), local_auth::generate_token());

    struct Case {
        const char* path;
        Access access;
        bool required;
    };
    // The maintenance paths need the token even on a route marked open, with or without trailing
    // slashes. The whole path has to match, so `/admin/resets` stays open.
    const Case cases[] = {
        {"/detections", Access::token, true},
        {"/thumbnail/x", Access::token_or_cookie, true},
        {"/v1/health", Access::open, false},
        {"/admin/reset", Access::open, true},
        {"/admin/reset/", Access::open, true},
        {"/storage/resources-dir", Access::open, true},
        {"/debug/factory-reset//", Access::open, true},
        {"/admin/resets", Access::open, false},
    };
    for (const auto& c : cases) EXPECT_EQ(local_auth::requires_token(c.path, c.access), c.required) << c.path;
}

TEST(BrowserGuard, HostNormalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {" LOCALHOST:3947 ", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"[::1]:3947", "::1"},
        {"[::1]", "::1"},                  {"::1", "::1"},             {"evil.com:80", "evil.com"},
        {"127.0.0.1:x", "127.0.0.1:x"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << in;
}

TEST(Port, FixedOnceFromTheEnvironment) {
    {
        quillo_test::ScopedEnv env("QUILLO_PORT", "4100");
        EXPECT_EQ(port::port_from_env(), 4100);
    }
    for (const char* bad : {"0", "70000", "abc", "12x", ""}) {
        quillo_test::ScopedEnv env("QUILLO_PORT", bad);
        EXPECT_EQ(port::port_from_env(), port::kDefaultPort) << bad;
    }
    port::PortSlot slot;
    EXPECT_FALSE(slot.get());
    EXPECT_TRUE(slot.set(5000));
    EXPECT_FALSE(slot.set(6000));
    EXPECT_EQ(slot.get(), 5000);
}

TEST(PortHolder, FindsThisProcessListening) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the system picks a free port, which getsockname then
    // reports.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t p = ntohs(addr.sin_port);

    auto holder = find_port_holder(p);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, ::getpid());
    // Compares with the kernel's own record of this process, so the test doesn't depend on what
    // its binary is called.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(holder->name, name);
    ::close(fd);
    EXPECT_FALSE(find_port_holder(p));
}

}  // namespace
