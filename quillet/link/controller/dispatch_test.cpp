/*
 * Drives dispatch_console_text with JSON texts as the page would send them and checks what comes
 * out at each end: replies and data frames for the page, commands and file messages for the host.
 * Dispatcher puts one live session on the fixture's queue and acknowledgement table and keeps the
 * far ends of the channels, so no relay or host is needed. The time limits under test run on a
 * manual clock that the tests move, while short sleeps let spawned tasks run. The acknowledgement
 * functions are also called directly.
 */
#include "quillet/link/controller/dispatch.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/console/binary_frames.hpp"
#include "quillet/link/console/requests.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/console/testing/fixtures.hpp"
#include "quillet/link/controller/frame_acks.hpp"
#include "quillet/link/controller/held_input.hpp"
#include "quillet/link/controller/remote_files.hpp"
#include "quillet/link/controller/remote_offer.hpp"
#include "quillet/link/controller/testing/session_fixture.hpp"
#include "quillet/link/files/files.hpp"

namespace quillet::link::controller {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using proto::ControllerMsg;

// The JSON texts below spell this number out as the sid, so both must change together; 9 is used
// for a session that doesn't exist.
constexpr std::uint32_t kLiveSid = 2;

// The file messages the session's record sends the host.
struct FileMsgs final : files::FileMsgSink {
  bool try_send(proto::FileMsg msg) override {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(msg));
    return true;
  }
  void detach() override {}
  std::vector<proto::FileMsg> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
  std::mutex mutex;
  std::vector<proto::FileMsg> sent;  // guarded by mutex
};

// A console connection with session 2 live on the fixture's parts.
struct Dispatcher {
  // Builds the session by hand, then the connection's state around it. Channels and shared
  // pointers are kept in members so that tests see what the code does with its copies.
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
    // Nothing is sent on hold, so the task stays pending until something aborts it, which lets a
    // test see when a disconnect takes effect.
    entry.task = base::spawn_detached(ex, [rx = std::move(hold_rx)]() mutable -> base::Awaitable<void> {
      (void)co_await rx.recv();
    });
    entry.acks = f.ctx.acks;
    entry.ack_slots = f.ctx.ack_slots;
    entry.clipboard_sync = std::make_shared<std::atomic<bool>>(false);
    files::FilesParts file_parts;
    file_parts.runtime = ex;
    file_parts.sink = file_msgs;
    file_parts.clock = &clock;
    files = files::Files::create(std::move(file_parts));
    entry.files = files;
    entry.held_input = std::make_shared<HeldInput>();
    entry.remote_offer = std::make_shared<RemoteOffer>();
    // Copied before the entry is moved into the registry. The copy shares the pointers, so
    // switches and the task can still be checked after a disconnect has removed the session.
    live = entry;
    shared->insert_session(kLiveSid, std::move(entry));
    state.controller_handle = std::make_shared<ControllerHandle>(shared, base::AbortHandle{});
    state.sink = std::make_shared<console::ConsoleSink>(parts.sink);
    state.requests = std::make_shared<console::ConsoleRequests>(ex, parts.sink, clock);
    state.app_info = {{"version", "0.4.1"}, {"lang", "en"}};
  }
  // files is closed while the queues it may work with still exist; the members go after this body.
  ~Dispatcher() { files->close(); }

  void dispatch(std::string_view text) { dispatch_console_text(state, text); }
  // The texts queued for the page since the last look.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Binary frames on the same queue are put aside in binaries, which fills only here; tests that
    // wait for data frames therefore call texts() and drop its result.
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
      // Takes frames off the queue until next_frame yields something other than bytes, so a second
      // call sees only newer commands. The prefix in front of a frame is no part of the message
      // and is skipped before decoding.
      auto next = fixture.ctx.commands->next_frame();
      auto* frame = std::get_if<Bytes>(&next.value);
      if (!frame) return out;
      auto decoded = ControllerMsg::decode(ByteView(*frame).subspan(proto::kFramePrefixSize));
      if (decoded) out.push_back(std::get<ControllerMsg>(*decoded));
    }
  }

  // Declared first, because the default initializer of parts uses it.
  asio::any_io_executor ex;
  console::ConsoleSinkParts parts = console::make_console_sink(ex);
  ConsoleState state;
  SessionFixture& fixture;
  SessionEntry live;
  base::Receiver<Bytes> bulk;
  base::Sender<int> hold;  // the session's task waits on it until aborted
  std::vector<Bytes> binaries;
  std::shared_ptr<FileMsgs> file_msgs = std::make_shared<FileMsgs>();
  std::shared_ptr<files::Files> files;
};

// Runs body with a Dispatcher on a fresh fixture. The inner scope destroys the Dispatcher, which
// refers to the fixture, before the fixture is closed.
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
    // The cases run in order on one connection, so what an earlier text changes is still there for
    // later ones. A null reply means that nothing may be queued as text.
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
    // The first row lies below the lower limits: 0 becomes 1 and 50 becomes 100. The second lies
    // above the upper ones: 200 becomes 120 and 250000 becomes 100000, and the unknown codec 9
    // falls back to H264. A 0 in third place stays 0, and a missing last value reads as false.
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
    // Six streams are cut to the first four; a stream given without a second value gets 0 for it.
    const std::vector<proto::StreamView> four{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    EXPECT_EQ(d.commands(), (std::vector<ControllerMsg>{ControllerMsg{ControllerMsg::View{four}}}));
    // The table has no stream 5, so nothing is queued.
    d.dispatch(R"({"cmd":"keyframe","sid":2,"stream":5})");
    EXPECT_TRUE(d.commands().empty());
    {
      // The request names the last frame seen on the stream, here 41. The lock ends before the
      // dispatch, which reads the same table.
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
    // With the queue closed the push fails, and the reply carries that error; the switch was set
    // before the push.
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
    // 149 ms and then 1 ms pin the delay from both sides: pending before 150, ended once it is
    // reached.
    clock.advance(149ms);
    co_await sleep(3ms);
    EXPECT_FALSE(d.live.task.finished()) << "not before 150 ms";
    clock.advance(1ms);
    // The task ends on the runtime's own turn, which a loaded machine may delay.
    for (int i = 0; i < 1000 && !d.live.task.finished(); ++i) co_await sleep(3ms);
    EXPECT_TRUE(d.live.task.finished());
  });
}

TEST(ConsoleDispatch, AcknowledgementsReachTheRateControl) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    const ControllerShared& shared = *d.state.controller_handle->shared();
    {
      std::lock_guard lock(d.fixture.ctx.acks->mutex);
      // Sequence numbers run over 32 bits, so 0 comes right after 0xffffffff and is newer than it.
      // Acknowledging 0 takes the first three frames and leaves 1; comparing plain numbers would
      // get the order wrong.
      d.fixture.ctx.acks->streams[1].unacked = {{0xfffffffe, 100}, {0xffffffff, 200}, {0, 300}, {1, 400}};
    }
    base::testing::LogCapture logs("quillet_link::controller=debug");
    EXPECT_TRUE(on_ack(shared, kLiveSid, 1, 0)) << "across the wrap";
    // The slot holds the acknowledged number with that frame's arrival, 300, not the time of the
    // acknowledgement.
    const auto slot = d.fixture.ctx.ack_slots->slots()[1];
    EXPECT_EQ(std::pair(slot.seq, slot.arrived), std::pair(0u, std::uint64_t{300}));
    {
      std::lock_guard lock(d.fixture.ctx.acks->mutex);
      EXPECT_EQ(d.fixture.ctx.acks->streams[1].unacked, (std::deque<std::pair<std::uint32_t, std::uint64_t>>{{1, 400}}));
    }
    // Both are accepted without effect beyond a log line: the first frame went with the
    // acknowledgement of 0, and the table has no stream 7.
    EXPECT_TRUE(on_ack(shared, kLiveSid, 1, 0xffffffff)) << "already gone";
    EXPECT_TRUE(on_ack(shared, kLiveSid, 7, 1)) << "no such stream";
    EXPECT_EQ(logs.lines_with("ignoring an acknowledgement for an unknown frame").size(), 2u);
    EXPECT_EQ(d.fixture.ctx.ack_slots->slots()[1].seq, 0u) << "nothing more sent";
    EXPECT_EQ(on_ack(shared, 9, 0, 1).error(), proto::Problem::of(proto::Problem::Kind::NoSession));
    co_return;
  });
}

// The texts of input events in order, whatever messages they were split over; other messages and
// events are passed over.
std::vector<std::string> typed(std::vector<ControllerMsg> msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (const auto* input = std::get_if<ControllerMsg::Input>(&m.value)) {
      for (const auto& e : input->events) {
        if (const auto* t = std::get_if<proto::InputEvent::Text>(&e.value)) out.push_back(t->text);
      }
    }
  }
  return out;
}
constexpr std::string_view kOffer = R"({"id":1,"cmd":"offerFiles","sid":2,"items":[{"path":["a.txt"],"kind":"file","size":3,"mtime":null}]})";
// The text goes into the JSON unescaped, so it must hold no quote or backslash. Doubled braces are
// fmt's way to write one.
std::string typing(std::string_view text) {
  return fmt::format(R"({{"cmd":"input","sid":2,"events":[{{"type":"text","text":"{}"}}]}})", text);
}

TEST(ConsoleDispatch, InputAfterAnOfferWaitsForTheHostsConfirmationInOrder) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    d.dispatch(kOffer);
    EXPECT_EQ(d.texts(), std::vector<std::string>{R"({"type":"reply","id":1,"ok":null})"});
    const auto sent = d.file_msgs->taken();
    CO_ASSERT(sent.size() == 1u);
    // The clip number is chosen by files, so it is read from the offer for the confirmation below.
    const auto& offer = std::get<proto::FileMsg::Offer>(sent[0].value);
    EXPECT_EQ(offer.items.at(0).path, proto::FilePath{"a.txt"});

    d.dispatch(typing("x"));
    d.dispatch(typing("y"));
    // Gives the sending task a chance to run, so that an empty queue shows the hold and not mere
    // delay.
    co_await sleep(3ms);
    EXPECT_TRUE(d.commands().empty()) << "held";
    (void)d.files->handle_msg(proto::FileMsg{proto::FileMsg::Ready{offer.clip}});
    std::vector<std::string> arrived;
    EXPECT_TRUE(co_await until([&] {
      for (auto& t : typed(d.commands())) arrived.push_back(t);
      return arrived.size() >= 2;
    }));
    EXPECT_EQ(arrived, (std::vector<std::string>{"x", "y"}));
    // Read back with no wait between: once confirmed, input goes straight to the queue and needs
    // no task.
    d.dispatch(typing("z"));
    EXPECT_EQ(typed(d.commands()), std::vector<std::string>{"z"}) << "no longer held";
  });
}

TEST(ConsoleDispatch, UnconfirmedHeldInputGoesAfterASecond) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    base::testing::LogCapture logs("quillet_link::controller=debug");
    d.dispatch(kOffer);
    // The hold's time limit is a sleeper on the manual clock. Advancing before it is registered
    // would start the limit late, so the test waits until the count has grown.
    const auto sleepers = clock.sleepers();
    d.dispatch(typing("x"));
    CO_ASSERT(co_await until([&] { return clock.sleepers() > sleepers; }));
    // The limit runs from the first held input: x waits the full time, y arrives 1 ms before its
    // end, and both go together when it is reached.
    clock.advance(kHoldLimit - 1ms);
    d.dispatch(typing("y"));
    co_await sleep(3ms);
    EXPECT_TRUE(d.commands().empty());
    clock.advance(1ms);
    std::vector<std::string> arrived;
    EXPECT_TRUE(co_await until([&] {
      for (auto& t : typed(d.commands())) arrived.push_back(t);
      return arrived.size() >= 2;
    }));
    EXPECT_EQ(arrived, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(logs.lines_with("the host didn't confirm the clipboard files in time, sending the input anyway").size(), 1u);
  });
}

TEST(ConsoleDispatch, ACopiedTextOrAClearedClipboardReleasesHeldInputAtOnce) {
  for (const std::string_view command : {R"({"cmd":"clipboard","sid":2,"text":"t"})", R"({"cmd":"clipboardCleared","sid":2})"}) {
    SCOPED_TRACE(command);
    base::ManualClock clock;
    with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
      d.dispatch(kOffer);
      d.dispatch(typing("x"));
      d.dispatch(command);
      std::vector<std::string> arrived;
      // The clock isn't moved, so the time limit can't be what lets the input go.
      EXPECT_TRUE(co_await until([&] {
        for (auto& t : typed(d.commands())) arrived.push_back(t);
        return !arrived.empty();
      }));
      EXPECT_EQ(arrived, std::vector<std::string>{"x"});
      EXPECT_FALSE(d.files->awaiting_ready());
    });
  }
}

TEST(ConsoleDispatch, TheHostsFilesAreReachedOnlyThroughItsCurrentOfferOfALiveSession) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    // The offer has no entries; the checks turn on its clip number, 5. Its files are the session's
    // own, so a listing request lands in file_msgs.
    const auto items = std::make_shared<const files::Entries>();
    {
      std::lock_guard lock(d.live.remote_offer->mutex);
      d.live.remote_offer->offer = files::PeerOffer{d.files, items, 5};
    }
    d.dispatch(R"({"id":1,"cmd":"remoteList","sid":2,"clip":4,"path":["a"]})");
    d.dispatch(R"({"id":2,"cmd":"remoteList","sid":9,"clip":5,"path":["a"]})");
    d.dispatch(R"({"id":3,"cmd":"offerFiles","sid":9,"items":[]})");
    d.dispatch(R"({"id":4,"cmd":"clipboardCleared","sid":9})");
    // The two reads have no text reply to check: an unknown session and a stale clip both come
    // back as an expired data frame under the read's req.
    d.dispatch(R"({"cmd":"remoteRead","sid":9,"clip":5,"file":1,"req":7,"path":["a"],"size":5,"offset":0,"len":5})");
    d.dispatch(R"({"cmd":"remoteRead","sid":2,"clip":4,"file":1,"req":8,"path":["a"],"size":5,"offset":0,"len":5})");
    EXPECT_EQ(d.texts(), (std::vector<std::string>{
                             R"({"type":"reply","id":1,"err":{"kind":"failed","detail":"these clipboard files are no longer available"}})",
                             R"({"type":"reply","id":2,"err":{"kind":"noSession"}})",
                             R"({"type":"reply","id":3,"err":{"kind":"noSession"}})",
                             R"({"type":"reply","id":4,"err":{"kind":"noSession"}})",
                         }));
    EXPECT_TRUE(co_await until([&] {
      (void)d.texts();
      return d.binaries.size() >= 2;
    }));
    EXPECT_EQ(d.binaries, (std::vector<Bytes>{console::file_data_frame(7, proto::FileError::Expired),
                                              console::file_data_frame(8, proto::FileError::Expired)}));

    // The current offer's folder, listed by the host.
    d.dispatch(R"({"id":5,"cmd":"remoteList","sid":2,"clip":5,"path":["a"],"recursive":true})");
    std::optional<proto::FileMsg::List> list;
    EXPECT_TRUE(co_await until([&] {
      for (auto& m : d.file_msgs->taken()) {
        if (auto* l = std::get_if<proto::FileMsg::List>(&m.value)) list = *l;
      }
      return list.has_value();
    }));
    CO_ASSERT(list);
    EXPECT_EQ(std::tuple(list->clip, list->path, list->recursive), std::tuple(5u, proto::FilePath{"a"}, true));
    (void)d.files->handle_msg(proto::FileMsg{proto::FileMsg::Listing{
        list->req, {proto::FileEntry{{"b"}, proto::FileKind::File, 2, 9, {}}}, std::nullopt, std::nullopt}});
    std::vector<std::string> replies;
    EXPECT_TRUE(co_await until([&] {
      for (auto& t : d.texts()) replies.push_back(t);
      return !replies.empty();
    }));
    EXPECT_EQ(replies, std::vector<std::string>{
                           R"({"type":"reply","id":5,"ok":{"entries":[{"kind":"file","mtime":9,"path":["b"],"size":2}],"error":null}})"});
  });
}

TEST(ConsoleDispatch, AFileNumberKeepsItsReaderUntilItIsClosed) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    const auto offer = [&](std::uint32_t clip) {
      std::lock_guard lock(d.live.remote_offer->mutex);
      d.live.remote_offer->offer = files::PeerOffer{d.files, std::make_shared<const files::Entries>(), clip};
    };
    const auto reader = [&]() -> std::shared_ptr<RemoteFileReader> {
      std::lock_guard lock(d.state.remote_files.mutex);
      const auto it = d.state.remote_files.open.find({kLiveSid, 1});
      return it == d.state.remote_files.open.end() ? nullptr : it->second;
    };
    const auto read = [&](std::uint32_t clip, std::uint32_t req, std::uint64_t offset) {
      d.dispatch(fmt::format(
          R"({{"cmd":"remoteRead","sid":2,"clip":{},"file":1,"req":{},"path":["a.bin"],"size":3000000,"offset":{},"len":1048576}})",
          clip, req, offset));
    };
    offer(5);
    read(5, 1, 0);
    const auto first = reader();
    CO_ASSERT(first);
    // The offer moves on to 6, yet the read with clip 5 works, because the number's reader is
    // found before the offer is looked at. 1048576 is the start of the second piece of that
    // length.
    offer(6);
    read(5, 2, 1048576);
    EXPECT_EQ(reader(), first) << "the second read of the number, from the first's offer";
    d.dispatch(R"({"id":3,"cmd":"remoteClose","sid":2,"file":1})");
    EXPECT_EQ(reader(), nullptr);
    // With the reader gone the offer counts again: 5 is stale and fails, 6 opens a new reader.
    read(5, 4, 0);
    EXPECT_EQ(reader(), nullptr) << "the closed number's offer is gone";
    read(6, 5, 0);
    EXPECT_NE(reader(), nullptr);
    // first still holds the old reader, so a new one can't have its address.
    EXPECT_NE(reader(), first);
    EXPECT_TRUE(co_await until([&] {
      (void)d.texts();
      return !d.binaries.empty();
    }));
    // The other reads get no answer from a host here, so request 4 is the one with a frame.
    EXPECT_EQ(d.binaries, std::vector<Bytes>{console::file_data_frame(4, proto::FileError::Expired)});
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
    // Stream 0 is filled whichever stream the case asks for, so stream 4, beyond the table, shows
    // that nothing is taken from another. An unknown number, 9, also leaves the frames as they
    // are.
    table.streams[0].unacked = c.unacked;
    EXPECT_EQ(take_arrival(table, c.stream, c.seq), c.arrived);
    EXPECT_EQ(table.streams[0].unacked, c.left);
  }
}

TEST(ConsoleDispatch, ConnectsWaitBehindSixtyFourTasks) {
  base::ManualClock clock;
  with_dispatcher(clock, [&](Dispatcher& d) -> asio::awaitable<void> {
    // The tasks share one receiver, and one value sent lets one of them end.
    auto [release, released] = base::channel<int>(d.ex, 64);
    auto waiting = std::make_shared<base::Receiver<int>>(std::move(released));
    for (std::size_t i = 0; i < kMaxConnectionTasks; ++i) {
      d.state.tasks.spawn([waiting]() -> base::Awaitable<void> { (void)co_await waiting->recv(); });
    }
    co_await sleep(1ms);
    // 64 tasks run, and the check is for 64 or more, so this connect is refused at once and no
    // task is spawned for it.
    d.dispatch(R"({"id":1,"cmd":"connect","code":"123456","ch":1})");
    EXPECT_EQ(d.texts(), std::vector<std::string>{
                             R"({"type":"reply","id":1,"err":{"kind":"failed","detail":"too many pending connections"}})"});
    (void)release.try_send(1);
    co_await sleep(3ms);
    // 63 tasks remain, so this connect is taken. Its two-digit code is invalid, which gives the
    // task something to answer soon.
    d.dispatch(R"({"id":2,"cmd":"connect","code":"12","ch":1})");
    co_await sleep(3ms);
    EXPECT_EQ(d.texts(), std::vector<std::string>{R"({"type":"reply","id":2,"err":{"kind":"invalidCode"}})"})
        << "taken, and answered by its task";
  });
}

}  // namespace
}  // namespace quillet::link::controller
