// The desktop session of one admitted controller: it keeps the computer
// awake, finds the displays, greets the controller with the host's Hello,
// starts the video streams and the sound, and then serves the controller's
// messages and the desktop's events while it watches that the controller
// confirms, answers and acknowledges video, until one side ends it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quillet/app/host/session/ending.hpp"
#include "quillet/app/host/session/neighbours.hpp"
#include "quillet/app/host/session/video_streams.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/flow/session_flow.hpp"
#include "quillet/link/host/clock.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/host/host_event.hpp"
#include "quillet/link/host/host_loop.hpp"
#include "quillet/link/host/session_loop.hpp"
#include "quillet/link/host/status.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/version.hpp"

namespace quillet::host {

using link::host::Controller;
using link::host::StatusCell;

// The version the host's Hello announces.
inline constexpr std::string_view kHelloVersion = kVersion;
// The controller confirms the handshake within this of "session started".
inline constexpr base::Duration kConfirmationWait = std::chrono::seconds(10);
// Liveness is checked this often (the first check at once) ...
inline constexpr base::Duration kLivenessPeriod = std::chrono::seconds(5);
// ... a controller not heard from for longer than this is given up ...
inline constexpr base::Duration kControllerSilence = std::chrono::seconds(30);
// ... and so is one that leaves a video frame unacknowledged for longer.
inline constexpr base::Duration kVideoAckSilence = std::chrono::seconds(20);
// How long a controller that stopped reading the session's lanes has to close
// its control lane for its end to count as its own leave.
inline constexpr base::Duration kLeaveGrace = std::chrono::seconds(2);
// With no display and a usable virtual display driver, the start waits this
// long for the virtual display.
inline constexpr base::Duration kDisplayWait = std::chrono::seconds(15);
// The desktop's polls.
inline constexpr base::Duration kClipboardPoll = std::chrono::milliseconds(300);
inline constexpr base::Duration kDisplayCheck = std::chrono::seconds(2);
inline constexpr base::Duration kMicRetry = std::chrono::seconds(5);
// At most this many video streams are shown.
inline constexpr std::size_t kMaxStreams = 4;

// One controller's session on the host. The host session task builds it
// from the accepted session; tests from plain channels. Fields after
// `clock` have working defaults.
struct DesktopSession {
  std::uint64_t session_id = 0;
  std::optional<link::queue::SendHandle> send;
  std::shared_ptr<link::host::LastHeard> last_heard;
  base::OneshotReceiver<link::host::Confirmed> confirmation;
  base::Receiver<link::host::HostEvent> control_events;
  base::Receiver<link::host::HostEvent> bulk_events;
  // The local user's disconnect commands, counted from the session's start.
  link::host::EndSignal end_signal;
  // The session writer's outcome; nothing when it was cancelled.
  base::Receiver<base::Result<void>> writer_outcome;
  // Where the controller shows once it confirmed, and how.
  std::shared_ptr<StatusCell> status;
  Controller pending;  // published once the controller confirms
  base::Clock* clock = &base::system_clock();

  Neighbours neighbours = host_neighbours();
  std::shared_ptr<EndingSlot> ending;
  // What the controller asked for in its introduction.
  proto::ControllerIntro intro;
  // The video streams' rate control, read by the liveness check.
  std::shared_ptr<link::flow::SessionFlow> flow;
  // Where the streams' frames and the sound go.
  std::array<base::Sender<Bytes>, kMaxStreams> video;
  base::Sender<link::crypto::SharedBytes> audio_packets;
  std::shared_ptr<link::host::MicPacketSlot> mic_packets;
  // The session's file transfer; none in tests that don't need one.
  std::shared_ptr<link::files::Files> files;
  // Called once the session runs (after "session started"): the direct path
  // may start. Never waits.
  std::function<void()> on_running;

  std::vector<DisplayInfo> displays;
  std::vector<StreamView> view;
  proto::QualitySettings quality;
  PipelineSlots pipelines;
  // Shared by the session's pipelines: how many streams show, and which
  // one speaks for the pointer.
  std::shared_ptr<pipeline::PipelineGroup> group = std::make_shared<pipeline::PipelineGroup>();
  std::shared_ptr<AudioSubscription> audio;
  std::shared_ptr<SessionMic> mic;
  bool mic_wanted = false;
  std::shared_ptr<InputSender> input;
  bool holds_power = false;
  bool privacy_at_start = false;
  std::optional<MicStatus> last_mic;
  std::optional<PrivacyStatus> last_privacy;
  // The session's handle on the local clipboard.
  std::shared_ptr<clipboard::ClipboardHandle> clipboard;
  // Offers the files last copied here: their set is made on the files
  // pool. A newer change replaces it.
  base::TaskHandle offering;
  // The desktop's watches: the virtual display manager's status and
  // display changes, and who holds the microphone.
  std::optional<base::WatchReceiver<PrivacyStatus>> privacy_status;
  std::optional<base::WatchReceiver<std::uint64_t>> display_changes;
  std::optional<base::WatchReceiver<std::uint64_t>> mic_holder;
};

// Runs the session until it ends. Success: the local user disconnected the
// controller (Bye sent), or the controller's side closed (its channels, or
// the confirmation without a value). Otherwise the error is why it ended.
[[nodiscard]] base::Awaitable<base::Result<void>> run_desktop_session(DesktopSession& s);

// The shown streams for the requested ones: valid displays only, each once,
// at most four; display 0 when displays exist but no entry is left.
[[nodiscard]] std::vector<StreamView> select_stream_displays(const std::vector<StreamView>& wanted,
                                                             std::size_t display_count);

// One controller message, as the loop hands it over; an error ends the session.
[[nodiscard]] base::Awaitable<base::Result<void>> dispatch(DesktopSession& s, link::host::HostEvent event);

// The desktop events the loop waits on beside the controller's messages.
struct DesktopEvent {
  enum class Kind : std::uint8_t { clipboard_poll, display_check, mic_retry, audio_status, mic_state, mic_holder,
                                   privacy_status };
  Kind kind;
};
[[nodiscard]] base::Awaitable<base::Result<void>> on_desktop_event(DesktopSession& s, DesktopEvent event);

// Queues a message; a refusal is the error.
[[nodiscard]] base::Result<void> push(DesktopSession& s, const proto::HostMsg& msg);
// The microphone's and privacy mode's states, each sent when it changed.
[[nodiscard]] base::Result<void> send_mic_state(DesktopSession& s, MicStatus state);
[[nodiscard]] base::Result<void> send_privacy_state(DesktopSession& s);
// The Displays message for the current list and view.
[[nodiscard]] proto::HostMsg build_displays_message(const DesktopSession& s);

// Releases everything the session holds, in order: the queues, the streams,
// the input thread, sound, clipboard, microphone, the virtual display
// registration, the keep-awake request and, last, the ending slot.
void drop_desktop_session(DesktopSession& s);

}  // namespace quillet::host
