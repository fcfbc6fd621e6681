// The statistics tick, the acknowledgement repeats, the video reports and
// the microphone sender on a hand-moved clock, with the host's end of a
// loopback connection reading what they send.
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/controller/ack_repeater.hpp"
#include "quillet/link/controller/mic_sender.hpp"
#include "quillet/link/controller/session_driver.hpp"
#include "quillet/link/controller/statistics_tick.hpp"
#include "quillet/link/controller/testing/session_fixture.hpp"
#include "quillet/link/controller/video_reports.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

using namespace testing;
using proto::Problem;
using CD = proto::ControllerDatagram;

// Runs body as a coroutine over a fresh session fixture on the given clock. An early co_return
// inside body still comes back here, so the connections are closed either way. A fixture that
// could not connect is null and stops the test before body is entered.
template <class F>
void with_ticks_fixture(base::Clock& clock, F body, bool with_direct = false) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto f = co_await make_session_fixture(ex, clock, with_direct);
    CO_ASSERT(f);
    co_await body(*f);
    co_await f->close();
  });
}

// Moves the clock on and lets what wakes run.
asio::awaitable<void> step(base::ManualClock& clock, base::Duration d) {
  // Advancing the clock only makes waiting coroutines due. They need the executor to turn before
  // they run, hence the short sleep, which is not on the manual clock.
  clock.advance(d);
  co_await sleep(3ms);
}

std::vector<nlohmann::json> stats_events(const console::testing::RecordingChannel& console) {
  std::vector<nlohmann::json> out;
  for (auto& e : console.events()) {
    // Keeps the order of arrival, so index 0 is the tick at the start and index n the tick n
    // seconds later.
    if (e["type"] == "stats") out.push_back(std::move(e));
  }
  return out;
}

// Expects 9 sends in all: four of acknowledgement 5, one of 7 and four of 8. Stream 1 gets a newer
// acknowledgement before the older one is due again, which must end the older one's repeats and
// start a full set for the new one.
TEST(AckRepeater, EachNewAcknowledgementGoesOutFourTimesAtLeast30msApart) {
  base::ManualClock clock;
  with_ticks_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    const auto start = clock.now();
    auto repeater = base::spawn(co_await asio::this_coro::executor,
                                [&]() -> asio::awaitable<void> { (void)co_await ack_repeater(f.ctx); });
    // (ms since the start, acknowledgement) of every send.
    std::vector<std::pair<long, CD::Ack>> sent;
    // How many sends each step should make (none where missing): a step
    // waits for that many, however late a busy machine delivers them, so
    // that none is counted at a later step, then for a quiet that catches
    // one too many.
    const std::map<long, std::size_t> due{{0, 2}, {10, 1}, {30, 1}, {60, 2}, {90, 2}, {120, 1}};
    // Reads whatever the current clock time produced and files it under that time. The clock
    // stands still while it waits, so a datagram that arrives late in real time is still counted
    // at the right step.
    auto collect = [&]() -> asio::awaitable<void> {
      const long at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
      const auto it = due.find(at);
      auto got = co_await f.received(f.relay.in, 40ms, it == due.end() ? 0 : it->second);
      // Only acknowledgements can be expected here because no statistics tick runs in this test;
      // std::get would throw on a ping.
      for (const auto& d : got.control) sent.emplace_back(at, std::get<CD::Ack>(d.value));
    };
    // Stream 0: one acknowledgement. Stream 1: two, 10 ms apart.
    f.ctx.ack_slots->send_frame_ack(0, 5, 500);
    f.ctx.ack_slots->send_frame_ack(1, 7, 700);
    co_await collect();
    co_await step(clock, 10ms);
    f.ctx.ack_slots->send_frame_ack(1, 8, 800);
    co_await collect();
    // Takes the clock from 10 ms to 210 ms, well past the last send expected at 120 ms, so that a
    // fifth send of either acknowledgement would be caught.
    for (int i = 0; i < 20; ++i) {
      co_await step(clock, 10ms);
      co_await collect();
    }
    std::map<std::uint32_t, std::vector<long>> times;
    for (const auto& [at, ack] : sent) times[ack.seq].push_back(at);
    EXPECT_EQ(times[5], (std::vector<long>{0, 30, 60, 90}));
    EXPECT_EQ(times[7], (std::vector<long>{0})) << "replaced before its first repeat";
    // At 30 ms only 20 ms have passed since the send at 10 ms, too few for a repeat. The next
    // comes at 60 ms, not 40, and the other two follow at 90 and 120.
    EXPECT_EQ(times[8], (std::vector<long>{10, 60, 90, 120}));
    EXPECT_EQ(sent.size(), 9u);
  });
}

TEST(StatisticsTick, TheConsoleGetsAFigureEverySecondAndTheHostAPingAndTheNewestAcknowledgements) {
  base::ManualClock clock;
  with_ticks_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    // Stays empty as long as the tick loop runs, so its presence tells an ended loop from a
    // running one, and its content tells why it ended.
    std::optional<base::Result<void>> ended;
    auto tick = base::spawn(co_await asio::this_coro::executor,
                            [&]() -> asio::awaitable<void> { ended = co_await statistics_tick(f.ctx); });
    f.ctx.ack_slots->send_frame_ack(2, 9, 90);
    (void)co_await f.received(f.relay.in, 40ms, 2);  // the first tick's ping, and the acknowledgement itself
    {
      // The first tick's ping has been received by now, and a tick takes its statistics before it
      // pings. These counts therefore cannot be reset by the first tick and belong whole to the
      // one at 1 s.
      std::lock_guard lock(f.ctx.stats->mutex);
      auto& s = *f.ctx.stats;
      s.stream_frames = {30, 10, 0, 0};
      s.bytes = 125'000;
      s.frames = 40;
      s.report_frames = 100;
      s.report_stalled = 10;
      s.skipped = 10;
      s.width = 1280;
      s.height = 720;
      s.rtt_ms = 12.5f;
    }
    co_await step(clock, 1s);
    auto got = co_await f.received(f.relay.in, 40ms, 2);
    CO_ASSERT(got.control.size() == 2u);
    EXPECT_TRUE(std::holds_alternative<CD::Ping>(got.control[0].value));
    // The order differs between the two calls: send_frame_ack takes the stream first, while Ack
    // holds the sequence number, the arrival and then the stream.
    EXPECT_EQ(got.control[1], (CD{CD::Ack{9, 90, 2}})) << "the newest acknowledgement again";
    auto events = stats_events(*f.console);
    CO_ASSERT(events.size() == 2u);
    // Over one second, fps is the busiest stream's 30 frames, not the sum of 40, and kbps is
    // 125000 * 8 / 1000 = 1000. Lost frames are 10 stalled + 10 skipped = 20 of 100, so 20 %, and
    // averaging that with the previous 0 gives 10.
    EXPECT_EQ(events[1], (nlohmann::json{{"type", "stats"}, {"fps", 30.0}, {"kbps", 1000.0}, {"rttMs", 12.5},
                                         {"jitterMs", nullptr},
                                         {"stallPct", 10.0}, {"width", 1280}, {"height", 720}, {"frames", 40},
                                         {"direct", false}}));
    // Without video the figures fall to 0, the stall percentage to exactly 0.
    for (int i = 0; i < 9; ++i) co_await step(clock, 1s);
    events = stats_events(*f.console);
    EXPECT_EQ(events[2]["stallPct"], 5.0);
    EXPECT_EQ(events.back()["stallPct"], 0.0);
    EXPECT_EQ(events.back()["fps"], 0.0);
    EXPECT_EQ(events.back()["kbps"], 0.0);
    EXPECT_EQ(events.back()["frames"], 40) << "never reset";
    got = co_await f.received(f.relay.in, 40ms, 18);  // a ping and the acknowledgement a tick
    EXPECT_EQ(std::ranges::count(got.control, CD{CD::Ack{9, 90, 2}}), 9);

    // Exactly 20 s of silence is allowed, 20.5 s is not.
    {
      std::lock_guard lock(f.ctx.stats->mutex);
      // The following step adds the last second, so the tick sees a silence of exactly 20 s. The
      // check is a strict "greater than", and the loop goes on.
      f.ctx.stats->last_heard = clock.now() - 19s;
    }
    co_await step(clock, 1s);
    EXPECT_FALSE(ended);
    {
      std::lock_guard lock(f.ctx.stats->mutex);
      f.ctx.stats->last_heard = clock.now() - 19s - 500ms;
    }
    co_await step(clock, 1s);
    CO_ASSERT(ended);
    CO_ASSERT(!*ended);
    EXPECT_EQ(Problem::from_error(ended->error()), Problem::of(Problem::Kind::HostUnresponsive));
  });
}

// The first tick comes without the clock being moved, which is why the loop can be awaited
// directly here: nothing else would advance the clock while this coroutine waits.
TEST(StatisticsTick, AConsoleThatRefusesTheFiguresEndsTheSession) {
  base::ManualClock clock;
  with_ticks_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    f.console->refuse(true);
    auto ended = co_await statistics_tick(f.ctx);
    CO_ASSERT(!ended);
    EXPECT_EQ(Problem::from_error(ended.error()), Problem::failed("the console was closed"));
  });
}

TEST(VideoReports, OnlyLanesThatTookInFramesReport) {
  base::ManualClock clock;
  with_ticks_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    // Lane 1 takes in three frames, one of them stalled, and lane 3 a single clean one. Lanes 0
    // and 2 stay empty and must not appear among the reports.
    for (bool stalled : {false, true, false}) f.ctx.video_stats[1]->record_frame(stalled);
    f.ctx.video_stats[3]->record_frame(false);
    send_video_reports(f.ctx);
    send_video_reports(f.ctx);  // nothing new: nothing sent
    // Waits for the two expected reports and then for a quiet, in which a report from the second
    // call would show up as a third entry.
    auto got = co_await f.received(f.relay.in, std::chrono::milliseconds(60), 2);
    EXPECT_EQ(got.control, (std::vector<CD>{CD{CD::Report{proto::VideoReport{3, 1}, 1}},
                                            CD{CD::Report{proto::VideoReport{1, 0}, 3}}}));
    std::lock_guard lock(f.ctx.stats->mutex);
    // Sending the reports also adds them to the session's statistics: 3 + 1 frames and 1 + 0
    // stalled. These are the counts take_stats later turns into the stall percentage.
    EXPECT_EQ(f.ctx.stats->report_frames, 4u);
    EXPECT_EQ(f.ctx.stats->report_stalled, 1u);
  });
}

// The sizes of the records in an audio payload.
std::vector<std::size_t> records(const Bytes& payload) {
  // Walks a run of records, each a 32-bit little-endian length followed by that many bytes. Fewer
  // than 4 bytes left over are ignored.
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at + 4 <= payload.size();) {
    const auto n = base::load_le<std::uint32_t>(payload.data() + at);
    sizes.push_back(n);
    at += 4 + n;
  }
  return sizes;
}

TEST(MicSender, EachPacketCarriesWhatFitsOfTheTwoBefore) {
  base::ManualClock clock;
  with_ticks_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    MicRedundancy history;
    auto send = [&](std::uint32_t seq, std::size_t size, std::uint8_t flags = 0) {
      // The size given is that of the whole packet, header included, so it equals the record
      // length seen at the host's end.
      send_mic_packet(history, f.mic.seal, f.ctx, audio_packet(seq, size - proto::kMediaHeaderSize, flags));
    };
    for (std::uint32_t i = 1; i <= 3; ++i) send(i, 300);
    send(4, 500);
    send(5, 500);
    send(6, 500);
    send(7, 100, 1);  // a new stream
    send(8, 300);
    send(9, 964);  // dropped; the history stays
    send(10, 300);
    send(11, 963);
    // Records run oldest first, with the new packet last, and each costs 4 bytes more than its
    // size. Packet 4 keeps one 300, as 304 + 304 + 504 is too much. Packet 5 goes alone: the 500
    // before it does not fit, and the older 300 is not taken in its place though it would fit.
    // Packet 7 starts a stream and carries nothing old. Packet 9 leaves no entry, and packet 10
    // still carries 7 and 8.
    const std::vector<std::vector<std::size_t>> expected{
        {300}, {300, 300}, {300, 300, 300}, {300, 500}, {500}, {500}, {100}, {100, 300}, {100, 300, 300}, {963}};
    auto got = co_await f.received(f.relay.in, 60ms, expected.size());
    std::vector<std::vector<std::size_t>> seen;
    for (const auto& p : got.audio) seen.push_back(records(p));
    EXPECT_EQ(seen, expected);
    CO_ASSERT(got.audio.size() == expected.size());
    EXPECT_EQ(got.audio[2].size(), 912u);
    // The largest packet that goes out: 963 + 4 = 967 bytes. One byte more, as in packet 9, is
    // dropped.
    EXPECT_EQ(got.audio[9].size(), 967u);
  });
}

TEST(MicSender, TheDirectConnectionOnlyWhileVideoComesOverIt) {
  struct Case {
    const char* name;
    bool flag;
    bool installed;
    bool direct;
  };
  for (const auto& c : {Case{"relay video, a direct connection", false, true, false},
                        Case{"direct video, no direct connection", true, false, false},
                        Case{"direct video over the installed connection", true, true, true}}) {
    // A new clock and fixture for each case, so that a connection installed in one cannot carry
    // the audio of the next.
    base::ManualClock clock;
    with_ticks_fixture(
        clock,
        [&](SessionFixture& f) -> asio::awaitable<void> {
          if (c.installed) CO_ASSERT(co_await f.install_direct());
          f.ctx.direct->store(c.flag);
          // Through the sender, which ends its work when its channel closes.
          CO_ASSERT(f.mic_tx.try_send(audio_packet(1)) == base::TrySend::sent);
          // Drops the test's sender, which closes the channel. The packet queued before that is
          // still delivered.
          f.mic_tx = {};
          std::optional<base::Result<void>> ended;
          auto sender = base::spawn(co_await asio::this_coro::executor,
                                    [&]() -> asio::awaitable<void> { ended = co_await mic_sender(f.mic, f.ctx); });
          // Datagrams on loopback: a loaded machine can hold one longer than the usual quiet.
          auto relay = co_await f.received(f.relay.in, 1s);
          HostReceived direct;
          if (c.installed) direct = co_await f.received(f.direct.in, 1s);
          EXPECT_EQ(relay.audio.size(), c.direct ? 0u : 1u) << c.name;
          EXPECT_EQ(direct.audio.size(), c.direct ? 1u : 0u) << c.name;
          EXPECT_FALSE(ended) << "idle, not ended";
        },
        true);
  }
}

// A local clipboard whose changes the test queues.
struct QueuedClipboard final : console::ClipboardAccess {
  std::deque<console::LocalChange> changes;
  // Gives out one change a call, oldest first, so what is left in the queue shows how many the
  // watcher has taken.
  std::optional<console::LocalChange> poll() override {
    if (changes.empty()) return std::nullopt;
    auto c = std::move(changes.front());
    changes.pop_front();
    return c;
  }
  void put_text(std::string) override {}
  void put_files(const files::PeerOffer&) override {}
};

TEST(ClipboardWatch, TextsGoToTheHostOnlyWhileSyncIsOnAndChangesAreTakenEitherWay) {
  base::ManualClock clock;
  with_ticks_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clipboard = std::make_shared<QueuedClipboard>();
    auto sync = std::make_shared<std::atomic<bool>>(true);
    auto [tx, rx] = base::channel<Bytes>(ex, 4);
    auto watch = base::spawn(ex, [&, tx = tx]() -> asio::awaitable<void> {
      (void)co_await clipboard_watch(f.ctx, clipboard, sync, tx);
    });
    // Empties the channel, so each call returns only what was sent since the one before. A frame
    // that does not decode is left out and shows as a missing message.
    auto sent = [&] {
      std::vector<proto::ControllerMsg> out;
      while (auto frame = rx.try_recv()) {
        const auto length = base::load_le<std::uint32_t>(frame->data());
        auto msg = proto::ControllerMsg::decode(ByteView(*frame).subspan(proto::kFramePrefixSize, length));
        if (msg) out.push_back(std::get<proto::ControllerMsg>(std::move(*msg)));
      }
      return out;
    };
    using Clip = proto::ControllerMsg::Clipboard;
    clipboard->changes.push_back(std::string("one"));
    clipboard->changes.push_back(std::string("two"));
    co_await step(clock, 300ms);
    EXPECT_EQ(sent(), std::vector<proto::ControllerMsg>{proto::ControllerMsg{Clip{"one"}}}) << "one a look";
    co_await step(clock, 300ms);
    EXPECT_EQ(sent(), std::vector<proto::ControllerMsg>{proto::ControllerMsg{Clip{"two"}}});

    sync->store(false);
    clipboard->changes.push_back(std::string("while off"));
    co_await step(clock, 300ms);
    // The watcher must take changes even while sync is off; otherwise this text would still be
    // queued and go out as soon as sync came back on.
    EXPECT_TRUE(clipboard->changes.empty()) << "taken";
    sync->store(true);
    // The fixture sets up no file transfer in the context, so copied paths have nowhere to be
    // offered.
    clipboard->changes.push_back(std::vector<std::string>{"/tmp/a"});
    co_await step(clock, 300ms);
    co_await step(clock, 300ms);
    EXPECT_TRUE(sent().empty()) << "the change made while off never goes, nor files without a file transfer";
  });
}

struct OfferSink final : files::FileMsgSink {
  std::vector<proto::FileMsg> sent;
  bool try_send(proto::FileMsg msg) override {
    // Reports each message as accepted and keeps it for the test to inspect.
    sent.push_back(std::move(msg));
    return true;
  }
  void detach() override {}
};

TEST(ClipboardWatch, CopiedFilesAreOfferedAndATextWithdrawsThem) {
  // The process id in the name keeps test runs going on at the same time from sharing the file. It
  // must exist on disk, since a path that does not is left out of the offer.
  const auto copied = std::filesystem::temp_directory_path() / ("quillet-watch-" + std::to_string(::getpid()));
  std::ofstream(copied) << "abc";
  base::ManualClock clock;
  with_ticks_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<OfferSink>();
    files::FilesParts parts;
    parts.runtime = ex;
    parts.blocking = ex;
    parts.sink = sink;
    f.ctx.files = files::Files::create(std::move(parts));
    auto clipboard = std::make_shared<QueuedClipboard>();
    auto sync = std::make_shared<std::atomic<bool>>(true);
    auto [tx, rx] = base::channel<Bytes>(ex, 4);
    auto watch = base::spawn(ex, [&, tx = tx]() -> asio::awaitable<void> {
      (void)co_await clipboard_watch(f.ctx, clipboard, sync, tx);
    });
    clipboard->changes.push_back(std::vector<std::string>{copied.string(), "/nonexistent/x"});
    // An offer may need more than one step to appear. The limit of five makes a missing offer fail
    // the check below instead of looping for good.
    for (int i = 0; i < 5 && sink->sent.empty(); ++i) co_await step(clock, 300ms);
    CO_ASSERT(sink->sent.size() == 1u);
    const auto& offer = std::get<proto::FileMsg::Offer>(sink->sent[0].value);
    EXPECT_EQ(offer.items.size(), 1u);
    // The host is given the bare file name, not the local directory it lies in.
    EXPECT_EQ(offer.items[0].path, proto::FilePath{copied.filename().string()});
    EXPECT_EQ(f.ctx.files->awaiting_ready(), offer.clip);

    clipboard->changes.push_back(std::string("text"));
    co_await step(clock, 300ms);
    EXPECT_EQ(f.ctx.files->awaiting_ready(), std::nullopt);
    // Only the text is queued for the host here: the file offer went through the sink, not through
    // this channel.
    EXPECT_EQ(rx.queued(), 1u);

    // Failed transfers reach the console as fileError events.
    auto [failures_tx, failures_rx] = base::unbounded_channel<files::FileFailure>(ex);
    f.ctx.files->set_failure_sink(std::move(failures_tx));
    // The receiver is moved into the coroutine's lambda, and mutable lets it be moved on from
    // there into file_errors.
    auto forward = base::spawn(ex, [&, failures = std::move(failures_rx)]() mutable -> asio::awaitable<void> {
      auto forwarding = file_errors(f.ctx, std::move(failures));
      (void)co_await std::move(forwarding);
    });
    f.ctx.files->report_failure("a.txt", proto::FileError::Denied);
    co_await step(clock, 1ms);
    const auto events = f.console->events();
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), (nlohmann::json{{"type", "fileError"}, {"name", "a.txt"}, {"error", "denied"}}));
    f.ctx.files->close();
  });
  std::filesystem::remove(copied);
}

}  // namespace
}  // namespace quillet::link::controller
