// The controller's messages and the desktop's events, as the desktop
// session loop hands them over.
#include <algorithm>
#include <utility>
#include <variant>

#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/tray_access.hpp"
#include "quillet/app/host/session/desktop_session.hpp"
#include "quillet/app/host/session/session_log.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/host/in_flight.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {
namespace {

using base::Awaitable;
using base::Result;
using link::host::HostEvent;

// Merges one lambda per event type into a single visitor for std::visit in dispatch().
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The displays of the view, in view order, for absolute mouse positions; a
// 1 x 1 primary display when the view shows none.
std::vector<DisplayInfo> view_displays(const DesktopSession& s) {
  std::vector<DisplayInfo> out;
  for (const auto& v : s.view) {
    if (v.display < s.displays.size()) out.push_back(s.displays[v.display]);
  }
  if (out.empty()) out.push_back(DisplayInfo{.index = 0, .name = "", .x = 0, .y = 0, .width = 1, .height = 1, .primary = true});
  return out;
}

std::optional<StreamView> view_entry(const DesktopSession& s, std::size_t i) {
  if (i < s.view.size()) return s.view[i];
  return std::nullopt;
}

// Slots without a pipeline are skipped; a running one gets the new quality combined with its own
// view entry, if it has one.
void on_settings(DesktopSession& s, const proto::QualitySettings& settings) {
  s.quality = settings;
  for (std::size_t i = 0; i < s.pipelines.size(); ++i) {
    if (s.pipelines[i]) update_pipeline_settings(*s.pipelines[i]->shared, effective_settings(s.quality, view_entry(s, i)));
  }
}

// A keyframe newer than the controller's `after` already went out: none needed.
void want_keyframe(PipelineShared& p, std::uint32_t after) {
  const std::uint32_t last = p.last_keyframe.load();
  // With last at 120 and after at 100 a newer keyframe is already out and nothing is asked; with
  // both at 100 the flag is set. A last of 0 skips the comparison, so the flag is set then too.
  if (last != 0 && link::host::seq_after(last, after)) return;
  p.keyframe_wanted = true;
}

void on_keyframe(DesktopSession& s, const HostEvent::Keyframe& k) {
  if (!k.stream) {
    // The host's own request (a path switch) reaches every stream.
    for (auto& p : s.pipelines) {
      if (p) p->shared->keyframe_wanted = true;
    }
    return;
  }
  // The stream number comes from the controller, so it is checked against the slots, and an empty
  // slot is ignored.
  if (*k.stream < s.pipelines.size() && s.pipelines[*k.stream]) want_keyframe(*s.pipelines[*k.stream]->shared, k.after);
}

bool same_view(const std::vector<StreamView>& a, const std::vector<StreamView>& b) { return a == b; }

// Switches the streams to the view, and sends the displays message only when start_pipelines()
// reports a change.
Awaitable<Result<void>> show(DesktopSession& s, std::vector<StreamView> view) {
  auto changed = co_await start_pipelines(s, std::move(view));
  if (!changed) co_return std::unexpected(std::move(changed).error());
  if (*changed) co_return push(s, build_displays_message(s));
  co_return Result<void>{};
}

Awaitable<Result<void>> on_view(DesktopSession& s, const std::vector<StreamView>& streams) {
  // The request is put in its final form first, so one that differs only by duplicates or absent
  // displays compares equal to the present view and restarts nothing.
  auto view = select_stream_displays(streams, s.displays.size());
  if (same_view(view, s.view)) co_return Result<void>{};
  co_return co_await show(s, std::move(view));
}

// Acts only on a change: a second enable keeps the present subscription, and a disable without one
// does nothing.
Result<void> on_audio(DesktopSession& s, bool enabled, base::Executor ex) {
  if (enabled && !s.audio) {
    auto subscribed = s.neighbours.audio->subscribe(s.session_id, *s.send, s.audio_packets, ex);
    if (!subscribed) return std::unexpected(std::move(subscribed).error());
    s.audio = std::move(*subscribed);
  } else if (!enabled && s.audio) {
    s.neighbours.audio->unsubscribe(*s.audio);
    s.audio.reset();
  }
  return {};
}

// The answer is either a running microphone, which the session keeps, or a status that says why
// there is none. Both are reported through send_mic_state(), so a missing microphone doesn't end
// the session; only an error result does.
Result<void> start_microphone(DesktopSession& s, base::Executor ex) {
  auto started = s.neighbours.mic->start_microphone(s.session_id, s.last_mic, s.mic_packets, ex);
  if (!started) return std::unexpected(std::move(started).error());
  if (auto* mic = std::get_if<std::shared_ptr<SessionMic>>(&*started)) {
    s.mic = std::move(*mic);
    return send_mic_state(s, s.mic->state.borrow());
  }
  return send_mic_state(s, std::get<MicStatus>(std::move(*started)));
}

Awaitable<Result<void>> on_mic(DesktopSession& s, bool enabled, base::Executor ex) {
  // Remembered even when the start brings no microphone, so that a later mic_holder or mic_retry
  // event knows whether to start one or only to probe.
  s.mic_wanted = enabled;
  if (enabled) co_return s.mic ? Result<void>{} : start_microphone(s, ex);
  if (s.mic) {
    s.neighbours.mic->stop(*s.mic);
    s.mic.reset();
  }
  // After the stop the state comes from a fresh probe, and send_mic_state() drops it if the
  // controller was already told the same.
  const MicStatus state = co_await s.neighbours.mic->probe_microphone(s.session_id);
  co_return send_mic_state(s, state);
}

void on_privacy(DesktopSession& s, bool on) {
  if (s.ending) s.ending->joined();
  s.neighbours.virtual_displays->set_privacy_mode(s.session_id, on);
}

// Runs at each clipboard poll. Text is pushed at once, while files are offered by a task of their
// own held in s.offering. Copied files are passed over when the session has no s.files.
Result<void> on_clipboard_poll(DesktopSession& s, base::Executor ex) {
  auto change = clipboard::watch_clipboard(*s.clipboard);
  if (!change) return {};
  if (const std::string* text = change->text()) {
    // The text replaces our files: an offer still being made is dropped,
    // and the one made is no longer awaited.
    s.offering = {};
    if (s.files) s.files->set_ready();
    // A failed push loses this one update with a warning; the other senders here return the error,
    // which ends the session.
    if (auto pushed = push(s, proto::HostMsg{proto::HostMsg::Clipboard{*text}}); !pushed) {
      QLOG_WARN_F(kSessionLog, session_field(s.session_id), "dropped a clipboard update: {:#}", pushed.error());
    }
  } else if (s.files) {
    // A host of the service has the user's tray read the files when one is
    // connected; else it reads them itself.
    const clipboard::ClipboardDeps& deps = s.clipboard->system().deps;
    auto tray = deps.tray_channel ? deps.tray_channel() : nullptr;
    QLOG_DEBUG_F(kSessionLog, (base::log::Fields{base::log::field("session_id", s.session_id),
                                                 base::log::field("road", tray ? "tray" : "own")}),
                 "offering the copied files");
    s.offering = base::spawn(ex,
                             tray ? clipboard::offer_copied_through_tray(s.files, *change->files(), std::move(tray))
                                  : link::files::offer_copied_files(s.files, *change->files()),
                             "offering copied files");
  }
  return {};
}

// The remapped view after the display list changed from `old` to `now`.
std::vector<StreamView> remap_view(const std::vector<StreamView>& view, const std::vector<DisplayInfo>& old,
                                   const SessionDisplays& now) {
  std::optional<std::string> vd = now.virtual_display;
  // Unset when nothing but the virtual display is left: it must then stay open to choice, or no
  // display could be shown.
  if (vd && std::ranges::all_of(now.displays, [&](const DisplayInfo& d) { return d.name == *vd; })) vd.reset();
  std::vector<StreamView> kept;
  for (const auto& entry : view) {
    // The view's indices belong to the old list, so they are checked against that one.
    if (entry.display >= old.size()) continue;
    const std::string& name = old[entry.display].name;
    if (vd && name == *vd) continue;
    // Displays are matched by name because their positions shift: when A, B becomes C, A, B, a
    // view of B moves from index 1 to index 2 and keeps its max_short.
    auto found = std::ranges::find_if(now.displays, [&](const DisplayInfo& d) { return d.name == name; });
    if (found != now.displays.end()) {
      kept.push_back({static_cast<std::uint8_t>(found - now.displays.begin()), entry.max_short});
    }
  }
  if (!kept.empty()) return select_stream_displays(kept, now.displays.size());
  if (vd) {
    // None of the viewed displays can be kept. vd is still set only if some display has another
    // name, so this search finds one.
    auto first = std::ranges::find_if(now.displays, [&](const DisplayInfo& d) { return d.name != *vd; });
    if (first != now.displays.end()) return {{static_cast<std::uint8_t>(first - now.displays.begin()), 0}};
  }
  return {{0, 0}};
}

Awaitable<Result<void>> on_display_check(DesktopSession& s) {
  SessionDisplays now = co_await s.neighbours.probe->list_session_displays();
  // An empty list is taken as no news: the old displays and their view stay.
  if (now.displays.empty() || now.displays == s.displays) co_return Result<void>{};
  // Must come before s.displays is replaced, since the old names are needed to find the entries
  // again.
  auto view = remap_view(s.view, s.displays, now);
  QLOG_INFO_F(kSessionLog,
              (base::log::Fields{base::log::field("session_id", s.session_id),
                                 base::log::field("now", now.displays.size()),
                                 base::log::field("view", view_text(view))}),
              "displays changed");
  s.displays = std::move(now.displays);
  auto changed = co_await start_pipelines(s, std::move(view));
  if (!changed) co_return std::unexpected(std::move(changed).error());
  // Sent even when start_pipelines() reports no change, unlike in show(), because the list itself
  // is new.
  co_return push(s, build_displays_message(s));
}

}  // namespace

// Turns a requested view into one that can be streamed: the order is kept, absent displays and
// repeats are dropped, and kMaxStreams caps the length. With three displays, a request for 1, 7, 1
// leaves just 1.
std::vector<StreamView> select_stream_displays(const std::vector<StreamView>& wanted, std::size_t display_count) {
  std::vector<StreamView> view;
  for (const auto& entry : wanted) {
    if (view.size() == kMaxStreams) break;
    if (entry.display >= display_count) continue;
    if (std::ranges::any_of(view, [&](const StreamView& v) { return v.display == entry.display; })) continue;
    view.push_back(entry);
  }
  // Nothing usable was asked for, so the first display is shown. Without displays the view stays
  // empty, and readers of its front entry must check for that.
  if (view.empty() && display_count > 0) view.push_back({0, 0});
  return view;
}

// Takes the message as far as the send queue and turns the queue's error into the common type.
// s.send must still be held, so nothing may be pushed after drop_desktop_session().
Result<void> push(DesktopSession& s, const proto::HostMsg& msg) {
  auto pushed = link::queue::send_host_msg(s.send->queue(), msg);
  if (!pushed) return std::unexpected(link::queue::to_error(pushed.error()));
  return {};
}

Result<void> send_mic_state(DesktopSession& s, MicStatus state) {
  if (s.last_mic == state) return {};
  // Returns early on a failed push, so last_mic keeps what was really queued and the next call
  // isn't skipped as a repeat.
  QUILLET_TRY(push(s, proto::HostMsg{state}));
  s.last_mic = std::move(state);
  return {};
}

// Reads the state afresh at each call, so quick changes can merge into one message, and a change
// that has gone back to the last state sends none.
Result<void> send_privacy_state(DesktopSession& s) {
  PrivacyStatus state = s.neighbours.virtual_displays->privacy();
  if (s.last_privacy == state) return {};
  QUILLET_TRY(push(s, proto::HostMsg{state}));
  s.last_privacy = std::move(state);
  return {};
}

proto::HostMsg build_displays_message(const DesktopSession& s) {
  proto::HostMsg::Displays d;
  d.displays = s.displays;
  d.current = s.view.empty() ? 0 : s.view.front().display;
  for (const auto& v : s.view) d.shown.push_back(v.display);
  return proto::HostMsg{std::move(d)};
}

Awaitable<Result<void>> dispatch(DesktopSession& s, HostEvent event) {
  auto ex = co_await boost::asio::this_coro::executor;
  // View and Mic have to wait, which the plain lambdas below can't do, so they are taken first.
  // The pointers refer into event, which lives in this coroutine's frame until it ends.
  if (auto* e = std::get_if<HostEvent::View>(&event.value)) co_return co_await on_view(s, e->streams);
  if (auto* e = std::get_if<HostEvent::Mic>(&event.value)) co_return co_await on_mic(s, e->enabled, ex);
  co_return std::visit(
      Overloaded{
          [&](HostEvent::Input& e) -> Result<void> {
            // The displays are gathered for each batch, so mouse positions follow the view of that
            // moment. Without an input handler the batch is dropped.
            if (s.input) s.input->send(std::move(e.events), view_displays(s));
            return {};
          },
          [&](HostEvent::Settings& e) -> Result<void> {
            on_settings(s, e.settings);
            return {};
          },
          [&](HostEvent::Keyframe& e) -> Result<void> {
            on_keyframe(s, e);
            return {};
          },
          [&](HostEvent::View&) -> Result<void> { return {}; },
          [&](HostEvent::Clipboard& e) -> Result<void> {
            clipboard::apply_controller_clipboard_text(*s.clipboard, std::move(e.text));
            return {};
          },
          [&](HostEvent::Audio& e) { return on_audio(s, e.enabled, ex); },
          [&](HostEvent::Mic&) -> Result<void> { return {}; },
          [&](HostEvent::Privacy& e) -> Result<void> {
            on_privacy(s, e.on);
            return {};
          },
          [&](HostEvent::FilesOffer& e) -> Result<void> {
            clipboard::put_files_on_clipboard(*s.clipboard, e.offer);
            return {};
          },
      },
      event.value);
}

// Called by the session loop when a timer or a watch fires. The audio and microphone cases rely on
// s.audio and s.mic being set, which holds because the loop waits on their watches only then.
Awaitable<Result<void>> on_desktop_event(DesktopSession& s, DesktopEvent event) {
  auto ex = co_await boost::asio::this_coro::executor;
  using K = DesktopEvent::Kind;
  switch (event.kind) {
    case K::clipboard_poll:
      co_return on_clipboard_poll(s, ex);
    case K::display_check:
      co_return co_await on_display_check(s);
    case K::audio_status: {
      const auto failure = s.audio->status.borrow();
      proto::Notice notice = failure ? proto::Notice{proto::Notice::AudioFailed{*failure}}
                                     : proto::Notice{proto::Notice::AudioRecovered{}};
      co_return push(s, proto::HostMsg{proto::HostMsg::Notice{std::move(notice)}});
    }
    case K::mic_state:
      co_return send_mic_state(s, s.mic->state.borrow());
    case K::mic_holder:
    case K::mic_retry:
      // With a microphone already running there is nothing to do. Otherwise it is started if the
      // controller wants it, or else only the reported state is refreshed.
      if (s.mic) co_return Result<void>{};
      if (s.mic_wanted) co_return start_microphone(s, ex);
      {
        const MicStatus state = co_await s.neighbours.mic->probe_microphone(s.session_id);
        co_return send_mic_state(s, state);
      }
    case K::privacy_status:
      co_return send_privacy_state(s);
  }
  co_return Result<void>{};
}

}  // namespace quillet::host
