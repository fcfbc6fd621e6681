/*
 * One thread runs all of this in rounds: mic_round waits for packets, receive_mic_packet decodes
 * them onto the end of MicPlayer's queue, and MicPlayout then either tries to open the device or
 * tops it up through fill_mic_buffer, which pulls from the queue's front. The queue waits for 60
 * ms of sound before it plays and is cut back when it grows past 200 ms. The player, the resampler
 * state and the stream belong to that thread and carry no locks.
 */
#include "quillet/app/host/mic/playout.hpp"

#include <opus/opus.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quillet/base/log.hpp"

namespace quillet::mic {
namespace {

const base::log::Target kLog{"quillet_lib::host::mic"};
const base::log::Target kSetupLog{"quillet_lib::host::mic::setup"};

constexpr std::size_t kHeader = 24;
constexpr std::uint8_t kAudioKind = 3;
constexpr std::uint32_t kMaxConcealed = 3;
constexpr std::uint32_t kWarnEvery = 30;

class OpusMicDecoder final : public MicDecoder {
 public:
  explicit OpusMicDecoder(OpusDecoder* d) : decoder_(d) {}
  ~OpusMicDecoder() override { opus_decoder_destroy(decoder_); }
  OpusMicDecoder(const OpusMicDecoder&) = delete;
  OpusMicDecoder& operator=(const OpusMicDecoder&) = delete;

  int decode(ByteView payload, std::span<float> out) override {
    // A null payload of length 0 asks Opus to make up the loss, and the length of `out` then says
    // how much sound to make.
    if (payload.empty()) return opus_decode_float(decoder_, nullptr, 0, out.data(), static_cast<int>(out.size()), 0);
    return opus_decode_float(decoder_, payload.data(), static_cast<opus_int32>(payload.size()), out.data(),
                             static_cast<int>(out.size()), 0);
  }
  std::string error_text(int code) const override { return opus_strerror(code); }

 private:
  OpusDecoder* decoder_;
};

// Encodes one clamped value into `out` (the sample's own size).
void encode_sample(Sample kind, float value, std::uint8_t* out) {
  switch (kind) {
    case Sample::F32:
      std::memcpy(out, &value, 4);
      break;
    case Sample::I16: {
      const auto v = static_cast<std::int16_t>(std::clamp(value * 32767.0F, -32768.0F, 32767.0F));
      std::memcpy(out, &v, 2);
      break;
    }
    case Sample::I24: {
      // There is no clamp here: the value must already lie within -1 to 1, as fill_mic_buffer sees
      // to. 1.0 gives 8388607, written low byte first as FF FF 7F.
      const auto v = static_cast<std::int32_t>(value * 8388607.0F);
      out[0] = static_cast<std::uint8_t>(v);
      out[1] = static_cast<std::uint8_t>(v >> 8);
      out[2] = static_cast<std::uint8_t>(v >> 16);
      break;
    }
    case Sample::I32: {
      // Done in double because a float can't hold 2147483647: it would round up to 2147483648, and
      // 1.0 would no longer fit the integer.
      const auto v = static_cast<std::int32_t>(
          std::clamp(static_cast<double>(value) * 2147483647.0, -2147483648.0, 2147483647.0));
      std::memcpy(out, &v, 4);
      break;
    }
  }
}

// The next sample for the resampler, starting and stopping playout around
// an empty buffer.
float next_sample(MicPlayer& player) {
  if (player.buffering) {
    // Playout starts at 2880 samples but then runs down to none before it stops again, so a queue
    // hovering around 60 ms doesn't switch back and forth.
    if (player.buffer.size() < kPlayoutStart) return 0.0F;
    player.buffering = false;
  } else if (player.buffer.empty()) {
    QLOG_DEBUG(kLog, "the microphone ran dry, buffering again");
    player.buffering = true;
    return 0.0F;
  }
  const float v = player.buffer.front();
  player.buffer.pop_front();
  return v;
}

}  // namespace

base::Result<std::unique_ptr<MicDecoder>> make_opus_mic_decoder() {
  int error = OPUS_OK;
  OpusDecoder* d = opus_decoder_create(48000, 1, &error);
  if (d == nullptr || error != OPUS_OK) return base::fail("{}", opus_strerror(error));
  return std::unique_ptr<MicDecoder>(std::make_unique<OpusMicDecoder>(d));
}

void receive_mic_packet(MicPlayer& player, ByteView packet) {
  // The size comes first because packet[3] is read next. A header of at least 24 bytes that fits
  // the packet also keeps the reads up to packet[7] and the subspan below in range.
  if (packet.size() < 4 || packet[3] < kHeader || packet[3] > packet.size() || packet[0] != kAudioKind) return;
  const std::uint32_t sequence = static_cast<std::uint32_t>(packet[4]) | (static_cast<std::uint32_t>(packet[5]) << 8) |
                                 (static_cast<std::uint32_t>(packet[6]) << 16) |
                                 (static_cast<std::uint32_t>(packet[7]) << 24);
  const bool start = (packet[1] & 1) != 0;
  if (player.last_sequence && !start) {
    // Unsigned arithmetic carries this over the wrap: 1 after 0xFFFFFFFF gives a gap of 1. A
    // repeated or older number gives a huge gap, 0xFFFFFFFF for 10 after 10, which falls outside
    // the range and conceals nothing.
    const std::uint32_t gap = sequence - *player.last_sequence - 1;
    if (gap >= 1 && gap <= kMaxConcealed) {
      for (std::uint32_t i = 0; i < gap; ++i) decode_mic_packet(player, {});
    }
  }
  decode_mic_packet(player, packet.subspan(packet[3]));
  player.last_sequence = sequence;
  if (player.buffer.size() > kTrimAbove) {
    // The oldest samples go, which cuts the delay back to 60 ms: at 9601 samples 6721 are dropped,
    // logged as 140 ms.
    const std::size_t dropped = player.buffer.size() - kPlayoutStart;
    player.buffer.erase(player.buffer.begin(), player.buffer.begin() + static_cast<std::ptrdiff_t>(dropped));
    QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("dropped_ms", dropped / 48)}),
                 "the microphone fell behind, skipping ahead");
  }
}

void decode_mic_packet(MicPlayer& player, ByteView payload) {
  // When concealing, the span's length is the amount to make, so it is 20 ms; a real payload gets
  // room for the longest frame.
  const std::size_t per_channel = (payload.empty() ? kConcealSamples : kDecodeSamples) / player.channels;
  const int n = player.decoder->decode(payload, std::span<float>(player.decode_buffer).first(per_channel));
  if (n < 0) {
    QLOG_DEBUG(kLog, "can't decode a microphone packet: {}", player.decoder->error_text(n));
    return;
  }
  const auto samples = static_cast<std::size_t>(n) * player.channels;
  player.buffer.insert(player.buffer.end(), player.decode_buffer.begin(),
                       player.decode_buffer.begin() + static_cast<std::ptrdiff_t>(std::min(samples, kDecodeSamples)));
}

// `position` is how far the output lies between `previous` and `current`, and each whole step
// pulls one more sample. At 44100 Hz the step is about 1.088, so positions run 0, 0.088, 0.177,
// and now and then one frame pulls two samples. The state outlives the call, so successive buffers
// join up.
void fill_mic_buffer(const Format& format, ResampleState& state, MicPlayer& player, std::span<std::uint8_t> bytes) {
  const std::size_t frame = format.block_align;
  const std::size_t size = sample_bytes(format.sample);
  if (frame == 0) return;
  for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
    while (state.position >= 1.0) {
      state.previous = state.current;
      state.current = next_sample(player);
      state.position -= 1.0;
    }
    float value = state.previous + (state.current - state.previous) * static_cast<float>(state.position);
    state.position += state.step;
    // Opus float output can overshoot full scale, and the integer encodings need it inside.
    value = std::clamp(value, -1.0F, 1.0F);
    std::uint8_t* f = bytes.data() + at;
    std::memset(f, 0, frame);
    for (unsigned c = 0; c < format.channels; ++c) encode_sample(format.sample, value, f + c * size);
  }
}

void set_mic_state(base::WatchSender<MicStatus>& sender, MicStatus state) {
  sender.modify_if([&](MicStatus& current) {
    if (current == state) return false;
    current = std::move(state);
    return true;
  });
}

MicPlayout::MicPlayout(PlayoutParts& parts, MicPlayer& player)
    : parts_(parts), player_(player), next_open_(parts.clock->now()) {}

void MicPlayout::service() {
  if (stream_) {
    top_up();
  } else if (parts_.clock->now() >= next_open_) {
    attempt_open();
  }
}

void MicPlayout::attempt_open() {
  auto& clock = *parts_.clock;
  // Three outcomes: an error, false when the devices aren't there, true once the stream is open.
  auto opened = [&]() -> base::Result<bool> {
    auto found = QUILLET_TRY(parts_.devices->find());
    if (!found) return false;
    stream_ = QUILLET_TRY(parts_.devices->open(*found));
    return true;
  }();
  if (opened && *opened) {
    const Format f = stream_->format();
    QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("fmt", f)}), "the virtual microphone is open");
    set_state({proto::MicState::Ready, std::nullopt});
    failures_ = 0;
    // Started afresh on each open, since the rate may differ; a position of 1.0 makes the first
    // frame pull a sample.
    resample_ = ResampleState{48000.0 / f.rate, 1.0, 0.0F, 0.0F};
    return;
  }
  if (!opened) {
    // failures_ counts the earlier failures, so 0 and 29 warn: the 1st and the 30th since the last
    // successful open.
    if (failures_ == 0 || (failures_ + 1) % kWarnEvery == 0) {
      QLOG_WARN(kLog, "can't open the virtual microphone: {:#}", opened.error());
    }
    set_state({proto::MicState::Failed, opened.error().chain_text()});
    ++failures_;
    next_open_ = clock.now() + kRetryOpen;
    return;
  }
  // Not found: set the devices up, once per thread.
  if (setup_ == Setup::not_tried) {
    // setup_ stays not_tried here, so each later attempt asks again.
    if (auto unavailable = parts_.devices->setup_unavailable()) {
      set_state({proto::MicState::SetupFailed, *unavailable});
      next_open_ = clock.now() + kRetryOpen;
      return;
    }
    set_state({proto::MicState::Preparing, std::nullopt});
    QLOG_INFO(kSetupLog, "setting up the virtual microphone");
    if (auto made = parts_.devices->set_up(); made) {
      setup_ = Setup::done;
      // Setup can succeed before the devices show up, so the look-ups go on and the hint waits 15
      // s.
      devices_due_ = clock.now() + kDeviceWait;
    } else {
      QLOG_WARN(kSetupLog, "virtual microphone setup failed: {:#}", made.error());
      setup_ = Setup::failed;
      setup_error_ = made.error().chain_text();
    }
  }
  if (setup_ == Setup::done) {
    if (clock.now() < devices_due_) {
      set_state({proto::MicState::Preparing, std::nullopt});
    } else {
      set_state({proto::MicState::SetupFailed, std::string(kDevicesHint)});
    }
  } else {
    set_state({proto::MicState::SetupFailed, setup_error_});
  }
  next_open_ = clock.now() + kRetryOpen;
}

void MicPlayout::top_up() {
  auto topped = [&]() -> base::Result<void> {
    const auto padding = QUILLET_TRY(stream_->padding());
    const Format f = stream_->format();
    // 40 ms of frames, or the whole device buffer if that is smaller. With 500 queued at 48 kHz,
    // 1420 are written; with 2000 the target is negative, hence the signed type.
    const auto ahead = std::min<std::int64_t>(padding.buffer, f.rate / 25);
    const std::int64_t target = ahead - padding.queued;
    // The device plays what it holds down to kRefillAt before it needs more.
    const std::int64_t held = std::max<std::int64_t>(ahead, padding.queued);
    // At 48 kHz this is 720 frames: topped up to 1920, the device has 1200 to spare, so service
    // falls due in 25 ms.
    const std::int64_t low = std::int64_t{f.rate} * kRefillAt.count() / 1000;
    const std::int64_t spare = std::max<std::int64_t>(held - low, 0);
    refill_at_ = parts_.clock->now() + std::chrono::duration_cast<base::Duration>(
                                           std::chrono::microseconds(spare * 1'000'000 / std::max<std::uint32_t>(f.rate, 1)));
    if (target <= 0) return {};
    return stream_->write(static_cast<std::uint32_t>(target), [&](std::span<std::uint8_t> bytes) {
      fill_mic_buffer(f, resample_, player_, bytes);
    });
  }();
  if (topped) return;
  QLOG_INFO(kLog, "the virtual microphone stopped, reopening: {:#}", topped.error());
  set_state({proto::MicState::Failed, topped.error().chain_text()});
  // With the stream gone, service and next_service turn to next_open_.
  stream_.reset();
  next_open_ = parts_.clock->now() + kReopen;
}

void run_virtual_microphone(PlayoutParts parts) {
  MicPlayer player;
  auto decoder = parts.decoder();
  if (!decoder) {
    QLOG_WARN(kLog, "can't create the Opus decoder: {:#}", decoder.error());
    set_mic_state(parts.state, {proto::MicState::Failed, "Opus: " + decoder.error().chain_text()});
    return;
  }
  player.decoder = std::move(*decoder);
  // Above normal where the system lets us; the sound goes on without it.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -5);
  if (parts.stop->load()) return;
  // Holds references to both, so they must outlive it.
  MicPlayout playout(parts, player);
  while (mic_round(parts, player, playout)) {
  }
}

bool mic_round(PlayoutParts& parts, MicPlayer& player, MicPlayout& playout) {
  auto& clock = *parts.clock;
  const auto now = clock.now();
  // An overdue service gives a deadline of now rather than one in the past.
  const auto deadline = std::clamp(playout.next_service(), now, now + kLongestWait);
  auto first = parts.packets.recv_until(clock, deadline);
  if (first) {
    receive_mic_packet(player, *first);
    for (;;) {
      // Looked at between packets so that a long burst can't hold up the stop.
      if (parts.stop->load()) return false;
      auto more = parts.packets.try_recv();
      if (!more) break;
      receive_mic_packet(player, *more);
    }
  } else if (first.error() == base::RecvEnd::ended) {
    return false;
  }
  playout.service();
  return !parts.stop->load();
}

}  // namespace quillet::mic
