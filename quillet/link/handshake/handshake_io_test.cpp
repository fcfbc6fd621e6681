// The handshake's bounded reads and writes, on a manual clock.
#include "quillet/link/handshake/handshake_io.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quillet/base/channel.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::handshake {
namespace {

using namespace std::chrono_literals;

// A stream in memory: reads hand out `data` in pieces and then its end (or
// nothing ever, when `stall`); writes stall or succeed.
struct FakeStream {
  // Handed out from `at` onwards in pieces of at most 3 bytes, so a reader that asks for a 4-byte
  // length prefix gets 3 bytes first and has to come back for the fourth.
  Bytes data;
  std::size_t at = 0;
  bool stall = false;
  base::Receiver<int> never;  // no one sends: a wait on it lasts until cancelled
  Bytes written;

  base::Awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) {
    if (at == data.size()) {
      // The stall begins only once `data` is used up, so a test can choose how much of a frame
      // arrives before the silence. Without `stall`, the 0 returned below is the end of the
      // stream.
      if (stall) co_await never.recv();
      co_return 0;
    }
    const std::size_t n = std::min<std::size_t>({out.size(), data.size() - at, 3});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    co_return n;
  }
  base::Awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes) {
    // A stalled write blocks before anything is recorded, so `written` stays empty.
    if (stall) co_await never.recv();
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return base::Result<void>{};
  }
};

// A frame is its body's length as four little-endian bytes, then the body: `frame_of(10)` is 14
// bytes long and starts with 0A 00 00 00.
Bytes frame_of(std::size_t body) {
  Bytes f(4 + body, 0xAB);
  base::store_le(f.data(), static_cast<std::uint32_t>(body));
  return f;
}

// How long `op` ran on the manual clock, and what it gave.
template <class Op>
std::pair<base::Duration, base::Result<void>> timed(Op op) {
  base::ManualClock clock;
  std::optional<base::Result<void>> result;
  base::Duration took{};
  quic::test::run_virtual(clock, [&](base::Executor ex) -> base::Awaitable<void> {
    // `keep` holds the channel's other end while `op` runs and nothing is sent on it, which is
    // what lets a stalled stream wait until its deadline.
    auto [keep, never] = base::channel<int>(ex, 1);
    const auto start = clock.now();
    result = co_await op(clock, std::move(never));
    took = clock.now() - start;
  });
  // An operation that left no result comes back as an error of its own, not as a read of an empty
  // optional.
  return {took, result.value_or(base::fail("did not end"))};
}

TEST(HandshakeIo, EachStepGivesUpAfterTenSecondsWithItsOwnText) {
  struct Case {
    std::string name;
    std::function<base::Awaitable<base::Result<void>>(base::Clock&, FakeStream&)> op;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"answer writer",
       [](base::Clock& c, FakeStream& s) { return write_host_answer(s, s.data, c); },
       "the end-to-end handshake writer timed out"},
      {"finish writer",
       [](base::Clock& c, FakeStream& s) { return write_handshake_finish(s, s.data, c); },
       "the end-to-end handshake writer timed out"},
      {"confirmation writer",
       [](base::Clock& c, FakeStream& s) { return confirmation_deadline(s, s.data, c); },
       "the handshake confirmation writer timed out"},
      {"answer read",
       [](base::Clock& c, FakeStream& s) -> base::Awaitable<base::Result<void>> {
         // The lambda is a coroutine itself so that `body` lives in its frame until the read ends.
         // Returning the awaitable directly, as the write cases do, would leave it with a
         // reference to a dead local.
         Bytes body;
         co_return co_await read_handshake_frame(s, body, c);
       },
       "the end-to-end handshake timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the read case the prefix announces 5 body bytes and only one follows. The write cases
    // pass the same bytes as their frame, and their content plays no part. The stream sits in this
    // coroutine's frame, so it outlives the operation that refers to it.
    auto [took, result] = timed([&](base::Clock& clock, base::Receiver<int> never) -> base::Awaitable<base::Result<void>> {
      // A read stalls after half a frame; a write never completes.
      FakeStream s{Bytes{5, 0, 0, 0, 1}, 0, true, std::move(never)};
      co_return co_await c.op(clock, s);
    });
    // Virtual time makes an exact comparison possible: the step must end at 10 s, neither earlier
    // nor later.
    EXPECT_EQ(took, kHandshakeStepLimit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), c.text);
  }
}

TEST(HandshakeIo, FrameReadsTakeTheLimitAndTellAnEndFromATruncation) {
  struct Case {
    std::string name;
    Bytes stream;
    std::string error;  // empty: the frame is read
  };
  Bytes truncated = frame_of(10);
  // Cuts the 14-byte frame to its prefix and 4 of the 10 promised body bytes.
  truncated.resize(8);
  const std::vector<Case> cases = {
      {"a frame of 16,384 bytes", frame_of(16384), ""},
      {"one byte more", frame_of(16385), "message too large: 16385 bytes"},
      {"the lane ends first", {}, "the session closed during the end-to-end handshake"},
      {"the lane ends inside a frame", truncated, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body;
    auto [took, result] = timed([&](base::Clock& clock, base::Receiver<int> never) -> base::Awaitable<base::Result<void>> {
      FakeStream s{c.stream, 0, false, std::move(never)};
      co_return co_await read_handshake_frame(s, body, clock);
    });
    // None of these streams stalls, so every outcome, errors included, must come without the clock
    // moving.
    EXPECT_EQ(took, base::Duration::zero());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().chain_text();
      // The reader strips the 4-byte prefix, so only what follows it is compared.
      EXPECT_EQ(body, Bytes(c.stream.begin() + 4, c.stream.end()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().chain_text().find(c.error), std::string::npos) << result.error().chain_text();
    }
  }
}

}  // namespace
}  // namespace quillet::link::handshake
