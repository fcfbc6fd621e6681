#include "quillet/link/controller/dispatch.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/console/testing/fixtures.hpp"
#include "quillet/link/controller/frame_acks.hpp"
#include "quillet/link/controller/testing/session_fixture.hpp"

namespace quillet::link::controller {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using proto::ControllerMsg;

constexpr std::uint32_t kLiveSid = 2;

// A console connection with session 2 live on the fixture's parts.
struct Dispatcher {
  Dispatcher(asio::any_io_executor executor, SessionFixture& f, base::Clock& clock)
      : ex(executor), state(executor), fixture(f) {
    auto config = std::make_shared<ControllerConfig>(
        ControllerConfig{relay::RelayServer{"no-port-here", "desk", "TestOS", relay::FixedPin{}}});
    auto shared = std::make_shared<ControllerShared>(
        ControllerShared::Parts{ex, config, std::make_shared<console::testing::RecordingObserver>(), Identity{},
                                nullptr, &clock});
    auto [bulk_tx, bulk_rx] = base::channel<Bytes>(ex, 4);
    bulk = std::move(bulk_rx);
    SessionEntry entry;
    entry.commands = f.ctx.commands;
    entry.bulk_tx = std::move(bulk_tx);
    auto [hold_tx, hold_rx] = base::channel<int>(ex, 1);
    hold = std::move(hold_tx);
    entry.task = base::spawn_detached(ex, [rx = std::move(hold_rx)]() mutable -> base::Awaitable<void> {
      (void)co_await rx.recv();
    });
    entry.acks = f.ctx.acks;
    entry.ack_slots = f.ctx.ack_slots;
    entry.clipboard_sync = std::make_shared<std::atomic<bool>>(false);
    live = entry;
    shared->insert_session(kLiveSid, std::move(entry));
    state.controller_handle = std::make_shared<ControllerHandle>(shared, base::AbortHandle{});
    state.sink = std::make_shared<console::ConsoleSink>(parts.sink);
    state.app_info = {{"version", "0.4.1"}, {"lang", "en"}};
  }

  void dispatch(std::string_view text) { dispatch_console_text(state, text); }
  // The texts queued for the page since the last look.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    while (auto f = parts.queue.try_recv()) {
      if (f->frame.kind == console::OutgoingFrame::Kind::Text) out.push_back(f->frame.text);
      if (f->frame.kind == console::OutgoingFrame::Kind::Binary) binaries.push_back(f->frame.binary);
    }
    return out;
  }
  // The commands queued for the host since the last look.
  std::vector<ControllerMsg> commands() {
    std::vector<ControllerMsg> out;
    for (;;) {
      auto next = fixture.ctx.commands->next_frame();
      auto* frame = std::get_if<Bytes>(&next.value);
      if (!frame) return out;
      auto decoded = ControllerMsg::decode(ByteView(*frame).subspan(proto::kFramePrefixSize));
      if (decoded) out.push_back(std::get<ControllerMsg>(*decoded));
    }
  }

  asio::any_io_executor ex;
  console::ConsoleSinkParts parts = console::make_console_sink(ex);
  ConsoleState state;
  SessionFixture& fixture;
  SessionEntry live;
  base::Receiver<Bytes> bulk;
  base::Sender<int> hold;  // the session's task waits on it until aborted
  std::vector<Bytes> binaries;
};

template <class F>
void with_dispatcher(base::ManualClock& clock, F body) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto f = co_await make_session_fixture(ex, clock);
    CO_ASSERT(f);
    {
      Dispatcher d(ex, *f, clock);
      co_await body(d);
    }
    co_await f->close();
  });
}

TEST(ConsoleDispatch, RepliesAsTheSharedFixtureSays) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    const auto cases = console::testing::load_fixture("requests.json");
    for (const auto& c : cases) {
      const std::string text = c.at("text");
      d.dispatch(text);
      const auto replies = d.texts();
      if (c.at("reply").is_null()) {
        EXPECT_TRUE(replies.empty()) << text << " got " << (replies.empty() ? "" : replies[0]);
      } else {
        EXPECT_EQ(replies, std::vector<std::string>{c.at("reply").get<std::string>()}) << text;
      }
    }
    CO_ASSERT(d.binaries.size() == 1u);
    EXPECT_EQ(console::testing::to_hex(d.binaries[0]), "ffffffff0300000005000000") << "expired";
    co_return;
  });
}

TEST(ConsoleDispatch, BadTextsAreLoggedWithTheirError) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    base::testing::LogCapture logs("quillet_link::console=debug");
    d.dispatch(R"({"cmd":"nope"})");
    EXPECT_EQ(logs.lines_with("bad message from the console: data did not match any variant of untagged enum Call "
                              "at line 1 column 14").size(), 1u);
    co_return;
  });
}

TEST(ConsoleDispatch, SettingsAreClampedAndViewsCut) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    struct Case {
      std::string settings;
      proto::QualitySettings queued;
    } cases[] = {
        {"[0,50,720,false,\"h265\"]", {1, 100, 720, false, proto::Codec::H265, false}},
        {"[200,250000,0,true,9,true]", {120, 100000, 0, true, proto::Codec::H264, true}},
    };
    for (const auto& c : cases) {
      d.dispatch(R"({"id":1,"cmd":"settings","sid":2,"settings":)" + c.settings + "}");
      EXPECT_EQ(d.texts(), std::vector<std::string>{R"({"type":"reply","id":1,"ok":null})"});
      EXPECT_EQ(d.commands(), (std::vector<ControllerMsg>{ControllerMsg{ControllerMsg::Settings{c.queued}}})) << c.settings;
    }
    d.dispatch(R"({"cmd":"view","sid":2,"streams":[[0],[1],[2],[3],[4],[5,720]]})");
    const std::vector<proto::StreamView> four{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    EXPECT_EQ(d.commands(), (std::vector<ControllerMsg>{ControllerMsg{ControllerMsg::View{four}}}));
    d.dispatch(R"({"cmd":"keyframe","sid":2,"stream":5})");
    EXPECT_TRUE(d.commands().empty());
    {
      std::lock_guard lock(d.fixture.ctx.acks->mutex);
      d.fixture.ctx.acks->streams[1].last_seq = 41;
    }
    d.dispatch(R"({"cmd":"keyframe","sid":2,"stream":1})");
    EXPECT_EQ(d.commands(), (std::vector<ControllerMsg>{ControllerMsg{ControllerMsg::RequestKeyframe{41, 1}}}));
    d.dispatch(R"({"cmd":"clipboardSync","sid":2,"enabled":true})");
    EXPECT_TRUE(d.live.clipboard_sync->load());
    d.dispatch(R"({"cmd":"clipboard","sid":2,"text":"hi"})");
    EXPECT_TRUE(d.bulk.try_recv()) << "the text went to the bulk lane";
    co_return;
  });
}

TEST(ConsoleDispatch, TheMicSwitchStaysOnWhenTheHostCantBeTold) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    d.fixture.ctx.commands->close();
    d.dispatch(R"({"id":4,"cmd":"mic","sid":2,"enabled":true})");
    EXPECT_EQ(d.texts(), std::vector<std::string>{R"({"type":"reply","id":4,"err":{"kind":"sessionEnded"}})"});
    EXPECT_TRUE(d.live.mic_enabled->load());
    co_return;
  });
}

TEST(ConsoleDispatch, DisconnectReleasesInputAndEndsTheSessionAfter150ms) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    d.dispatch(R"({"cmd":"disconnect","sid":2})");
    const auto queued = d.commands();
    CO_ASSERT(queued.size() == 1u);
    const auto& input = std::get<ControllerMsg::Input>(queued[0].value);
    EXPECT_EQ(input.events, std::vector<proto::InputEvent>{proto::InputEvent{proto::InputEvent::ReleaseAll{}}});
    EXPECT_FALSE(d.state.controller_handle->shared()->find_session(kLiveSid));
    clock.advance(149ms);
    co_await sleep(3ms);
    EXPECT_FALSE(d.live.task.finished()) << "not before 150 ms";
    clock.advance(1ms);
    co_await sleep(3ms);
    EXPECT_TRUE(d.live.task.finished());
  });
}

TEST(ConsoleDispatch, AcknowledgementsReachTheRateControl) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    const ControllerShared& shared = *d.state.controller_handle->shared();
    {
      std::lock_guard lock(d.fixture.ctx.acks->mutex);
      d.fixture.ctx.acks->streams[1].unacked = {{0xfffffffe, 100}, {0xffffffff, 200}, {0, 300}, {1, 400}};
    }
    base::testing::LogCapture logs("quillet_link::controller=debug");
    EXPECT_TRUE(on_ack(shared, kLiveSid, 1, 0)) << "across the wrap";
    const auto slot = d.fixture.ctx.ack_slots->slots()[1];
    EXPECT_EQ(std::pair(slot.seq, slot.arrived), std::pair(0u, std::uint64_t{300}));
    {
      std::lock_guard lock(d.fixture.ctx.acks->mutex);
      EXPECT_EQ(d.fixture.ctx.acks->streams[1].unacked, (std::deque<std::pair<std::uint32_t, std::uint64_t>>{{1, 400}}));
    }
    EXPECT_TRUE(on_ack(shared, kLiveSid, 1, 0xffffffff)) << "already gone";
    EXPECT_TRUE(on_ack(shared, kLiveSid, 7, 1)) << "no such stream";
    EXPECT_EQ(logs.lines_with("ignoring an acknowledgement for an unknown frame").size(), 2u);
    EXPECT_EQ(d.fixture.ctx.ack_slots->slots()[1].seq, 0u) << "nothing more sent";
    EXPECT_EQ(on_ack(shared, 9, 0, 1).error(), proto::Problem::of(proto::Problem::Kind::NoSession));
    co_return;
  });
}

TEST(FrameAcks, TakeTheFramesArrivalAndEveryOlderFrame) {
  using Frames = std::deque<std::pair<std::uint32_t, std::uint64_t>>;
  struct Case {
    const char* name;
    Frames unacked;
    std::uint8_t stream;
    std::uint32_t seq;
    std::optional<std::uint64_t> arrived;
    Frames left;
  } cases[] = {
      {"in the middle", {{5, 500}, {6, 600}, {7, 700}}, 0, 6, 600, {{7, 700}}},
      {"the newest", {{5, 500}, {6, 600}}, 0, 6, 600, {}},
      {"unknown", {{5, 500}, {6, 600}}, 0, 9, std::nullopt, {{5, 500}, {6, 600}}},
      {"across the wrap", {{0xfffffffe, 1}, {0xffffffff, 2}, {0, 3}, {1, 4}}, 0, 0, 3, {{1, 4}}},
      {"beyond the table", {{5, 500}}, 4, 5, std::nullopt, {{5, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckTable table;
    table.streams[0].unacked = c.unacked;
    EXPECT_EQ(take_arrival(table, c.stream, c.seq), c.arrived);
    EXPECT_EQ(table.streams[0].unacked, c.left);
  }
}

TEST(ConsoleDispatch, ConnectsWaitBehindSixtyFourTasks) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    auto [release, released] = base::channel<int>(d.ex, 64);
    auto waiting = std::make_shared<base::Receiver<int>>(std::move(released));
    for (std::size_t i = 0; i < kMaxConnectionTasks; ++i) {
      d.state.tasks.spawn([waiting]() -> base::Awaitable<void> { (void)co_await waiting->recv(); });
    }
    co_await sleep(1ms);
    d.dispatch(R"({"id":1,"cmd":"connect","code":"123456","ch":1})");
    EXPECT_EQ(d.texts(), std::vector<std::string>{
                             R"({"type":"reply","id":1,"err":{"kind":"failed","detail":"too many pending connections"}})"});
    (void)release.try_send(1);
    co_await sleep(3ms);
    d.dispatch(R"({"id":2,"cmd":"connect","code":"12","ch":1})");
    co_await sleep(3ms);
    EXPECT_EQ(d.texts(), std::vector<std::string>{R"({"type":"reply","id":2,"err":{"kind":"invalidCode"}})"})
        << "taken, and answered by its task";
  });
}

}  // namespace
}  // namespace quillet::link::controller
