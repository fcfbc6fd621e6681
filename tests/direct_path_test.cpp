// A session's direct path end to end, in this process on loopback: the relay
// in process, a host registered with it that accepts the session with its
// direct-path acceptor, and the controller's real connect and session. A
// producer feeds the host's media writer video and sound. Media moves onto
// the direct path once it has been measured, back to the relay when the
// path fails, onto it again after the hold, and a lost direct connection
// makes both sides start over with a second round. File lanes take the
// direct path as soon as it is up.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/direct/host.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/direct/path_window.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/fetch.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/host/accept.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/codes.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace link::quic::test;
namespace controller = link::controller;
namespace lhost = link::host;

constexpr std::string_view kPairing = "271828";

template <class P>
asio::awaitable<bool> until(P pred, int tries = 3000) {
  for (int i = 0; i < tries && !pred(); ++i) co_await sleep(5ms);
  co_return pred();
}

std::size_t count(const base::testing::LogCapture& log, std::string_view text) { return log.lines_with(text).size(); }

// Ends the console's sessions and waits for each task to end: one left
// running when the test's runtime goes is destroyed there, its parts in no
// set order (a select's branches after the frame they borrow from).
asio::awaitable<bool> end_sessions(controller::ControllerShared& shared) {
  auto sessions = shared.drain_sessions();
  for (const auto& s : sessions) s.task.abort();
  co_return co_await until([&] {
    return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.task.finished(); });
  });
}

// A host registered with the relay whose relay connection has a direct-path
// acceptor, and which accepts one controller's session with it.
struct Host {
  link::relay::RelayConnection conn;
  std::shared_ptr<link::lanes::LaneRouter> router;
  std::shared_ptr<link::direct::DirectHost> direct;
  std::uint32_t code = 0;
  std::shared_ptr<lhost::HostHandler> handler;
  std::optional<lhost::AcceptedSession> session;
  base::TaskHandle accept_loop, loop;
  // Whether the accepted session starts its direct path at once.
  bool start_direct = true;

  asio::awaitable<void> serve() {
    for (;;) {
      auto msg = co_await tools::relay::testing::next_server_msg(conn);
      if (!msg) co_return;
      auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&msg->value);
      if (!incoming) continue;
      lhost::AcceptInputs in{conn.connection, router, incoming->session_id, incoming->init, code, handler};
      in.direct_host = direct;
      in.observed = link::direct::endpoint_of(incoming->observed);
      in.candidates.route = [](const link::direct::udp::endpoint&) { return std::optional<asio::ip::address>(); };
      auto accepted = co_await lhost::accept_end_to_end(std::move(in));
      EXPECT_TRUE(accepted) << accepted.error().chain_text();
      if (!accepted) continue;
      session.emplace(std::move(*accepted));
      if (start_direct) session->running();
    }
  }
};

std::shared_ptr<lhost::HostHandler> make_handler() {
  const auto key = link::handshake::testing::static_key(100);
  lhost::HostHandler::Identity id;
  std::copy_n(key.secret.span().begin(), 32, id.span().begin());
  std::copy_n(key.public_key->begin(), 32, id.span().begin() + 32);
  auto status = std::make_shared<lhost::StatusCell>(base::WatchCell<lhost::HostStatus>::create({}).whole());
  return lhost::HostHandler::create(id, lhost::HostGate{std::string(kPairing), {}, false},
                                    [](const lhost::HostGate&) {}, status);
}

asio::awaitable<base::Result<std::shared_ptr<Host>>> start_host(tools::relay::testing::SessionFixture& fixture) {
  auto ex = co_await asio::this_coro::executor;
  auto host = std::make_shared<Host>();
  auto registered = co_await tools::relay::testing::register_host(fixture.server());
  auto r = QUILLET_CO_TRY(std::move(registered));
  host->conn = std::move(r.conn);
  host->router = std::move(r.router);
  host->code = r.code;
  host->handler = make_handler();
  host->direct = QUILLET_CO_TRY(link::direct::DirectHost::create(ex, host->conn.endpoint, host->conn.punch,
                                                                 host->conn.connection));
  host->accept_loop = base::spawn(ex, link::direct::DirectHost::accept_loop(host->direct), "direct accept loop");
  host->loop = base::spawn(ex, host->serve(), "host");
  co_return host;
}

controller::Identity controller_identity() {
  const auto key = link::handshake::testing::static_key(1);
  controller::Identity id;
  std::copy(key.secret.data(), key.secret.data() + 32, id.data());
  std::copy(key.public_key->begin(), key.public_key->end(), id.data() + 32);
  return id;
}

// A keyframe every frame keeps each decodable alone; a small picture.
Bytes video_frame(std::uint32_t seq) {
  Bytes f(4 + 24 + 2000, 0x5a);
  std::fill(f.begin() + 4, f.begin() + 28, 0);
  base::store_le(f.data(), static_cast<std::uint32_t>(24 + 2000));
  f[4] = 1;
  f[5] = 1;
  f[7] = 24;
  base::store_le(f.data() + 8, seq);
  base::store_le<std::uint16_t>(f.data() + 12, 64);
  base::store_le<std::uint16_t>(f.data() + 14, 64);
  return f;
}

Bytes audio_packet(std::uint32_t seq) {
  Bytes p(24 + 80, 0x33);
  std::fill(p.begin(), p.begin() + 24, 0);
  p[0] = 3;
  p[3] = 24;
  base::store_le(p.data() + 4, seq);
  base::store_le<std::uint64_t>(p.data() + 16, std::uint64_t{seq} * 20'000);
  return p;
}

// The last statistics event the console got, if any.
std::optional<nlohmann::json> last_stats(const link::console::testing::RecordingChannel& console) {
  std::optional<nlohmann::json> last;
  for (auto& e : console.events()) {
    if (e["type"] == "stats") last = std::move(e);
  }
  return last;
}

// The host's "video and audio switch paths" lines so far, in order.
struct Switch {
  bool direct;
  bool lost;
  std::string line;
};
std::vector<Switch> switches(const base::testing::LogCapture& log) {
  std::vector<Switch> out;
  for (auto& line : log.lines_with("video and audio switch paths")) {
    const bool direct = line.find("to=Direct") != std::string::npos;
    const bool lost = line.find("lost=true") != std::string::npos;
    out.push_back({direct, lost, std::move(line)});
  }
  return out;
}

bool on_direct(const base::testing::LogCapture& log) {
  const auto s = switches(log);
  return !s.empty() && s.back().direct;
}

std::size_t audio_packets(const link::console::testing::RecordingChannel& console) {
  std::size_t n = 0;
  for (const auto& m : console.media()) n += !m.empty() && m[0] == 3;
  return n;
}

TEST(DirectPath, MediaMovesOntoTheDirectPathAndBack) {
  base::testing::LogCapture log("info");
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto fixture = tools::relay::testing::SessionFixture::start(ex);
        CO_ASSERT_OK(fixture);
        auto host = co_await start_host(**fixture);
        CO_ASSERT_OK(host);

        auto config = std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{(*fixture)->server()});
        config->candidates.route = [](const link::direct::udp::endpoint&) {
          return std::optional<asio::ip::address>();
        };
        auto console_state = controller::start_console(
            ex, controller::ConsoleStart{.config = config, .identity = controller_identity(),
                                         .start_session = controller::start_session});
        auto shared = console_state->controller_handle->shared();
        CO_ASSERT(co_await until([&] { return shared->relay_link->published() != nullptr; }));
        auto console = std::make_shared<link::console::testing::RecordingChannel>();
        controller::ConnectParams p;
        p.code = proto::format_code((*host)->code);
        p.pairing = std::string(kPairing);
        p.console = console;
        auto outcome = co_await controller::connect(shared, std::move(p));
        CO_ASSERT(outcome);
        CO_ASSERT(co_await until([&] { return (*host)->session.has_value(); }));
        auto& session = *(*host)->session;

        // The producer: a frame and a sound packet every 20 ms; the host's
        // events (keyframe requests among them) counted.
        std::atomic<int> keyframes{0};
        auto producer = base::spawn(ex, [&session]() -> base::Awaitable<void> {
          for (std::uint32_t seq = 0;; ++seq) {
            (void)session.video[0].try_send(video_frame(seq));
            (void)session.audio.try_send(std::make_shared<const Bytes>(audio_packet(seq)));
            co_await sleep(20ms);
          }
        });
        auto events = base::spawn(ex, [&session, &keyframes]() -> base::Awaitable<void> {
          while (auto e = co_await session.control_events.recv()) {
            if (std::holds_alternative<lhost::HostEvent::Keyframe>(e->value)) ++keyframes;
          }
        });

        // Both sides bring the path up; media moves once the direct path has
        // its three samples, and the frames arrive marked direct.
        //
        // The probes run on the real clock: a process stalled longer than the
        // direct path's freshness (1 s here) sends media back to the relay
        // (lost) and, after the hold, onto the direct path again. The checks
        // below allow such extra round trips; every other move is wrong.
        CO_ASSERT(co_await until([&] { return count(log, "direct path established") == 2; }));
        CO_ASSERT(co_await until([&] { return !switches(log).empty(); }));
        const auto first = switches(log)[0];
        EXPECT_TRUE(first.direct && !first.lost) << first.line;
        CO_ASSERT(co_await until([&] {
          auto s = last_stats(*console);
          return s && (*s)["direct"] == true && on_direct(log);
        }));
        EXPECT_TRUE(session.shared->paths().direct_if_active()) << "sound goes where video goes";
        const auto sound_before = audio_packets(*console);
        CO_ASSERT(co_await until([&] { return audio_packets(*console) > sound_before + 5; }));

        // A failure on the direct path: media back on the relay at once,
        // announced with a keyframe request; direct again after the hold.
        const int keyframes_before = keyframes;
        CO_ASSERT(co_await until([&] { return on_direct(log); }));
        const std::size_t before_failure = switches(log).size();
        const auto failed_at = std::chrono::steady_clock::now();
        session.shared->add_direct_failure();
        CO_ASSERT(co_await until([&] { return switches(log).size() > before_failure; }));
        const auto back = switches(log)[before_failure];
        EXPECT_TRUE(!back.direct && back.lost) << back.line;
        EXPECT_FALSE(session.shared->paths().direct_if_active());
        CO_ASSERT(co_await until([&] { return keyframes > keyframes_before; }));
        const auto direct_again = [&] {
          const auto s = switches(log);
          return std::find_if(s.begin() + static_cast<std::ptrdiff_t>(before_failure), s.end(),
                              [](const Switch& w) { return w.direct; }) != s.end();
        };
        CO_ASSERT(co_await until(direct_again));
        EXPECT_GE(std::chrono::steady_clock::now() - failed_at,
                  link::direct::kDirectHoldOff + link::direct::kToDirectPersistence)
            << "media went direct again before the hold was over";

        // Every move was to the direct path after one to the relay, or to the
        // relay having lost the direct path; two in a row to the relay only
        // once, for the failure (a line even when media was there already).
        const auto all = switches(log);
        int relay_twice = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
          EXPECT_EQ(all[i].lost, !all[i].direct) << all[i].line;
          if (i == 0 || all[i].direct != all[i - 1].direct) continue;
          EXPECT_FALSE(all[i].direct) << "direct twice in a row: " << all[i].line;
          EXPECT_GE(i, before_failure) << "relay twice in a row before the failure: " << all[i].line;
          ++relay_twice;
        }
        EXPECT_LE(relay_twice, 1);

        // The direct connection closes: both sides notice, and the host's
        // next round brings a new path.
        auto direct = session.shared->paths().direct();
        CO_ASSERT(direct);
        direct->close(0, "test");
        CO_ASSERT(co_await until([&] { return count(log, "direct path closed: ") == 2; }));
        CO_ASSERT(co_await until([&] { return count(log, "direct path established") == 4; }));

        producer.cancel();
        co_await producer.wait();
        outcome = {};
        CO_ASSERT(co_await end_sessions(*shared));
        shared.reset();
        console_state.reset();
        (*host)->session.reset();
        events.cancel();
        co_await events.wait();
        (*host)->loop.cancel();
        (*host)->accept_loop.cancel();
        (*host)->router->close();
        (*host)->conn.connection.close(0, "");
        co_await sleep(50ms);
        co_await (*fixture)->close();
      },
      1, 60s);
}

// A whole file of the host's offer, read with Fetch.
asio::awaitable<std::optional<std::string>> read_whole(link::files::Fetch& fetch) {
  std::string out;
  Bytes buffer(1 << 20);
  for (;;) {
    auto reading = fetch.read(buffer);
    auto got = co_await std::move(reading);
    if (!got.has_value()) co_return std::nullopt;
    if (*got == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(DirectPath, FileLanesTakeTheDirectPathOnceItIsUp) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "quillet-direct-files-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  std::string bytes(6'000'000, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 29 + i / 1021);
  std::ofstream(dir / "f.bin", std::ios::binary) << bytes;
  base::testing::LogCapture log("info,quillet_link::files::fetch=debug");
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto fixture = tools::relay::testing::SessionFixture::start(ex);
        CO_ASSERT_OK(fixture);
        auto host = co_await start_host(**fixture);
        CO_ASSERT_OK(host);
        (*host)->start_direct = false;
        auto config = std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{(*fixture)->server()});
        config->candidates.route = [](const link::direct::udp::endpoint&) {
          return std::optional<asio::ip::address>();
        };
        auto console_state = controller::start_console(
            ex, controller::ConsoleStart{.config = config, .identity = controller_identity(),
                                         .start_session = controller::start_session});
        auto shared = console_state->controller_handle->shared();
        CO_ASSERT(co_await until([&] { return shared->relay_link->published() != nullptr; }));
        auto console = std::make_shared<link::console::testing::RecordingChannel>();
        controller::ConnectParams p;
        p.code = proto::format_code((*host)->code);
        p.pairing = std::string(kPairing);
        p.console = console;
        auto outcome = co_await controller::connect(shared, std::move(p));
        CO_ASSERT(outcome);
        CO_ASSERT(co_await until([&] { return (*host)->session.has_value(); }));
        auto& session = *(*host)->session;
        auto entry = shared->find_session(outcome->sid);
        CO_ASSERT(entry && entry->files);
        auto set = link::files::CopiedSet::from_paths({(dir / "f.bin").string()});
        auto offering = session.files->offer(set);
        co_await std::move(offering);
        CO_ASSERT(co_await until([&] { return !entry->files->peer_clips().empty(); }));
        const std::uint32_t clip = entry->files->peer_clips().back();

        // Before the direct path: through the relay.
        link::files::Fetch first(entry->files, clip, {"f.bin"}, bytes.size(), std::nullopt);
        auto reading = read_whole(first);
        auto read = co_await std::move(reading);
        EXPECT_TRUE(read == bytes);
        EXPECT_EQ(count(log, "a file lane arrived source=Relay"), 1u);

        // Once it is up, the next fetch's lane comes on it. The host logs the
        // path before it installs it for its lanes: wait for both.
        session.running();
        CO_ASSERT(co_await until([&] {
          return count(log, "direct path established") == 2 && session.shared->paths().direct().has_value();
        }));
        link::files::Fetch second(entry->files, clip, {"f.bin"}, bytes.size(), std::nullopt);
        auto reading_again = read_whole(second);
        auto read_again = co_await std::move(reading_again);
        EXPECT_TRUE(read_again == bytes);
        EXPECT_EQ(count(log, "a file lane arrived source=Direct"), 1u);
        EXPECT_EQ(count(log, "a file lane arrived source=Relay"), 1u);

        outcome = {};
        CO_ASSERT(co_await end_sessions(*shared));
        shared.reset();
        console_state.reset();
        (*host)->session.reset();
        (*host)->loop.cancel();
        (*host)->accept_loop.cancel();
        (*host)->router->close();
        (*host)->conn.connection.close(0, "");
        co_await sleep(50ms);
        co_await (*fixture)->close();
      },
      1, 100s);  // a session and 12 MB: seconds of work under the sanitizers, many more on a busy machine
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quillet
