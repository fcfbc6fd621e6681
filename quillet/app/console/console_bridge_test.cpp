/*
 * Tests the console's listener, handshake and page bridge, mostly over real loopback sockets.
 * run_test drives each coroutine on its own io_context, and Console supplies the shell, the
 * configuration and a manual clock. Two kinds of time are in play: pause and eventually wait in
 * real time for sockets and tasks to make progress, while timeouts and pings move only when a test
 * advances the manual clock. A test therefore has to see that a task sleeps on that clock before
 * it advances it. Outcomes are mostly read from captured log lines and from what the page
 * receives.
 */
#include "quillet/app/console/console_bridge.hpp"

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillet/app/console/console_connection.hpp"
#include "quillet/app/console/console_handshake.hpp"
#include "quillet/app/console/console_listener.hpp"
#include "quillet/app/console/testing/console_client.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/version.hpp"

namespace quillet::app::console {
namespace {

using namespace std::chrono_literals;
using link::console::OutgoingFrame;
using testing::ConsoleUrl;
using testing::TestPage;

// The one page source the test shell is given; a handshake from another origin is refused.
const std::string kOrigin = "http://127.0.0.1:8123";

// gtest's ASSERT macros leave with a plain return, which a coroutine may not contain. This one
// records the failure and leaves with co_return, so it ends only the coroutine it stands in.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)
// Like CO_ASSERT, for a result whose error can say what went wrong.
#define CO_ASSERT_OK(r)                                           \
  do {                                                            \
    if (!(r)) {                                                   \
      ADD_FAILURE() << #r ": " << (r).error().chain_text();       \
      co_return;                                                  \
    }                                                             \
  } while (0)

// What a test made that its detached tasks may still use: it goes after
// the io_context, whose pending tasks go first.
std::vector<std::shared_ptr<void>>& kept() {
  static std::vector<std::shared_ptr<void>> list;
  return list;
}

// Runs `body` on a fresh io_context until it returns; what it left running
// goes with the context. The bound only catches a test that hangs: some move
// megabytes through the sanitizer build, which on a busy machine can take
// over a minute, and ctest's own 120 s come after it.
template <class F>
void run_test(F body) {
  {
    // The inner block destroys the context, and with it the tasks still suspended on it, before
    // kept() is cleared below. The other way round those tasks could touch a clock that is gone.
    boost::asio::io_context io;
    bool done = false;
    // The handler rethrows, so an exception from the body comes out of run_one_for and fails the
    // test instead of being lost.
    boost::asio::co_spawn(io, [&]() -> base::Awaitable<void> {
      co_await body(io.get_executor());
      done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    const auto give_up = std::chrono::steady_clock::now() + 100s;
    while (!done && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    EXPECT_TRUE(done) << "the test didn't finish";
  }
  kept().clear();
}

// Waits in real time, whatever the manual clock says. It gives the other tasks on the context
// their turns, which is also how tests check that nothing more happens.
base::Awaitable<void> pause(std::chrono::milliseconds d = 20ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Waits (really) until `done` holds, for at most 5 s.
template <class F>
base::Awaitable<bool> eventually(F done) {
  // 250 rounds of 20 ms make the 5 s; one last look follows the final pause. The condition is
  // checked before the first pause, so one that already holds costs no time.
  for (int i = 0; i < 250; ++i) {
    if (done()) co_return true;
    co_await pause();
  }
  co_return done();
}

// What a console test needs: a shell, the shared configuration, the address cell and the clock
// that all timeouts run on. The listener isn't made until url() is first called, so a test can
// still change app before that.
struct Console {
  explicit Console(base::Executor ex)
      : shell(std::make_shared<StandaloneShell>(ex, Identity{}, std::vector<std::string>{kOrigin})) {
    app.runtime = ex;
    app.clock = &clock;
    app.shell = shell;
    // The server's name carries no port and its link doesn't come up, so pages see the state go
    // from connecting to disconnected.
    app.controller = std::make_shared<link::controller::ControllerConfig>(link::controller::ControllerConfig{
        link::relay::RelayServer{"no-port-here", "desk", "TestOS", link::relay::FixedPin{}}});
    app.app_info = {.server = "relay.example:4433", .pinned = true, .hostname = "desk",
                    .lang = [] { return std::string("en"); }};
    // No test here starts a controller session.
    app.start_session = nullptr;
  }
  ConsoleUrl url() { return ConsoleUrl::parse(console_url(address, app).value()); }
  // A complete handshake request as text, for tests that send raw bytes. The path includes the
  // leading slash and the token, and both path and origin can be given wrong values.
  std::string upgrade(std::string_view path, std::string_view origin) {
    return "GET " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
           std::string(origin) + "\r\n\r\n";
  }

  // Outlives the test's io_context: tasks left sleeping on it go with the context.
  std::shared_ptr<base::ManualClock> clock_holder = [] {
    // The second owner in kept() holds the clock until run_test has destroyed the context, long
    // after this Console went out of scope.
    auto clock = std::make_shared<base::ManualClock>();
    kept().push_back(clock);
    return clock;
  }();
  // Members are initialised in the order they are declared, so the clock has to stand before the
  // members and the constructor body that use it.
  base::ManualClock& clock = *clock_holder;
  std::shared_ptr<StandaloneShell> shell;
  ConsoleApp app;
  ConsoleAddress address;
};

TEST(ConsoleListener, OneAddressWithItsTokenAndAFailedBindLeavesTheCellEmpty) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    Console c(ex);
    int made = 0;
    bool fail_next = true;
    // Counts the attempts and fails the first one only, as exchange returns the old true once and
    // leaves false.
    ConsoleAddress cell([&](base::Executor e) -> base::Result<boost::asio::ip::tcp::acceptor> {
      ++made;
      if (std::exchange(fail_next, false)) return base::fail("Address already in use");
      return loopback_listener(e);
    });
    const auto failed = console_url(cell, c.app);
    EXPECT_EQ(failed.error(), proto::Problem::failed("Address already in use"));
    const auto first = console_url(cell, c.app);
    CO_ASSERT(first);
    // The same address, token included: the second call finds the cell filled and makes nothing.
    EXPECT_EQ(console_url(cell, c.app), first);
    // One failed attempt and one that succeeded. A third would mean that the repeated call opened
    // another listener.
    EXPECT_EQ(made, 2) << "one listener once made";
    EXPECT_TRUE(first->starts_with("ws://127.0.0.1:"));
    const auto token = first->substr(first->rfind('/') + 1);
    // 16 random bytes at two hex digits each.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    co_return;
  });
}

TEST(ConsoleListener, TheTokenIsLowerCaseHex) {
  // Each byte is 0x0a, which shows both that letters come out in lower case and that a small byte
  // keeps its leading zero.
  struct Tens final : base::Random {
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0x0a); }
  } tens;
  EXPECT_EQ(console_token(tens), "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a");
}

TEST(ConsoleListener, SocketsAreNotInheritableAndOnlyOnLoopback) {
  boost::asio::io_context io;
  auto acceptor = loopback_listener(io.get_executor());
  ASSERT_TRUE(acceptor);
  EXPECT_EQ(acceptor->local_endpoint().address().to_string(), "127.0.0.1");
  // With close-on-exec set, a program this process starts doesn't get the listening socket.
  EXPECT_NE(::fcntl(acceptor->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ConsoleListener, TwoFirstCallersOnTwoThreadsShareOneListener) {
  boost::asio::io_context io;  // never run: the accept loop only waits there
  Console c(io.get_executor());
  std::mutex m;
  std::condition_variable cv;
  int made = 0;
  ConsoleAddress cell([&](base::Executor e) -> base::Result<boost::asio::ip::tcp::acceptor> {
    // The factory may be entered by two threads if the cell fails to keep one out, so the count
    // needs its own lock. The wait below releases that lock, which lets a second caller in to be
    // counted.
    std::unique_lock lock(m);
    ++made;
    cv.notify_all();
    // Gives a second initialiser, were there one, the time to come in.
    cv.wait_for(lock, 50ms, [&] { return made > 1; });
    return loopback_listener(e);
  });
  // Both threads wait here for each other, so that their calls overlap as closely as possible.
  std::latch start(2);
  std::array<std::expected<std::string, proto::Problem>, 2> got;
  {
    // The threads are joined at the end of this block, before their results are read.
    std::jthread a([&] { start.arrive_and_wait(); got[0] = console_url(cell, c.app); });
    std::jthread b([&] { start.arrive_and_wait(); got[1] = console_url(cell, c.app); });
  }
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(made, 1);
}

TEST(ConsoleListener, AnAcceptErrorIsLoggedAndTheNextAcceptComes100msLater) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=warn");
    Console c(ex);
    // Bound but never listening: always ready, and every accept fails.
    ConsoleAddress cell([](base::Executor e) -> base::Result<boost::asio::ip::tcp::acceptor> {
      // Opened and bound by hand because loopback_listener would give an acceptor that works.
      boost::asio::ip::tcp::acceptor a(e, boost::asio::ip::tcp::v4());
      a.bind({boost::asio::ip::address_v4::loopback(), 0});
      return a;
    });
    CO_ASSERT(console_url(cell, c.app));
    const auto failures = [&] { return logs.lines_with("accepting a console connection failed: ").size(); };
    CO_ASSERT(co_await eventually([&] { return failures() == 1; }));
    // Lets the accept loop reach its sleep before the clock moves. Its wait would otherwise start
    // from the later time and the sums below would be off.
    co_await pause();
    c.clock.advance(99ms);
    co_await pause();
    // At 99 ms the next attempt isn't due; the single millisecond after it makes the 100.
    EXPECT_EQ(failures(), 1u);
    c.clock.advance(1ms);
    EXPECT_TRUE(co_await eventually([&] { return failures() == 2; }));
    // The clock stands still now, so a third failure in this pause would mean a retry that didn't
    // wait.
    co_await pause();
    EXPECT_EQ(failures(), 2u);
  });
}

TEST(ConsoleSocket, RefusedRequestsGetExactlyForbiddenAndTheTokenStaysOutOfTheLog) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=warn");
    Console c(ex);
    const auto url = c.url();
    std::string wrong = url.path;
    // Changes only the last digit, so that the wrong token has the right length and alphabet.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_EQ(co_await testing::raw_exchange(url.endpoint, c.upgrade(wrong, kOrigin)), kForbidden);
    EXPECT_EQ(co_await testing::raw_exchange(url.endpoint, c.upgrade(url.path, "http://evil.example")), kForbidden);
    std::string post = c.upgrade(url.path, kOrigin);
    // Turns GET into POST and leaves the rest of the request valid, so that the method alone
    // decides.
    post.replace(0, 3, "POST");
    EXPECT_EQ(co_await testing::raw_exchange(url.endpoint, post), "") << "not an upgrade: closed without a word";
    const auto warned = logs.lines_with("rejected a console connection");
    // One warning for the wrong token and one for the wrong origin; the POST leaves none.
    CO_ASSERT(warned.size() == 2u);
    EXPECT_NE(warned[1].find("http://evil.example"), std::string::npos);
    // The path without its slash is the token, which must not stand in either warning.
    for (const auto& line : warned) EXPECT_EQ(line.find(url.path.substr(1)), std::string::npos);
  });
}

TEST(ConsoleSocket, AnAdmittedPageHearsTheServerFirstAndIsAnswered) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=info");
    Console c(ex);
    auto page = co_await TestPage::open(c.url(), kOrigin);
    CO_ASSERT_OK(page);
    auto first = co_await (*page)->read();
    // The state comes before the page has asked for anything, and before the link has had a
    // result.
    EXPECT_EQ(first.value_or(""), R"({"type":"server","state":{"state":"connecting"}})");
    EXPECT_TRUE(co_await (*page)->send_text(R"({"id":7,"cmd":"appInfo"})"));
    std::string reply;
    // Further server states may arrive ahead of the reply, so messages are skipped until one is a
    // reply.
    while (!reply.starts_with(R"({"type":"reply")")) {
      auto next = co_await (*page)->read();
      CO_ASSERT_OK(next);
      reply = *next;
    }
    // The whole text is compared, which also fixes the sorted order of the keys. configPath is
    // null because the test's AppInfoInputs leaves it unset.
    EXPECT_EQ(reply, R"({"type":"reply","id":7,"ok":{"configPath":null,"hostname":"desk","lang":"en","pinned":true,)"
                     R"("server":"relay.example:4433","version":")" + std::string(kVersion) + R"("}})");
    EXPECT_EQ(logs.lines_with("console connected").size(), 1u);
    co_await (*page)->close();
    EXPECT_TRUE(co_await eventually([&] { return logs.lines_with("console disconnected").size() == 1; }));
  });
}

TEST(ConsoleSocket, LeavingConsoleModeClosesWithoutAWord) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=info");
    Console c(ex);
    auto page = co_await TestPage::open(c.url(), kOrigin);
    CO_ASSERT_OK(page);
    (void)co_await (*page)->read();
    c.shell->set_console_mode(false);
    // Messages sent before the change may still be on their way; they are read off until the close
    // shows up as a failed read.
    for (;;) {
      auto next = co_await (*page)->read();
      if (!next) break;
    }
    auto late = co_await TestPage::open(c.url(), kOrigin);
    CO_ASSERT_OK(late);  // the handshake itself succeeds
    EXPECT_FALSE(co_await (*late)->read()) << "then the socket closes";
    // Still the first page's line alone: the late one is closed without being counted as
    // connected, and the first one's end isn't logged as a disconnect.
    EXPECT_EQ(logs.lines_with("console connected").size(), 1u);
    EXPECT_TRUE(logs.lines_with("console disconnected").empty());
  });
}

TEST(ConsoleSocket, SilenceEndsTheHandshakeAndThePage) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=info");
    Console c(ex);
    const auto url = c.url();
    // A client that sends nothing is closed at 10 s.
    testing::tcp::socket silent(ex);
    // Other tasks may be asleep on the clock already, so the test looks for an increase over this
    // count and not for a fixed number.
    const auto idle = c.clock.sleepers();
    co_await silent.async_connect(url.endpoint, boost::asio::use_awaitable);
    // Its handshake's bound is set once it is accepted, which a loaded machine may delay.
    CO_ASSERT(co_await eventually([&] { return c.clock.sleepers() > idle; }));
    c.clock.advance(10s);
    char byte;
    boost::system::error_code ec;
    const auto n = co_await silent.async_read_some(boost::asio::buffer(&byte, 1),
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // No byte and an error: the server closed the socket without an answer.
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);
    // A page that stops answering is dropped 45 s after it was last heard.
    const auto before_page = c.clock.sleepers();
    auto page = co_await TestPage::open(url, kOrigin);
    CO_ASSERT_OK(page);
    CO_ASSERT(co_await eventually([&] { return logs.lines_with("console connected").size() == 1; }));
    // The bridge counts the silence from its start, which comes on turns of
    // its own once the page is in: the clock moves once it has started. The
    // handshake's bound has gone by then, so a new sleeper is the bridge's
    // (its silence bound, its next ping, its controller's).
    CO_ASSERT(co_await eventually([&] { return c.clock.sleepers() > before_page; }));
    // The page never reads, so the bridge's pings go unanswered and don't count as signs of life.
    // One second short of the bound it must still be connected.
    c.clock.advance(44s);
    co_await pause();
    EXPECT_TRUE(logs.lines_with("console disconnected").empty());
    c.clock.advance(1s);
    EXPECT_TRUE(co_await eventually(
        [&] { return logs.lines_with("console disconnected: the console stopped responding").size() == 1; }));
  });
}

TEST(ConsoleSocket, APageThatAnswersPingsStays) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=info");
    Console c(ex);
    auto opened = co_await TestPage::open(c.url(), kOrigin);
    CO_ASSERT_OK(opened);
    // The reader below is detached and holds the page on its own, so the page is shared between it
    // and the test.
    std::shared_ptr<TestPage> page = std::move(*opened);
    auto pings = std::make_shared<int>(0);
    // Counts the pings the page has received. The callback runs while a read is in progress, which
    // is why the reader has to be going before the first count is checked.
    page->ws.control_callback([pings](testing::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == testing::websocket::frame_type::ping) ++*pings;
    });
    auto reader_done = std::make_shared<bool>(false);
    // Reading answers the pings.
    boost::asio::co_spawn(ex, [page, reader_done]() -> base::Awaitable<void> {
      for (;;) {
        const bool got = co_await page->read() ? true : false;
        if (!got) break;
      }
      *reader_done = true;
    }, boost::asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return *pings == 1; })) << "the first ping at once";
    // Each ping goes out on the bridge's own turn, and the pong comes back
    // over the socket: the clock stays still until the page has the ping.
    for (int i = 2; i <= 6; ++i) {
      // Each step stays below the 45 s bound, and each pong moves that bound on. Five steps add up
      // to 75 s, so a page whose pongs went unheard would be dropped on the way.
      c.clock.advance(15s);
      if (!co_await eventually([&] { return *pings >= i; })) {
        ADD_FAILURE() << "no ping " << i << ", " << 15 * (i - 1) << " s in"
                      << (logs.lines_with("console disconnected").empty() ? "" : ", the page was dropped");
        co_return;
      }
    }
    EXPECT_TRUE(logs.lines_with("console disconnected").empty()) << "75 s and still there";
    // Ends the connection, so that the reader's pending read fails and its task finishes within
    // the test.
    c.shell->set_console_mode(false);
    EXPECT_TRUE(co_await eventually([&] { return *reader_done; }));
  });
}

TEST(ConsoleSocket, AMessageOverFourMebibytesEndsTheConnection) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=info");
    Console c(ex);
    auto page = co_await TestPage::open(c.url(), kOrigin);
    CO_ASSERT_OK(page);
    // A message of exactly the limit is still taken; the one sent next is a single byte larger.
    EXPECT_TRUE(co_await (*page)->send_binary(std::vector<std::uint8_t>(kPageMessageLimit, 0)));
    // Time for the server to receive the message, as a check made at once could pass before it
    // arrived.
    co_await pause(100ms);
    EXPECT_TRUE(logs.lines_with("console disconnected").empty());
    (void)co_await (*page)->send_binary(std::vector<std::uint8_t>(kPageMessageLimit + 1, 0));
    for (;;) {  // the page reads on, as a page does, and so meets the close
      const bool got = co_await (*page)->read() ? true : false;
      if (!got) break;
    }
    EXPECT_TRUE(co_await eventually([&] { return logs.lines_with("console disconnected").size() == 1; }));
  });
}

TEST(ConsoleSocket, APageThatStopsReadingIsDroppedWhileItsRequestsStillArrive) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    base::testing::LogCapture logs("quillet_app::console=info");
    Console c(ex);
    auto page = co_await TestPage::open(c.url(), kOrigin, 4096);
    CO_ASSERT_OK(page);
    // The page never reads: the server's writes stall, and only replies to
    // requests its reader still takes can fill the queue.
    const auto dropped = [&] { return !logs.lines_with("console disconnected").empty(); };
    // The count only bounds the loop. It normally ends earlier, when the queue overflows and the
    // page is dropped, or when a send fails because the socket has closed.
    for (int id = 0; id < 20000 && !dropped(); ++id) {
      const bool sent = co_await (*page)->send_text(fmt::format(R"({{"id":{},"cmd":"appInfo"}})", id));
      if (!sent) break;
    }
    // The reason matters as much as the drop: it is the overflow watch's text. The manual clock
    // never moves here, so the silence bound can't be what ended the page.
    EXPECT_TRUE(co_await eventually(
        [&] { return logs.lines_with("console disconnected: the console isn't receiving anymore").size() == 1; }));
  });
}

// Records every state the connections mirror.
class RecordingShell final : public ConsoleShell {
 public:
  explicit RecordingShell(std::shared_ptr<StandaloneShell> inner) : inner_(std::move(inner)) {}
  std::optional<Identity> console_identity() const override { return inner_->console_identity(); }
  std::unique_ptr<ModeWatch> watch_mode() override { return inner_->watch_mode(); }
  // Notes the kind and passes the state on, so that the inner shell's own server state stays
  // current as well. The lock is held for both steps, which keeps the list in the order in which
  // the inner shell was told.
  void mirror_server_state(const ServerState& state) override {
    std::lock_guard lock(mutex_);
    mirrored_.push_back(state.kind);
    inner_->mirror_server_state(state);
  }
  std::vector<std::string> page_sources() const override { return inner_->page_sources(); }
  // How many times this kind was reported, over all connections together.
  std::size_t mirrored(ServerState::Kind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(mirrored_.begin(), mirrored_.end(), kind));
  }

 private:
  std::shared_ptr<StandaloneShell> inner_;
  mutable std::mutex mutex_;
  std::vector<ServerState::Kind> mirrored_;
};

TEST(ConsoleSocket, TwoPagesHearTheirOwnServerStatesAndBothReachTheMirror) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    Console c(ex);
    auto shell = std::make_shared<RecordingShell>(c.shell);
    // Set before url() makes the listener, so that both connections report to the recorder.
    c.app.shell = shell;
    const auto url = c.url();
    auto first = co_await TestPage::open(url, kOrigin);
    CO_ASSERT_OK(first);
    auto second = co_await TestPage::open(url, kOrigin);
    CO_ASSERT_OK(second);
    // Each page's controller has its own link to the (unreachable) server.
    for (auto* page : {first->get(), second->get()}) {
      std::string state;
      // Skips the states before it, such as connecting. Each page has to receive its own
      // disconnected, since the two are read from separate sockets.
      while (state.find(R"("state":"disconnected")") == std::string::npos) {
        auto next = co_await page->read();
        CO_ASSERT_OK(next);
        state = *next;
      }
      EXPECT_TRUE(state.starts_with(R"({"type":"server")")) << state;
    }
    // One report from each connection. The shell itself keeps a single state, checked on the next
    // line.
    EXPECT_EQ(shell->mirrored(ServerState::Kind::disconnected), 2u);
    EXPECT_EQ(c.shell->console_server().kind, ServerState::Kind::disconnected);
    c.shell->set_console_mode(false);
    for (auto* page : {first->get(), second->get()}) {
      for (;;) {  // until the connection's end reaches the page
        const bool got = co_await page->read() ? true : false;
        if (!got) break;
      }
    }
    co_await pause();  // the connections' own ends, which follow the close
  });
}

// The page's binary frames, over a controller with one session.
TEST(ConsoleBridge, MicrophonePacketsAsTheRulesSay) {
  // The context is never run: handle_page_frame does its work before it returns, so the log and
  // the queue can be checked straight after each call.
  boost::asio::io_context io;
  auto config = std::make_shared<link::controller::ControllerConfig>();
  auto shared = std::make_shared<link::controller::ControllerShared>(link::controller::ControllerShared::Parts{
      io.get_executor(), config, std::make_shared<link::console::testing::RecordingObserver>(), Identity{}, nullptr});
  // Room for 16 packets, and the test never takes one out, so the count only grows.
  auto [mic_tx, mic_rx] = base::channel<Bytes>(io.get_executor(), 16);
  link::controller::SessionEntry entry;
  entry.mic_tx = mic_tx;
  shared->insert_session(3, entry);
  link::controller::ConsoleState state(io.get_executor());
  state.controller_handle = std::make_shared<link::controller::ControllerHandle>(shared, base::AbortHandle{});
  // Builds a microphone frame: the kind 2, the session number in four bytes with the lowest first,
  // then the packet from byte 5. header_len goes into the packet's byte 3, where it can be made to
  // disagree with the packet's real length.
  const auto mic_frame = [](std::size_t packet_len, std::uint8_t header_len = 24) {
    Bytes f(5 + packet_len, 0);
    f[0] = 2;
    f[1] = 3;
    if (packet_len >= 4) {
      f[5] = 3;  // audio
      f[8] = header_len;
    }
    return f;
  };
  base::testing::LogCapture logs("quillet_link::controller=debug");
  // Four bytes that claim a 24-byte header are malformed, but the switched-off microphone is
  // checked first and ends the call.
  handle_page_frame(state, mic_frame(4));
  EXPECT_TRUE(logs.lines_with("microphone").empty()) << "mic off: silent, even when malformed";
  // The flag is shared between this entry and the one stored for the session, so setting it here
  // switches the stored session's microphone on.
  entry.mic_enabled->store(true);
  // One byte over kMicPacketLimit is malformed; the 963 bytes sent next are accepted.
  handle_page_frame(state, mic_frame(964));
  EXPECT_EQ(logs.lines_with("ignoring a malformed microphone packet").size(), 1u);
  handle_page_frame(state, mic_frame(963));
  EXPECT_EQ(mic_rx.queued(), 1u);
  handle_page_frame(state, mic_frame(40, 41));
  EXPECT_EQ(logs.lines_with("ignoring a malformed microphone packet").size(), 2u) << "header past the packet";
  // Together with the 963-byte packet these 15 fill the queue to exactly 16, with nothing dropped
  // yet.
  for (int i = 0; i < 15; ++i) handle_page_frame(state, mic_frame(100));
  EXPECT_TRUE(logs.lines_with("is full").empty());
  handle_page_frame(state, mic_frame(100));
  EXPECT_EQ(logs.lines_with("the microphone queue is full, dropping a packet").size(), 1u) << "the 17th of 16";
  // This frame names session 9, and only session 3 exists.
  handle_page_frame(state, Bytes{2, 9, 0, 0, 0, 1, 2, 3, 4});
  EXPECT_EQ(mic_rx.queued(), 16u) << "an unknown session: dropped";
}

// Texts waiting in the sink go out ahead of the binary frames queued before
// them, whether they were queued before the writer started or while it wrote;
// each kind keeps its own order.
TEST(ConsoleBridge, TextsPassWaitingBinaryFrames) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    testing::tcp::acceptor acceptor(ex, {boost::asio::ip::address_v4::loopback(), 0});
    auto socket = std::make_shared<ConsoleSocket>(ex);
    auto parts = link::console::make_console_sink(ex);
    link::console::ConsoleSink sink = parts.sink;
    // Each frame is filled with its own number, so its first byte tells later which one arrived.
    const auto binary = [](std::uint8_t n) { return Bytes(64 * 1024, n); };
    // All four are queued ahead of the text, and before there is a bridge to write them.
    for (std::uint8_t n = 0; n < 4; ++n) CO_ASSERT(sink.try_queue(OutgoingFrame::of_binary(binary(n))));
    CO_ASSERT(sink.send_text("a"));

    auto bridge_done = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        ex,
        [&acceptor, socket, queue = std::move(parts.queue), overflow = parts.overflow, ex,
         bridge_done]() mutable -> base::Awaitable<void> {
          // The test accepts the connection and the WebSocket handshake itself, so that the bridge
          // runs without the listener, its token and its origin check.
          co_await acceptor.async_accept(socket->next_layer(), boost::asio::use_awaitable);
          co_await socket->async_accept(boost::asio::use_awaitable);
          // Named, not a temporary in the co_await: g++ 12 destroys such a
          // temporary twice.
          BridgeParts bridge_parts{socket, std::move(queue), std::move(overflow),
                                   std::make_shared<link::controller::ConsoleState>(ex)};
          auto ended = co_await run_console_bridge(std::move(bridge_parts));
          (void)ended;
          *bridge_done = true;
        },
        boost::asio::detached);
    const ConsoleUrl url{acceptor.local_endpoint(), "/"};
    auto page = co_await TestPage::open(url, kOrigin, 4096);
    CO_ASSERT_OK(page);

    std::vector<std::string> got;
    const auto read = [&]() -> base::Awaitable<bool> {
      auto next = co_await (*page)->read();
      if (!next) co_return false;
      // Texts are kept as they are; a binary frame becomes "bin" and its first byte, so the order
      // can be compared as words.
      got.push_back((*page)->last_was_text ? *next : fmt::format("bin{}", static_cast<int>((*next)[0])));
      co_return true;
    };
    // Two messages are read before more are queued, which shows that the writer is already at work
    // by then.
    CO_ASSERT(co_await read());
    CO_ASSERT(co_await read());
    // The writer is busy with the first binary frames now; one more and a
    // text join them.
    CO_ASSERT(sink.try_queue(OutgoingFrame::of_binary(binary(4))));
    CO_ASSERT(sink.send_text("b"));
    while (got.size() < 7) CO_ASSERT(co_await read());
    // The text was queued fifth and arrives first. Seven messages are expected in all: two texts
    // and five binary frames.
    EXPECT_EQ(got[0], "a") << fmt::format("{}", fmt::join(got, " "));
    const auto at = [&](const std::string& m) { return std::find(got.begin(), got.end(), m) - got.begin(); };
    // Compared with bin4 alone, which was queued just before it: how many of the earlier frames
    // had already gone out by then depends on timing.
    EXPECT_LT(at("b"), at("bin4")) << fmt::format("{}", fmt::join(got, " "));
    std::vector<std::string> binaries;
    std::copy_if(got.begin(), got.end(), std::back_inserter(binaries), [](const std::string& m) { return m.starts_with("bin"); });
    EXPECT_EQ(binaries, (std::vector<std::string>{"bin0", "bin1", "bin2", "bin3", "bin4"}));
    co_await (*page)->close();
    // The page's close ends the bridge's reader and with it the bridge, so its detached task is
    // done before the test's locals go.
    EXPECT_TRUE(co_await eventually([&] { return *bridge_done; }));
  });
}

}  // namespace
}  // namespace quillet::app::console

namespace quillet::app::console {
namespace {

TEST(ConsoleShellWatch, AWatchWakesAndEnds) {
  run_test([](base::Executor ex) -> base::Awaitable<void> {
    auto shell = std::make_shared<StandaloneShell>(ex, Identity{}, std::vector<std::string>{kOrigin});
    auto watch = shell->watch_mode();
    bool ended = false;
    struct Loop {
      // Looks at the mode again after each wake-up, because a change of something else may wake
      // the watch too. A false from changed() means that the watch has ended.
      static base::Awaitable<int> wait(ModeWatch* w) {
        while (w->console_mode()) {
          const bool alive = co_await w->changed();
          if (!alive) break;
        }
        co_return 1;
      }
      // A branch that can't win within the test, so that the watch is waited on inside a select
      // that has to cut another wait short.
      static base::Awaitable<int> never(base::Executor e) {
        boost::asio::steady_timer t(e, 1h);
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return 2;
      }
    };
    boost::asio::co_spawn(ex, [&]() -> base::Awaitable<void> {
      std::vector<base::Awaitable<int>> b;
      b.push_back(Loop::wait(watch.get()));
      b.push_back(Loop::never(ex));
      (void)co_await base::select(std::move(b));
      ended = true;
    }, boost::asio::detached);
    co_await pause();
    // A server state leaves the mode as it was, so the loop has to go on waiting.
    shell->mirror_server_state(ServerState{ServerState::Kind::connected, std::nullopt});
    co_await pause();
    EXPECT_FALSE(ended);
    // Now the mode itself changes: the watch wakes, the loop's condition fails, and the select
    // ends with that branch.
    shell->set_console_mode(false);
    EXPECT_TRUE(co_await eventually([&] { return ended; }));
  });
}

}  // namespace
}  // namespace quillet::app::console
