/*
 * Exercises pairing through HostHandler: begins attempts, lets them succeed or drops them, then
 * compares the store's state, the saved gates and the log with what should follow. The fixture's
 * callback appends each gate to `saved`, so its size tells how many changes were persisted. A
 * manual clock makes the pairing times exact. The last two tests make the same calls from many
 * threads and check only results that hold however the threads interleave.
 */
#include "quillet/link/host/pairing.hpp"

#include <array>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillet/link/host/testing.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::link::host {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 32> key_of(std::uint32_t n) {
  std::array<std::uint8_t, 32> k{};
  // Spreads `n` over the first four bytes, lowest first, so different numbers give different keys:
  // 1000 becomes E8 03 00 00.
  for (std::size_t i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
  k[31] = 0xAB;
  return k;
}

std::string hex_of(std::uint32_t n) { return proto::key_to_hex(key_of(n)); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A handler whose callback records every gate it is given.
class PairingTest : public ::testing::Test {
 protected:
  std::shared_ptr<HostHandler> make(const HostGate& gate) {
    return HostHandler::create(
        HostHandler::Identity{}, gate,
        [this](const HostGate& g) {
          // Runs under the pairing lock, so racing threads can't append at the same time. `record`
          // has to be set before a test starts its threads, since they read it here.
          if (record) saved.push_back(g);
        },
        nullptr, clock);
  }
  std::shared_ptr<HostHandler> make() { return make(HostGate{"123456", {}, false}); }

  // Begins an attempt and drops it: a wrong code.
  static void fail_once(HostHandler& h) {
    // `a` is destroyed on return, and its destructor counts the failure. A failing ASSERT leaves
    // only this function, not the calling test.
    auto a = h.begin_pairing();
    ASSERT_TRUE(a.has_value());
  }

  // Pairs the controller numbered `n`; false when refused.
  static bool pair(HostHandler& h, std::uint32_t n, std::string_view name) {
    auto a = h.begin_pairing();
    // A refused begin_pairing gives an empty optional, so the && stops before succeed is called.
    return a && std::move(*a).succeed(key_of(n), name);
  }

  base::ManualClock clock;
  bool record = true;
  std::vector<HostGate> saved;  // written under the pairing lock
  testing::CapturedLog log;
};

TEST_F(PairingTest, TheSavedGateIsCleanedOnStart) {
  // Two of the four entries survive: the first, once its blanks are trimmed and its letters
  // lowered, and the last. The second is one digit short, and the third has the right length but
  // no hex digits.
  std::vector<PairedController> list{
      {"  " + repeat("AB", 32) + "\t", "upper", 5},
      {repeat("a", 63), "too short", 0},
      {repeat("g", 64), "not hex", 0},
      {hex_of(1), repeat("é", 100), 7},
  };
  auto h = make(HostGate{" 123-456\n", list, true});
  auto s = h->pairing().state();
  EXPECT_EQ(s.code, "123456");
  EXPECT_TRUE(saved.empty()) << "a usable code isn't saved again";
  ASSERT_EQ(s.paired.size(), 2u);
  EXPECT_EQ(s.paired[0], (PairedController{repeat("ab", 32), "upper", 5}));
  // "é" takes two bytes in UTF-8, so the 64 characters kept here are 128 bytes.
  EXPECT_EQ(s.paired[1].name, repeat("é", 64)) << "cut to characters, not bytes";
  EXPECT_TRUE(s.pairing_locked);
  EXPECT_TRUE(h->is_paired(key_of(1)));

  // An unusable code is replaced and the new one saved at once; of 70
  // controllers the newest 64 stay.
  for (const auto* code : {"12345", "1234567", "12a456", ""}) {
    // All rounds share `saved`, so it is emptied to let each one expect exactly one save.
    saved.clear();
    std::vector<PairedController> many;
    for (std::uint32_t i = 0; i < 70; ++i) many.push_back({hex_of(i), fmt::format("c{}", i), 0});
    auto fresh = make(HostGate{code, many, false});
    const auto st = fresh->pairing().state();
    EXPECT_EQ(st.code.size(), 6u) << code;
    EXPECT_TRUE(proto::strip_code_separators(st.code).has_value()) << st.code;
    ASSERT_EQ(saved.size(), 1u) << code;
    EXPECT_EQ(saved[0].pairing_code, st.code);
    ASSERT_EQ(st.paired.size(), kMaxPaired);
    // c0 to c5 are the 70 - 64 = 6 oldest, which fall off the front.
    EXPECT_EQ(st.paired.front().name, "c6");
    EXPECT_EQ(st.paired.back().name, "c69");
  }
}

TEST_F(PairingTest, FiveWrongCodesLockPairingUntilANewCode) {
  auto h = make();
  // Four failures stay below the limit of five, so nothing is persisted yet; the next one sets the
  // lock and saves it.
  for (int i = 0; i < 4; ++i) fail_once(*h);
  EXPECT_TRUE(saved.empty()) << "failures alone aren't saved";
  fail_once(*h);
  EXPECT_EQ(log.count("a pairing attempt did not complete"), 5u);
  EXPECT_NE(log.text().find("a pairing attempt did not complete failures=5"), std::string::npos) << log.text();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].pairing_locked);
  EXPECT_FALSE(h->begin_pairing().has_value());

  h->pairing().new_code();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved[1].pairing_locked);
  EXPECT_EQ(saved[1].pairing_code, h->pairing().state().code);
  EXPECT_EQ(h->pairing().state().failures, 0u);
  EXPECT_NE(log.text().find("new pairing code"), std::string::npos);
  auto next = h->begin_pairing();
  ASSERT_TRUE(next.has_value());
  const auto code = next->code();
  EXPECT_EQ(std::string(code.begin(), code.end()), h->pairing().state().code);
}

TEST_F(PairingTest, AttemptsInFlightCountAgainstTheGuesses) {
  auto h = make();
  std::vector<PairingAttempt> attempts;
  // The vector moves its attempts when it grows. A moved-from attempt has an empty handler_, so
  // destroying it counts no failure.
  for (int i = 0; i < 5; ++i) attempts.push_back(*h->begin_pairing());
  EXPECT_FALSE(h->begin_pairing().has_value()) << "five in flight";
  for (int i = 0; i < 3; ++i) attempts.pop_back();  // three fail
  const auto s = h->pairing().state();
  EXPECT_EQ(s.failures, 3u);
  EXPECT_EQ(s.pending, 2u);
  EXPECT_FALSE(s.pairing_locked);
  EXPECT_FALSE(h->begin_pairing().has_value()) << "3 failures + 2 pending";
  // Success takes one from `pending` and zeroes the failures, so 3 + 2 becomes 0 + 1 and a new
  // attempt fits again.
  EXPECT_TRUE(std::move(attempts[0]).succeed(key_of(1), "laptop"));
  EXPECT_EQ(h->pairing().state().failures, 0u) << "a pairing clears the failures";
  EXPECT_TRUE(h->begin_pairing().has_value());
}

// A new code, forgetting and resetting each start a new generation: an
// attempt begun before can't succeed, and its end isn't counted.
TEST_F(PairingTest, ANewGenerationMakesAttemptsStale) {
  struct Case {
    const char* name;
    void (PairingStore::*op)();
  };
  for (const Case& c : {Case{"new_code", &PairingStore::new_code}, Case{"forget_all", &PairingStore::forget_all},
                        Case{"reset", &PairingStore::reset}}) {
    saved.clear();
    auto h = make();
    auto succeeding = h->begin_pairing();
    auto dropped = h->begin_pairing();
    ASSERT_TRUE(succeeding && dropped);
    (h->pairing().*c.op)();
    EXPECT_FALSE(std::move(*succeeding).succeed(key_of(1), "late")) << c.name;
    // The destructor finds an older generation and leaves both the counts and the log alone.
    dropped.reset();
    const auto s = h->pairing().state();
    EXPECT_EQ(s.failures, 0u) << c.name;
    EXPECT_EQ(s.pending, 0u) << c.name;
    EXPECT_TRUE(s.paired.empty()) << c.name;
    EXPECT_EQ(saved.size(), 1u) << c.name << ": only the operation itself saves";
  }
  EXPECT_EQ(log.count("a pairing attempt did not complete"), 0u);
}

TEST_F(PairingTest, PairingKeepsOneEntryPerKeyTheNewestLast) {
  auto h = make();
  const auto t0 = clock.system_now();
  auto ms = [&](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  ASSERT_TRUE(pair(*h, 1, "first name"));
  ASSERT_TRUE(pair(*h, 2, "other"));
  clock.advance(90s);
  // Key 1 pairs again, so its first entry is removed and the new one lands behind key 2, with the
  // later time and the new name.
  ASSERT_TRUE(pair(*h, 1, repeat("日", 100)));
  auto s = h->pairing().state();
  ASSERT_EQ(s.paired.size(), 2u);
  EXPECT_EQ(s.paired[0], (PairedController{hex_of(2), "other", ms(t0)}));
  EXPECT_EQ(s.paired[1], (PairedController{hex_of(1), repeat("日", 64), ms(t0 + 90s)}));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved.back().paired, s.paired);
  EXPECT_TRUE(h->is_paired(key_of(2)));
  EXPECT_FALSE(h->is_paired(key_of(3)));

  // The 65th controller pushes the oldest out.
  for (std::uint32_t i = 3; i <= 65; ++i) ASSERT_TRUE(pair(*h, i, "c"));
  s = h->pairing().state();
  EXPECT_EQ(s.paired.size(), kMaxPaired);
  // The order was 2, 1, 3 to 64 when 65 arrived and made 65 entries. Key 2 at the front had to go,
  // while key 1 stayed because its second pairing had moved it back.
  EXPECT_FALSE(h->is_paired(key_of(2)));
  EXPECT_TRUE(h->is_paired(key_of(1)));
  EXPECT_EQ(s.paired.back().key, hex_of(65));
}

TEST_F(PairingTest, ForgetAllKeepsTheCodeAndTheLock) {
  auto h = make();
  ASSERT_TRUE(pair(*h, 1, "laptop"));
  // The pairing above left the failures at 0, so all five are needed to reach the lock.
  for (int i = 0; i < 5; ++i) fail_once(*h);
  const auto before = h->pairing().state();
  ASSERT_TRUE(before.pairing_locked);
  h->pairing().forget_all();
  const auto after = h->pairing().state();
  EXPECT_TRUE(after.paired.empty());
  EXPECT_TRUE(after.pairing_locked);
  // Forgetting starts a new generation but doesn't clear the failures, so the guess limit would
  // refuse an attempt even without the lock.
  EXPECT_EQ(after.failures, 5u);
  EXPECT_EQ(after.code, before.code);
  EXPECT_FALSE(h->is_paired(key_of(1)));
  EXPECT_FALSE(h->begin_pairing().has_value());
  EXPECT_TRUE(saved.back().paired.empty() && saved.back().pairing_locked);
  EXPECT_NE(log.text().find("forgot all paired controllers"), std::string::npos);

  h->pairing().reset();
  EXPECT_FALSE(h->pairing().state().pairing_locked);
  EXPECT_NE(log.text().find("new pairing code, forgot all paired controllers"), std::string::npos);
}

// Guesses race from many threads: still exactly five attempts are handed
// out before the lock, and the lock is saved once.
TEST_F(PairingTest, ConcurrentGuessersGetFiveAttemptsInAll) {
  auto h = make();
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The attempt dies at the end of the if, so each grant soon becomes a failure. Nothing
        // here clears failures, so failures plus pending climbs to 5 and stays there, and later
        // calls are refused.
        if (auto a = h->begin_pairing()) ++granted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 5);
  const auto s = h->pairing().state();
  EXPECT_EQ(s.failures, 5u);
  EXPECT_EQ(s.pending, 0u);
  EXPECT_TRUE(s.pairing_locked);
  // Only the fifth failure finds the limit reached with the lock still open, so the callback runs
  // once.
  EXPECT_EQ(saved.size(), 1u);
}

// Controllers pair from many threads while the user keeps forgetting them:
// every attempt is accounted for, and none of the stale ones is a failure.
TEST_F(PairingTest, PairingRacesWithForgetting) {
  // Otherwise each forget and each pairing would copy a gate into `saved` for as long as the
  // threads run.
  record = false;
  auto h = make();
  std::atomic<bool> stop{false};
  std::thread forgetter([&] {
    while (!stop) {
      h->pairing().forget_all();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> paired{0};
  for (std::uint32_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 300; ++i) {
        // Six threads can want an attempt at once, one more than the limit allows, so pair may
        // also return false because begin_pairing refused. Neither that nor a stale attempt adds a
        // failure.
        if (pair(*h, t * 1000 + i, "c")) ++paired;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after the pairing threads have joined, so forgetting races with them to the end.
  stop = true;
  forgetter.join();
  const auto s = h->pairing().state();
  // An attempt either succeeded and took itself out of `pending`, or went stale when forget_all
  // zeroed the count, so nothing is left over in any order.
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(s.pairing_locked);
  EXPECT_GT(paired.load(), 0);
}

}  // namespace
}  // namespace quillet::link::host
