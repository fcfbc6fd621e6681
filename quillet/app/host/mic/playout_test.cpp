/*
 * Drives the receive path, the resampler and the open and top-up logic with a recording decoder,
 * fake devices and a clock moved by hand, so that times and call counts can be compared exactly.
 * PlayerTest works on a MicPlayer alone, fed by packets or a preloaded queue. PlayoutTest adds the
 * devices, the channel and the watched state; its tests step MicPlayout one service call at a time
 * or run the whole thread body on the test's own thread, where it must end by itself.
 */
#include "quillet/app/host/mic/playout.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::mic {
namespace {

using namespace std::chrono_literals;

// Decodes a payload into 960 samples of its first byte / 100; conceals
// with 960 samples of -0.25. Calls are recorded.
class FakeDecoder final : public MicDecoder {
 public:
  // The list belongs to the fixture, so the calls can still be read once the thread body has
  // destroyed the decoder.
  explicit FakeDecoder(std::vector<bool>* concealed) : concealed_(concealed) {}
  int decode(ByteView payload, std::span<float> out) override {
    // Runs before the call is recorded, so a hook that sets the stop flag still leaves this call
    // in the list.
    if (on_decode) on_decode();
    concealed_->push_back(payload.empty());
    // A first byte of 0xFF plays a corrupt packet; decode_mic_packet treats any negative code
    // alike.
    if (!payload.empty() && payload[0] == 0xFF) return -4;
    const float v = payload.empty() ? -0.25F : static_cast<float>(payload[0]) / 100.0F;
    const std::size_t n = std::min<std::size_t>(960, out.size());
    std::fill_n(out.begin(), n, v);
    return static_cast<int>(n);
  }
  std::string error_text(int) const override { return "corrupted stream"; }
  std::function<void()> on_decode;

 private:
  std::vector<bool>* concealed_;
};

// A 24-byte header with the kind, start bit, header length and sequence, then the payload. The
// default byte 50 decodes to samples of 0.5.
Bytes packet(std::uint32_t seq, bool start = false, std::vector<std::uint8_t> payload = {50}) {
  Bytes p(24, 0);
  p[0] = 3;
  p[1] = start ? 1 : 0;
  p[3] = 24;
  std::memcpy(p.data() + 4, &seq, 4);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// calls comes before player, so the decoder's pointer to it holds until the decoder is gone.
struct PlayerTest : ::testing::Test {
  PlayerTest() { player.decoder = std::make_unique<FakeDecoder>(&calls); }
  std::vector<bool> calls;  // true: a concealment
  MicPlayer player;
};

TEST_F(PlayerTest, ShortLossesAreConcealed) {
  struct Case {
    std::uint32_t first, second;
    bool start;
    std::vector<bool> calls;
  };
  // Each row is two sequence numbers, the second packet's start bit and the expected calls. 10
  // then 14 loses three, the most that is concealed; 10 then 15 loses four and gets none;
  // 0xFFFFFFFF then 1 loses only 0; the start bit hides the loss of 11. A repeat or a step back is
  // still decoded.
  const Case cases[] = {
      {10, 11, false, {false, false}},
      {10, 12, false, {false, true, false}},
      {10, 14, false, {false, true, true, true, false}},
      {10, 15, false, {false, false}},
      {0xFFFFFFFF, 1, false, {false, true, false}},
      {10, 12, true, {false, false}},
      {10, 10, false, {false, false}},
      {10, 9, false, {false, false}},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Without this the first packet would be measured against the previous case's last. The queue
    // isn't cleared and gets trimmed on the way, which leaves the calls as they are.
    player.last_sequence.reset();
    receive_mic_packet(player, packet(c.first));
    receive_mic_packet(player, packet(c.second, c.start));
    EXPECT_EQ(calls, c.calls) << c.first << " then " << c.second;
    EXPECT_EQ(player.last_sequence, c.second);
  }
}

TEST_F(PlayerTest, MalformedPacketsAreIgnoredAndAHeaderAloneIsALoss) {
  Bytes wrong_kind = packet(1);
  wrong_kind[0] = 2;
  Bytes short_header = packet(1);
  short_header[3] = 23;
  Bytes long_header = packet(1);
  long_header[3] = 26;
  for (const Bytes& p : {Bytes{3, 0, 0}, wrong_kind, short_header, long_header}) receive_mic_packet(player, p);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(player.last_sequence);
  receive_mic_packet(player, packet(1, false, {}));
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_EQ(player.buffer.size(), 960u);
  base::testing::LogCapture logs("quillet_lib::host::mic=debug");
  receive_mic_packet(player, packet(2, false, {0xFF}));
  EXPECT_EQ(player.buffer.size(), 960u) << "a rejected packet adds nothing";
  EXPECT_EQ(logs.lines_with("can't decode a microphone packet: corrupted stream").size(), 1u);
}

TEST_F(PlayerTest, AFullBufferSkipsAheadTo60ms) {
  base::testing::LogCapture logs("quillet_lib::host::mic=debug");
  // 960 short of the limit: the next packet lands on 9600 exactly, which isn't above it.
  player.buffer.assign(9600 - 960, 0.0F);
  receive_mic_packet(player, packet(1));
  EXPECT_EQ(player.buffer.size(), 9600u) << "200 ms is kept";
  player.buffer.push_back(0.0F);
  // 8641 here plus 960 gives 9601, one over. 6721 samples go to leave 2880, and 6721 / 48 is the
  // 140 ms in the log.
  player.buffer.resize(9601 - 960);
  receive_mic_packet(player, packet(2));
  EXPECT_EQ(player.buffer.size(), 2880u);
  const auto lines = logs.lines_with("the microphone fell behind, skipping ahead");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped_ms=140"), std::string::npos) << lines[0];
  EXPECT_EQ(player.buffer.back(), 0.5F) << "the newest samples stay";
}

std::vector<float> floats(const Bytes& b) {
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

TEST_F(PlayerTest, PlayoutStartsAt60msAndBuffersAgainWhenDry) {
  const Format mono{Sample::F32, 4, 48000, 1};
  // With a step of 1 each frame pulls one sample and puts out the one before it, so output runs
  // one sample late.
  ResampleState state;
  player.buffer.assign(2879, 0.5F);
  Bytes out(8, 0xEE);
  fill_mic_buffer(mono, state, player, out);
  EXPECT_EQ(floats(out), (std::vector<float>{0.0F, 0.0F}));
  EXPECT_EQ(player.buffer.size(), 2879u);
  player.buffer.push_back(0.5F);
  out.assign(12, 0xEE);
  fill_mic_buffer(mono, state, player, out);
  EXPECT_FALSE(player.buffering);
  EXPECT_EQ(floats(out), (std::vector<float>{0.0F, 0.5F, 0.5F}));
  // One sample left: the first frame takes it, the second finds the queue empty, and the lag puts
  // the resulting zero in the third. That third frame is already waiting, so there is one log
  // line, not two.
  player.buffer.resize(1);
  out.assign(12, 0xEE);
  base::testing::LogCapture logs("quillet_lib::host::mic=debug");
  fill_mic_buffer(mono, state, player, out);
  EXPECT_EQ(floats(out), (std::vector<float>{0.5F, 0.5F, 0.0F}));
  EXPECT_TRUE(player.buffering);
  EXPECT_EQ(logs.lines_with("the microphone ran dry, buffering again").size(), 1u);
}

TEST_F(PlayerTest, FramesAreResampledEncodedInEveryChannelAndAPartialFrameIsLeft) {
  // Skips the 60 ms wait, which three samples would never satisfy.
  player.buffering = false;
  ResampleState state{48000.0 / 44100.0, 1.0, 0.0F, 0.0F};
  player.buffer.assign({0.0F, 0.48F, 0.96F});
  const Format stereo16{Sample::I16, 4, 44100, 2};
  // Two frames of 4 bytes, then 2 bytes too few for a third.
  Bytes out(10, 0xEE);
  fill_mic_buffer(stereo16, state, player, out);
  std::int16_t v[4];
  std::memcpy(v, out.data(), 8);
  EXPECT_EQ(v[0], v[1]);
  EXPECT_EQ(v[2], v[3]);
  // The second frame sits 48000/44100 of a sample on: between 0 and 0.48.
  EXPECT_EQ(v[2], static_cast<std::int16_t>((0.48F * static_cast<float>(48000.0 / 44100.0 - 1.0)) * 32767.0F));
  EXPECT_EQ(out[8], 0xEE);
  EXPECT_EQ(out[9], 0xEE);
}

TEST_F(PlayerTest, EachEncodingClampsItsValue) {
  struct Case {
    Sample sample;
    float value;
    Bytes want;
  };
  // Scaling is by the greatest positive value and truncates, so -2.0, clamped to -1, gives -32767,
  // stored as 01 80, not -32768. For 24 bits -0.5 gives -4194303.5, cut to -4194303: 01 00 C0.
  const Case cases[] = {
      {Sample::I16, 2.0F, {0xFF, 0x7F}},
      {Sample::I16, -2.0F, {0x01, 0x80}},
      {Sample::I24, 1.0F, {0xFF, 0xFF, 0x7F}},
      {Sample::I24, -0.5F, {0x01, 0x00, 0xC0}},
      {Sample::I32, 1.5F, {0xFF, 0xFF, 0xFF, 0x7F}},
      {Sample::I32, -1.0F, {0x01, 0x00, 0x00, 0x80}},
      {Sample::F32, -3.0F, {0x00, 0x00, 0x80, 0xBF}},
  };
  for (const auto& c : cases) {
    player.buffering = false;
    // Twice, since the first frame puts out the resampler's initial zero; only the second frame is
    // compared.
    player.buffer.assign({c.value, c.value});
    ResampleState state;
    const auto size = static_cast<unsigned>(c.want.size());
    Bytes out(2 * size, 0xEE);
    fill_mic_buffer(Format{c.sample, size, 48000, 1}, state, player, out);
    EXPECT_EQ(Bytes(out.begin() + size, out.end()), c.want) << sample_name(c.sample) << " " << c.value;
  }
}

// Devices whose look-up, setup and stream the test decides.
struct FakeDevices final : VirtualMicDevices {
  // Reads its owner's fields at each call, so a test can change the queue, the format or the error
  // under an open stream.
  struct Stream final : RenderStream {
    explicit Stream(FakeDevices& d) : devices(d) {}
    Format format() const override { return devices.format; }
    base::Result<Padding> padding() override {
      if (devices.stream_error) return base::fail("the device went away");
      return Padding{devices.queued, 4800};
    }
    base::Result<void> write(std::uint32_t frames, const Fill& fill) override {
      // The fill really runs on a buffer of the right size, but queued is left alone: tests set it
      // by hand.
      Bytes b(frames * devices.format.block_align);
      fill(b);
      devices.written.push_back(frames);
      return {};
    }
    FakeDevices& devices;
  };
  base::Result<std::optional<VirtualMicEndpoints>> find() override {
    if (find_error) return base::fail("{}", *find_error);
    if (!present) return std::nullopt;
    return VirtualMicEndpoints{};
  }
  base::Result<std::unique_ptr<RenderStream>> open(const VirtualMicEndpoints&) override {
    return std::unique_ptr<RenderStream>(std::make_unique<Stream>(*this));
  }
  std::optional<std::string> setup_unavailable() override { return unavailable; }
  base::Result<void> set_up() override {
    ++setups;
    if (setup_error) return base::fail("{}", *setup_error);
    return {};
  }
  bool present = false;
  std::optional<std::string> find_error, setup_error, unavailable;
  int setups = 0;
  bool stream_error = false;
  std::uint32_t queued = 0;
  Format format{Sample::F32, 4, 48000, 1};
  std::vector<std::uint32_t> written;
};

struct PlayoutTest : PlayerTest {
  PlayoutTest() : PlayoutTest(base::channel<Bytes>(base::plain_thread_executor(), 32),
                              base::watch<MicStatus>(base::plain_thread_executor(), {proto::MicState::Preparing, {}})) {}
  PlayoutTest(std::pair<base::Sender<Bytes>, base::Receiver<Bytes>> queue,
              std::pair<base::WatchSender<MicStatus>, base::WatchReceiver<MicStatus>> watch)
      : packets_tx(std::move(queue.first)),
        parts{std::move(queue.second), std::make_shared<std::atomic<bool>>(false), std::move(watch.first), &devices,
              &clock, make_opus_mic_decoder},
        state(std::make_unique<base::WatchReceiver<MicStatus>>(std::move(watch.second))) {}
  MicStatus now() const { return state->borrow(); }

  // clock and devices stand before parts, which keeps pointers to them.
  base::ManualClock clock;
  FakeDevices devices;
  base::Sender<Bytes> packets_tx;
  PlayoutParts parts;
  std::unique_ptr<base::WatchReceiver<MicStatus>> state;
};

TEST_F(PlayoutTest, MissingDevicesAreSetUpOnceThenAwaitedFor15s) {
  base::testing::LogCapture logs("quillet_lib::host::mic=info");
  MicPlayout playout(parts, player);
  // Sets up at 0 s: the wait ends at 15 s and the next attempt is due at 1 s.
  playout.service();
  EXPECT_EQ(devices.setups, 1);
  EXPECT_EQ(now(), (MicStatus{proto::MicState::Preparing, std::nullopt}));
  EXPECT_EQ(logs.lines_with("setting up the virtual microphone").size(), 1u);
  clock.advance(999ms);
  playout.service();
  clock.advance(1ms);
  playout.service();
  EXPECT_EQ(devices.setups, 1) << "once per thread";
  // 15 s in all, at which the wait is over and the hint replaces Preparing.
  clock.advance(14s);
  playout.service();
  EXPECT_EQ(now(), (MicStatus{proto::MicState::SetupFailed, std::string(kDevicesHint)}));
  // SetupFailed doesn't stop the look-ups, so devices that come at 16 s still open.
  devices.present = true;
  clock.advance(1s);
  playout.service();
  EXPECT_EQ(now(), (MicStatus{proto::MicState::Ready, std::nullopt}));
  EXPECT_TRUE(playout.open());
}

TEST_F(PlayoutTest, AFailedSetupIsReportedWithItsText) {
  base::testing::LogCapture logs("quillet_lib::host::mic=info");
  devices.setup_error = "Module initialization failed";
  MicPlayout playout(parts, player);
  playout.service();
  EXPECT_EQ(now(), (MicStatus{proto::MicState::SetupFailed, "Module initialization failed"}));
  EXPECT_EQ(logs.lines_with("virtual microphone setup failed: Module initialization failed").size(), 1u);
  clock.advance(1s);
  playout.service();
  EXPECT_EQ(devices.setups, 1);
  EXPECT_EQ(now(), (MicStatus{proto::MicState::SetupFailed, "Module initialization failed"}));
}

TEST_F(PlayoutTest, OpenFailuresRetryEverySecondAndWarnOnTheFirstAndEvery30th) {
  base::testing::LogCapture logs("quillet_lib::host::mic=warn");
  devices.find_error = "Connection refused";
  MicPlayout playout(parts, player);
  // 31 attempts fall on seconds 0 to 30. If the second service call of a round also tried, there
  // would be 62 failures and a third warning at the 60th.
  for (int i = 0; i < 31; ++i) {
    playout.service();
    playout.service();  // not yet due
    clock.advance(1s);
  }
  EXPECT_EQ(logs.lines_with("can't open the virtual microphone: Connection refused").size(), 2u)
      << "the 1st and the 30th of 31";
  EXPECT_EQ(now(), (MicStatus{proto::MicState::Failed, "Connection refused"}));
}

TEST_F(PlayoutTest, AnOpenStreamIsKept40msAheadAndReopened200msAfterAnError) {
  devices.present = true;
  MicPlayout playout(parts, player);
  playout.service();
  ASSERT_TRUE(playout.open());
  // The call before only opened the stream. Now nothing is queued, so all 1920 frames are written;
  // 500 queued leaves 1420.
  playout.service();
  devices.queued = 500;
  playout.service();
  // At 1920 the target is 0 and at 2000 it is -80, so neither writes.
  devices.queued = 1920;
  playout.service();
  devices.queued = 2000;
  playout.service();
  EXPECT_EQ(devices.written, (std::vector<std::uint32_t>{1920, 1420}));
  devices.stream_error = true;
  playout.service();
  EXPECT_FALSE(playout.open());
  EXPECT_EQ(now(), (MicStatus{proto::MicState::Failed, "the device went away"}));
  devices.stream_error = false;
  clock.advance(199ms);
  playout.service();
  EXPECT_FALSE(playout.open());
  clock.advance(1ms);
  playout.service();
  EXPECT_TRUE(playout.open());
}

// Between packets the thread sleeps until the device has played down to
// 15 ms, or until the next open attempt.
TEST_F(PlayoutTest, ServiceFallsDueAsTheDeviceNears15msOrAtTheNextOpen) {
  MicPlayout playout(parts, player);
  EXPECT_EQ(playout.next_service(), clock.now()) << "the first attempt at once";
  playout.service();
  EXPECT_EQ(playout.next_service(), clock.now() + 1s);
  devices.present = true;
  clock.advance(1s);
  playout.service();
  ASSERT_TRUE(playout.open());
  playout.service();  // topped up to 40 ms
  // 1920 frames less the 720 that make 15 ms leaves 1200, or 25 ms.
  EXPECT_EQ(playout.next_service(), clock.now() + 25ms);
  devices.queued = 2400;  // 50 ms: more than it is topped up to
  playout.service();
  EXPECT_EQ(playout.next_service(), clock.now() + 35ms);
  devices.queued = 100;
  devices.format = Format{Sample::I16, 4, 44100, 2};
  playout.service();  // 40 ms at 44.1 kHz: 1764 frames
  // 15 ms at 44.1 kHz is 661.5 frames, cut to 661; the wait comes to 25011 microseconds.
  EXPECT_EQ(playout.next_service(), clock.now() + std::chrono::microseconds((1764 - 661) * 1'000'000 / 44100));
}

TEST_F(PlayoutTest, ADecoderThatCantBeMadeEndsTheThread) {
  base::testing::LogCapture logs("quillet_lib::host::mic=warn");
  parts.decoder = [] { return base::Result<std::unique_ptr<MicDecoder>>(base::fail("out of memory")); };
  run_virtual_microphone(std::move(parts));
  EXPECT_EQ(now(), (MicStatus{proto::MicState::Failed, "Opus: out of memory"}));
  EXPECT_EQ(logs.lines_with("can't create the Opus decoder: out of memory").size(), 1u);
}

TEST_F(PlayoutTest, StopEndsTheThreadWithinABurst) {
  auto stop = parts.stop;
  parts.decoder = [stop, this] {
    auto d = std::make_unique<FakeDecoder>(&calls);
    d->on_decode = [stop] { stop->store(true); };
    return base::Result<std::unique_ptr<MicDecoder>>(std::move(d));
  };
  // Queued before the start, so all three are there when the first is decoded. That sets the flag,
  // which mic_round reads before it takes another.
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(packets_tx.try_send(packet(i)), base::TrySend::sent);
  run_virtual_microphone(std::move(parts));
  EXPECT_EQ(calls.size(), 1u) << "the burst's next packet is left";
}

TEST_F(PlayoutTest, TheThreadEndsWhenEverySenderIsGone) {
  // Drops the only sender. Nothing sets the stop flag here, so the end of the channel is what lets
  // the call return.
  packets_tx = {};
  run_virtual_microphone(std::move(parts));  // returns
  SUCCEED();
}

}  // namespace
}  // namespace quillet::mic
