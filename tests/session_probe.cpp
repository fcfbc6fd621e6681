// A controller for the process tests: connects to a host through the relay,
// runs the handshake, reads the host's first message, prints what it learnt
// and leaves.
//
//   session_probe SERVER FINGERPRINT CODE [--pairing CODE] [--host-key HEX]
//
// Prints "established safety=123-456 host_key=<hex>" and "hello host=<name>",
// or "failed: <why>" (exit status 1).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillet/base/task.hpp"
#include "quillet/link/controller/server_messages.hpp"
#include "quillet/link/handshake/controller_establish.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/quic/interop/peer_process.hpp"
#include "quillet/link/relay/server_link.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/host_msg.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace quillet;

// Runs one short controller session on a single-threaded event loop and turns its outcome into
// output and an exit status. main() fills the arguments and starts probe(), which keeps the relay
// connection going in a background task while session() does the handshake and reads the first
// Control frame. Text and errors travel back as one Result, and main() prints them only after
// probe() has closed the relay connection.
struct Args {
  std::string server;
  link::quic::Fingerprint fingerprint{};
  std::uint32_t code = 0;
  // Empty unless the flag is given; session() hands this and host_key to the handshake as they
  // are.
  std::optional<std::string> pairing;
  std::optional<link::crypto::PublicKey> host_key;
};

// Waits on the caller's own executor without blocking the thread, so the relay task can make
// progress between polls.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Collects its lines in a string instead of printing them. If a step after the handshake fails,
// the "established" line is dropped with it and only the failure is reported.
asio::awaitable<base::Result<std::string>> session(Args args, std::shared_ptr<link::relay::ControllerLink> relay) {
  auto ex = co_await asio::this_coro::executor;
  // Polls for the link the background task publishes, for at most 500 x 20 ms = 10 s.
  for (int i = 0; i < 500 && !relay->published(); ++i) co_await pause(std::chrono::milliseconds(20));
  if (!relay->published()) co_return base::fail("can't reach the relay");

  link::handshake::ControllerParams params{link::handshake::testing::static_key(1), args.code};
  params.pairing_code = args.pairing;
  params.saved_host_key = args.host_key;
  params.intro.name = "probe";
  params.intro.os = "TestOS";
  auto handshake = link::handshake::ControllerHandshake::create(std::move(params));
  if (!handshake) co_return std::unexpected(std::move(handshake).error());
  // The handshake's opening message travels with the connect request, so the handshake has to
  // exist before the relay is asked. The grant then supplies the session id needed to finish it.
  auto granted = co_await relay->connect(args.code, std::nullopt, handshake->init());
  if (!granted) co_return std::unexpected(std::move(granted).error());
  link::handshake::ControllerEstablishInput input{granted->link->connection.connection, granted->link->router,
                                                  granted->grant.session_id};
  auto established = co_await link::handshake::establish_handshake(std::move(*handshake), std::move(input));
  if (!established) co_return std::unexpected(std::move(established).error());
  auto& e = *established;
  std::string out = fmt::format("established safety={} host_key={}\n", e.result.safety_code,
                                proto::key_to_hex(e.result.host_key));

  // The lane and its opening key are moved into the merger, so e no longer holds usable ones after
  // this.
  auto control = link::merge::Merger::create(ex, link::lanes::LaneClass::Control, 0,
                                             std::move(e.lanes.lane(link::lanes::LaneKind::control())),
                                             std::move(e.result.keys.control.open), link::merge::MergeShared::create(ex));
  // The stream the host opened has to join the lane before the first frame is awaited below.
  if (auto added = control.add_stream(std::move(e.peer_control)); !added) co_return std::unexpected(added.error());
  auto first = co_await control.next_frame();
  if (!first) co_return std::unexpected(std::move(first).error());
  // The merger can also yield something other than a frame, which is taken as the end of the lane.
  // The pointer refers into first, which must outlive the decoding.
  auto* frame = std::get_if<link::merge::MergeOutput::Frame>(&first->value);
  if (frame == nullptr) co_return base::fail("the host's Control lane ended");
  auto msg = proto::HostMsg::decode(frame->plaintext);
  const auto* hello = msg ? std::get_if<proto::HostMsg::Hello>(&std::get<proto::HostMsg>(*msg).value) : nullptr;
  if (hello == nullptr) co_return base::fail("the host's first message isn't a Hello");
  out += fmt::format("hello host={}\n", hello->hello.hostname);
  co_return out;
}

// The session, then the relay connection closed and its cycle ended.
asio::awaitable<base::Result<std::string>> probe(Args args) {
  auto ex = co_await asio::this_coro::executor;
  link::relay::RelayServer server{args.server, "probe", "TestOS", link::relay::FixedPin{args.fingerprint}};
  auto relay = std::make_shared<link::relay::ControllerLink>(server, nullptr);
  auto cycle = base::spawn(ex, [relay]() -> base::Awaitable<void> {
    (void)co_await link::relay::connect_server(relay, link::controller::server_loop());
  });
  // args is given away only here, after the relay server was built from its fields. The outcome is
  // held, not returned at once, so success and failure go through the same shutdown.
  auto outcome = co_await session(std::move(args), relay);
  if (auto link = relay->published()) link->connection.connection.close(0, "");
  // Closing the link lets the relay task end by itself, within 250 x 20 ms = 5 s; after that it is
  // cancelled. Waiting for it in either case means it is over before probe() returns.
  for (int i = 0; i < 250 && !cycle.finished(); ++i) co_await pause(std::chrono::milliseconds(20));
  cycle.cancel();
  co_await cycle.wait();
  co_return outcome;
}

}  // namespace

// Exits with 2 for unusable arguments, 1 for a failed or timed-out session and 0 once both lines
// are printed.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: session_probe SERVER FINGERPRINT CODE [--pairing CODE] [--host-key HEX]\n", stderr);
    return 2;
  }
  Args args;
  args.server = argv[1];
  auto fp = link::quic::test::fingerprint_from_hex(argv[2]);
  if (!fp) return 2;
  args.fingerprint = *fp;
  args.code = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--pairing") {
      args.pairing = argv[i + 1];
    } else if (flag == "--host-key") {
      // The key is written in the same hex form as the fingerprint, so the same parser reads it.
      auto key = link::quic::test::fingerprint_from_hex(argv[i + 1]);
      if (!key) return 2;
      args.host_key = *key;
    } else {
      return 2;
    }
  }

  asio::io_context io;
  // Two layers: an empty optional means probe() never finished, while a Result inside it tells
  // success from failure.
  std::optional<base::Result<std::string>> outcome;
  asio::co_spawn(io, probe(std::move(args)), [&](std::exception_ptr, base::Result<std::string> r) {
    outcome = std::move(r);
    io.stop();
  });
  // Returns when the completion handler stops the loop, or after 30 s. The limit covers the whole
  // run, including the waits of up to 10 s for the relay and 5 s for the shutdown.
  io.run_for(std::chrono::seconds(30));
  if (!outcome) {
    std::puts("failed: timed out");
    return 1;
  }
  if (!*outcome) {
    std::printf("failed: %s\n", outcome->error().chain_text().c_str());
    return 1;
  }
  std::fputs(outcome->value().c_str(), stdout);
  return 0;
}
