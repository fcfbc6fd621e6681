/*
 * Brings up one relay connection and turns a failed Result into an error that carries a Problem.
 * connect_relay calls connect_steps, which resolves the server text, lets race pick one winning
 * connection, opens the control stream on it and trades hellos. The attempts run as separate tasks
 * and report through one channel, while race waits on that channel, the stagger timer and the
 * deadline together. They share an atomic mismatch flag that connect_relay reads once at the end,
 * so a rejected pin isn't lost behind a later error from another address.
 */
#include "quillet/link/relay/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillet/base/channel.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/problem.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::link::relay {
namespace {

const base::log::Target kLog{"quillet_link::net"};

using base::Error;
using base::fail;
using proto::Problem;

// --- the race between attempts ---

struct AttemptDone {
  Result<AttemptOutcome> outcome;
  bool abnormal = false;  // the attempt's task failed rather than the connection
};

// What ended one wait of the race: an attempt reported, another address is due, or the total time
// is up.
enum class Wake { attempt, stagger, deadline };
struct Event {
  Wake wake;
  // Set for Wake::attempt only; the timers leave it empty.
  std::optional<AttemptDone> done;
};

// Shares the receiver: a select whose caller is cancelled stops its branches
// only after the caller's frame is gone.
Awaitable<Event> next_attempt(std::shared_ptr<base::Receiver<AttemptDone>> rx) {
  auto done = co_await rx->recv();
  co_return Event{Wake::attempt, std::move(done)};
}

// Sleeps until an absolute time, so race can rebuild this wait each round without pushing the time
// back. The clock may be a reference because it lives outside race's frame, unlike the receiver
// above.
Awaitable<Event> wake_at(base::Clock& clock, base::TimePoint at, Wake wake) {
  co_await clock.sleep_until(at);
  co_return Event{wake, std::nullopt};
}

// Takes its arguments by value because the task has its own lifetime and may outlast the frame
// that started it. It sends one report, or none when it is aborted.
Awaitable<void> run_attempt(UdpEndpoint address, std::string name, std::optional<Fingerprint> pin,
                            std::shared_ptr<std::atomic<bool>> mismatch, base::Sender<AttemptDone> tx) {
  // Result must hold something before the attempt has run; each path that reaches the send
  // replaces this text.
  AttemptDone done{fail("connection attempt did not finish"), false};
  try {
    auto ex = co_await base::asio::this_coro::executor;
    done.outcome = co_await connect_attempt(ex, address, std::move(name), pin, std::move(mismatch));
  } catch (const boost::system::system_error& e) {
    // Cancellation has to travel on as an exception, or an aborted task would carry on and report
    // a failure.
    if (e.code() == base::asio::error::operation_aborted) throw;
    done = AttemptDone{fail("connection attempt failed: {}", e.what()), true};
  } catch (const std::exception& e) {
    // An exception is marked abnormal, which makes race give up at once. An ordinary connect error
    // arrives inside the outcome and leaves the other addresses their chance.
    done = AttemptDone{fail("connection attempt failed: {}", e.what()), true};
  }
  (void)tx.try_send(std::move(done));
}

// With three silent addresses and the default 250 ms and 8 s, attempts start at 0, 250 and 500 ms
// and the race ends at 8 s. If the first fails at 100 ms, the second starts right then and the
// third is due at 350 ms.
Awaitable<Result<AttemptOutcome>> race(const std::vector<UdpEndpoint>& addresses, const std::string& server_text,
                                       const std::string& name, std::optional<Fingerprint> pin,
                                       const std::shared_ptr<std::atomic<bool>>& mismatch, ConnectContext& ctx) {
  auto ex = co_await base::asio::this_coro::executor;
  // Unbounded, so a report is not refused for lack of room. race keeps its own tx, so the channel
  // stays open while it waits and recv yields a report rather than the channel's end.
  auto [tx, attempts_rx] = base::unbounded_channel<AttemptDone>(ex);
  auto rx = std::make_shared<base::Receiver<AttemptDone>>(std::move(attempts_rx));
  std::vector<base::TaskHandle> attempts;  // dropping it aborts what still runs
  // `next` is the index of the first address not yet started; `running` counts attempts that
  // haven't reported.
  std::size_t next = 0, running = 0;
  auto start_next = [&] {
    attempts.push_back(base::spawn(ex, run_attempt(addresses[next++], name, pin, mismatch, tx), "relay attempt"));
    ++running;
  };
  // Reads addresses[0] unchecked, so the list must not be empty; resolve turns an empty lookup
  // into an error before the race.
  start_next();
  // Set once for the whole race; a new attempt doesn't extend it.
  const auto deadline = ctx.clock.now() + ctx.deadline;
  auto stagger_at = ctx.clock.now() + ctx.stagger;
  std::optional<Error> latest;
  for (;;) {
    // select consumes its waits, so each round builds new ones. The stagger timer is left out once
    // the last address has started.
    std::vector<Awaitable<Event>> waits;
    waits.push_back(next_attempt(rx));
    if (next < addresses.size()) waits.push_back(wake_at(ctx.clock, stagger_at, Wake::stagger));
    waits.push_back(wake_at(ctx.clock, deadline, Wake::deadline));
    auto event = (co_await base::select(std::move(waits), ctx.random)).value;
    switch (event.wake) {
      case Wake::attempt: {
        --running;
        auto& done = *event.done;
        // The first success wins. Returning drops `attempts`, which aborts the slower ones.
        if (done.outcome) co_return std::move(*done.outcome);
        if (done.abnormal) co_return std::unexpected(std::move(done.outcome).error());
        latest = std::move(done.outcome).error();
        // A failure brings the next address forward instead of waiting out the stagger, and the
        // stagger then counts afresh from this start.
        if (next < addresses.size()) {
          start_next();
          stagger_at = ctx.clock.now() + ctx.stagger;
        } else if (running == 0) {
          // The race is lost only when no address is left and no attempt still runs; the caller
          // gets the error of the last one to fail.
          co_return std::unexpected(std::move(*latest));
        }
        break;
      }
      case Wake::stagger:
        if (next < addresses.size()) start_next();
        stagger_at = ctx.clock.now() + ctx.stagger;
        break;
      case Wake::deadline:
        // An attempt's own error says more than a plain timeout, so the latest one is preferred.
        if (latest) co_return std::unexpected(std::move(*latest));
        co_return fail("timed out connecting to {}", server_text);
    }
  }
}

Awaitable<Result<std::vector<UdpEndpoint>>> resolve(const std::string& server_text) {
  auto hp = split_host_port(server_text);
  if (!hp) co_return std::unexpected(Error("invalid socket address syntax").context(fmt::format("can't resolve {}", server_text)));
  // The resolver runs the system lookup on its own worker thread.
  base::asio::ip::udp::resolver resolver(co_await base::asio::this_coro::executor);
  // as_tuple hands a lookup failure back as an error code instead of throwing, so it can leave as
  // a Result.
  auto [ec, results] = co_await resolver.async_resolve(hp->host, hp->port, base::asio::as_tuple(base::asio::use_awaitable));
  if (ec) co_return std::unexpected(Error(ec.message()).context(fmt::format("can't resolve {}", server_text)));
  std::vector<UdpEndpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) co_return fail("{} has no usable IP address", server_text);
  co_return interleave_addresses(out);
}

// --- the exchange of hellos ---

Awaitable<Result<proto::ServerHello>> read_server_hello(quic::RecvStream& recv, base::Duration limit, base::Clock& clock) {
  Bytes buf;
  auto read = co_await base::with_timeout(clock, limit, read_frame(recv, buf, proto::kServerFrameLimit));
  if (!read) {
    // Only the time limit gets its own text; other read errors pass on as they are.
    if (read.error().has<base::TimedOut>()) co_return fail("server handshake timed out");
    co_return std::unexpected(std::move(read).error());
  }
  // The read itself succeeded, but the stream ended before a frame began.
  if (!*read) co_return fail("the server closed the connection during the handshake");
  auto hello = proto::decode<proto::ServerHello>(buf);
  if (!hello) {
    co_return std::unexpected(
        proto::to_error(proto::map_unknown_variant_error(std::move(hello).error())).context("unexpected answer from the server"));
  }
  co_return *hello;
}

Awaitable<Result<RelayConnection>> connect_steps(const RelayServer& server, proto::PeerRole role,
                                                 const std::optional<proto::ServerRequest>& first, ConnectContext& ctx,
                                                 const std::shared_ptr<std::atomic<bool>>& mismatch) {
  const std::string name = server_name(server.server);
  auto addresses = co_await resolve(server.server);
  if (!addresses) co_return std::unexpected(std::move(addresses).error());

  // A fixed pin is used as given, and trust on first use takes the fingerprint stored for this
  // server. When neither yields one, `pin` stays empty and the certificate is recorded rather than
  // compared.
  std::optional<Fingerprint> pin;
  const auto* tofu = std::get_if<TrustOnFirstUse>(&server.pin);
  if (const auto* fixed = std::get_if<FixedPin>(&server.pin)) pin = fixed->fingerprint;
  if (tofu && tofu->store) pin = tofu->store->trusted(server.server);

  auto won = co_await race(*addresses, server.server, name, pin, mismatch, ctx);
  if (!won) co_return std::unexpected(std::move(won).error());

  auto control = co_await won->connection.open_bi();
  if (!control) co_return std::unexpected(std::move(control).error());
  Bytes hello_buf;
  hello_buf.reserve(proto::kRequestBufferSize);
  // The hello and the optional first request go out in one write, so the request doesn't wait a
  // round trip for the server's hello.
  proto::encode_peer_hello_frame(hello_buf, proto::PeerHello{proto::PROTOCOL_VERSION, role, server.host_name, server.os});
  if (first) first->encode_frame(hello_buf);
  if (auto w = co_await control->send.write(hello_buf); !w) co_return std::unexpected(std::move(w).error());

  auto hello = co_await read_server_hello(control->recv, ctx.hello_deadline, ctx.clock);
  if (!hello) co_return std::unexpected(std::move(hello).error());

  // Runs only after a server hello was decoded, so a peer that merely completes the QUIC handshake
  // isn't remembered. It comes before the version check, so a server with another protocol version
  // is remembered too. With a stored pin there is nothing to add.
  if (tofu && tofu->store && !pin) {
    QLOG_INFO_F(kLog,
                (base::log::Fields{base::log::field("server", server.server),
                                   base::log::field("fingerprint", proto::key_to_hex(won->fingerprint))}),
                "first connection to this server, remembering its certificate");
    tofu->store->remember(server.server, won->fingerprint);
  }
  // The versions must be equal; a newer server is refused just like an older one.
  if (hello->version != proto::PROTOCOL_VERSION) {
    co_return std::unexpected(Problem::incompatible(hello->version, proto::PROTOCOL_VERSION).to_error());
  }
  co_return RelayConnection{won->endpoint, std::move(won->connection), won->punch, std::move(control->send),
                            std::move(control->recv), won->fingerprint, *hello};
}

}  // namespace

Awaitable<Result<RelayConnection>> connect_relay(const RelayServer& server, proto::PeerRole role,
                                                 std::optional<proto::ServerRequest> first, ConnectContext ctx) {
  // Shared ownership, because an aborted attempt may still hold the flag after the race has
  // returned.
  auto mismatch = std::make_shared<std::atomic<bool>>(false);
  auto result = co_await connect_steps(server, role, first, ctx, mismatch);
  // A success leaves before the flag is looked at, so a mismatch at one address doesn't spoil a
  // connection won at another.
  if (result) co_return result;
  // One Problem for every failure: a pin mismatch anywhere wins, then a
  // Problem already chosen, then "unreachable" with the whole chain.
  const Error& e = result.error();
  if (mismatch->load()) co_return std::unexpected(Problem::of(Problem::Kind::CertMismatch).to_error());
  if (e.has<Problem>()) co_return result;
  co_return std::unexpected(Problem::server_unreachable(e.chain_text()).to_error());
}

}  // namespace quillet::link::relay
