#include "quillet/link/controller/recv_loop.hpp"

#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/link/controller/hello_rules.hpp"
#include "quillet/link/controller/idle.hpp"
#include "quillet/link/controller/session_events.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kSessionLog{"quillet_link::controller::session"};

using proto::HostMsg;
using proto::LaneKind;
using proto::Problem;

// One host message; an error ends the session.
base::Result<void> on_host_msg(HostMsg msg, const SessionContext& ctx) {
  ctx.stats->heard(ctx.clock->now());
  if (auto* hello = std::get_if<HostMsg::Hello>(&msg.value)) {
    (void)ctx.console->send_event(hello_event(adjust_hello(std::move(hello->hello))));
  } else if (const auto* bye = std::get_if<HostMsg::Bye>(&msg.value)) {
    return std::unexpected(bye_problem(bye->reason, ctx.sid).to_error());
  }
  return {};
}

// The Control lane: its end ends the session.
base::Awaitable<base::Result<void>> control_lane(MergedLane& lane, const SessionContext& ctx) {
  for (;;) {
    auto got = co_await recv_host_msg(lane, LaneKind::control());
    if (!got) co_return std::unexpected(std::move(got).error());
    if (!*got) co_return base::fail("control stream ended");
    if (auto handled = on_host_msg(std::move(**got), ctx); !handled) co_return handled;
  }
}

// The Bulk lane: its end only closes it.
base::Awaitable<base::Result<void>> bulk_lane(MergedLane& lane, const SessionContext& ctx) {
  for (;;) {
    auto got = co_await recv_host_msg(lane, LaneKind::bulk());
    if (!got) co_return std::unexpected(std::move(got).error());
    if (!*got) break;
    if (auto handled = on_host_msg(std::move(**got), ctx); !handled) co_return handled;
  }
  auto idled = co_await idle();
  co_return idled;
}

base::Awaitable<base::Result<void>> control_datagrams(ControlDatagramSource& source, const SessionContext& ctx) {
  while (auto d = co_await source.queue.recv()) {
    auto opened = paths::open_host_datagram(source.open, d->bytes);
    if (opened && std::holds_alternative<proto::HostDatagram::Pong>(opened->value)) {
      ctx.stats->heard(ctx.clock->now());
    }
  }
  auto idled = co_await idle();
  co_return idled;
}

template <class T>
base::Awaitable<base::Result<void>> drain(base::Receiver<T>& source) {
  for (;;) {
    auto item = co_await source.recv();
    if (!item) break;
  }
  auto idled = co_await idle();
  co_return idled;
}

}  // namespace

Problem bye_problem(proto::ByeReason reason, std::uint32_t sid) {
  switch (reason) {
    case proto::ByeReason::Kicked: return Problem::of(Problem::Kind::Kicked);
    case proto::ByeReason::CodeChanged: return Problem::of(Problem::Kind::CodeChanged);
  }
  QLOG_INFO_F(kSessionLog,
              (base::log::Fields{base::log::field("sid", sid),
                                 base::log::field("reason", static_cast<std::uint32_t>(reason))}),
              "the host ended the session for a reason this version doesn't know");
  return Problem::of(Problem::Kind::HostEnded);
}

base::Awaitable<base::Result<void>> recv_loop(ReceiveParts& parts, const SessionContext& ctx) {
  auto& r = parts.receiver;
  std::vector<base::Awaitable<base::Result<void>>> sources;
  sources.push_back(control_lane(*r.control, ctx));
  sources.push_back(bulk_lane(*r.bulk, ctx));
  sources.push_back(control_datagrams(r.control_datagrams, ctx));
  sources.push_back(drain(r.audio.queue));
  sources.push_back(drain(r.items));
  auto ended = co_await base::select(std::move(sources));
  co_return std::move(ended.value);
}

}  // namespace quillet::link::controller
