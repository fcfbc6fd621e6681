// Recording neighbours for the session's tests: every call lands in one
// log, so a test reads what happened and in which order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "quillet/app/clipboard/testing/fake_clipboard.hpp"
#include "quillet/app/host/session/neighbours.hpp"
#include "quillet/app/host/session/session_log.hpp"

namespace quillet::host::testing {

using Log = std::shared_ptr<std::vector<std::string>>;

struct FakeEnding final : Ending {
  // Null until FakeNeighbours::neighbours hands out its shared log, so a call before that would
  // dereference null.
  Log log;
  void controller_joined(std::uint64_t key) override { log->push_back(fmt::format("ending joined {}", key)); }
  void controller_left(std::uint64_t key, bool graceful) override {
    log->push_back(fmt::format("ending left {} {}", key, graceful));
  }
};

struct FakeInput final : InputThreads {
  struct Sender final : InputSender {
    Log log;
    // Each display brings its own leading space: three events on one 1920x1080 display of index 0
    // log "input 3 on 0:1920x1080", and with no displays the entry ends at "on".
    void send(std::vector<proto::InputEvent> batch, std::vector<DisplayInfo> displays) override {
      std::string names;
      for (const auto& d : displays) names += fmt::format(" {}:{}x{}", d.index, d.width, d.height);
      log->push_back(fmt::format("input {} on{}", batch.size(), names));
    }
    void release_held() override { log->push_back("input release held"); }
    void stop() override { log->push_back("input stop"); }
  };
  Log log;
  bool fails = false;
  base::Result<std::shared_ptr<InputSender>> start_input_thread(std::uint64_t) override {
    if (fails) return base::fail("no threads left");
    auto sender = std::make_shared<Sender>();
    sender->log = log;
    return sender;
  }
};

struct FakeAudio final : AudioCapture {
  Log log;
  // The sending end of the latest subscription, empty until subscribe runs. A test sends through
  // it to change what the subscriber sees; a second subscribe replaces it.
  std::optional<base::WatchSender<std::optional<std::string>>> status;
  base::Result<std::shared_ptr<AudioSubscription>> subscribe(std::uint64_t, const link::queue::SendHandle&,
                                                             base::Sender<link::crypto::SharedBytes>,
                                                             base::Executor ex) override {
    log->push_back("audio subscribe");
    auto [tx, rx] = base::watch<std::optional<std::string>>(ex, std::nullopt);
    status.emplace(std::move(tx));
    return std::make_shared<AudioSubscription>(AudioSubscription{std::move(rx), nullptr});
  }
  void unsubscribe(AudioSubscription&) override { log->push_back("audio unsubscribe"); }
};

struct FakeMic final : Microphone {
  Log log;
  MicStatus state{proto::MicState::Unsupported, std::nullopt};
  // Built directly over its state because no executor is at hand yet; receivers get theirs in
  // watch_holder. The watched value starts at 0.
  base::WatchSender<std::uint64_t> holder{std::make_shared<base::detail::WatchState<std::uint64_t>>(0)};
  base::Awaitable<MicStatus> probe_microphone(std::uint64_t) override {
    log->push_back("mic probe");
    co_return state;
  }
  // Answers with the status branch of the variant, the same state the probe returns, so no
  // SessionMic comes from here.
  base::Result<std::variant<std::shared_ptr<SessionMic>, MicStatus>> start_microphone(
      std::uint64_t, std::optional<MicStatus>, std::shared_ptr<link::host::MicPacketSlot>, base::Executor) override {
    log->push_back("mic start");
    return state;
  }
  void stop(SessionMic&) override { log->push_back("mic stop"); }
  base::WatchReceiver<std::uint64_t> watch_holder(base::Executor ex) override { return holder.subscribe(ex); }
};

struct FakePower final : KeepAwake {
  Log log;
  bool holds = true;
  base::Awaitable<bool> hold_power_request(bool privacy) override {
    log->push_back(fmt::format("power hold {}", privacy));
    co_return holds;
  }
  void clear_power_request() override { log->push_back("power clear"); }
};

// Handles over a clipboard of the test's own whose reads and writes run at
// once on the caller's thread.
struct FakeClipboard final : Clipboard {
  std::shared_ptr<clipboard::testing::FakeClipboard> local = std::make_shared<clipboard::testing::FakeClipboard>();
  // Must stay declared after local: members are initialised in declaration order, and this one is
  // built from it.
  std::shared_ptr<clipboard::ClipboardSystem> system =
      std::make_shared<clipboard::ClipboardSystem>(clipboard::testing::inline_deps(local, base::system_clock()));
  std::shared_ptr<clipboard::ClipboardHandle> make_handle() override {
    return std::make_shared<clipboard::ClipboardHandle>(system);
  }
};

// Encoder threads that run no pipeline: each records what it was started
// with and, until it is stopped, waits for send budget as a pipeline does.
struct ScriptedEncoders final : EncoderThreads {
  using Body = std::function<void(PipelineShared&)>;
  // Asks for 2^40, an amount meant to keep the wait from being granted. The result is ignored and
  // stop is checked again, so a wait that returns early simply starts over.
  static void wait_for_stop(PipelineShared& p) {
    while (!p.stop) (void)p.rate->wait_for_room(std::uint64_t{1} << 40, p.stop);
  }

  Log log;
  base::Executor join_on;  // where stops join; the test's own executor unless set
  // Fails the spawn after its log entry, so the attempt shows in the log but not in started or
  // running.
  bool refuse = false;
  // Copied into each thread at spawn: a new body applies to threads started later, not to running
  // ones.
  Body body = wait_for_stop;
  // Records in order of starting, kept after their threads stop so a test can still read their
  // flags.
  std::vector<std::shared_ptr<PipelineShared>> started;
  // Shared with the threads, since a detached one may still count itself down after this object is
  // gone.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

  base::Result<std::thread> spawn(pipeline::PipelineStart start) override {
    log->push_back(fmt::format("encoder {} on {}", start.stream, start.screen));
    if (refuse) return base::fail("Resource temporarily unavailable");
    started.push_back(start.shared);
    // Counted before the thread exists, so all_ended can't read 0 between the spawn and the
    // thread's first step.
    ++*running;
    return std::thread([shared = start.shared, body = body, running = running] {
      body(*shared);
      // Counted down after the body: once a thread is joined, running no longer includes it.
      --*running;
    });
  }
  base::Executor blocking() override { return join_on; }

  // Real time, bounded: whether every thread started has ended within 5 s.
  // A dropped session leaves its threads to end on their own, and they wait
  // on the test's clock: a fixture waits for them before the clock goes.
  bool all_ended() const {
    for (int i = 0; i < 5000 && *running != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *running == 0;
  }
};

struct FakeProbe final : DisplayProbe {
  Log log;
  std::vector<DisplayInfo> displays;
  // Set apart from displays: probe_session_start reports displays, list_session_displays reports
  // this.
  SessionDisplays listed;
  base::Awaitable<SessionProbe> probe_session_start() override {
    log->push_back("probe");
    co_return SessionProbe{displays, {proto::Codec::H264}, {}};
  }
  base::Awaitable<std::vector<DisplayInfo>> wait_for_displays(base::Clock&, base::Duration) override {
    co_return std::vector<DisplayInfo>{};
  }
  base::Awaitable<SessionDisplays> list_session_displays() override { co_return listed; }
};

// One display of `width` x 1080 named `name`.
inline DisplayInfo display(std::uint8_t index, std::string name, bool primary = false) {
  // The third value grows with the index, 3840 for index 2, while the size is the same 1920 x 1080
  // for each display.
  return DisplayInfo{index, std::move(name), 1920 * index, 0, 1920, 1080, primary};
}

// Owns one of each fake and ties them to one log. Tests script the fakes here while the session
// holds the same objects through Neighbours.
struct FakeNeighbours {
  Log log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<VirtualDisplayManager> virtual_displays = std::make_shared<VirtualDisplayManager>();
  std::shared_ptr<FakeEnding> ending = std::make_shared<FakeEnding>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<ScriptedEncoders> encoders = std::make_shared<ScriptedEncoders>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();

  Neighbours neighbours(base::Executor ex) {
    // The clipboard is left out because it has no log to write to.
    ending->log = input->log = audio->log = mic->log = power->log = encoders->log = probe->log = log;
    if (!encoders->join_on) encoders->join_on = ex;
    return Neighbours{virtual_displays, ending, input, audio, mic, power, clipboard, encoders, probe};
  }
  // Empties the shared vector in place, so the fakes go on writing to the same log and the next
  // call returns only newer entries.
  std::vector<std::string> take_log() { return std::exchange(*log, {}); }
};

}  // namespace quillet::host::testing
