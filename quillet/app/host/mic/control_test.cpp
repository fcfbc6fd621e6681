/*
 * Drives MicControl with real threads but a scripted playout and fake devices. Script's body logs
 * when each thread begins and ends and how many packets it heard, and the tests wait for those
 * events instead of sleeping. Work meant for the blocking executor goes to the fixture's
 * io_context, so it happens only when a test runs that context. Together the tests cover who holds
 * the microphone, the order in which threads replace each other, threads that end or fail to
 * start, and the look-up's answers.
 */
#include "quillet/app/host/mic/control.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::mic {
namespace {

using namespace std::chrono_literals;

// Microphone threads that say when they begin and end, and what they heard.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  // None makes the threads report nothing, which leaves the state that start_microphone gave them
  // visible.
  std::optional<MicStatus> first_state = MicStatus{proto::MicState::Ready, std::nullopt};
  // Threads count from 1, so 0 means none throws.
  int throw_in = 0;  // the thread that throws at its end
  // Bumped without the mutex: a new thread joins the one before it before its playout runs.
  int next = 0;

  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  // Waits (bounded) until `e` happened.
  bool saw(const std::string& e) {
    // Searches the whole history, so an event that came before the call counts too.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return events;
  }

  PlayoutBody body() {
    return [this](base::Receiver<Bytes> packets, std::shared_ptr<std::atomic<bool>> stop,
                  base::WatchSender<MicStatus> state) {
      const int n = ++next;
      // Reported before the "began" event, so a test that has seen the event can read the state at
      // once.
      if (first_state) set_mic_state(state, *first_state);
      add("began " + std::to_string(n));
      int heard = 0;
      while (!stop->load()) {
        // Short waits let the loop notice the stop flag within about 5 ms even when no packet
        // comes.
        auto p = packets.recv_until(base::system_clock(), base::system_clock().now() + 5ms);
        if (p) ++heard;
        // A timeout goes round again; only the end of the queue leaves the loop without the stop
        // flag.
        if (!p && p.error() == base::RecvEnd::ended) break;
      }
      add("ended " + std::to_string(n) + " after " + std::to_string(heard));
      // Thrown after "ended" is recorded, so the event list looks the same as for a thread that
      // returns normally.
      if (throw_in == n) throw std::runtime_error("boom");
    };
  }
};

// An error wins over `present`, as a real look-up that failed couldn't say what is there. `finds`
// lets a test prove that no look-up took place.
struct FakeLookup final : VirtualMicDevices {
  base::Result<std::optional<VirtualMicEndpoints>> find() override {
    ++finds;
    if (error) return base::fail("{}", *error);
    if (!present) return std::nullopt;
    return VirtualMicEndpoints{};
  }
  base::Result<std::unique_ptr<RenderStream>> open(const VirtualMicEndpoints&) override { return base::fail("no"); }
  std::optional<std::string> setup_unavailable() override { return unavailable; }
  base::Result<void> set_up() override { return {}; }
  int finds = 0;
  bool present = false;
  std::optional<std::string> error, unavailable;
};

struct ControlTest : ::testing::Test {
  MicControl& control(ThreadStarter starter = start_system_thread) {
    // The context doubles as the blocking executor, so a posted look-up or join stays queued until
    // io runs.
    made.emplace(MicDeps{&devices, io.get_executor(), script.body(), std::move(starter)});
    return *made;
  }
  MicStatus probe(std::uint64_t session) {
    auto f = boost::asio::co_spawn(io, made->probe_microphone(session), boost::asio::use_future);
    // A context that ran out of work stays stopped, and run() would return at once without this.
    // After the run the future is ready, so get() doesn't wait.
    io.restart();
    io.run();
    return f.get();
  }
  std::shared_ptr<link::host::MicPacketSlot> slot() { return std::make_shared<link::host::MicPacketSlot>(); }

  boost::asio::io_context io;
  Script script;
  FakeLookup devices;
  // Declared last so that it is destroyed first: its destructor joins the microphone thread, which
  // still uses the script above.
  std::optional<MicControl> made;
};

const MicStatus kBusy{proto::MicState::Busy, std::nullopt};
const MicStatus kPreparing{proto::MicState::Preparing, std::nullopt};
const MicStatus kReady{proto::MicState::Ready, std::nullopt};

TEST_F(ControlTest, OneSessionHoldsTheMicrophoneAndTheNextThreadWaitsForTheLast) {
  script.first_state.reset();  // threads that report nothing: the starting states show
  auto& mic = control();
  auto holder = mic.watch_holder(io.get_executor());
  auto first = mic.start_microphone(1, std::nullopt, slot(), io.get_executor());
  ASSERT_TRUE(first.mic);
  EXPECT_EQ(first.state, kPreparing) << "no state sent before";
  ASSERT_TRUE(script.saw("began 1"));
  link::host::deliver_mic_packet(*first.mic->packets, Bytes{1});

  auto second_slot = slot();
  // The refused session offers kReady as its last state, yet must get Busy back, not an echo of
  // it.
  const auto busy = mic.start_microphone(2, kReady, second_slot, io.get_executor());
  EXPECT_FALSE(busy.mic);
  EXPECT_EQ(busy.state, kBusy);
  EXPECT_EQ(probe(2), kBusy);
  EXPECT_EQ(devices.finds, 0);
  EXPECT_EQ(probe(1), (MicStatus{proto::MicState::NoDevice, std::nullopt})) << "the holder's own probe looks";
  EXPECT_EQ(devices.finds, 1);

  const auto version = holder.version();
  mic.stop(*first.mic);
  EXPECT_FALSE(mic.holder());
  EXPECT_GT(holder.version(), version);
  link::host::deliver_mic_packet(*first.mic->packets, Bytes{2});  // dropped: the microphone is off
  const auto second = mic.start_microphone(2, kBusy, second_slot, io.get_executor());
  ASSERT_TRUE(second.mic);
  EXPECT_EQ(second.state, kBusy) << "it starts from what the session last sent";
  EXPECT_EQ(mic.holder(), 2u);
  ASSERT_TRUE(script.saw("began 2"));
  // The order is the proof: thread 1 has ended before thread 2 begins. It heard one packet of the
  // two delivered, since the second came after the stop.
  EXPECT_EQ(script.taken(), (std::vector<std::string>{"began 1", "ended 1 after 1", "began 2"}));

  // Off and on at once: the new thread joins the old one before it begins.
  mic.stop(*second.mic);
  const auto third = mic.start_microphone(2, kReady, second_slot, io.get_executor());
  ASSERT_TRUE(third.mic);
  ASSERT_TRUE(script.saw("began 3"));
  // The events now run began 1, ended 1, began 2, ended 2, began 3, so index 3 is the second
  // thread's end, ahead of the third's beginning.
  EXPECT_EQ(script.taken().at(3), "ended 2 after 0");
}

TEST_F(ControlTest, AThreadThatEndsOnItsOwnKeepsTheMicrophoneUntilItIsTurnedOff) {
  base::testing::LogCapture logs("quillet_lib::host::mic=warn");
  script.first_state = MicStatus{proto::MicState::Failed, "Opus: out of memory"};
  script.throw_in = 1;
  auto& mic = control();
  auto first = mic.start_microphone(1, std::nullopt, slot(), io.get_executor());
  ASSERT_TRUE(first.mic);
  ASSERT_TRUE(script.saw("began 1"));
  EXPECT_EQ(first.mic->state.borrow(), *script.first_state) << "the thread's first change";
  mic.stop(*first.mic);
  ASSERT_TRUE(script.saw("ended 1 after 0"));
  auto again = mic.start_microphone(1, std::nullopt, slot(), io.get_executor());
  ASSERT_TRUE(script.saw("began 2"));
  // Thread 2 logs the warning as it joins thread 1, before its own playout, so having seen "began
  // 2" is enough to count it.
  EXPECT_EQ(logs.lines_with("microphone thread panicked").size(), 1u);

  // The thread ends (its queue's senders gone) while the session still wants it.
  again.mic->packets->clear();
  ASSERT_TRUE(script.saw("ended 2 after 0"));
  EXPECT_EQ(mic.holder(), 1u);
  EXPECT_EQ(mic.start_microphone(2, std::nullopt, slot(), io.get_executor()).state, kBusy);
  mic.stop(*again.mic);
  EXPECT_FALSE(mic.holder());
}

TEST_F(ControlTest, AThreadThatCantStartFailsAndLeavesNothingHeld) {
  base::testing::LogCapture logs("quillet_lib::host::mic=warn");
  bool refuse = false;
  // Captures `refuse` by reference, so the test can switch failures on and off between starts of
  // the same control.
  auto& mic = control([&](std::function<void()> body) -> base::Result<std::thread> {
    if (refuse) return base::fail("Resource temporarily unavailable");
    return start_system_thread(std::move(body));
  });
  auto first = mic.start_microphone(1, std::nullopt, slot(), io.get_executor());
  ASSERT_TRUE(first.mic);
  ASSERT_TRUE(script.saw("began 1"));
  mic.stop(*first.mic);
  refuse = true;
  auto packets = slot();
  const auto refused = mic.start_microphone(1, kReady, packets, io.get_executor());
  EXPECT_FALSE(refused.mic);
  EXPECT_EQ(refused.state, (MicStatus{proto::MicState::Failed, std::nullopt}));
  EXPECT_EQ(logs.lines_with("can't start the microphone thread: Resource temporarily unavailable").size(), 1u);
  // The failed start had already claimed the microphone for session 1; this shows the claim was
  // given back.
  EXPECT_FALSE(mic.holder());
  io.restart();
  io.run();  // the previous thread is joined off the caller's thread
  EXPECT_TRUE(script.saw("ended 1 after 0"));
  refuse = false;
  // Another session can start after the failure. Nothing stops this thread explicitly: the
  // control's destructor raises its flag and joins it.
  EXPECT_TRUE(mic.start_microphone(2, std::nullopt, slot(), io.get_executor()).mic);
}

TEST_F(ControlTest, TheLookUpSaysWhatIsThere) {
  base::testing::LogCapture logs("quillet_lib::host::mic=warn");
  auto& mic = control();
  EXPECT_EQ(mic.look_for_virtual_microphone(), (MicStatus{proto::MicState::NoDevice, std::nullopt}));
  devices.present = true;
  EXPECT_EQ(mic.look_for_virtual_microphone(), kReady);
  devices.present = false;
  devices.unavailable = "no sound server modules";
  EXPECT_EQ(mic.look_for_virtual_microphone(), (MicStatus{proto::MicState::SetupFailed, "no sound server modules"}));
  // `unavailable` is still set, so this also shows that a look-up error is reported ahead of the
  // setup text. It goes through the probe, which reaches the look-up because nobody holds the
  // microphone.
  devices.error = "can't connect to the sound server: Connection refused";
  EXPECT_EQ(probe(1), (MicStatus{proto::MicState::Failed, *devices.error}));
  EXPECT_EQ(logs.lines_with("can't look for the virtual microphone: can't connect").size(), 1u);
}

}  // namespace
}  // namespace quillet::mic
