/*
 * Runs the controller's end of the relay control stream for one published connection. Three
 * coroutines share that connection: one reads and applies server messages, one writes queued
 * requests, and one waits for the connection to close. on_server_msg races them and returns the
 * first end, tagged with the activity it came from. server_loop wraps this for the relay link and
 * turns a writer's clean end into an error.
 */
#include "quillet/link/controller/server_messages.hpp"

#include <utility>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/schema_text.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kWireLog{"quillet_link::wire"};
const base::log::Target kControllerLog{"quillet_link::controller"};

using base::Awaitable;
using base::Result;
using End = ServerLoopEnd;

// Completes the pending connect call with the result's req_id, or passes a host's return on to the
// hook. A grant takes precedence: the reason is looked at only when there is none, and then
// reaches the caller as an error.
void apply(relay::ControllerLink& link, proto::ServerMsg msg) {
  if (auto* result = std::get_if<proto::ServerMsg::ConnectResult>(&msg.value)) {
    if (result->grant) {
      link.pending().complete(result->req_id, std::move(*result->grant));
    } else {
      link.pending().complete(result->req_id, std::unexpected(relay::server_refusal(result->reason).to_error()));
    }
  } else if (auto* online = std::get_if<proto::ServerMsg::HostOnline>(&msg.value)) {
    QLOG_INFO_F(kControllerLog, (base::log::Fields{base::log::field("code", online->code)}),
                "a host we were waiting for is back");
    // The hook is optional, so an unset one is passed over; the log line above is written either
    // way.
    if (link.on_host_online) link.on_host_online(online->code);
  } else {
    // Registered, Incoming and Rekeyed are for hosts. Their text form
    // redacts the secrets they carry.
    QLOG_WARN(kControllerLog, "ignoring server message: {}", proto::to_text(msg));
  }
}

// Until the control stream ends or a message doesn't decode.
Awaitable<End> read_server_messages(std::shared_ptr<relay::ControllerLink> link,
                                    std::shared_ptr<relay::PublishedLink> published) {
  // One buffer serves every frame. A message has to be decoded and applied before the next read
  // overwrites it.
  Bytes body;
  for (;;) {
    auto read = co_await relay::read_frame(published->connection.control_recv, body, proto::kServerFrameLimit);
    if (!read) co_return End{End::Which::Reader, std::unexpected(std::move(read).error())};
    // A successful read that holds no frame means the server finished the stream, which is the
    // reader's only clean end.
    if (!*read) co_return End{End::Which::Reader, {}};
    auto msg = proto::decode_server_msg(body);
    if (!msg) {
      co_return End{End::Which::Reader,
                    std::unexpected(proto::to_error(proto::FrameError::decode_failed(std::move(msg).error())))};
    }
    // A variant this side doesn't know is no decode failure: the frame was read whole, so the loop
    // can carry on with the next one. The variant is logged as -1 when it isn't known.
    if (const auto* skipped = std::get_if<proto::Skipped>(&*msg)) {
      QLOG_DEBUG_F(kWireLog,
                   (base::log::Fields{base::log::field("variant", skipped->variant.value_or(-1)),
                                      base::log::field("len", body.size())}),
                   "skipping a message from a newer version");
      continue;
    }
    apply(*link, std::get<proto::ServerMsg>(std::move(*msg)));
  }
}

// Until every sender is gone (then the send half is finished) or a write fails.
Awaitable<End> write_requests(std::shared_ptr<relay::PublishedLink> published,
                              std::shared_ptr<base::Receiver<proto::ServerRequest>> requests) {
  while (auto request = co_await requests->recv()) {
    auto written = co_await relay::write_frame(published->connection.control_send, *request);
    if (!written) co_return End{End::Which::Writer, std::unexpected(std::move(written).error())};
  }
  // Reached only when recv returns nothing; a failed write returns above and leaves the stream
  // unfinished.
  requests->close();
  published->connection.control_send.finish();
  co_return End{End::Which::Writer, {}};
}

Awaitable<End> watch_closing(std::shared_ptr<relay::PublishedLink> published) {
  auto reason = co_await published->connection.connection.closed();
  co_return End{End::Which::Closed, std::unexpected(std::move(reason))};
}

}  // namespace

Awaitable<ServerLoopEnd> on_server_msg(std::shared_ptr<relay::ControllerLink> link,
                                       std::shared_ptr<relay::PublishedLink> published,
                                       base::Receiver<proto::ServerRequest> requests, base::Random& random) {
  // Held by shared_ptr so that the writer's coroutine shares ownership of the receiver instead of
  // referring to this function's frame.
  auto queue = std::make_shared<base::Receiver<proto::ServerRequest>>(std::move(requests));
  std::vector<Awaitable<End>> activities;
  activities.push_back(read_server_messages(link, published));
  activities.push_back(write_requests(published, queue));
  activities.push_back(watch_closing(published));
  // Only the first result is kept. If the stream and the connection end together, `which` may name
  // either, so callers shouldn't rely on one of them.
  auto first = co_await base::select(std::move(activities), random);
  co_return std::move(first.value);
}

relay::ServerLoop server_loop() {
  return [](std::shared_ptr<relay::ControllerLink> link, std::shared_ptr<relay::PublishedLink> published,
            base::Receiver<proto::ServerRequest> requests) -> Awaitable<Result<void>> {
    auto end = co_await on_server_msg(std::move(link), std::move(published), std::move(requests));
    // Without this the relay link would take a closed request queue for a normal finish. Errors
    // from any activity, and the reader's clean end, pass through unchanged.
    if (end.which == End::Which::Writer && end.how) co_return base::fail("the request queue closed");
    co_return std::move(end.how);
  };
}

}  // namespace quillet::link::controller
