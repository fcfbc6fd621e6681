#include "quillet/app/host/session/desktop_session.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/proto/host_msg.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {
namespace {

const base::log::Target kLog{"quillet_lib::host::session"};

using base::Awaitable;
using base::Result;
using link::host::HostCommand;
using link::host::HostEvent;

base::log::Fields session_field(std::uint64_t id) { return {base::log::field("session_id", id)}; }

// The reason a controller is told: the command's number is the wire value.
proto::ByeReason bye_reason(HostCommand c) { return static_cast<proto::ByeReason>(static_cast<std::uint32_t>(c)); }

Result<void> push(DesktopSession& s, const proto::HostMsg& msg) {
  auto pushed = link::queue::send_host_msg(s.send.queue(), msg);
  if (!pushed) return std::unexpected(link::queue::to_error(pushed.error()));
  return {};
}

Result<void> say_bye(DesktopSession& s, HostCommand command) {
  return push(s, proto::HostMsg{proto::HostMsg::Bye{bye_reason(command)}});
}

// No capture yet: no displays, so no shown streams, and H.264 as the codec
// the encoders will offer first.
proto::HostMsg hello() {
  const auto& info = platform::host_info();
  proto::HostHello h;
  h.hostname = info.name;
  h.os = info.os;
  h.version = std::string(kHelloVersion);
  h.current_display = 0;
  h.codecs = {proto::Codec::H264};
  h.platform = proto::Platform::Linux;
  h.touch = false;
  h.max_streams = 4;
  return proto::HostMsg{proto::HostMsg::Hello{std::move(h)}};
}

std::string_view event_kind(const HostEvent& e) {
  static constexpr std::string_view kinds[] = {"Input", "Settings", "Keyframe", "View",
                                               "Clipboard", "Audio", "Mic", "Privacy"};
  static_assert(std::size(kinds) == std::variant_size_v<decltype(e.value)>);
  return kinds[e.value.index()];
}

// What woke the loop.
struct Wake {
  enum class Kind : std::uint8_t { confirmation, deadline, event, disconnect, writer, tick };
  Kind kind = Kind::tick;
  bool got = false;  // confirmation, event: a value came; disconnect: a newer command
  std::optional<HostEvent> event;
  std::optional<Result<void>> writer;
};

Awaitable<Wake> confirmation(base::OneshotReceiver<link::host::Confirmed>& rx) {
  auto got = co_await rx.recv();
  co_return Wake{.kind = Wake::Kind::confirmation, .got = got.has_value()};
}

Awaitable<Wake> at(base::Clock& clock, base::TimePoint t, Wake::Kind kind) {
  co_await clock.sleep_until(t);
  co_return Wake{.kind = kind};
}

Awaitable<Wake> next_event(base::Receiver<HostEvent>& rx) {
  auto event = co_await rx.recv();
  co_return Wake{.kind = Wake::Kind::event, .got = event.has_value(), .event = std::move(event)};
}

Awaitable<Wake> disconnect(link::host::EndSignal& signal) {
  const bool changed = co_await signal.changed();
  co_return Wake{.kind = Wake::Kind::disconnect, .got = changed};
}

Awaitable<Wake> writer_end(base::Receiver<Result<void>>& rx) {
  auto outcome = co_await rx.recv();
  co_return Wake{.kind = Wake::Kind::writer, .writer = std::move(outcome)};
}

// A newer disconnect command, marked seen; none when nothing changed.
std::optional<HostCommand> newer_command(link::host::EndSignal& signal) {
  if (!signal.has_changed()) return std::nullopt;
  return signal.borrow_and_mark();
}

Result<void> on_disconnect(DesktopSession& s, HostCommand command) {
  QLOG_INFO_F(kLog,
              (base::log::Fields{base::log::field("session_id", s.session_id),
                                 base::log::field("reason", proto::open_enum_text(bye_reason(command)))}),
              "the local user disconnected the controller");
  return say_bye(s, command);
}

void publish_controller(DesktopSession& s) {
  s.status->modify([&](link::host::HostStatus& status) {
    std::erase_if(status.controllers, [&](const ConnectedController& c) { return c.session_id == s.session_id; });
    status.controllers.push_back(s.pending);
  });
}

// "session writer failed" with its error, or how else it ended.
base::Error writer_ended(std::optional<Result<void>> outcome) {
  if (outcome && !*outcome) return std::move(*outcome).error().context("session writer failed");
  return base::Error(fmt::format("session writer ended: {}", outcome ? "finished" : "cancelled"));
}

}  // namespace

Awaitable<Result<void>> run_desktop_session(DesktopSession& s) {
  base::Clock& clock = *s.clock;
  if (auto command = newer_command(s.end_signal)) co_return say_bye(s, *command);

  QUILLET_CO_TRY(push(s, hello()));
  QUILLET_CO_TRY(push(s, proto::HostMsg{proto::HostMsg::Notice{proto::Notice{proto::Notice::NoDisplays{}}}}));
  QLOG_INFO_F(kLog, session_field(s.session_id), "session started");

  bool confirmed = false;
  bool signal_open = true;
  const base::TimePoint deadline = clock.now() + kConfirmationWait;
  base::TimePoint next_tick = clock.now();
  for (;;) {
    if (auto command = newer_command(s.end_signal)) co_return on_disconnect(s, *command);

    std::vector<Awaitable<Wake>> waits;
    if (!confirmed) {
      waits.push_back(confirmation(s.confirmation));
      waits.push_back(at(clock, deadline, Wake::Kind::deadline));
    }
    waits.push_back(next_event(s.control_events));
    waits.push_back(next_event(s.bulk_events));
    if (signal_open) waits.push_back(disconnect(s.end_signal));
    waits.push_back(writer_end(s.writer_outcome));
    waits.push_back(at(clock, next_tick, Wake::Kind::tick));
    Wake wake = (co_await base::select(std::move(waits))).value;

    switch (wake.kind) {
      case Wake::Kind::confirmation:
        if (!wake.got) co_return Result<void>{};
        confirmed = true;
        QLOG_INFO_F(kLog, session_field(s.session_id), "the controller confirmed the handshake");
        publish_controller(s);
        break;
      case Wake::Kind::deadline:
        co_return base::fail("the controller didn't confirm the handshake");
      case Wake::Kind::event:
        // Both channels close when the receive loop ends: the controller's
        // side is gone.
        if (!wake.event) co_return Result<void>{};
        QLOG_DEBUG_F(kLog,
                     (base::log::Fields{base::log::field("session_id", s.session_id),
                                        base::log::field("kind", event_kind(*wake.event))}),
                     "controller event");
        break;
      case Wake::Kind::disconnect:
        if (!wake.got) {
          signal_open = false;
          break;
        }
        co_return on_disconnect(s, s.end_signal.borrow().value_or(HostCommand::KickAll));
      case Wake::Kind::writer:
        co_return std::unexpected(writer_ended(std::move(wake.writer)));
      case Wake::Kind::tick: {
        const auto now = clock.now();
        while (next_tick <= now) next_tick += kLivenessPeriod;
        const auto heard = s.last_heard->get();
        const auto silent = heard < now ? now - heard : base::Duration::zero();
        if (silent > kControllerSilence) co_return base::fail("the controller stopped responding");
        break;
      }
    }
  }
}

}  // namespace quillet::host
