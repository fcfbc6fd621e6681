// The process's one injector over a recording backend: started once by the
// first list, never by an empty one, each list played whole.
#include "quillet/app/host/input/injector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillet/app/host/input/testing/recording_backend.hpp"

namespace quillet::input {
namespace {

using testing::Recorded;
using testing::RecordingBackend;

// The tag in each record's scan field names the sender and the count shows whether the list is
// whole.
std::vector<InputRecord> list_of(std::uint16_t tag, std::size_t n) {
  return std::vector<InputRecord>(n, InputRecord{KeyboardRecord{0, tag, key_flags::kUnicode}});
}

struct InjectorFixture {
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::atomic<int> spawns{0};
  std::optional<Injector> injector;

  explicit InjectorFixture(bool refuse_first = false) {
    // The factory holds its own share of the record, because the detached thread isn't tied to the
    // fixture's lifetime.
    injector.emplace([out = recorded] { return std::make_unique<RecordingBackend>(out); }, base::system_clock(),
                     [this, refuse_first](std::string_view name, std::function<void()> body) -> base::Result<void> {
                       // Counts attempts, refused ones included; only the first can be refused.
                       if (spawns++ == 0 && refuse_first) return base::fail("Resource temporarily unavailable");
                       EXPECT_EQ(name, "quillet-input");
                       return spawn_detached(name, std::move(body));
                     });
  }
  // The injector's thread ends once its channel does.
  ~InjectorFixture() {
    const bool started = recorded->backends > 0;
    // Destroys the sender, which ends the channel and lets run_injector return; without a backend
    // made there is nothing to wait for.
    injector.reset();
    if (started) {
      EXPECT_TRUE(recorded->wait_gone());
    }
  }
};

TEST(Injector, ConcurrentFirstListsStartOneThreadAndEveryListArrivesWhole) {
  InjectorFixture f;
  constexpr int kThreads = 4;
  constexpr int kLists = 50;
  {
    // The jthreads join at the end of this block, so every submit has returned before the wait
    // below.
    std::vector<std::jthread> typists;
    for (int t = 0; t < kThreads; ++t) {
      typists.emplace_back([&, t] {
        for (int i = 0; i < kLists; ++i) {
          ASSERT_TRUE(f.injector->submit(list_of(static_cast<std::uint16_t>(t), 16 + i)));
        }
      });
    }
  }
  ASSERT_TRUE(f.recorded->wait_lists(kThreads * kLists));
  EXPECT_EQ(f.spawns, 1);
  std::vector<int> next(kThreads, 0);
  // Thread t's list i has 16 + i records, so next[tag] is the i due from that thread: its third
  // list, i = 2, must hold 18. A lost, repeated or reordered list breaks the comparison.
  for (const auto& list : f.recorded->take()) {
    const auto tag = std::get<KeyboardRecord>(list.front().value).scan;
    // Whole (no other thread's record inside it), and in each thread's order.
    EXPECT_EQ(list, list_of(tag, 16 + next[tag]));
    ++next[tag];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLists));
}

TEST(Injector, NoRecordsSendNothingAndStartNothing) {
  InjectorFixture f;
  InputState state;
  // The empty state returns before the sink is touched, which is why no thread is started.
  ASSERT_TRUE(submit_to_injector(*f.injector, state));
  EXPECT_EQ(f.spawns, 0);
  state.records = list_of(1, 2);
  ASSERT_TRUE(submit_to_injector(*f.injector, state));
  EXPECT_TRUE(state.records.empty()) << "the records are moved out";
  ASSERT_TRUE(f.recorded->wait_lists(1));
  EXPECT_EQ(f.spawns, 1);
}

TEST(Injector, ARefusedThreadIsAnErrorAndTheNextListTriesAgain) {
  InjectorFixture f(/*refuse_first=*/true);
  auto refused = f.injector->submit(list_of(1, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "spawn input thread: Resource temporarily unavailable");
  ASSERT_TRUE(f.injector->submit(list_of(2, 1)));
  ASSERT_TRUE(f.recorded->wait_lists(1));
  // Only the second list arrives: the refused submit returned before its records reached a
  // channel.
  EXPECT_EQ(f.recorded->take(), std::vector<std::vector<InputRecord>>{list_of(2, 1)});
  EXPECT_EQ(f.spawns, 2);
}

}  // namespace
}  // namespace quillet::input
