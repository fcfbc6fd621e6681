// The microphone thread's body: the controller's Opus packets decoded into
// a jitter buffer, short losses concealed, and the virtual microphone's
// speaker side kept 40 ms ahead in whatever format it runs. It opens the
// devices when it can, sets them up once when they are missing, and reopens
// after errors, reporting each change of state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quillet/app/host/mic/endpoints.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::mic {

using MicStatus = proto::HostMsg::Mic;

inline constexpr std::size_t kDecodeSamples = 5760;  // 120 ms, the longest Opus frame
inline constexpr std::size_t kConcealSamples = 960;  // 20 ms
inline constexpr std::size_t kTrimAbove = 9600;      // 200 ms
inline constexpr std::size_t kPlayoutStart = 2880;   // 60 ms
// Between packets the thread wakes when the device has played down to this
// much (every packet tops it up to 40 ms again, about every 20 ms), or at the
// next open attempt; and at the latest after kLongestWait, to see the stop flag.
inline constexpr auto kRefillAt = std::chrono::milliseconds(15);
inline constexpr auto kLongestWait = std::chrono::milliseconds(100);
inline constexpr auto kRetryOpen = std::chrono::seconds(1);
inline constexpr auto kReopen = std::chrono::milliseconds(200);
inline constexpr auto kDeviceWait = std::chrono::seconds(15);
inline constexpr std::string_view kDevicesHint = "Check that both Quillet microphone devices show in the sound settings";

// One mono 48 kHz decoder. `decode` with an empty payload conceals one loss.
class MicDecoder {
 public:
  virtual ~MicDecoder() = default;
  // Samples per channel written into `out`, or the library's negative code.
  [[nodiscard]] virtual int decode(ByteView payload, std::span<float> out) = 0;
  [[nodiscard]] virtual std::string error_text(int code) const = 0;
};
// Makes a decoder; the error's text is the library's.
using DecoderFactory = std::function<base::Result<std::unique_ptr<MicDecoder>>()>;
[[nodiscard]] base::Result<std::unique_ptr<MicDecoder>> make_opus_mic_decoder();

struct MicPlayer {
  std::deque<float> buffer;  // mono 48 kHz, decoded and not yet played
  std::vector<float> decode_buffer = std::vector<float>(kDecodeSamples, 0.0F);
  std::optional<std::uint32_t> last_sequence;
  std::unique_ptr<MicDecoder> decoder;
  unsigned channels = 1;
  bool buffering = true;  // playout waits for kPlayoutStart samples
};

struct ResampleState {
  double step = 1.0;  // 48000 / the write rate
  double position = 1.0;
  float previous = 0.0F;
  float current = 0.0F;
};

// One packet of the controller (24-byte media header, then Opus).
void receive_mic_packet(MicPlayer& player, ByteView packet);
// One frame, or one concealment when `payload` is empty.
void decode_mic_packet(MicPlayer& player, ByteView payload);
// Fills whole frames of `bytes` from the jitter buffer, resampled and
// encoded as `format` says; a partial frame at the end is left as it is.
void fill_mic_buffer(const Format& format, ResampleState& state, MicPlayer& player, std::span<std::uint8_t> bytes);

// Replaces the watched state; only a change wakes the receiver.
void set_mic_state(base::WatchSender<MicStatus>& sender, MicStatus state);

struct PlayoutParts {
  base::Receiver<Bytes> packets;
  std::shared_ptr<std::atomic<bool>> stop;
  base::WatchSender<MicStatus> state;
  VirtualMicDevices* devices = nullptr;
  base::Clock* clock = &base::system_clock();
  DecoderFactory decoder = make_opus_mic_decoder;
};

// The open attempts and the top-up, one round at a time, for the thread's
// loop and for tests.
class MicPlayout {
 public:
  MicPlayout(PlayoutParts& parts, MicPlayer& player);
  // After the round's packets: an open attempt when one is due, else the top-up.
  void service();
  [[nodiscard]] bool open() const { return stream_ != nullptr; }
  // When service has something to do without a new packet: the device
  // needs sound, or an open attempt is due.
  [[nodiscard]] base::TimePoint next_service() const { return stream_ ? refill_at_ : next_open_; }

 private:
  void attempt_open();
  void top_up();
  void set_state(MicStatus s) { set_mic_state(parts_.state, std::move(s)); }

  PlayoutParts& parts_;
  MicPlayer& player_;
  std::unique_ptr<RenderStream> stream_;
  ResampleState resample_;
  base::TimePoint refill_at_;
  base::TimePoint next_open_;
  std::uint32_t failures_ = 0;
  enum class Setup : std::uint8_t { not_tried, done, failed } setup_ = Setup::not_tried;
  base::TimePoint devices_due_;
  std::string setup_error_;
};

// One round of the thread: waits for a packet until the playout needs
// service (kLongestWait at most), takes every packet queued, then services
// the playout. False once the stop flag is set or every sender is gone.
[[nodiscard]] bool mic_round(PlayoutParts& parts, MicPlayer& player, MicPlayout& playout);

// Runs until the stop flag is set or every packet sender is gone.
void run_virtual_microphone(PlayoutParts parts);

}  // namespace quillet::mic
