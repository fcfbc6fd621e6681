// The process's one virtual microphone, shared between desktop sessions:
// the first session that turns it on holds it and others are told it is
// busy; each start runs a new microphone thread that first stops and joins
// the one before it, so two never use the device at once. Packets reach the
// thread through the session's packet slot, never waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "quillet/app/host/mic/playout.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/link/host/mic_slot.hpp"

namespace quillet::mic {

// The newest microphone thread: kept after it ended, until the next start.
struct MicThread {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread handle;
  std::shared_ptr<std::atomic<bool>> panicked;  // set when its body threw
};
// Sets the thread's stop flag and waits for its end.
void join_thread(MicThread& thread);

// A session's microphone while it is on.
struct SessionMic {
  std::shared_ptr<link::host::MicPacketSlot> packets;
  std::shared_ptr<std::atomic<bool>> stop;
  base::WatchReceiver<MicStatus> state;  // closed once the thread has ended
  std::uint64_t session_id = 0;
};

// What the microphone thread runs once the previous one has ended.
using PlayoutBody = std::function<void(base::Receiver<Bytes>, std::shared_ptr<std::atomic<bool>>,
                                       base::WatchSender<MicStatus>)>;
// Starts a thread; the system's text when it can't.
using ThreadStarter = std::function<base::Result<std::thread>(std::function<void()>)>;
[[nodiscard]] base::Result<std::thread> start_system_thread(std::function<void()> body);

struct MicDeps {
  VirtualMicDevices* devices = nullptr;
  base::Executor blocking;  // for look-ups and joins that mustn't hold a runtime thread
  PlayoutBody playout;      // none: run_virtual_microphone on `devices`
  ThreadStarter start_thread = start_system_thread;
};

class MicControl {
 public:
  explicit MicControl(MicDeps deps);
  // Stops and joins the newest thread.
  ~MicControl();
  MicControl(const MicControl&) = delete;
  MicControl& operator=(const MicControl&) = delete;

  struct Started {
    std::shared_ptr<SessionMic> mic;  // none: busy, or the thread didn't start
    MicStatus state;                  // what to tell the controller now
  };
  // `last_sent`: the state the session last told its controller, the new
  // thread's starting state (Preparing when none), so that its first change
  // is a real one.
  [[nodiscard]] Started start_microphone(std::uint64_t session_id, std::optional<MicStatus> last_sent,
                                         std::shared_ptr<link::host::MicPacketSlot> packets, base::Executor ex);
  // Doesn't wait for the thread: the next start joins it.
  void stop(SessionMic& mic);
  // The state to report while this session's microphone is off.
  [[nodiscard]] base::Awaitable<MicStatus> probe_microphone(std::uint64_t session_id);
  // Blocking: the devices' look-up.
  [[nodiscard]] MicStatus look_for_virtual_microphone();
  // Bumped whenever the microphone changes hands.
  [[nodiscard]] base::WatchReceiver<std::uint64_t> watch_holder(base::Executor ex) const;
  [[nodiscard]] std::optional<std::uint64_t> holder() const;

 private:
  void set_holder(std::optional<std::uint64_t> id);

  MicDeps deps_;
  std::mutex thread_mutex_;          // the thread slot; held through a whole start
  std::optional<MicThread> thread_;  // guarded by thread_mutex_
  mutable std::mutex holder_mutex_;
  std::optional<std::uint64_t> holder_;  // guarded by holder_mutex_
  base::WatchSender<std::uint64_t> holder_version_;
};

}  // namespace quillet::mic
