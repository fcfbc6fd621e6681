// What a desktop session uses of the host's other parts: the input thread,
// the shared sound capture, the microphone, the keep-awake request, the
// clipboard, the encoder threads, the display probe, the virtual display
// manager and the end of remote control. Each sits behind an interface, so
// that the session's tests run it against fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quillet/app/clipboard/clipboard_handle.hpp"
#include "quillet/app/host/pipeline/encoding_pipeline.hpp"
#include "quillet/app/host/session/ending.hpp"
#include "quillet/app/host/session/process_virtual_display.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/host/mic_slot.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/input_event.hpp"

namespace quillet::host {

using pipeline::PipelineShared;
using proto::DisplayInfo;
using proto::StreamView;
using MicStatus = proto::HostMsg::Mic;

// The controller's input thread.
class InputSender {
 public:
  virtual ~InputSender() = default;
  // A batch, with the displays of the current view for absolute positions.
  virtual void send(std::vector<proto::InputEvent> batch, std::vector<DisplayInfo> displays) = 0;
  // Lets go of every key and button the controller holds.
  virtual void release_held() = 0;
  // The thread ends on its own once told.
  virtual void stop() = 0;
};
class InputThreads {
 public:
  virtual ~InputThreads() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<InputSender>> start_input_thread(std::uint64_t session_id) = 0;
};

// A session's share of the sound capture; `status` holds the capture's
// failure, none while it works.
struct AudioSubscription {
  base::WatchReceiver<std::optional<std::string>> status;
  std::shared_ptr<void> keep;  // whatever the capture keeps alive for it
};
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Joins the capture; a failing capture is told to the controller at once
  // through `send`, and a refused notice is the error.
  [[nodiscard]] virtual base::Result<std::shared_ptr<AudioSubscription>> subscribe(
      std::uint64_t session_id, const link::queue::SendHandle& send, base::Sender<link::crypto::SharedBytes> packets,
      base::Executor ex) = 0;
  virtual void unsubscribe(AudioSubscription& subscription) = 0;
};

// The session's virtual microphone, reporting its state.
struct SessionMic {
  base::WatchReceiver<MicStatus> state;
  std::shared_ptr<void> keep;
};
class Microphone {
 public:
  virtual ~Microphone() = default;
  // The state to report while this session's microphone is off; the
  // devices' look-up runs off the caller's thread.
  [[nodiscard]] virtual base::Awaitable<MicStatus> probe_microphone(std::uint64_t session_id) = 0;
  // The session's microphone, or the state that says why there is none;
  // `last_sent` is what the session last told its controller.
  [[nodiscard]] virtual base::Result<std::variant<std::shared_ptr<SessionMic>, MicStatus>> start_microphone(
      std::uint64_t session_id, std::optional<MicStatus> last_sent, std::shared_ptr<link::host::MicPacketSlot> packets,
      base::Executor ex) = 0;
  virtual void stop(SessionMic& mic) = 0;
  // Bumped whenever the process's microphone changes hands.
  [[nodiscard]] virtual base::WatchReceiver<std::uint64_t> watch_holder(base::Executor ex) = 0;
};

// The process-wide request that keeps the computer awake.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // True when this session now holds the request. It may wait on the
  // system, off the runtime's workers.
  [[nodiscard]] virtual base::Awaitable<bool> hold_power_request(bool privacy_at_start) = 0;
  virtual void clear_power_request() = 0;
};

// Makes each session's handle on the local clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  [[nodiscard]] virtual std::shared_ptr<clipboard::ClipboardHandle> make_handle() = 0;
};

// Starts the encoder threads of a session's streams.
class EncoderThreads {
 public:
  virtual ~EncoderThreads() = default;
  // Starts "quillet-encoder-<stream>" running the stream's pipeline on
  // `start`; the system refusing a thread is the error.
  [[nodiscard]] virtual base::Result<std::thread> spawn(pipeline::PipelineStart start) = 0;
  // Where a stopped pipeline's thread is joined, off the runtime's threads.
  [[nodiscard]] virtual base::Executor blocking() = 0;
};

struct SessionProbe {
  std::vector<DisplayInfo> displays;
  std::vector<proto::Codec> codecs;
  std::vector<proto::Notice> notices;  // at most two
};
struct SessionDisplays {
  std::vector<DisplayInfo> displays;
  std::optional<std::string> virtual_display;  // its name, when present
};
class DisplayProbe {
 public:
  virtual ~DisplayProbe() = default;
  // The displays, the codecs this host encodes and the notices a session
  // starts with.
  [[nodiscard]] virtual base::Awaitable<SessionProbe> probe_session_start() = 0;
  // The first display list that isn't empty, looked for every 300 ms until
  // `timeout` passed; empty after that.
  [[nodiscard]] virtual base::Awaitable<std::vector<DisplayInfo>> wait_for_displays(base::Clock& clock,
                                                                                    base::Duration timeout) = 0;
  [[nodiscard]] virtual base::Awaitable<SessionDisplays> list_session_displays() = 0;
};

struct Neighbours {
  std::shared_ptr<VirtualDisplayManager> virtual_displays;
  std::shared_ptr<Ending> ending;
  std::shared_ptr<InputThreads> input;
  std::shared_ptr<AudioCapture> audio;
  std::shared_ptr<Microphone> mic;
  std::shared_ptr<KeepAwake> power;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<EncoderThreads> encoders;
  std::shared_ptr<DisplayProbe> probe;
};

// The forms this host has today: the process's virtual display manager,
// end of remote control, keep-awake request, shared sound capture and
// clipboard, and the encoder threads and display probe on the runtime's
// blocking workers.
[[nodiscard]] Neighbours host_neighbours();

}  // namespace quillet::host
