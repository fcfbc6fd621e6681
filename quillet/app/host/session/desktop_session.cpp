/*
 * Runs one controller's desktop session from greeting to end. run_desktop_session() calls
 * start_session(), which takes the power hold, finds the displays, queues the greeting and starts
 * the streams. It then loops: it builds a list of waits from the session's present state, takes
 * the Wake that comes first and acts on it. Controller events go to dispatch(), desktop ones to
 * on_desktop_event(), and an error from either ends the session, while an ordinary leave returns
 * without one. What was started is recorded in DesktopSession, from which drop_desktop_session()
 * releases it.
 */
#include "quillet/app/host/session/desktop_session.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/app/host/session/session_log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/proto/host_msg.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {
namespace {

using base::Awaitable;
using base::Result;
using link::host::HostCommand;
using link::host::HostEvent;

// The reason a controller is told: the command's number is the wire value.
proto::ByeReason bye_reason(HostCommand c) { return static_cast<proto::ByeReason>(static_cast<std::uint32_t>(c)); }

Result<void> say_bye(DesktopSession& s, HostCommand command) {
  return push(s, proto::HostMsg{proto::HostMsg::Bye{bye_reason(command)}});
}

// The host keeps saying it runs Linux: the controller picks its key maps by it.
proto::HostMsg hello(const DesktopSession& s, std::vector<proto::Codec> codecs) {
  const auto& info = platform::host_info();
  proto::HostHello h;
  h.hostname = info.name;
  h.os = info.os;
  h.version = std::string(kHelloVersion);
  h.displays = s.displays;
  h.current_display = s.view.empty() ? 0 : s.view.front().display;
  h.codecs = std::move(codecs);
  h.platform = proto::Platform::Linux;
  h.touch = false;
  for (const auto& v : s.view) h.shown.push_back(v.display);
  h.max_streams = kMaxStreams;
  return proto::HostMsg{proto::HostMsg::Hello{std::move(h)}};
}

std::string_view event_kind(const HostEvent& e) {
  static constexpr std::string_view kinds[] = {"Input", "Settings", "Keyframe", "View",
                                               "Clipboard", "Audio", "Mic", "Privacy", "FilesOffer"};
  // Checks only the count: the names must also stay in the order of HostEvent's alternatives,
  // since the index picks them.
  static_assert(std::size(kinds) == std::variant_size_v<decltype(e.value)>);
  return kinds[e.value.index()];
}

// What woke the loop.
struct Wake {
  enum class Kind : std::uint8_t { confirmation, deadline, event, disconnect, writer, tick, desktop };
  Kind kind = Kind::tick;
  bool got = false;  // confirmation, event: a value came; disconnect, watches: a newer value
  std::optional<HostEvent> event;
  std::optional<Result<void>> writer;
  DesktopEvent desktop{};
  bool bulk = false;
};

Awaitable<Wake> confirmation(base::OneshotReceiver<link::host::Confirmed>& rx) {
  auto got = co_await rx.recv();
  // got is false when the sending side went away without confirming.
  co_return Wake{.kind = Wake::Kind::confirmation, .got = got.has_value()};
}

// wake is taken by value so that it lives in the coroutine's frame until the time comes; the clock
// is only referenced and must outlive the wait.
Awaitable<Wake> at(base::Clock& clock, base::TimePoint t, Wake wake) {
  co_await clock.sleep_until(t);
  co_return wake;
}

Awaitable<Wake> next_event(base::Receiver<HostEvent>& rx, bool bulk) {
  auto event = co_await rx.recv();
  co_return Wake{.kind = Wake::Kind::event, .got = event.has_value(), .event = std::move(event), .bulk = bulk};
}

template <class T>
Awaitable<Wake> watch_changed(base::WatchReceiver<T>& rx, Wake wake) {
  // False once the sending side is gone, which tells the loop that this watch has ended.
  wake.got = co_await rx.changed();
  co_return wake;
}

// The result has two layers: no value when the channel closed without an outcome, otherwise the
// writer's own success or error.
Awaitable<Wake> writer_end(base::Receiver<Result<void>>& rx) {
  auto outcome = co_await rx.recv();
  co_return Wake{.kind = Wake::Kind::writer, .writer = std::move(outcome)};
}

Wake desktop_wake(DesktopEvent::Kind kind) { return Wake{.kind = Wake::Kind::desktop, .desktop = {kind}}; }

// A controller that leaves finishes its control lane and stops reading ours
// at once; which of the two the host hears first is down to the network and
// the machines' load. A writer stopped by the controller whose control lane
// then closes within the grace is that leave, not a failure. What the
// controller sent before it left goes unanswered: nothing can carry a reply.
Awaitable<bool> left_on_its_own(DesktopSession& s, const std::optional<Result<void>>& writer) {
  // Only a writer that failed with StreamStopped can be a leave; no outcome, a success or another
  // error is answered with false at once.
  if (!writer || *writer || !writer->error().has<link::quic::StreamStopped>()) co_return false;
  // One deadline for all rounds, so a run of late events can't stretch the grace.
  const base::TimePoint deadline = s.clock->now() + kLeaveGrace;
  for (;;) {
    std::vector<Awaitable<Wake>> waits;
    waits.push_back(next_event(s.control_events, false));
    waits.push_back(at(*s.clock, deadline, Wake{.kind = Wake::Kind::deadline}));
    const Wake wake = (co_await base::select(std::move(waits))).value;
    if (wake.kind == Wake::Kind::deadline) co_return false;
    if (!wake.got) co_return true;
  }
}

// A newer disconnect command, marked seen; none when nothing changed.
std::optional<HostCommand> newer_command(link::host::EndSignal& signal) {
  // Without a change the present value isn't looked at, so a command already seen isn't acted on
  // twice.
  if (!signal.has_changed()) return std::nullopt;
  return signal.borrow_and_mark();
}

Result<void> on_disconnect(DesktopSession& s, HostCommand command) {
  QLOG_INFO_F(kSessionLog,
              (base::log::Fields{base::log::field("session_id", s.session_id),
                                 base::log::field("reason", proto::open_enum_text(bye_reason(command)))}),
              "the local user disconnected the controller");
  return say_bye(s, command);
}

void publish_controller(DesktopSession& s) {
  s.status->modify([&](link::host::HostStatus& status) {
    // Removes an entry of the same session first, so that the list never shows it twice.
    std::erase_if(status.controllers, [&](const Controller& c) { return c.session_id == s.session_id; });
    status.controllers.push_back(s.pending);
  });
}

// Runs once, as the loop stops waiting for the confirmation afterwards. Privacy mode asked for in
// the intro is switched on only here; start_session() just passes the wish on to the power hold.
Result<void> on_confirmed(DesktopSession& s) {
  QLOG_INFO_F(kSessionLog, session_field(s.session_id), "the controller confirmed the handshake");
  if (s.status) publish_controller(s);
  if (s.ending) s.ending->joined();
  if (s.intro.privacy) s.neighbours.virtual_displays->set_privacy_mode(s.session_id, true);
  return {};
}

// "session writer failed" with its error, or how else it ended.
base::Error writer_ended(std::optional<Result<void>> outcome) {
  // Keeps the writer's own error and adds context; an empty outcome is worded as cancelled, a good
  // one as finished.
  if (outcome && !*outcome) return std::move(*outcome).error().context("session writer failed");
  return base::Error(fmt::format("session writer ended: {}", outcome ? "finished" : "cancelled"));
}

// The oldest unacknowledged frame of a shown stream older than the limit,
// or a controller silent for longer than its limit, ends the session.
Result<void> check_liveness(const DesktopSession& s, base::TimePoint now) {
  if (s.flow) {
    for (std::size_t i = 0; i < s.pipelines.size(); ++i) {
      if (!s.pipelines[i]) continue;
      // An empty history means no acknowledgement is owed. The test of at against now keeps a
      // frame stamped later than now from counting as old.
      const bool stale = s.flow->stream(i)->with_state([&](const link::flow::RateState& r, base::TimePoint) {
        return !r.history.empty() && r.history.front().at < now && now - r.history.front().at > kVideoAckSilence;
      });
      if (stale) return base::fail("the controller stopped acknowledging video");
    }
  }
  const auto heard = s.last_heard->get();
  // Something heard after now was read would give a negative span, so it counts as no silence.
  const auto silent = heard < now ? now - heard : base::Duration::zero();
  if (silent > kControllerSilence) return base::fail("the controller stopped responding");
  return {};
}

// Asks for the retry timer only without a microphone and when the last state sent is one of the
// failures below. If no state was sent yet, there is nothing to retry.
bool mic_retry_due(const DesktopSession& s) {
  if (s.mic || !s.last_mic) return false;
  switch (s.last_mic->state) {
    case proto::MicState::NoDevice:
    case proto::MicState::Failed:
    case proto::MicState::SteamMissing:
    case proto::MicState::SetupFailed:
      return true;
    default:
      return false;
  }
}

// Periodic deadlines that skip what they missed.
void advance(base::TimePoint& next, base::Duration period, base::TimePoint now) {
  while (next <= now) next += period;
}

// Steps 1 to 13: greeted, streams started, the controller told the states.
Awaitable<Result<void>> start_session(DesktopSession& s) {
  auto& n = s.neighbours;
  s.privacy_at_start = s.intro.privacy;
  // Stored at once, so that drop_desktop_session() gives the hold back even if a later step fails.
  s.holds_power = co_await n.power->hold_power_request(s.intro.privacy);
  SessionProbe probe = co_await n.probe->probe_session_start();
  // Waits only when a virtual display could appear. If there is still none, the session starts all
  // the same with an empty list, and the NoDisplays notice follows the greeting.
  if (probe.displays.empty() && n.virtual_displays->is_available()) {
    QLOG_INFO_F(kSessionLog, session_field(s.session_id), "no displays, waiting for the virtual display");
    probe.displays = co_await n.probe->wait_for_displays(*s.clock, kDisplayWait);
  }
  s.displays = std::move(probe.displays);
  // Chosen before the greeting, because hello() reports both the displays and the view.
  s.view = select_stream_displays(s.intro.view, s.displays.size());
  QLOG_INFO_F(kSessionLog,
              (base::log::Fields{base::log::field("session_id", s.session_id),
                                 base::log::field("displays", s.displays.size()),
                                 base::log::field("view", view_text(s.view))}),
              "desktop session starting");
  QUILLET_CO_TRY(push(s, hello(s, std::move(probe.codecs))));
  if (s.displays.empty()) {
    QUILLET_CO_TRY(push(s, proto::HostMsg{proto::HostMsg::Notice{proto::Notice{proto::Notice::NoDisplays{}}}}));
  }
  for (auto& notice : probe.notices) QUILLET_CO_TRY(push(s, proto::HostMsg{proto::HostMsg::Notice{std::move(notice)}}));
  s.quality = s.intro.settings;
  auto started = co_await start_pipelines(s, s.view);
  // Only an error matters here: whether anything changed is ignored, since hello() already carried
  // the displays and the view.
  if (!started) co_return std::unexpected(std::move(started).error());
  if (s.intro.audio) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto subscribed = n.audio->subscribe(s.session_id, *s.send, s.audio_packets, ex);
    if (!subscribed) co_return std::unexpected(std::move(subscribed).error());
    // Kept in the session so that on_audio() finds the sound already on and the release can
    // unsubscribe it.
    s.audio = std::move(*subscribed);
  }
  // The microphone is only probed here, to tell the controller its state; starting it is left to
  // later events.
  const MicStatus mic_state = co_await n.mic->probe_microphone(s.session_id);
  QUILLET_CO_TRY(send_mic_state(s, mic_state));
  QUILLET_CO_TRY(send_privacy_state(s));
  QLOG_INFO_F(kSessionLog, session_field(s.session_id), "session started");
  if (s.on_running) s.on_running();
  co_return Result<void>{};
}

}  // namespace

Awaitable<Result<void>> run_desktop_session(DesktopSession& s) {
  base::Clock& clock = *s.clock;
  // A command that came before the start is answered with the farewell alone: no greeting, no
  // power hold, no streams.
  if (auto command = newer_command(s.end_signal)) co_return say_bye(s, *command);
  {
    auto started = co_await start_session(s);
    if (!started) co_return started;
  }

  bool confirmed = false;
  bool signal_open = true;
  bool bulk_open = true;
  // Subscriptions whose status watch ended; they are not waited on again.
  const void* audio_closed = nullptr;
  const void* mic_closed = nullptr;
  const base::TimePoint start = clock.now();
  const base::TimePoint deadline = start + kConfirmationWait;
  // Due at once, so the first liveness check comes early; the other timers start a full period
  // away.
  base::TimePoint next_tick = start;
  base::TimePoint next_clipboard = start + kClipboardPoll;
  base::TimePoint next_display_check = start + kDisplayCheck;
  base::TimePoint next_mic_retry = start + kMicRetry;
  for (;;) {
    // Looked at before each wait, so a command that came while an event was being handled goes
    // ahead of whatever else is ready.
    if (auto command = newer_command(s.end_signal)) co_return on_disconnect(s, *command);

    using K = DesktopEvent::Kind;
    // Rebuilt in every round, since handling the last wake may have started or stopped the audio,
    // the microphone or a watch.
    std::vector<Awaitable<Wake>> waits;
    if (!confirmed) {
      waits.push_back(confirmation(s.confirmation));
      // Goes together with the confirmation wait: once confirmed, the session can't run into this
      // deadline.
      waits.push_back(at(clock, deadline, Wake{.kind = Wake::Kind::deadline}));
    }
    waits.push_back(next_event(s.control_events, false));
    if (bulk_open) waits.push_back(next_event(s.bulk_events, true));
    // Left out once its sender is gone, as a closed watch would be ready again in every round.
    if (signal_open) waits.push_back(watch_changed(s.end_signal, Wake{.kind = Wake::Kind::disconnect}));
    waits.push_back(writer_end(s.writer_outcome));
    waits.push_back(at(clock, next_tick, Wake{.kind = Wake::Kind::tick}));
    waits.push_back(at(clock, next_clipboard, desktop_wake(K::clipboard_poll)));
    waits.push_back(at(clock, next_display_check, desktop_wake(K::display_check)));
    // next_mic_retry isn't moved on while no retry is due, so it may lie in the past, and the
    // first retry after a failure then comes at once.
    if (mic_retry_due(s)) waits.push_back(at(clock, next_mic_retry, desktop_wake(K::mic_retry)));
    if (s.audio && s.audio.get() != audio_closed) waits.push_back(watch_changed(s.audio->status, desktop_wake(K::audio_status)));
    if (s.mic && s.mic.get() != mic_closed) waits.push_back(watch_changed(s.mic->state, desktop_wake(K::mic_state)));
    // on_desktop_event() does nothing for this event while s.mic is set, so it is waited for only
    // without one.
    if (!s.mic && s.mic_holder) waits.push_back(watch_changed(*s.mic_holder, desktop_wake(K::mic_holder)));
    if (s.privacy_status) waits.push_back(watch_changed(*s.privacy_status, desktop_wake(K::privacy_status)));
    if (s.display_changes) waits.push_back(watch_changed(*s.display_changes, desktop_wake(K::display_check)));
    Wake wake = (co_await base::select(std::move(waits))).value;

    switch (wake.kind) {
      case Wake::Kind::confirmation:
        // The handshake was given up rather than left to time out, so the session ends without an
        // error, unlike at the deadline.
        if (!wake.got) co_return Result<void>{};
        confirmed = true;
        QUILLET_CO_TRY(on_confirmed(s));
        break;
      case Wake::Kind::deadline:
        co_return base::fail("the controller didn't confirm the handshake");
      case Wake::Kind::event:
        if (!wake.event) {
          // Only the Control channel's close means the controller's side is gone.
          if (!wake.bulk) co_return Result<void>{};
          bulk_open = false;
          break;
        }
        QLOG_DEBUG_F(kSessionLog,
                     (base::log::Fields{base::log::field("session_id", s.session_id),
                                        base::log::field("kind", event_kind(*wake.event))}),
                     "controller event");
        {
          auto handled = co_await dispatch(s, std::move(*wake.event));
          if (!handled) co_return handled;
        }
        break;
      case Wake::Kind::disconnect:
        if (!wake.got) {
          signal_open = false;
          break;
        }
        // A change that carries no command still disconnects, with KickAll as the reason told.
        co_return on_disconnect(s, s.end_signal.borrow().value_or(HostCommand::KickAll));
      case Wake::Kind::writer:
        // A stopped writer may only mean that the controller is leaving, so the control lane gets
        // the grace to close before an error is reported.
        if (co_await left_on_its_own(s, wake.writer)) co_return Result<void>{};
        co_return std::unexpected(writer_ended(std::move(wake.writer)));
      case Wake::Kind::tick:
        // Were the period 2, a tick due at 10 and handled at 15 would move on to 16, so one check
        // runs instead of one for each missed tick.
        advance(next_tick, kLivenessPeriod, clock.now());
        QUILLET_CO_TRY(check_liveness(s, clock.now()));
        break;
      case Wake::Kind::desktop:
        switch (wake.desktop.kind) {
          case K::clipboard_poll:
            advance(next_clipboard, kClipboardPoll, clock.now());
            break;
          case K::display_check:
            advance(next_display_check, kDisplayCheck, clock.now());
            break;
          // A timer's wake leaves got false; without a case of its own it would be taken below for
          // an ended watch and dropped.
          case K::mic_retry:
            advance(next_mic_retry, kMicRetry, clock.now());
            break;
          default:
            // A watch whose sender went has nothing more to say.
            if (!wake.got) {
              if (wake.desktop.kind == K::privacy_status) s.privacy_status.reset();
              if (wake.desktop.kind == K::mic_holder) s.mic_holder.reset();
              if (wake.desktop.kind == K::display_check) s.display_changes.reset();
              if (wake.desktop.kind == K::audio_status) audio_closed = s.audio.get();
              if (wake.desktop.kind == K::mic_state) mic_closed = s.mic.get();
              // Goes straight to the next round, so the end of a watch isn't passed on as a new
              // status.
              continue;
            }
        }
        {
          auto handled = co_await on_desktop_event(s, wake.desktop);
          if (!handled) co_return handled;
        }
        break;
    }
  }
}

}  // namespace quillet::host
