/*
 * Runs the encoding pipeline on a real thread against a clock that the test moves by hand, a
 * capture it publishes into by hand and encoders that follow a script. The fixture's `start` wires
 * these together, and the thread's packets and session messages come back through the frame
 * channel and the send queue, where they are decoded for the checks. Most tests alternate between
 * publishing a picture, waiting in real time for its effect and moving the clock. Time stands
 * still unless a test moves it, so deadlines can be checked exactly. The last tests call two of
 * the pipeline's helper functions directly.
 */
#include "quillet/app/host/pipeline/encoding_pipeline.hpp"

#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/app/host/pipeline/testing/scripted_encoder.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::pipeline {
namespace {

using namespace std::chrono_literals;
using proto::Codec;
using proto::HostMsg;
using testing::EncoderScript;

// Real-time bound on what the pipeline thread brings about.
void eventually(const std::function<bool()>& condition, const char* what) {
  // The limit is on the real clock, because the test's own clock may be standing still while the
  // pipeline thread works. A failed ASSERT returns from this function only, so the calling test
  // goes on after the failure is recorded.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never: " << what;
    std::this_thread::sleep_for(100us);
  }
}

// One capture the test publishes into by hand; every subscription is to it.
class TestCaptures final : public CaptureSource {
 public:
  struct Call {
    std::uint8_t screen;
    std::uint8_t fps;
    bool draw_cursor;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit TestCaptures(base::ManualClock& clock)
      : capture(std::make_shared<capture::SharedCapture>(capture::CaptureKey{}, 1, capture::Wishes{}, clock)) {}

  // The call is recorded before a refusal, so `calls` lists refused attempts too. Ids count up
  // from 1 over successful subscriptions, which lets a test tell from `left` which one was given
  // up: {1} is the first.
  base::Result<capture::Subscription> subscribe(std::uint8_t screen, std::uint8_t fps, bool draw_cursor) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({screen, fps, draw_cursor});
    if (refuse) return base::fail("display {} doesn't exist", screen);
    return capture::Subscription{capture, next_id_++};
  }
  void unsubscribe(const capture::Subscription& s) override {
    std::lock_guard lock(mutex_);
    left_.push_back(s.id);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint64_t> left() const {
    std::lock_guard lock(mutex_);
    return left_;
  }

  // Each subscription points at this one capture, so a picture published here reaches the pipeline
  // whichever subscription it holds at the time.
  const std::shared_ptr<capture::SharedCapture> capture;
  // Has no lock of its own, so a test sets it before `start` creates the thread that reads it.
  bool refuse = false;

 private:
  // The pipeline thread subscribes and unsubscribes while the test thread reads. The accessors
  // return copies so that the test holds no reference into a vector that may still grow.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;         // guarded by mutex_
  std::vector<std::uint64_t> left_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;        // guarded by mutex_
};

// A packet as the media writer gets it, read back.
struct Packet {
  bool keyframe = false;
  std::uint8_t codec = 0;
  std::uint8_t header = 0;
  std::uint32_t seq = 0;
  std::uint16_t width = 0, height = 0;
  std::uint8_t stream = 0;
  std::uint64_t capture_us = 0;
  std::optional<std::uint32_t> reference;
  std::size_t data = 0;

  // Fields are read at fixed offsets, counted from just after the length prefix. Only bytes that a
  // check needs are looked at.
  static Packet read(const Bytes& b) {
    const std::uint8_t* h = b.data() + proto::kFramePrefixSize;
    Packet p{.keyframe = (h[1] & 1) != 0,
             .codec = h[2],
             .header = h[3],
             .seq = base::load_le<std::uint32_t>(h + 4),
             .width = base::load_le<std::uint16_t>(h + 8),
             .height = base::load_le<std::uint16_t>(h + 10),
             .stream = h[12],
             .capture_us = base::load_le<std::uint64_t>(h + 16)};
    EXPECT_EQ(h[0], 1) << "video kind";
    // The header's own length tells whether a reference follows: 24 bytes without one, 30 with
    // one. The reference is four bytes at offset 26, so it ends exactly at 30, and reading it from
    // a shorter header would take frame data for it.
    if (p.header == 30) p.reference = base::load_le<std::uint32_t>(h + 26);
    p.data = b.size() - proto::kFramePrefixSize - p.header;
    // The prefix counts what comes after it, header and data together: a keyframe with 1000 bytes
    // of data has 1024 here.
    EXPECT_EQ(base::load_le<std::uint32_t>(b.data()), b.size() - proto::kFramePrefixSize);
    return p;
  }
};

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 40;

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    script->set({});
    settings = {.fps = 30, .bitrate_kbps = 4000, .max_short = 0, .adaptive = false, .codec = Codec::H264};
  }

  // Joins the thread even when a test left early through a failed ASSERT. Destroying a joinable
  // thread would end the process, and the pipeline would still be using the fixture's clock and
  // makers.
  ~PipelineTest() override { stop(); }

  // The makers capture `this` and are called while the pipeline runs on its own thread, which is
  // why the switches and counters they touch are atomic.
  EncoderMakers makers() {
    return {
        .available_codecs = [] { return std::vector<Codec>{Codec::H264}; },
        .hardware = [this](Codec codec, std::uint32_t w, std::uint32_t h, std::uint8_t, std::uint32_t,
                           const capture::GpuTexture*) -> base::Result<std::unique_ptr<encoder::VideoEncoder>> {
          // Counted before the refusal, so the count is of attempts, whether or not an encoder
          // came of them.
          ++hardware_attempts;
          if (!hardware) return base::fail("no hardware encoder available");
          return std::make_unique<testing::ScriptedEncoder>(
              script, proto::EncoderInfo{.codec = codec, .name = "hw", .hardware = transforms_are_hardware.load(),
                                         .width = w, .height = h});
        },
        .software = [this](std::uint32_t w, std::uint32_t h, std::uint8_t,
                           std::uint32_t) -> base::Result<std::unique_ptr<encoder::VideoEncoder>> {
          // Failed attempts count here as well. With `software_fails` at 1, the first call brings
          // this to 1 and fails, and the second brings it to 2 and returns an encoder.
          ++software_made;
          if (software_fails > 0) {
            --software_fails;
            return base::fail("can't initialize OpenH264: no memory");
          }
          return std::make_unique<testing::ScriptedEncoder>(
              script, proto::EncoderInfo{.codec = Codec::H264, .name = "OpenH264", .width = w, .height = h});
        },
    };
  }

  void start(std::uint8_t stream = 1, std::uint8_t screen = 0) {
    // The settings are copied at this point. Changing the fixture's `settings` later has no effect
    // on a running pipeline until the test passes them to `set_wanted`.
    shared = std::make_shared<PipelineShared>(rate, std::make_shared<PipelineGroup>(), settings);
    // Room for two packets only, so that a test can fill the channel with two pictures.
    auto [tx, rx] = base::channel<Bytes>(io.get_executor(), 2);
    video = std::move(rx);
    PipelineStart s{.shared = shared,
                    .video = std::move(tx),
                    .queue = queue,
                    .queue_handle = link::queue::SendHandle(queue),
                    .stream = stream,
                    .screen = screen,
                    .env = {.clock = &clock, .epoch = epoch, .captures = captures, .makers = makers()}};
    // `done` is set only after the entry function has returned and its argument is gone. Once a
    // test sees it, the pipeline's frame sender and queue handle have been released too.
    thread = std::thread([this, s = std::move(s)]() mutable {
      pipeline_thread_entry(std::move(s));
      done = true;
    });
    settle();
  }

  void stop() {
    // Makes a second call harmless, which matters because the destructor calls this again after
    // tests that stopped the pipeline themselves.
    if (!thread.joinable()) return;
    shared->request_stop();
    // Waits on the clock end as it moves.
    while (!done) {
      // Time moves only while something sleeps on the clock, in steps as long as the hand-over
      // retry. A capture wait of 40 ms is over after at most eight steps.
      if (clock.sleepers() > 0) clock.advance(5ms);
      std::this_thread::sleep_for(100us);
    }
    thread.join();
  }

  // The pipeline waits on the clock (or has ended): nothing happens until
  // the clock moves or the test publishes.
  void settle() {
    // The end of the thread counts as settled too, or a pipeline that stopped would leave the test
    // waiting for a sleeper until the real-time limit.
    eventually([&] { return done || clock.sleepers() > 0; }, "the pipeline waits");
  }

  // Moves the clock by `d` as real time would: from each of the pipeline's
  // deadlines to the next, letting it run in between. The media writer
  // takes each packet as it comes, unless the test holds the channel.
  void run_for(base::Duration d) {
    // Stops at each deadline up to and including `end`, then covers what is left in one step. With
    // 50 ms rounds, a run of 120 ms stops at 50 and 100 and then moves 20 more, leaving the next
    // deadline at 150. A single jump would let several waits expire as one.
    const base::TimePoint end = clock.now() + d;
    for (;;) {
      settle();
      if (drain) (void)packets();
      const auto next = clock.next_deadline();
      if (done || !next || *next > end) break;
      // A deadline that has already passed gives a negative difference, which is raised to zero so
      // that the clock never goes back.
      clock.advance(std::max<base::Duration>(*next - clock.now(), 0ns));
    }
    if (clock.now() < end) clock.advance(end - clock.now());
    settle();
  }

  capture::FrameRef picture(std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
    // The picture is stamped with the test's clock, so a time read just before publishing can be
    // compared exactly with the packet's capture time.
    boost::intrusive_ptr frame(new capture::CapturedFrame(w, h, clock.now()));
    (void)frame->fill_pixels();
    return frame;
  }
  // A new picture; the pipeline wakes for it.
  void publish(std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
    (void)captures->capture->publish({.frame = picture(w, h)});
  }
  // Offers the picture as a cursor frame alone, without a plain frame beside it, so a test can
  // tell which of the two the pipeline takes.
  void publish_cursor_frame() { (void)captures->capture->publish({.cursor_frame = picture()}); }

  // Packets handed over so far.
  const std::vector<Packet>& packets() {
    while (auto b = video.try_recv()) packets_.push_back(Packet::read(*b));
    // The vector keeps what earlier calls received, so indices count from the start of the test. A
    // later call may grow it, which makes references to single packets invalid.
    return packets_;
  }
  void wait_packets(std::size_t n) {
    eventually([&] { return packets().size() >= n; }, "packets");
    settle();
  }
  // Publishes and waits for the packet it becomes.
  void publish_and_wait() {
    // The count is taken before publishing, so a packet that comes quickly isn't missed. The clock
    // isn't moved here, so the pipeline must be free to code at once: after an earlier picture,
    // tests first let a frame interval pass.
    const std::size_t n = packets().size();
    publish();
    wait_packets(n + 1);
  }
  // Runs the clock in small steps until `n` packets have come, for at most `limit`.
  void run_until_packets(std::size_t n, base::Duration limit) {
    // Running out of time is no failure here; the caller has to check how many packets came.
    const base::TimePoint end = clock.now() + limit;
    while (packets().size() < n && clock.now() < end) run_for(10ms);
  }

  // Session messages queued so far, both lanes.
  const std::vector<HostMsg>& messages() {
    // The control lane is emptied before the bulk lane, so the collected order is the sending
    // order within a lane but not across the two. Popping also makes room in the queue.
    for (std::size_t lane : {link::queue::kControlQueue, link::queue::kBulkQueue}) {
      while (auto f = try_pop(lane)) {
        auto decoded = HostMsg::decode(ByteView(*f).subspan(proto::kFramePrefixSize));
        if (decoded && std::holds_alternative<HostMsg>(*decoded)) messages_.push_back(std::get<HostMsg>(*decoded));
      }
    }
    return messages_;
  }
  template <class T>
  std::vector<T> messages_of() {
    std::vector<T> out;
    for (const auto& m : messages()) {
      if (auto* v = std::get_if<T>(&m.value)) out.push_back(*v);
    }
    return out;
  }
  std::vector<proto::Notice> notices() {
    std::vector<proto::Notice> out;
    for (const auto& n : messages_of<HostMsg::Notice>()) out.push_back(*n.notice);
    return out;
  }
  // No thread runs `io`, so the coroutine advances only while this function polls. A lane with
  // nothing to pop leaves the result empty, which ends the loop in `messages`.
  std::optional<Bytes> try_pop(std::size_t lane) {
    auto got = std::make_shared<std::optional<Bytes>>();
    {
      auto task = base::spawn(io.get_executor(), [got, this, lane]() -> base::Awaitable<void> {
        *got = co_await queue->pop(lane);
      });
      // A context that ran out of work stays stopped, and a later poll would return without doing
      // anything. The restart is therefore needed before each poll.
      io.restart();
      io.poll();
    }
    io.restart();
    io.poll();
    return std::move(*got);
  }

  // Uses the same unit and starting point as the capture time in the video header, so the two can
  // be compared directly.
  std::uint64_t micros_since_epoch() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - epoch).count();
  }

  base::ManualClock clock;
  // Lies a minute before the clock's start, so a picture taken at once has the capture time
  // 60,000,000 µs. A zero or a time counted from the wrong point would show. It is initialized
  // from `clock` and must stay declared after it.
  const base::TimePoint epoch = clock.now() - 60s;
  // Declared before the queue and the frame receiver, which work on its executor, so that it is
  // destroyed after them.
  boost::asio::io_context io;
  std::shared_ptr<link::queue::SendQueue> queue = std::make_shared<link::queue::SendQueue>(io.get_executor());
  std::shared_ptr<link::flow::RateControl> rate = std::make_shared<link::flow::RateControl>(clock);
  std::shared_ptr<TestCaptures> captures = std::make_shared<TestCaptures>(clock);
  std::shared_ptr<EncoderScript> script = std::make_shared<EncoderScript>();
  proto::QualitySettings settings;
  std::shared_ptr<PipelineShared> shared;
  base::Receiver<Bytes> video;
  std::atomic<bool> hardware{false};
  std::atomic<int> hardware_attempts{0};
  // Software transforms (made on request) come from the same list.
  std::atomic<bool> transforms_are_hardware{true};
  std::atomic<int> software_made{0};
  std::atomic<int> software_fails{0};
  std::thread thread;
  std::atomic<bool> done{false};
  // Set to false by tests that need a full channel. It only keeps `run_for` from taking packets; a
  // direct call of `packets` still empties the channel.
  bool drain = true;

 private:
  std::vector<Packet> packets_;
  std::vector<HostMsg> messages_;
};

TEST_F(PipelineTest, FirstPictureBecomesAKeyframeAfterTheEncoderMessage) {
  base::testing::LogCapture logs;
  start(/*stream=*/2, /*screen=*/1);
  EXPECT_EQ(captures->calls(), (std::vector<TestCaptures::Call>{{1, 30, false}}));
  EXPECT_EQ(logs.lines_with("encoding pipeline started").size(), 1u);

  const std::uint64_t first_at = micros_since_epoch();
  publish_and_wait();
  auto encoders = messages_of<HostMsg::Encoder>();
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0].info, (proto::EncoderInfo{.codec = Codec::H264, .name = "OpenH264", .width = 64, .height = 64, .stream = 2}));
  // A copy, because the later `packets` calls may move the vector's elements.
  const Packet first = packets()[0];
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(first.header, 24);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.codec, 0);
  EXPECT_EQ(first.width, 64);
  EXPECT_EQ(first.height, 64) << "40 rows are coded at 64";
  EXPECT_EQ(first.stream, 2);
  EXPECT_EQ(first.capture_us, first_at);
  EXPECT_EQ(first.data, 1000u);
  EXPECT_EQ(shared->last_keyframe.load(), 1u);
  EXPECT_FALSE(shared->keyframe_wanted.load());

  // At 30 frames a second the interval is 33.3 ms, so after 34 ms the pacing no longer holds the
  // next picture back, and it is coded without the clock moving again.
  run_for(34ms);
  const std::uint64_t second_at = micros_since_epoch();
  publish_and_wait();
  const Packet second = packets()[1];
  EXPECT_FALSE(second.keyframe);
  EXPECT_EQ(second.header, 30);
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(second.reference, 1u);
  EXPECT_EQ(second.capture_us, second_at);
  EXPECT_EQ(messages_of<HostMsg::Encoder>().size(), 1u) << "the encoder still fits";
  EXPECT_EQ(rate->snapshot().history.size(), 2u) << "both in flight, each counted with its seal";
  // The 24 here is the seal, not the header: the second packet's header has 30 bytes, yet the
  // frame counts as 1024 like the first, 2048 together.
  EXPECT_EQ(rate->snapshot().bytes_in_flight, 2u * (1000 + 24));

  stop();
  EXPECT_EQ(logs.lines_with("encoding pipeline stopped").size(), 1u);
  EXPECT_EQ(captures->left(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(script->record().closed, 1);
}

TEST_F(PipelineTest, StillPictureRepeatsEightTimesFromTwoHundredMillisecondsOn) {
  start();
  const base::TimePoint t0 = clock.now();
  publish_and_wait();
  // The repeats start at 200 ms and follow at most 33.3 ms apart, so the eighth is out by about
  // 433 ms. The rest of the two seconds would show a ninth.
  run_for(2s);
  const auto& got = packets();
  ASSERT_EQ(got.size(), 1u + kRepeats);
  // A repeat carries the time it was made, not that of the still picture, so the gaps between
  // repeats can be read from the packets themselves.
  const auto at = [&](std::size_t i) { return std::chrono::microseconds(got[i].capture_us) + epoch; };
  EXPECT_EQ(at(1) - t0, 200ms) << "the first repeat";
  const base::Duration interval = base::Duration(1s) / 30;
  for (std::size_t i = 2; i < got.size(); ++i) {
    const auto gap = at(i) - at(i - 1);
    EXPECT_GE(gap, interval * 3 / 4) << "paced, repeat " << i;
    EXPECT_LE(gap, interval) << "at the frame rate, repeat " << i;
    EXPECT_FALSE(got[i].keyframe);
  }
  // A new picture starts them over.
  publish_and_wait();
  run_for(2s);
  EXPECT_EQ(packets().size(), 2u * (1 + kRepeats));
}

TEST_F(PipelineTest, RepeatCodedSmallEndsTheRepeats) {
  script->set({.size = kSmallRepeat - 1});
  start();
  publish_and_wait();  // a keyframe: small keyframes don't count
  run_for(2s);
  ASSERT_EQ(packets().size(), 2u);
  EXPECT_FALSE(packets()[1].keyframe);

  script->set({.size = kSmallRepeat});
  publish_and_wait();
  run_for(2s);
  // The two packets from before, the new picture and its eight repeats make 11.
  EXPECT_EQ(packets().size(), 3u + kRepeats) << "512 bytes is not small";
}

TEST_F(PipelineTest, KeyframeRequestReencodesTheStillPictureAtOnce) {
  start();
  publish_and_wait();
  run_for(50ms);
  // Setting the flag doesn't wake the pipeline. It is noticed when the current capture wait ends,
  // so the keyframe may take up to 40 ms.
  shared->keyframe_wanted = true;
  const base::TimePoint asked = clock.now();
  run_for(40ms);
  ASSERT_EQ(packets().size(), 2u) << "within one capture wait, long before the repeat deadline";
  EXPECT_TRUE(packets()[1].keyframe);
  EXPECT_LE(std::chrono::microseconds(packets()[1].capture_us) + epoch - asked, 40ms);
  EXPECT_EQ(shared->last_keyframe.load(), 2u);
  // A repeated keyframe starts the repeats over.
  run_for(2s);
  // Nothing had been repeated when the request came, 50 ms after the picture, so the total is the
  // two keyframes and eight repeats.
  EXPECT_EQ(packets().size(), 2u + kRepeats);
}

TEST_F(PipelineTest, RecoveryTheRateControllerWantsReencodesTheStillPicture) {
  start();
  publish_and_wait();
  run_for(50ms);
  rate->with_state([](link::flow::RateState& s, base::TimePoint) { s.recovering = 1; });
  run_for(40ms);
  ASSERT_EQ(packets().size(), 2u);
  EXPECT_TRUE(packets()[1].keyframe) << "without long-term references a recovery is a keyframe";
  EXPECT_FALSE(rate->is_recovering());
}

TEST_F(PipelineTest, OnlyDrawCursorResubscribesAndFpsRebuildsTheEncoder) {
  base::testing::LogCapture logs;
  start();
  publish_and_wait();

  // The frame rate: same subscription, the capture told, the encoder rebuilt
  // for the last picture at once.
  settings.fps = 60;
  shared->set_wanted(settings);
  // Longer than two capture waits, so the pipeline has surely come round to compare the
  // generation, and shorter than the 200 ms before a still picture's first repeat.
  run_for(90ms);
  EXPECT_EQ(captures->calls().size(), 1u);
  EXPECT_EQ(captures->capture->wanted_rate(), 60u);
  ASSERT_GE(packets().size(), 2u);
  EXPECT_TRUE(packets()[1].keyframe);
  EXPECT_EQ(messages_of<HostMsg::Encoder>().size(), 2u);
  EXPECT_EQ(software_made.load(), 2);
  EXPECT_EQ(logs.lines_with("quality settings updated").size(), 1u);
  EXPECT_TRUE(logs.lines_with("switching the capture").empty());

  // The bitrate alone: the running encoder takes it.
  settings.bitrate_kbps = 9000;
  shared->set_wanted(settings);
  run_for(90ms);
  EXPECT_EQ(rate->current(), 9000u);
  EXPECT_EQ(script->record().bitrates.back(), 9000u);
  EXPECT_EQ(software_made.load(), 2);

  // Drawing the cursor: a new subscription first, then the old one left;
  // only cursor frames count from now on.
  settings.draw_cursor = true;
  shared->set_wanted(settings);
  run_for(90ms);
  EXPECT_EQ(captures->calls(), (std::vector<TestCaptures::Call>{{0, 30, false}, {0, 60, true}}));
  EXPECT_EQ(captures->left(), std::vector<std::uint64_t>{1});
  ASSERT_EQ(logs.lines_with("switching the capture").size(), 1u);
  EXPECT_NE(logs.lines_with("switching the capture")[0].find("draw=true"), std::string::npos);
  // Counted before the idle second, so the check below covers that second too: neither a repeat
  // nor the plain picture may have added a packet.
  const std::size_t before = packets().size();
  run_for(1s);
  publish();
  run_for(20ms);
  EXPECT_EQ(packets().size(), before) << "a plain frame is never taken while drawing the cursor";
  publish_cursor_frame();
  wait_packets(before + 1);
  EXPECT_EQ(software_made.load(), 2) << "same size, same settings: the encoder fits";
}

TEST_F(PipelineTest, SendWindowHoldsFramesBackInFiftyMillisecondRounds) {
  script->set({.size = 15'000});
  start();
  // 0.125 × 4000 kbit/s × (30 + 50) ms
  rate->with_state([&](link::flow::RateState& s, base::TimePoint now) { s.rtt_window.push(30, now); });
  ASSERT_EQ(rate->snapshot().send_window(), 40'000u);
  publish_and_wait();
  run_for(34ms);
  publish_and_wait();  // 15,024 in flight and ~16,667 estimated fit
  run_for(34ms);
  // With two frames in flight 30,048 of the 40,000 bytes are taken, and an estimated frame of
  // about 16,667 no longer fits in the rest.
  publish();
  eventually([&] { return rate->snapshot().window_full; }, "the window is full");
  settle();
  const base::TimePoint waiting = clock.now();
  EXPECT_EQ(clock.next_deadline(), waiting + 50ms);
  run_for(120ms);
  EXPECT_EQ(packets().size(), 2u);
  EXPECT_EQ(clock.next_deadline(), waiting + 150ms) << "a new round every 50 ms";

  // The acknowledgement frees 15,024 bytes. The clock isn't moved after it, so the third packet
  // shows that the waiting pipeline was woken and didn't sit out its round.
  rate->on_ack(packets()[0].seq, 1000);
  wait_packets(3);
  EXPECT_EQ(packets()[2].seq, 3u);
}

TEST_F(PipelineTest, StopEndsAWaitForTheSendWindow) {
  script->set({.size = 15'000});
  start();
  rate->with_state([&](link::flow::RateState& s, base::TimePoint now) { s.rtt_window.push(30, now); });
  publish_and_wait();
  run_for(34ms);
  publish_and_wait();
  run_for(34ms);
  publish();
  eventually([&] { return rate->snapshot().window_full; }, "the window is full");
  settle();
  // The clock stands still from here on, so only the wake-up in `request_stop` can end the wait;
  // setting `stop` alone would leave it until the round was over.
  shared->request_stop();
  eventually([&] { return done.load(); }, "the pipeline ends");
  EXPECT_EQ(packets().size(), 2u);
}

TEST_F(PipelineTest, ClosedFrameChannelForgetsTheFrameAndGoesOn) {
  start();
  publish_and_wait();
  // Removes the first, delivered frame from the controller's record, so that the empty history
  // checked below can only be due to the second one.
  rate->forget_frame(1);
  video.close();
  run_for(34ms);
  publish();
  eventually([&] { return script->record().encodes.size() == 2; }, "the second picture is coded");
  run_for(34ms);
  EXPECT_TRUE(rate->snapshot().history.empty()) << "the frame that couldn't go isn't in flight";
  EXPECT_EQ(rate->snapshot().bytes_in_flight, 0u);
  EXPECT_FALSE(done.load());
  publish();
  eventually([&] { return script->record().encodes.size() == 3; }, "the pipeline goes on");
}

TEST_F(PipelineTest, FullFrameChannelIsTriedEveryFiveMilliseconds) {
  drain = false;
  start();
  for (int i = 0; i < 2; ++i) {
    publish();
    eventually([&] { return video.queued() == static_cast<std::size_t>(i + 1); }, "queued");
    run_for(34ms);
  }
  publish();
  eventually([&] { return script->record().encodes.size() == 3; }, "the third is coded");
  settle();
  const base::TimePoint full = clock.now();
  EXPECT_EQ(clock.next_deadline(), full + 5ms);
  // The tries at 5 and 10 ms find the channel still full, so the next one is due at 15.
  run_for(12ms);
  EXPECT_EQ(video.queued(), 2u);
  EXPECT_EQ(clock.next_deadline(), full + 15ms);
  (void)video.try_recv();
  // The clock goes from 12 to 17 ms after the channel was found full and passes the try at 15,
  // which now succeeds.
  run_for(5ms);
  EXPECT_EQ(video.queued(), 2u) << "the third went once there was room";
  EXPECT_EQ(rate->snapshot().history.size(), 3u);
}

TEST_F(PipelineTest, StopWhileTheChannelIsFullForgetsTheFrame) {
  drain = false;
  start();
  for (int i = 0; i < 3; ++i) {
    publish();
    eventually([&] { return script->record().encodes.size() == static_cast<std::size_t>(i + 1); }, "coded");
    settle();
    // No time passes after the third picture, so the stop finds the pipeline between two tries
    // with that frame still in its hands.
    if (i < 2) run_for(34ms);
  }
  stop();
  EXPECT_EQ(rate->snapshot().history.size(), 2u);
}

TEST_F(PipelineTest, EncoderMessageRefusedAsClosedEndsThePipeline) {
  base::testing::LogCapture logs;
  start();
  // With both lanes closed the encoder description can't be queued. No frame may go out ahead of
  // it, so the pipeline ends without a packet.
  queue->close_lane(link::queue::kControlQueue);
  queue->close_lane(link::queue::kBulkQueue);
  publish();
  eventually([&] { return done.load(); }, "the pipeline ends");
  EXPECT_TRUE(packets().empty());
  EXPECT_EQ(logs.lines_with("encoding pipeline stopped").size(), 1u);
  EXPECT_EQ(captures->left().size(), 1u);
}

TEST_F(PipelineTest, CaptureFailureNoticedOncePerTextAndRecoveryOnce) {
  start();
  captures->capture->set_error("the display is asleep");
  run_for(100ms);
  captures->capture->set_error("the display is asleep");
  run_for(100ms);
  captures->capture->set_error("the display is gone");
  run_for(100ms);
  using proto::Notice;
  EXPECT_EQ(notices(), (std::vector<Notice>{{Notice::CaptureFailed{"the display is asleep"}},
                                            {Notice::CaptureFailed{"the display is gone"}}}));
  publish_and_wait();
  run_for(34ms);
  publish_and_wait();
  // Two different failures and one recovery: neither the repeated text nor the second good picture
  // adds a notice.
  EXPECT_EQ(notices().size(), 3u);
  EXPECT_EQ(notices().back(), Notice{Notice::CaptureRecovered{}});
}

TEST_F(PipelineTest, OversizedFramesAreDroppedWithANotice) {
  // Header and data together may fill 32 MiB: 24 + 33,554,408 for a
  // keyframe, 30 + 33,554,402 for a frame with a reference.
  struct Case {
    bool keyframe;
    std::size_t size;
    bool goes;
  };
  // Each kind of frame is tried at its limit and one byte over: 30 + 33,554,402 is exactly
  // 33,554,432 and goes, while 30 + 33,554,403 is one more and is dropped.
  const Case cases[] = {{true, 33'554'408, true},  {false, 33'554'403, false}, {false, 33'554'402, true},
                        {true, 33'554'409, false}};
  for (const Case& c : cases) {
    script->push(encoder::EncodedFrame{.data = Bytes(c.size, 1), .keyframe = c.keyframe});
  }
  start();
  std::size_t sent = 0;
  for (const Case& c : cases) {
    publish();
    eventually([&] { return script->record().encodes.size() == static_cast<std::size_t>(&c - cases + 1); },
               "coded");
    settle();
    if (c.goes) {
      wait_packets(++sent);
      const Packet& p = packets().back();
      EXPECT_EQ(p.header + p.data, 33'554'432u);
      rate->on_ack(p.seq, 1000);  // the next one may go
    }
    run_for(34ms);
  }
  EXPECT_EQ(packets().size(), 2u);
  using proto::Notice;
  // Both drops are announced although the text is the same, unlike a capture error that is set
  // again.
  EXPECT_EQ(notices(), (std::vector<Notice>(2, Notice{Notice::CaptureFailed{"encoded frame exceeds the video budget"}})));
}

// Hardware encoders, and software ones made on request from the same list:
// three coding errors and the pipeline keeps to OpenH264.
class TransformFailures : public PipelineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TransformFailures, EndInOpenH264) {
  base::testing::LogCapture logs;
  hardware = true;
  transforms_are_hardware = GetParam();
  for (int i = 0; i < 3; ++i) script->push_error("ProcessInput: the device was removed");
  start();
  publish();
  // Only one picture was published, so the packet comes from that same picture being coded again
  // after the three errors.
  run_until_packets(1, 1s);
  EXPECT_EQ(hardware_attempts.load(), 3);
  EXPECT_EQ(software_made.load(), 1);
  const auto encoders = messages_of<HostMsg::Encoder>();
  // Three encoders from the list, each lost to one error, and then OpenH264.
  ASSERT_EQ(encoders.size(), 4u) << "every new encoder is announced";
  EXPECT_EQ(encoders[2].info.hardware, GetParam());
  EXPECT_EQ(encoders[3].info.name, "OpenH264");
  EXPECT_TRUE(packets()[0].keyframe);
  EXPECT_EQ(logs.lines_with("encoding failed, recreating the encoder: ProcessInput: the device was removed").size(), 3u);
  EXPECT_NE(logs.lines_with("encoding failed")[0].find("gpu=false"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(HardwareOrSoftware, TransformFailures, ::testing::Bool());

TEST_F(PipelineTest, EncoderThatCantBeMadeIsTriedAgainAfterAPause) {
  base::testing::LogCapture logs;
  software_fails = 1;
  start();
  publish();
  eventually([&] { return software_made.load() == 1; }, "the first attempt");
  settle();
  EXPECT_EQ(logs.lines_with("can't create the encoder: OpenH264: can't initialize OpenH264: no memory").size(), 1u);
  EXPECT_TRUE(shared->keyframe_wanted.load());
  // One millisecond short of the pause after a failed creation. The 100 ms further down carry the
  // clock past it, and the next attempt is made for a new picture.
  run_for(499ms);
  EXPECT_TRUE(packets().empty()) << "that picture is dropped";
  run_for(100ms);
  publish_and_wait();
  EXPECT_EQ(software_made.load(), 2);
  EXPECT_TRUE(packets()[0].keyframe);
}

TEST_F(PipelineTest, CaptureThatCantStartEndsThePipeline) {
  base::testing::LogCapture logs;
  captures->refuse = true;
  start(0, 5);
  eventually([&] { return done.load(); }, "the pipeline ends");
  ASSERT_EQ(logs.lines_with("can't start the capture").size(), 1u);
  EXPECT_NE(logs.lines_with("can't start the capture")[0].find("display 5 doesn't exist"), std::string::npos);
}

// A throw from inside the encoder (a library's, an allocation's) ends this
// stream the way a stop does, and nothing else: the capture is left, the
// encoder closed, the frame channel ended and the error logged with its text.
TEST_F(PipelineTest, AnExceptionEndsItsStreamInOrder) {
  base::testing::LogCapture logs;
  script->push_throw("the library threw");
  start();
  publish();
  eventually([&] { return done.load(); }, "the pipeline ends");
  EXPECT_EQ(logs.lines_with("the encoding pipeline failed, its stream ends: the library threw").size(), 1u);
  EXPECT_NE(logs.lines_with("the library threw")[0].find("stream=1"), std::string::npos);
  EXPECT_EQ(logs.lines_with("encoding pipeline stopped").size(), 1u);
  EXPECT_EQ(captures->left(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(script->record().closed, 1);
  EXPECT_TRUE(packets().empty());
  EXPECT_TRUE(rate->snapshot().history.empty());
  // Two levels, to tell two outcomes apart: the outer one is filled once `recv` has returned, and
  // an empty inner one means that the channel ended without a packet.
  auto ended = std::make_shared<std::optional<std::optional<Bytes>>>();
  {
    auto task = base::spawn(io.get_executor(), [ended, this]() -> base::Awaitable<void> { *ended = co_await video.recv(); });
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(ended->has_value()) << "the frame channel ended";
  EXPECT_FALSE(ended->value().has_value());
}

// The downscale workers live with their encoder: a new size joins the old
// ones before the new encoder starts its own, and a stop that comes while
// a picture is resized and coded ends the pipeline after that picture,
// without waiting on the clock.
TEST_F(PipelineTest, BandWorkersLiveWithTheirEncoder) {
  const std::size_t before = BandWorkers::live_threads();
  // Where the worker count is 1 this is zero, and the checks then show only that no threads were
  // started.
  const std::size_t per_encoder = downscale_worker_count() - 1;
  settings.max_short = 288;  // coded at 512 × 288: two bands where there are two workers
  start();
  publish(1024, 576);
  wait_packets(1);
  EXPECT_EQ(packets()[0].width, 512);
  EXPECT_EQ(BandWorkers::live_threads(), before + per_encoder);

  run_for(34ms);
  // Scaled to a short side of 288 this also gives 512 × 288, yet a second encoder is made: the
  // picture's own size counts, not just the coded one.
  publish(1152, 648);
  wait_packets(2);
  EXPECT_EQ(software_made.load(), 2);
  EXPECT_EQ(script->record().closed, 1);
  EXPECT_EQ(BandWorkers::live_threads(), before + per_encoder) << "the first encoder's workers were joined";

  // Keeps the encoder inside its call until `release`, so the stop is certain to arrive while a
  // picture is being coded.
  script->hold();
  run_for(34ms);
  publish(1152, 648);
  eventually([&] { return script->waiting() == 1; }, "the picture is being coded");
  shared->request_stop();
  script->release();
  eventually([&] { return done.load(); }, "the pipeline ends after the picture");
  EXPECT_EQ(BandWorkers::live_threads(), before);
  EXPECT_EQ(script->record().closed, 2);
}

TEST(SendHostMsgBlocking, RetriesAFullQueueUntilStop) {
  boost::asio::io_context io;
  base::ManualClock clock;
  link::queue::SendQueue queue(io.get_executor());
  PipelineShared shared(std::make_shared<link::flow::RateControl>(clock), std::make_shared<PipelineGroup>(), {});
  const HostMsg msg{HostMsg::Notice{proto::Notice{proto::Notice::CaptureRecovered{}}}};
  // Fills the queue with copies of the message until one is refused. Nothing pops them, so each
  // later try must fail as well.
  while (queue.push(proto::encode_frame(msg))) {
  }
  // `result` starts as true, so the false checked at the end can only come from the call.
  std::atomic<bool> result{true}, finished{false};
  std::thread t([&] {
    result = send_host_msg_blocking(queue, shared, msg, clock);
    finished = true;
  });
  for (int i = 0; i < 3; ++i) {
    eventually([&] { return clock.sleepers() == 1; }, "waits");
    EXPECT_EQ(clock.next_deadline(), clock.now() + 5ms);
    clock.advance(5ms);
  }
  eventually([&] { return clock.sleepers() == 1; }, "waits");
  // Sets the flag directly, so it is seen only when the current 5 ms sleep ends, which the next
  // line brings about.
  shared.stop = true;
  clock.advance(5ms);
  t.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(result.load());
}


// An encoder whose close takes as long as the test says, on the test's clock.
class SlowClosingEncoder final : public encoder::VideoEncoder {
 public:
  SlowClosingEncoder(base::ManualClock& clock, base::Duration close) : clock_(clock), close_(close) {}
  // Moves the test's clock while the encoder is being destroyed, so the close appears to take
  // `close_` without any real waiting.
  ~SlowClosingEncoder() override { clock_.advance(close_); }
  const proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t) override {}
  std::uint8_t ltr_slots() const override { return 0; }
  void set_reference_control(encoder::ReferenceControl) override {}
  encoder::EncodeResult encode_frame(ByteView, bool) override { return std::nullopt; }
  bool takes_textures() const override { return false; }

 private:
  base::ManualClock& clock_;
  base::Duration close_;
  proto::EncoderInfo info_;
};

TEST(CloseEncoderWithDeadline, LogsOnlyACloseOverHalfASecond) {
  base::testing::LogCapture logs;
  base::ManualClock clock;
  // The limit itself, 500 ms, isn't logged; one millisecond more is.
  for (auto close : {500ms, 501ms}) {
    std::optional<EncoderState> state;
    state.emplace(std::make_unique<SlowClosingEncoder>(clock, close));
    close_encoder_with_deadline(state, clock);
    EXPECT_FALSE(state);
  }
  const auto lines = logs.lines_with("closing the encoder took long");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("took_ms=501"), std::string::npos) << lines[0];
  std::optional<EncoderState> none;
  close_encoder_with_deadline(none, clock);  // nothing to close
}

}  // namespace
}  // namespace quillet::pipeline
