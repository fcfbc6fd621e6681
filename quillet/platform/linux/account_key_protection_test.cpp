/*
 * Tests the key file and the blobs against real folders under the temporary directory: modes,
 * reuse of the key, refusal of damaged or foreign input, and the race to make the first key. A
 * second AccountKeyProtection on the same folder stands in for a later process, since the two
 * share nothing but the file. The choice of the key folder is tested apart, with plain arguments
 * instead of the environment.
 */
#include "quillet/platform/linux/account_key_protection.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

class KeyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("quillet-key-{}-{}", ::getpid(), counter++);
    // Clears what an earlier process with the same id may have left under this name.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // A view that owns nothing: the text must outlive its use, as string literals do.
  static ByteView bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  fs::path root;
  static inline int counter = 0;
};

TEST_F(KeyDir, KeyFileAndFolderArePrivateAndTheKeyIsReused) {
  AccountKeyProtection p(root / "quillet");
  auto blob = p.protect(bytes("secret"), u"Quillet", bytes("label"));
  ASSERT_TRUE(blob) << blob.error().chain_text();
  struct stat st {};
  ASSERT_EQ(::stat((root / "quillet").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root / "quillet/protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  AccountKeyProtection again(root / "quillet");
  auto plain = again.unprotect(*blob, bytes("label"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->span().begin(), plain->span().end()), "secret");
}

TEST_F(KeyDir, OpensOnlyWithTheSameKeyAndEntropyAndAnIntactBlob) {
  AccountKeyProtection mine(root / "a"), other(root / "b");
  auto blob = mine.protect(bytes("secret"), u"Quillet", bytes("label")).value();
  EXPECT_FALSE(mine.unprotect(blob, bytes("other label")));
  // `other` has protected nothing, so its folder holds no key, and opening doesn't make one.
  EXPECT_FALSE(other.unprotect(blob, bytes("label")));
  // For this 54-byte blob the steps hit byte 0 (magic), 7 and 14 (description), 21 and 28 (nonce),
  // 35 (ciphertext), 42 and 49 (tag).
  for (std::size_t i = 0; i < blob.size(); i += 7) {
    auto damaged = blob;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(mine.unprotect(damaged, bytes("label"))) << "byte " << i;
  }
  EXPECT_FALSE(mine.unprotect({}, bytes("label")));
  // Ten bytes pass the magic check, but the stored length of 7 calls for at least 20 + 12 + 16 =
  // 48.
  EXPECT_FALSE(mine.unprotect(ByteView(blob).first(10), bytes("label")));
}

TEST_F(KeyDir, AnOpenFolderIsMadePrivateBeforeTheKeyGoesIn) {
  fs::create_directories(root / "open");
  // Set explicitly, since the umask may have narrowed the mode at creation.
  fs::permissions(root / "open", fs::perms::all);
  AccountKeyProtection p(root / "open");
  ASSERT_TRUE(p.protect(bytes("secret"), u"Quillet", bytes("label")));
  struct stat st {};
  ASSERT_EQ(::stat((root / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KeyDir, RefusesAKeyFileOthersCanRead) {
  fs::create_directories(root / "q");
  {
    // 32 bytes is the right size, so the mode alone, 0604 after the next step, gets the file
    // refused.
    std::ofstream(root / "q/protect.key") << std::string(32, 'k');
  }
  fs::permissions(root / "q/protect.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  AccountKeyProtection p(root / "q");
  auto blob = p.protect(bytes("secret"), u"Quillet", bytes("label"));
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().chain_text().find("is not private to this account"), std::string::npos);
}

TEST_F(KeyDir, ThreadsMakingTheFirstKeyTogetherAllGetOneKeyFlushedInItsFolder) {
  const fs::path dir = root / "together";
  std::atomic<int> after_link{0}, before_link{0};
  AccountKeyProtection p(dir, [&](const fs::path& folder) -> secrets::Result<void> {
    // Counts whether the key was already in the folder at the time of the flush; a flush before
    // the link wouldn't make its entry durable.
    ++(fs::exists(folder / "protect.key") ? after_link : before_link);
    return flush_folder(folder);
  });
  constexpr int kThreads = 8;
  // Prefilled with a failure, so a slot that no thread fills fails the test. Each thread writes
  // only its own slot and needs no lock.
  std::vector<secrets::Result<Bytes>> blobs(kThreads, base::fail("not run"));
  {
    // Holds the threads until all 8 have arrived, so that their first calls overlap. The block's
    // end joins them before the blobs are read.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        blobs[i] = p.protect(bytes("secret"), u"Quillet", bytes("label"));
      });
    }
  }
  AccountKeyProtection again(dir);
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob) << blob.error().chain_text();
    EXPECT_TRUE(again.unprotect(*blob, bytes("label"))) << "every call used the one key";
  }
  // At least one, not exactly one: several threads may find the key missing and flush, while a
  // late one finds it and skips that step.
  EXPECT_GE(after_link.load(), 1);
  EXPECT_EQ(before_link.load(), 0);
  // Temporary files must be gone, those of the threads that lost the link included.
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().filename(), "protect.key");
}

TEST(KeyDirFor, XdgDataHomeWinsForEveryAccountThenRootThenHome) {
  struct Case {
    bool root;
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {false, "/x/data", "/home/u", "/x/data/quillet"},
      {true, "/x/data", "/root", "/x/data/quillet"},
      {true, nullptr, "/root", "/var/lib/quillet"},
      {false, nullptr, "/home/u", "/home/u/.local/share/quillet"},
      // A relative or empty value counts as unset.
      {false, "data", "/home/u", "/home/u/.local/share/quillet"},
      {true, "", "/root", "/var/lib/quillet"},
      {false, nullptr, nullptr, "/.local/share/quillet"},
  };
  for (const auto& c : cases) {
    // The message gives the inputs, as the cases have no names.
    EXPECT_EQ(key_dir_for(c.root, c.xdg, c.home), fs::path(c.want))
        << c.root << " " << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace quillet::platform
