// Naming, making and removing the pages' data folders, on a manual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "quillet/app/shell/webview_dirs.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

// Gives out the numbers it holds, in order.
class ListedRandom final : public base::Random {
 public:
  explicit ListedRandom(std::vector<std::uint64_t> values) : values_(std::move(values)) {}
  // Each call uses up one listed number, whatever the length of `out`, and writes it lowest byte
  // first, so 0xaa comes back as 0xaa from eight bytes on a little-endian machine. The index wraps
  // round, so a list of one number gives that number for ever.
  void fill(std::span<std::uint8_t> out) override {
    const std::uint64_t v = values_.at(next_++ % values_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
  }

 private:
  std::vector<std::uint64_t> values_;
  std::size_t next_ = 0;
};

// The fixed number 1 shows the zero padding to 16 digits; the default generator then shows the
// pattern and that two draws differ.
TEST(WebviewDirTest, NamesArePrefixAndSixteenLowerHexDigits) {
  ListedRandom small({1});
  EXPECT_EQ(webview_data_dir("/run/q", small), fs::path("/run/q/quillet-webview-0000000000000001"));
  const std::regex pattern("quillet-webview-[0-9a-f]{16}");
  const auto a = webview_data_dir("/run/q").filename().string();
  const auto b = webview_data_dir("/run/q").filename().string();
  EXPECT_TRUE(std::regex_match(a, pattern)) << a;
  EXPECT_NE(a, b);
}

TEST(WebviewDirTest, ATakenNameIsNeverReused) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillet-webview-dirs-{}", ::getpid());
  fs::create_directories(dir);
  // Planted where the first draw lands: a link to elsewhere.
  fs::create_directory_symlink("/tmp", dir / "quillet-webview-00000000000000aa");
  // The first draw, 0xaa, hits the planted link and mkdir answers EEXIST; the second, 0xbb, is
  // free, so the folder made must carry the bb name.
  ListedRandom random({0xaa, 0xbb});
  auto made = create_webview_data_dir(dir, random);
  ASSERT_TRUE(made) << fmt::format("{:#}", made.error());
  EXPECT_EQ(made->filename(), "quillet-webview-00000000000000bb");
  struct stat st {};
  // lstat and not stat, so that a link to a folder wouldn't pass as a folder.
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every draw is 0xaa again, so all eight tries meet the link and the call gives up.
  ListedRandom stuck({0xaa});
  EXPECT_FALSE(create_webview_data_dir(dir, stuck));
  // A missing parent is another error than a taken name, so this fails at the first try.
  EXPECT_FALSE(create_webview_data_dir(dir / "missing", stuck));
  fs::remove_all(dir);
}

// The clock's time at each call of the remover, in order.
struct Tries {
  std::vector<base::TimePoint> at;
};

// Runs the removal on a thread and moves the clock to each of its sleeps.
void drive(base::ManualClock& clock, const std::function<void()>& removal) {
  // Set by the removal thread as its last act and polled here, so it has to be atomic.
  std::atomic<bool> done = false;
  std::thread t([&] {
    removal();
    done = true;
  });
  while (!done) {
    // The clock moves only while the removal sleeps on it. Moving it at other times would shift
    // the recorded times away from exact multiples of the pause.
    if (clock.sleepers() > 0) {
      clock.advance(kRemoveRetry);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
}

// The limit is 3 s and the pause 150 ms, so a folder busy for good is tried at 0, 150 and so on up
// to 3000 ms: 20 pauses and 21 tries, the last of which finds the deadline reached and warns.
// Three failures give tries at 0, 150, 300 and 450 ms.
TEST(RemoveDirWithRetryTest, OutcomesByRemoverAnswer) {
  struct Case {
    const char* name;
    std::errc error;      // what each try answers until `fails` tries have failed
    int fails;            // -1: every try
    std::size_t tries;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"removed at once", std::errc{}, 0, 1, 0},
      {"missing counts as removed, silently", std::errc::no_such_file_or_directory, -1, 1, 0},
      {"busy, then gone", std::errc::device_or_resource_busy, 3, 4, 0},
      {"busy for good", std::errc::device_or_resource_busy, -1, 21, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    base::testing::LogCapture log;
    Tries tries;
    const base::TimePoint start = clock.now();
    drive(clock, [&] {
      remove_dir_with_retry("/run/q/quillet-webview-1", kExitRemoveLimit, clock, [&](const fs::path&) {
        tries.at.push_back(clock.now());
        // The current try is already in the list, so with `fails` at 3 the tries 1 to 3 fail and
        // the fourth succeeds.
        const bool failing = c.fails < 0 || static_cast<int>(tries.at.size()) <= c.fails;
        return failing ? std::make_error_code(c.error) : std::error_code{};
      });
    });
    ASSERT_EQ(tries.at.size(), c.tries);
    for (std::size_t i = 0; i < tries.at.size(); ++i) EXPECT_EQ(tries.at[i] - start, i * kRemoveRetry);
    const auto warned = log.lines_with("can't remove temporary directory /run/q/quillet-webview-1: ");
    EXPECT_EQ(warned.size(), c.warnings);
    // Counting by the log target as well shows that nothing else was logged there, such as a line
    // for each failed try.
    EXPECT_EQ(log.lines_with("quillet_lib::ephemeral").size(), c.warnings);
  }
}

TEST(RemoveDirWithRetryTest, TheFirstTryIsMadePastTheDeadline) {
  base::ManualClock clock;
  base::testing::LogCapture log;
  int tries = 0;
  // With a zero limit the deadline is the start time, so the loop returns before it would sleep;
  // that is why this can run without `drive`, on a clock nobody moves.
  remove_dir_with_retry("/x", base::Duration::zero(), clock, [&](const fs::path&) {
    ++tries;
    return std::make_error_code(std::errc::permission_denied);
  });
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(log.lines_with("can't remove temporary directory /x").size(), 1u);
}

TEST(RemoveDirWithRetryTest, ARealTreeGoesAndItsLinksAreNotFollowed) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillet-webview-tree-{}", ::getpid());
  const fs::path outside = dir.string() + "-outside";
  fs::create_directories(dir / "Default" / "Cache");
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "x";
  fs::create_directory_symlink(outside, dir / "Default" / "link");
  // Uses the real clock and remover; the link sits two levels down, so the removal has to meet it
  // while walking the tree.
  remove_dir_with_retry(dir, kExitRemoveLimit);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  fs::remove_all(outside);
}

}  // namespace
}  // namespace quillet::shell
