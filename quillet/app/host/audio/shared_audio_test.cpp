/*
 * Drives the registry and its captures from a scripted source and a clock moved by hand, while the
 * capture threads themselves are real. Tests subscribe through the fixture, which remembers the
 * captures, then either call the fan-out directly or queue samples and step the clock until a
 * packet, a status or the thread's end shows up. Packets are polled for, so the io_context is
 * never run. A test has to unsubscribe what it subscribed, since the destructor waits only for
 * stopped captures and their threads use the fixture's clock and source.
 */
#include "quillet/app/host/audio/shared_audio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <thread>

#include "quillet/app/host/audio/testing/scripted_source.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::audio {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedSource;

// A packet's header fields, read little-endian at fixed offsets, plus the buffer's address, which
// shows whether two subscribers were given the same allocation.
struct Seen {
  std::uint32_t seq;
  bool start;
  std::uint64_t micros;
  const Bytes* buffer;
};

class SharedAudioTest : public ::testing::Test {
 protected:
  SharedAudioTest() : queue(io.get_executor()) {}
  ~SharedAudioTest() override {
    // The capture threads end before the clock and the source go.
    for (auto& s : started) {
      if (!s->stopped()) continue;
      until([&] { return s->finished(); });
    }
  }

  // The registry holds a mutex and can't be moved, so it has to be returned as a temporary, built
  // directly in the caller's variable.
  AudioRegistry registry(EncoderFactory encoders = create_opus_encoder, ThreadStarter start = start_audio_thread) {
    return AudioRegistry(CaptureDeps{&source, &clock, std::move(encoders)}, std::move(start), epoch);
  }
  std::pair<PacketSender, base::Receiver<link::crypto::SharedBytes>> queue_of(std::size_t n = 16) {
    return base::channel<link::crypto::SharedBytes>(io.get_executor(), n);
  }
  std::shared_ptr<AudioSubscription> subscribe(AudioRegistry& r, PacketSender tx) {
    auto s = r.subscribe(std::move(tx), queue, io.get_executor());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain_text());
    if (!s) return nullptr;
    // Subscriptions may share a capture, which is recorded once. Holding it here keeps its flags
    // readable after the last subscriber has gone.
    if (std::ranges::find(started, (*s)->shared) == started.end()) started.push_back((*s)->shared);
    return *s;
  }
  // Moves the clock on in poll steps until `done` (real time bounded).
  template <class F>
  void until(F done) {
    // At least 2 s of real time and 100 s on the manual clock pass before this gives up. The fatal
    // assertion leaves only this function; the calling test goes on.
    bool met = done();
    for (int i = 0; i < 20000 && !met; ++i) {
      clock.advance(5ms);
      std::this_thread::sleep_for(100us);
      met = done();
    }
    ASSERT_TRUE(met);
  }
  static std::vector<Seen> drain(base::Receiver<link::crypto::SharedBytes>& rx) {
    std::vector<Seen> out;
    while (auto p = rx.try_recv()) {
      const Bytes& b = **p;
      out.push_back({base::load_le<std::uint32_t>(&b[4]), (b[1] & 1) != 0, base::load_le<std::uint64_t>(&b[16]),
                     p->get()});
      // Keeps the packet alive: `buffer` is a bare pointer, and a freed buffer's address could be
      // reused and make two packets look like one.
      held.push_back(*p);
    }
    return out;
  }
  void play(std::size_t frames) {
    std::vector<float> s(frames * 2);
    // A sine at half scale, well above the silence threshold, with the same sample on left and
    // right.
    for (std::size_t i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = 0.5F * static_cast<float>(std::sin(i * 0.1));
    source.push_samples(s);
  }

  static inline std::vector<link::crypto::SharedBytes> held;
  base::ManualClock clock;
  // Initialised from `clock`, so it must stay declared after it.
  base::TimePoint epoch = clock.now() - 1s;
  boost::asio::io_context io;
  link::queue::SendQueue queue;
  ScriptedSource source;
  std::vector<std::shared_ptr<SharedAudio>> started;
};

// The fan-out itself, on a capture whose thread hears nothing.
TEST_F(SharedAudioTest, SubscribersShareSequencesTimesAndOneBufferPerVariant) {
  base::testing::LogCapture logs("debug");
  auto r = registry();
  auto [atx, arx] = queue_of();
  auto [btx, brx] = queue_of(2);
  auto a = subscribe(r, atx);
  // The caller owns the counter, which is advanced before use: starting from 0, the first packet
  // carries 1.
  std::uint32_t sequence = 0;
  const Bytes opus{1, 2, 3};
  a->shared->send_audio_packet(sequence, opus, false, epoch + 1500us);
  auto b = subscribe(r, btx);
  EXPECT_EQ(b->shared, a->shared);
  EXPECT_EQ(b->id, a->id + 1);
  // The second packet is a's ordinary one but b's first, so the same Opus bytes go out in a
  // flagged and an unflagged buffer.
  a->shared->send_audio_packet(sequence, opus, false, epoch + 21500us);
  a->shared->send_audio_packet(sequence, opus, true, epoch - 1us);  // before the epoch: 0
  // With room for two, b still holds packets 2 and 3, so the fourth reaches only a.
  a->shared->send_audio_packet(sequence, opus, false, epoch + 61500us);  // b's queue is full

  auto at_a = drain(arx);
  auto at_b = drain(brx);
  ASSERT_EQ(at_a.size(), 4U);
  ASSERT_EQ(at_b.size(), 2U);
  EXPECT_TRUE(at_a[0].start);
  EXPECT_FALSE(at_a[1].start);
  EXPECT_TRUE(at_b[0].start);  // b's first, in the middle of the stream
  EXPECT_EQ(at_a[1].seq, 2U);
  EXPECT_EQ(at_b[0].seq, 2U);
  EXPECT_EQ(at_a[1].micros, 21500U);
  EXPECT_EQ(at_b[0].micros, 21500U);
  EXPECT_NE(at_a[1].buffer, at_b[0].buffer);  // the two variants
  EXPECT_EQ(at_a[2].buffer, at_b[1].buffer);  // both flagged: one buffer
  EXPECT_EQ(at_a[2].micros, 0U);
  EXPECT_EQ(at_a[3].seq, 4U);
  const Bytes& packet = *at_a[3].buffer;
  // The time is 61500 = 0xF03C, low byte first; the three Opus bytes follow the 24 of the header.
  EXPECT_EQ(packet, (Bytes{3, 0, 0, 24, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3C, 0xF0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(logs.lines_with("audio queue full, dropping a packet").size(), 1U);
  EXPECT_EQ(logs.lines_with(fmt::format("sub={}", b->id)).size(), 1U);
  r.unsubscribe(*a);
  r.unsubscribe(*b);
}

TEST_F(SharedAudioTest, TheLastToLeaveStopsTheThreadAndTheNextSubscribeStartsAfresh) {
  auto r = registry();
  auto [tx, rx] = queue_of();
  auto first = subscribe(r, tx);
  // Two 20 ms frames, enough for two packets.
  play(960 * 2);
  std::vector<Seen> got;
  until([&] {
    auto more = drain(rx);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 2;
  });
  EXPECT_EQ(got[0].seq, 1U);
  EXPECT_EQ(got[1].seq, 2U);
  r.unsubscribe(*first);
  EXPECT_TRUE(first->shared->stopped());
  until([&] { return first->shared->finished(); });

  auto [tx2, rx2] = queue_of();
  auto second = subscribe(r, tx2);
  // `first` still keeps the old capture alive, so a different pointer shows that a stopped capture
  // isn't joined again, even while it exists.
  EXPECT_NE(second->shared, first->shared);
  // Ids come from the registry and run on across captures, whereas the sequence starts over.
  EXPECT_EQ(second->id, first->id + 1);
  play(960);
  std::vector<Seen> again;
  until([&] {
    again = drain(rx2);
    return !again.empty();
  });
  EXPECT_EQ(again[0].seq, 1U);
  EXPECT_TRUE(again[0].start);
  r.unsubscribe(*second);
}

TEST_F(SharedAudioTest, AFailingCaptureIsToldAtOnceAndAFullQueueRefusesTheSubscription) {
  base::testing::LogCapture logs("warn");
  // The encoder can't be made: the thread ends with its status.
  auto r = registry([] { return base::Result<std::unique_ptr<FrameEncoder>>(base::fail("opus_encoder_create: bad arg")); });
  auto [tx, rx] = queue_of();
  auto first = subscribe(r, tx);
  // The thread has ended but the capture isn't stopped, as its subscriber remains; that is why the
  // next one joins it.
  until([&] { return first->shared->finished(); });
  EXPECT_EQ(first->shared->capture_status(), "can't create the Opus encoder: opus_encoder_create: bad arg");
  EXPECT_EQ(logs.lines_with("can't create the Opus encoder: opus_encoder_create: bad arg").size(), 1U);

  // A newcomer joins the failed capture and hears of it first.
  auto [tx2, rx2] = queue_of();
  auto second = subscribe(r, tx2);
  EXPECT_EQ(second->shared, first->shared);
  // The failure counts as seen because the notice through `queue` has already told of it.
  EXPECT_FALSE(second->status.has_changed());

  // A refused notice is the error, and nothing stays subscribed.
  for (std::size_t i = 0; i < link::queue::kQueueEntries; ++i) {
    (void)link::queue::send_host_msg(queue, proto::HostMsg{proto::HostMsg::Notice{proto::Notice{proto::Notice::AudioRecovered{}}}});
  }
  auto [tx3, rx3] = queue_of();
  // Called directly, as the fixture's helper expects success.
  auto third = r.subscribe(tx3, queue, io.get_executor());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(first->shared->subscriber_count(), 2U);
  r.unsubscribe(*first);
  r.unsubscribe(*second);
  EXPECT_TRUE(first->shared->stopped());
}

TEST_F(SharedAudioTest, LeavingEndsTheWaitAfterAFailedOpenWithinATenthOfASecond) {
  source.fail_opens("no default audio output device");
  auto r = registry();
  auto [tx, rx] = queue_of();
  auto s = subscribe(r, tx);
  until([&] { return s->shared->capture_status().has_value(); });
  EXPECT_TRUE(s->status.has_changed());
  r.unsubscribe(*s);
  // The clock moves only while the capture thread sleeps on it: a loaded
  // machine that is slow to run the thread once woken adds no time.
  base::Duration slept{};
  // `until` won't do here, since it moves the clock whether or not the thread is asleep.
  for (int i = 0; i < 100000 && !s->shared->finished(); ++i) {
    if (clock.sleepers() > 0) {
      clock.advance(5ms);
      slept += 5ms;
    }
    std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(s->shared->finished());
  // 100 ms is 20 steps of 5 ms, which leaves five steps to spare.
  EXPECT_LE(slept, 125ms);  // one sleep of 100 ms, not the rest of 2 s
}

TEST_F(SharedAudioTest, ARefusedThreadIsTheSubscribersErrorAndLeavesNoCapture) {
  int calls = 0;
  auto r = registry(create_opus_encoder, [&](std::function<void()> body) -> base::Result<void> {
    // Only the first start is refused, and its body is never run.
    if (++calls == 1) return base::fail(base::Error::os(EAGAIN).context("spawn audio thread"));
    return start_audio_thread(std::move(body));
  });
  auto [tx, rx] = queue_of();
  auto refused = r.subscribe(tx, queue, io.get_executor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().chain_text().starts_with("spawn audio thread: ")) << refused.error().chain_text();
  auto s = subscribe(r, tx);  // a fresh capture
  // One, not two: the refused subscriber wasn't carried into the new capture.
  EXPECT_EQ(s->shared->subscriber_count(), 1U);
  r.unsubscribe(*s);
}

}  // namespace
}  // namespace quillet::audio
