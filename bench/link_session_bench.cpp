// Input latency of a whole session through the relay on loopback: from the
// controller's command queue taking one key event to the host's session
// handing it out as a HostEvent. The relay runs on a thread of its own, as
// it would in a process of its own; the controller (connect, session start,
// driver) and the host (acceptance, receive loop) share the other.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "quillet/base/task.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/host/accept.hpp"
#include "quillet/link/host/pairing.hpp"
#include "quillet/link/quic/certificate.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/codes.hpp"
#include "tools/relay/server.hpp"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace controller = link::controller;
namespace host = link::host;

// Goes only into the host's gate. The controller's connect parameters never carry it, since its
// key is already in the gate's paired list.
constexpr std::string_view kPairingCode = "482913";

// The pair depends on the seed alone, so each side can work out the other's public key without an
// exchange: start() uses seed 1 for the controller and seed 100 for the host.
std::pair<link::crypto::Key32, link::crypto::PublicKey> key_pair(std::uint8_t seed) {
  auto secret = link::crypto::testing::key_from_seed(seed);
  auto public_key = *link::crypto::x25519_public_key(secret);
  return {secret, public_key};
}

// Packs a key pair into one 64-byte identity: bytes 0 to 31 hold the secret key, bytes 32 to 63
// the public key. Identity must offer data() over at least that much room.
template <class Identity>
Identity identity_of(std::uint8_t seed) {
  auto [secret, public_key] = key_pair(seed);
  Identity id;
  std::copy_n(secret.data(), 32, id.data());
  std::copy(public_key.begin(), public_key.end(), id.data() + 32);
  return id;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The relay on its own thread; a host registered with it that accepts one
// controller; the controller connected as a known one.
class Session {
 public:
  // Brings both loops up in dependency order: the relay must be listening before server_ can name
  // its address, and server_ must be set before start() connects to it. The work guards, made with
  // the members, keep each run() from returning while its loop is still idle.
  Session() {
    relay_thread_ = std::thread([this] { relay_io_.run(); });
    auto cert = *link::quic::make_self_signed_certificate("quillet-relay");
    relay_ = *tools::relay::Relay::start(relay_io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                         cert.identity());
    // The relay was bound to port 0, so the real port has to be read back from it. The pin is the
    // fingerprint of the certificate made just above.
    server_ = link::relay::RelayServer{link::quic::endpoint_text(relay_->local_endpoint()), "bench", "Linux",
                                       link::relay::FixedPin{cert.fingerprint}};
    io_thread_ = std::thread([this] { io_.run(); });
    // Blocks until start() ends, which works only because io_ runs on another thread. The same
    // holds for sample(): called on the io_ thread, it would wait for itself.
    ready_ = asio::co_spawn(io_, start(), asio::use_future).get();
  }
  // Tears down from the users to the relay. stop() needs io_ still running, and the relay's
  // close() needs relay_io_ still running, so each loop is stopped and joined only after its own
  // coroutine has finished.
  ~Session() {
    asio::co_spawn(io_, stop(), asio::use_future).get();
    io_guard_.reset();
    io_.stop();
    io_thread_.join();
    asio::co_spawn(relay_io_, relay_->close(), asio::use_future).get();
    relay_.reset();
    relay_guard_.reset();
    relay_io_.stop();
    relay_thread_.join();
  }

  [[nodiscard]] bool ready() const { return ready_; }

  // One key event from push to HostEvent, in microseconds; negative when
  // it didn't arrive.
  double sample(bool down) { return asio::co_spawn(io_, one(down), asio::use_future).get(); }

 private:
  // Registers the host, starts its accept loop, then connects the controller and waits until both
  // ends hold the session. Any failure gives false, which ready() reports.
  asio::awaitable<bool> start() {
    auto ex = co_await asio::this_coro::executor;
    proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
    auto connected = co_await link::relay::connect_relay(server_, proto::PeerRole::Host, reg);
    if (!connected) co_return false;
    host_conn_ = std::move(*connected);
    router_ = link::lanes::LaneRouter::create(ex, host_conn_.connection);
    Bytes body;
    // The reply to the registration is read here, before serve() is spawned, because serve() then
    // reads the same control stream.
    auto got = co_await link::relay::read_frame(host_conn_.control_recv, body, proto::kServerFrameLimit);
    if (!got || !*got) co_return false;
    auto msg = proto::decode_server_msg(body);
    if (!msg || !std::holds_alternative<proto::ServerMsg>(*msg)) co_return false;
    auto* registered = std::get_if<proto::ServerMsg::Registered>(&std::get<proto::ServerMsg>(*msg).value);
    if (!registered) co_return false;
    code_ = registered->code;

    host::HostGate gate{std::string(kPairingCode), {}, false};
    // Lists the public key of seed 1, the seed of the controller's identity below, so the host
    // knows this controller beforehand.
    gate.paired.push_back({proto::key_to_hex(key_pair(1).second), "bench", 0});
    status_ = std::make_shared<host::StatusCell>(base::WatchCell<host::HostStatus>::create({}).whole());
    handler_ = host::HostHandler::create(identity_of<host::HostHandler::Identity>(100), gate,
                                         [](const host::HostGate&) {}, status_);
    // Must be running before the controller connects: the host's answer comes from serve(), which
    // takes its turns on this same loop whenever start() is suspended.
    host_task_ = base::spawn(ex, serve());

    auto config = std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{server_});
    console_ = controller::start_console(
        ex, controller::ConsoleStart{.config = config,
                                     .identity = identity_of<controller::Identity>(1),
                                     .start_session = controller::start_session});
    auto shared = console_->controller_handle->shared();
    // Waits for the controller's own relay link, at most 400 pauses of 5 ms, about 2 s. Each pause
    // gives the thread back to the loop so that the link can make progress.
    for (int i = 0; i < 400 && !shared->relay_link->published(); ++i) co_await pause(5ms);
    controller::ConnectParams params;
    params.code = proto::format_code(code_);
    params.host_key = proto::key_to_hex(key_pair(100).second);
    params.console = std::make_shared<Silent>();
    auto outcome = co_await controller::connect(shared, std::move(params));
    if (!outcome) co_return false;
    // connect() can return before serve() has stored the host's half, so this waits for it, again
    // for about 2 s. Both coroutines run on the one io_ thread, so accepted_ needs no lock.
    for (int i = 0; i < 400 && !accepted_; ++i) co_await pause(5ms);
    auto entry = shared->find_session(outcome->sid);
    if (!accepted_ || !entry) co_return false;
    commands_ = entry->commands;
    co_return true;
  }

  // Accepts the one controller.
  asio::awaitable<void> serve() {
    Bytes body;
    for (;;) {
      auto got = co_await link::relay::read_frame(host_conn_.control_recv, body, proto::kServerFrameLimit);
      // A failed or ended control stream finishes the loop.
      if (!got || !*got) co_return;
      auto msg = proto::decode_server_msg(body);
      if (!msg || !std::holds_alternative<proto::ServerMsg>(*msg)) co_return;
      auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&std::get<proto::ServerMsg>(*msg).value);
      // Other server messages are passed over; only an incoming session is acted on.
      if (!incoming) continue;
      host::AcceptInputs inputs{host_conn_.connection, router_, incoming->session_id, incoming->init, code_, handler_};
      auto done = co_await host::accept_end_to_end(std::move(inputs));
      // A failed acceptance leaves accepted_ empty and the loop reading on; start() then runs out
      // of pauses and returns false.
      if (done) accepted_.emplace(std::move(*done));
    }
  }

  asio::awaitable<double> one(bool down) {
    proto::ControllerMsg key{proto::ControllerMsg::Input{
        base::process_micros(base::system_clock()), {proto::InputEvent{proto::InputEvent::Key{"KeyA", down}}}}};
    // Taken after the message is built, so its construction is not counted. Both readings come
    // from the same steady clock on the same thread.
    const auto start = std::chrono::steady_clock::now();
    if (!commands_->push(std::move(key))) co_return -1;
    // Suspending here frees the io_ thread for the controller's driver and the host's receive
    // loop, which share it. sample() waits for each event, so one key is in flight at a time.
    auto event = co_await accepted_->control_events.recv();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!event) co_return -1;
    co_return std::chrono::duration<double, std::micro>(took).count();
  }

  // Runs on io_ so that the session's objects go away on the thread that uses them. Waiting for
  // host_task_ matters because serve() works on this object's members.
  asio::awaitable<void> stop() {
    commands_.reset();
    console_.reset();
    accepted_.reset();
    // start() may have returned before the router or the connection existed, hence the checks.
    if (router_) router_->close();
    if (host_conn_.connection) host_conn_.connection.close(0, "");
    host_task_.cancel();
    co_await host_task_.wait();
    // Leaves the loop running a little longer, so that work the closes have queued can run before
    // the destructor stops io_.
    co_await pause(50ms);
  }

  // Takes whatever the controller passes to its console and drops it; the measurement ends at the
  // host.
  class Silent final : public link::console::ConsoleChannel {
   public:
    bool send_media(Bytes) override { return true; }
    bool send_event(link::console::SessionEvent) override { return true; }
  };

  // The contexts are declared ahead of the objects that run on them, so they are destroyed after
  // those.
  asio::io_context relay_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> relay_guard_{relay_io_.get_executor()};
  std::thread relay_thread_;
  std::unique_ptr<tools::relay::Relay> relay_;
  link::relay::RelayServer server_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard_{io_.get_executor()};
  std::thread io_thread_;
  link::relay::RelayConnection host_conn_;
  std::shared_ptr<link::lanes::LaneRouter> router_;
  std::uint32_t code_ = 0;
  std::shared_ptr<host::StatusCell> status_;
  std::shared_ptr<host::HostHandler> handler_;
  std::optional<host::AcceptedSession> accepted_;
  base::TaskHandle host_task_;
  std::unique_ptr<controller::ConsoleState> console_;
  std::shared_ptr<controller::CommandQueue> commands_;
  bool ready_ = false;
};

// One session serves all iterations, so its setup is not in the samples. The key alternates
// between press and release, starting with a press.
void BM_InputLatency(benchmark::State& state) {
  Session session;
  if (!session.ready()) {
    state.SkipWithError("the session did not start");
    return;
  }
  std::vector<double> samples;
  bool down = true;
  for (auto _ : state) {
    const double us = session.sample(down);
    down = !down;
    if (us < 0) {
      state.SkipWithError("the key event did not arrive");
      break;
    }
    samples.push_back(us);
    // Manual time is given in seconds: 250 µs becomes 0.00025. The hop onto io_ and the wait on
    // the future in sample() stay out of it.
    state.SetIterationTime(us / 1e6);
  }
  // Empty when the very first sample failed; the indexing below needs at least one element.
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  // With all 2000 samples this is index 1000, the upper of the two middle values.
  state.counters["median_us"] = samples[samples.size() / 2];
  // 2000 * 99 / 100 gives index 1980, which leaves 19 samples above it.
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(BM_InputLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace quillet
