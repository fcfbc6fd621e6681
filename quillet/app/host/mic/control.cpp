/*
 * Hands one virtual microphone to one session at a time and runs a thread for each start. A start
 * claims the holder, wires a packet queue and a state watch to a new thread, and passes that
 * thread its predecessor to join before playout begins. Stopping only raises a flag and frees the
 * holder, so the join falls to the next start, or to the destructor. Where both locks are needed,
 * thread_mutex_ is taken before holder_mutex_.
 */
#include "quillet/app/host/mic/control.hpp"

#include <system_error>

#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/thread_name.hpp"

namespace quillet::mic {
namespace {

const base::log::Target kControlLog{"quillet_lib::host::mic"};
const base::log::Target kLookupLog{"quillet_lib::host::mic::pulse"};

base::log::Fields session_fields(std::uint64_t id) { return base::log::Fields{base::log::field("session_id", id)}; }

}  // namespace

// The panic flag is read after the join, when the body can no longer change it.
void join_thread(MicThread& thread) {
  if (thread.stop) thread.stop->store(true);
  if (thread.handle.joinable()) thread.handle.join();
  if (thread.panicked && thread.panicked->load()) QLOG_WARN(kControlLog, "microphone thread panicked");
}

base::Result<std::thread> start_system_thread(std::function<void()> body) {
  try {
    // The std::thread constructor throws when the system refuses a thread; here that becomes an
    // error holding just the code's text.
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return base::fail("{}", e.code().message());
  }
}

MicControl::MicControl(MicDeps deps)
    : deps_(std::move(deps)),
      holder_version_(std::make_shared<base::detail::WatchState<std::uint64_t>>(std::uint64_t{0})) {
  if (!deps_.playout) {
    VirtualMicDevices* devices = deps_.devices;
    // Captures the device pointer rather than `this`, since each microphone thread runs its own
    // copy of this function. The devices must outlive those threads.
    deps_.playout = [devices](base::Receiver<Bytes> packets, std::shared_ptr<std::atomic<bool>> stop,
                              base::WatchSender<MicStatus> state) {
      run_virtual_microphone(PlayoutParts{std::move(packets), std::move(stop), std::move(state), devices});
    };
  }
}

MicControl::~MicControl() {
  std::lock_guard lock(thread_mutex_);
  // Joining the newest is enough for a chain of starts: its body has joined the one before it.
  if (thread_) join_thread(*thread_);
}

void MicControl::set_holder(std::optional<std::uint64_t> id) {
  {
    std::lock_guard lock(holder_mutex_);
    holder_ = id;
  }
  holder_version_.modify([](std::uint64_t& v) { ++v; });
}

std::optional<std::uint64_t> MicControl::holder() const {
  std::lock_guard lock(holder_mutex_);
  return holder_;
}

base::WatchReceiver<std::uint64_t> MicControl::watch_holder(base::Executor ex) const {
  return holder_version_.subscribe(std::move(ex));
}

MicControl::Started MicControl::start_microphone(std::uint64_t session_id, std::optional<MicStatus> last_sent,
                                                 std::shared_ptr<link::host::MicPacketSlot> packets,
                                                 base::Executor ex) {
  std::lock_guard thread_lock(thread_mutex_);
  {
    std::unique_lock lock(holder_mutex_);
    // Any holder refuses the start, even the same session: it has to stop its microphone first.
    if (holder_) return {nullptr, {proto::MicState::Busy, std::nullopt}};
    holder_ = session_id;
  }
  // Bumped after holder_mutex_ is released, so that lock is never held while watchers are
  // notified.
  holder_version_.modify([](std::uint64_t& v) { ++v; });

  auto [tx, rx] = base::channel<Bytes>(base::plain_thread_executor(), link::host::kMicQueue);
  packets->set(std::move(tx));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  auto [state_tx, state_rx] =
      base::watch<MicStatus>(ex, last_sent.value_or(MicStatus{proto::MicState::Preparing, std::nullopt}));
  // Shared with the new thread, so that a thread that never starts leaves
  // the previous one here to be joined.
  auto previous = std::make_shared<std::optional<MicThread>>(std::exchange(thread_, std::nullopt));
  // std::function needs a copyable closure, so the move-only thread handle sits behind a shared
  // pointer, as do the queue's receiver and the state's sender.
  auto body = [previous, packets_rx = std::make_shared<base::Receiver<Bytes>>(std::move(rx)), stop, panicked,
               state = std::make_shared<std::optional<base::WatchSender<MicStatus>>>(std::move(state_tx)),
               playout = deps_.playout]() {
    base::set_thread_name("quillet-mic");
    try {
      if (*previous) join_thread(**previous);
      previous->reset();
      // The session may have turned the microphone off while the join above was waiting; playout
      // is then skipped.
      if (!stop->load()) playout(std::move(*packets_rx), stop, std::move(**state));
    } catch (...) {
      // An exception leaving a std::thread's function would end the process. The flag keeps the
      // fact until join_thread logs it.
      panicked->store(true);
    }
    state->reset();  // the session sees the microphone's end
  };
  auto started = deps_.start_thread(body);
  if (!started) {
    QLOG_WARN(kControlLog, "can't start the microphone thread: {}", started.error().chain_text());
    // Undoes the claim: the slot lets go of the new queue and the holder is freed, which bumps the
    // version a second time.
    packets->clear();
    set_holder(std::nullopt);
    // The previous thread still stops; joining it may take a while.
    boost::asio::post(deps_.blocking, [previous] {
      if (*previous) join_thread(**previous);
    });
    return {nullptr, {proto::MicState::Failed, std::nullopt}};
  }
  // The stop flag is shared by this slot, the thread and the SessionMic below, so either side can
  // end playout.
  thread_ = MicThread{stop, std::move(*started), panicked};
  QLOG_INFO_F(kControlLog, session_fields(session_id), "the controller's microphone is on");
  auto mic = std::make_shared<SessionMic>(SessionMic{std::move(packets), std::move(stop), std::move(state_rx), session_id});
  // The thread may have reported already, so this can be newer than the starting state.
  MicStatus now = mic->state.borrow();
  return {std::move(mic), std::move(now)};
}

void MicControl::stop(SessionMic& mic) {
  mic.stop->store(true);
  mic.packets->clear();
  bool was_holder = false;
  {
    std::lock_guard lock(holder_mutex_);
    // A stop from a session that isn't the holder leaves the holder and its version alone.
    if (holder_ == mic.session_id) {
      holder_.reset();
      was_holder = true;
    }
  }
  if (was_holder) holder_version_.modify([](std::uint64_t& v) { ++v; });
  QLOG_INFO_F(kControlLog, session_fields(mic.session_id), "the controller's microphone is off");
}

base::Awaitable<MicStatus> MicControl::probe_microphone(std::uint64_t session_id) {
  // With session 1 holding, a probe by 2 is told Busy without touching the devices, while a probe
  // by 1 goes on to the look-up.
  if (const auto h = holder(); h && *h != session_id) co_return MicStatus{proto::MicState::Busy, std::nullopt};
  try {
    co_return co_await base::run_blocking(deps_.blocking, [this] { return look_for_virtual_microphone(); });
  } catch (const std::exception& e) {
    co_return MicStatus{proto::MicState::Failed, std::string(e.what())};
  }
}

// The order decides the answer: a failed look-up comes first, then devices found, and only when
// they are missing is setup asked about. NoDevice therefore means missing with no known obstacle
// to making them.
MicStatus MicControl::look_for_virtual_microphone() {
  auto found = deps_.devices->find();
  if (!found) {
    QLOG_WARN(kLookupLog, "can't look for the virtual microphone: {:#}", found.error());
    return {proto::MicState::Failed, found.error().chain_text()};
  }
  if (*found) return {proto::MicState::Ready, std::nullopt};
  if (auto why = deps_.devices->setup_unavailable()) return {proto::MicState::SetupFailed, std::move(*why)};
  return {proto::MicState::NoDevice, std::nullopt};
}

}  // namespace quillet::mic
