/*
 * Checks the file-backed secret store against a real folder, the scripted fake, and the
 * refresh-token code that sits on top of both. The file tests look past the store's own answers at
 * the bytes, modes and number of files on disk. The last test kills a writer again and again in
 * one folder, so each round starts from whatever the killed one left there.
 */
#include "app/platform/secret_store.h"

#include <sys/stat.h>

#include "app/cloud/oauth.h"
#include "support/kill_child.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace platform = quillo_tauri::platform;
namespace fs = std::filesystem;

namespace {

// A file that can't be read becomes an empty string, which equals none of the secrets compared
// here.
std::string slurp(const std::filesystem::path& p) { return quillo_core::read_file(p).value_or(""); }

unsigned mode_of(const fs::path& p) {
    // The struct is zeroed, so a failed stat gives mode 0 and fails the comparison.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask drops the file type but keeps setuid, setgid and sticky, so an expected 0600 is an
    // exact match.
    return st.st_mode & 07777;
}

}  // namespace

TEST(FileSecretStore, EntriesAreOwnerOnlyFilesHoldingTheSecretAlone) {
    quillo_test::TempDir dir;
    platform::FileSecretStore store(dir / "secrets");
    EXPECT_EQ(store.read("svc", "acct").value(), std::nullopt);
    ASSERT_TRUE(store.write("svc", "acct", "s3cr3t"));
    const fs::path file = store.entry_path("svc", "acct");
    EXPECT_EQ(slurp(file), "s3cr3t");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir / "secrets"), 0700u);
    ASSERT_TRUE(store.write("svc", "acct", "second"));
    EXPECT_EQ(store.read("svc", "acct").value(), "second");

    // Names never leave the folder nor collide.
    ASSERT_TRUE(store.write("../../x", "a/b", "1"));
    // Joined plainly with an @, this pair and the next would both read a@b@c and share one file.
    ASSERT_TRUE(store.write("a@b", "c", "2"));
    ASSERT_TRUE(store.write("a", "b@c", "3"));
    EXPECT_EQ(store.entry_path("../../x", "a/b").parent_path(), dir / "secrets");
    EXPECT_EQ(store.read("a@b", "c").value(), "2");
    EXPECT_EQ(store.read("a", "b@c").value(), "3");
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(dir / "secrets")) files += e.is_regular_file();
    // The four are svc, ../../x, a@b and a; the second write to svc replaced its file.
    EXPECT_EQ(files, 4u);

    ASSERT_TRUE(store.remove("svc", "acct"));
    EXPECT_EQ(store.read("svc", "acct").value(), std::nullopt);
    // Reading an absent entry is a success without a value, while removing one is an error.
    EXPECT_EQ(store.remove("svc", "acct").error().code(), "not_found");

    // A folder someone widened is narrowed again on the next write.
    fs::permissions(dir / "secrets", fs::perms::all);
    ASSERT_TRUE(store.write("svc", "acct", "x"));
    EXPECT_EQ(mode_of(dir / "secrets"), 0700u);
}

TEST(FakeSecretStore, ScriptsFailures) {
    platform::FakeSecretStore fake;
    ASSERT_TRUE(fake.write("s", "a", "v"));
    fake.fail_writes("locked");
    EXPECT_EQ(fake.write("s", "a", "w").error().to_string(), "locked");
    EXPECT_EQ(fake.read("s", "a").value(), "v");
    fake.fail_reads("denied");
    EXPECT_FALSE(fake.read("s", "a"));
    // The refused write is not counted.
    EXPECT_EQ(fake.writes(), 1);
    // An unreadable store counts as holding no refresh token.
    EXPECT_EQ(quillo_tauri::lrcloud::oauth::load_refresh_token(fake), std::nullopt);
}

// A process killed while it stores rotated refresh tokens leaves the old
// token or the new one, whole and owner-only; a later store sweeps what
// the killed writer left behind.
TEST(FileSecretStoreCrash, SigkillDuringRotations) {
    quillo_test::TempDir dir;
    auto store = std::make_shared<platform::FileSecretStore>(dir / "secrets");
    namespace oauth = quillo_tauri::lrcloud::oauth;
    // The tokens differ in length, 20005 and 30005 bytes, and in filler, so a torn or mixed file
    // equals neither.
    const std::string a = "RT-A-" + std::string(20000, 'a');
    const std::string b = "RT-B-" + std::string(30000, 'b');
    ASSERT_TRUE(oauth::store_refresh_token(*store, a));
    const fs::path file = store->entry_path(oauth::kSecretService, oauth::kSecretAccount);
    for (int round = 0; round < 10; ++round) {
        // The delay grows from 2 ms to 15.5 ms over the ten rounds, to hit different moments of a
        // write.
        auto child = quillo_test::kill_while_running(
            std::chrono::microseconds(2000 + round * 1500), [] { return true; },
            [&](bool to_b) {
                oauth::TokenCache cache(store);
                cache.set({"AT", to_b ? b : a, 0});
                return true;
            });
        ASSERT_TRUE(child.started);
        // A child that ended by itself would prove nothing about being killed.
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "round " << round;
        const std::string held = slurp(file);
        EXPECT_TRUE(held == a || held == b) << "round " << round << ": " << held.size() << " bytes";
        EXPECT_EQ(mode_of(file), 0600u);
    }
    ASSERT_TRUE(oauth::store_refresh_token(*store, a));
    std::size_t entries = 0;
    // Leftover temporary files would be counted too, so one entry means they are gone.
    for (auto& e : fs::directory_iterator(dir / "secrets")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}
