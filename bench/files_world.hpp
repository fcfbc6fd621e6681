// A host and a controller in one session through the relay in this
// process, for the benchmarks of the files the host offers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quillet/base/task.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/host/accept.hpp"
#include "quillet/proto/codes.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::bench_files {

namespace asio = boost::asio;
namespace controller = link::controller;
namespace lhost = link::host;
using namespace std::chrono_literals;

// The host's gate and the controller's connect parameters are both built from this string, so the
// two sides present the same pairing.
inline constexpr std::string_view kPairing = "271828";

// Suspends only the calling coroutine: the thread goes back to the io_context, so the polling
// loops below leave it free for the work they wait on.
inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A host and a controller in one session through the relay in process, on
// a runtime of two threads.
class World {
 public:
  // The threads must be running before start() is spawned, because get() blocks this thread until
  // they have carried it out. The work guard keeps io_.run() from returning while nothing is
  // queued.
  World() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ok_ = asio::co_spawn(io_, start(), asio::use_future).get();
  }
  // stop() needs the running threads, so it finishes before the guard is dropped and the context
  // stopped. The joins come last, so that no handler still runs when the members are destroyed.
  ~World() {
    asio::co_spawn(io_, stop(), asio::use_future).get();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // False when start() gave up at some step. Check it before list() or offer(), which use session_
  // and controller_files_ without testing them.
  [[nodiscard]] bool ok() const { return ok_; }

  // Offers `set` from the host and lists its folder on the controller.
  link::files::FileResult<link::files::Entries> list(std::shared_ptr<link::files::CopiedSet> set) {
    // Blocks the caller until the listing is back, so call it from outside the runtime: on one of
    // its two threads the get() would hold up the work it waits for.
    return asio::co_spawn(io_, list_task(std::move(set)), asio::use_future).get();
  }
  // Offers `set` from the host; the offer's clip once the controller has it.
  std::uint32_t offer(std::shared_ptr<link::files::CopiedSet> set) {
    return asio::co_spawn(io_, offer_task(std::move(set)), asio::use_future).get();
  }
  // The controller's record, which reads the host's offers.
  [[nodiscard]] const std::shared_ptr<link::files::Files>& controller_files() const { return controller_files_; }

 private:
  // Works out the clip by counting rather than asking the session: clip_ starts at 0, so the first
  // offer is 1 and the second 2. Every offer therefore has to pass through here, one at a time, or
  // the count drifts from the session's.
  asio::awaitable<std::uint32_t> offer_task(std::shared_ptr<link::files::CopiedSet> set) {
    auto offering = session_->files->offer(set);
    co_await std::move(offering);
    const std::uint32_t clip = ++clip_;  // each offer takes the next
    // The controller has the offer once it confirmed it.
    for (int i = 0; i < 2000 && session_->files->awaiting_ready(); ++i) co_await pause(1ms);
    // The wait ends after 2000 pauses of 1 ms, about two seconds at the least, and the clip is
    // returned either way.
    co_return clip;
  }
  asio::awaitable<link::files::FileResult<link::files::Entries>> list_task(std::shared_ptr<link::files::CopiedSet> set) {
    auto offering = offer_task(std::move(set));
    const std::uint32_t clip = co_await std::move(offering);
    // The path is fixed, so a set passed to list() needs a folder named tree at its top.
    auto listing = controller_files_->list_remote(clip, {"tree"}, true);
    co_return co_await std::move(listing);
  }

  // Brings up the relay, the registered host, the console and the accept loop, then connects. The
  // first step that fails returns false and leaves the members set so far for stop() to take down.
  asio::awaitable<bool> start() {
    auto ex = co_await asio::this_coro::executor;
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    if (!fixture) co_return false;
    fixture_ = std::move(*fixture);
    auto registered = co_await tools::relay::testing::register_host(fixture_->server());
    if (!registered) co_return false;
    host_conn_ = std::move(registered->conn);
    host_router_ = std::move(registered->router);
    const auto key = link::handshake::testing::static_key(100);
    // An identity is 64 bytes, the secret key in the first 32 and the public key in the last 32;
    // the controller's below has the same layout.
    lhost::HostHandler::Identity id;
    std::copy_n(key.secret.span().begin(), 32, id.span().begin());
    std::copy_n(key.public_key->begin(), 32, id.span().begin() + 32);
    auto status = std::make_shared<lhost::StatusCell>(base::WatchCell<lhost::HostStatus>::create({}).whole());
    auto handler = lhost::HostHandler::create(id, lhost::HostGate{std::string(kPairing), {}, false},
                                              [](const lhost::HostGate&) {}, status);

    auto config = std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{fixture_->server()});
    const auto ckey = link::handshake::testing::static_key(1);
    controller::Identity cid;
    std::copy(ckey.secret.data(), ckey.secret.data() + 32, cid.data());
    std::copy(ckey.public_key->begin(), ckey.public_key->end(), cid.data() + 32);
    console_state_ = controller::start_console(
        ex, controller::ConsoleStart{.config = config, .identity = cid, .start_session = controller::start_session});
    shared_ = console_state_->controller_handle->shared();
    // Waits for the relay link before connecting, for 2000 pauses of 5 ms, ten seconds or a little
    // more.
    for (int i = 0; i < 2000 && !shared_->relay_link->published(); ++i) co_await pause(5ms);
    controller::ConnectParams p;
    p.code = proto::format_code(registered->code);
    p.pairing = std::string(kPairing);
    p.console = std::make_shared<link::console::testing::RecordingChannel>();
    // The host accepts the Incoming that the connect brings.
    auto accepting = [this, handler, code = registered->code]() -> asio::awaitable<void> {
      // Runs until the connection yields no more messages. Anything but an Incoming is passed
      // over, and a refused accept leaves session_ as it was.
      for (;;) {
        auto msg = co_await tools::relay::testing::next_server_msg(host_conn_);
        if (!msg) co_return;
        auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&msg->value);
        if (!incoming) continue;
        lhost::AcceptInputs in{host_conn_.connection, host_router_, incoming->session_id, incoming->init, code, handler};
        auto accepted = co_await lhost::accept_end_to_end(std::move(in));
        if (accepted) session_.emplace(std::move(*accepted));
      }
    };
    // Has to be running before connect(), which needs the host's answer to complete.
    host_loop_ = base::spawn(ex, accepting, "bench host");
    auto outcome = co_await controller::connect(shared_, std::move(p));
    if (!outcome) co_return false;
    // The controller's connect can finish before the accept loop has stored the host's session, so
    // wait for that too; the check below catches a wait that ran out.
    for (int i = 0; i < 2000 && !session_; ++i) co_await pause(5ms);
    auto entry = shared_->find_session(outcome->sid);
    if (!session_ || !entry || !entry->files) co_return false;
    controller_files_ = entry->files;
    co_return true;
  }

  // Takes the controller's side down first, then the host's, and the relay last, since both
  // connections run through it. The tests for null let it follow a start() that stopped halfway.
  asio::awaitable<void> stop() {
    controller_files_.reset();
    if (shared_) (void)shared_->drain_sessions();
    shared_.reset();
    console_state_.reset();
    if (session_) session_->files->close();
    session_.reset();
    host_loop_.cancel();
    if (host_router_) host_router_->close();
    host_conn_.connection.close(0, "");
    // Gives the threads time to run what the cancel and the closes have queued while the relay is
    // still up.
    co_await pause(50ms);
    if (fixture_) co_await fixture_->close();
  }

  // Declared first and so destroyed last, after the members whose connections and tasks run on it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
  std::unique_ptr<tools::relay::testing::SessionFixture> fixture_;
  link::relay::RelayConnection host_conn_;
  std::shared_ptr<link::lanes::LaneRouter> host_router_;
  base::TaskHandle host_loop_;
  std::unique_ptr<controller::ConsoleState> console_state_;
  std::shared_ptr<controller::ControllerShared> shared_;
  // Empty until the accept loop has accepted the controller.
  std::optional<lhost::AcceptedSession> session_;
  std::shared_ptr<link::files::Files> controller_files_;
  std::uint32_t clip_ = 0;
};

}  // namespace quillet::bench_files
