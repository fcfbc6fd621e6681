/*
 * Turns events into decisions of the core and carries them out. Each event takes the mutex just
 * long enough to ask the core; the resulting action runs after the mutex is released, since it may
 * start a thread or call out to the privacy release. A broken link leads to a thread that sleeps
 * through the grace time and then asks the core again, with the generation it was given, whether
 * anything is left to do. An ending locks the screen first and releases privacy after it.
 */
#include "quillet/app/host/ending/ending_module.hpp"

#include <thread>

#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"

namespace quillet::host::ending {
namespace {

const base::log::Target kLog{"quillet_lib::host::ending"};
const base::log::Target kLockLog{"quillet_lib::host::ending::imp"};
constexpr const char* kThreadName = "quillet-session-end";

// The thread is detached because nobody joins it, and destroying a joinable std::thread would
// terminate the process. The constructor throws std::system_error when no thread can be started,
// which becomes an error result here.
class OsThreads final : public ThreadSpawner {
 public:
  base::Result<void> spawn(std::string name, std::function<void()> body) override {
    try {
      std::thread([name = std::move(name), body = std::move(body)] {
        base::set_thread_name(name);
        body();
      }).detach();
    } catch (const std::system_error& e) {
      return base::fail("{}", e.what());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<ThreadSpawner> os_threads() { return std::make_shared<OsThreads>(); }

std::shared_ptr<EndingModule> EndingModule::create(EndingParts parts) {
  return std::shared_ptr<EndingModule>(new EndingModule(std::move(parts)));
}

void EndingModule::write(const Decision& d) {
  for (const auto& line : d.lines) {
    if (line.session_id) {
      QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("session_id", *line.session_id)}), "{}", line.text);
    } else {
      QLOG_INFO(kLog, "{}", line.text);
    }
  }
}

// A join has no action of its own. A wait already running sleeps on and finds the controller there
// when it asks the core.
void EndingModule::controller_joined(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  core_.joined(key);
}

void EndingModule::controller_left(std::uint64_t key, bool graceful) {
  Decision d;
  {
    std::lock_guard lock(mutex_);
    d = core_.left(key, graceful, parts_.clock->now());
    write(d);  // under the lock, so that lines keep the decisions' order
  }
  // Outside the lock: release_privacy may run right here, and the mutex should not be held while
  // it does.
  act(d.action);
}

void EndingModule::note_local_input() {
  Decision d;
  {
    std::lock_guard lock(mutex_);
    d = core_.local_input(parts_.clock->now());
  }
  if (d.action.kind == EndAction::Kind::None) return;
  write(d);
  // The caller serves input hooks: even the privacy release goes elsewhere.
  on_thread([self = shared_from_this(), action = d.action] { self->act(action); });
}

void EndingModule::on_exit() {
  Decision d;
  {
    std::lock_guard lock(mutex_);
    d = core_.exit();
  }
  write(d);
  if (d.lock_screen) lock_screen();
}

// When no thread can be started the body is dropped: the warning is all that happens, with no
// retry and no run on the calling thread.
void EndingModule::on_thread(std::function<void()> body) {
  if (auto started = parts_.threads->spawn(kThreadName, std::move(body)); !started) {
    QLOG_WARN(kLog, "can't handle the end of the remote control: {:#}", started.error());
  }
}

void EndingModule::act(EndAction action) {
  switch (action.kind) {
    case EndAction::Kind::None:
      return;
    case EndAction::Kind::ReleasePrivacy:
      if (parts_.release_privacy) parts_.release_privacy();
      return;
    case EndAction::Kind::GraceWait:
      // The captured self keeps the module alive while the detached thread sleeps, even if its
      // owner lets go of it. This is why a module has to be held by a shared_ptr, as `create`
      // arranges.
      on_thread([self = shared_from_this(), g = action.generation] { self->reconnect_wait(g); });
      return;
    case EndAction::Kind::EndNow:
      on_thread([self = shared_from_this()] { self->remote_control_ended(); });
      return;
  }
}

void EndingModule::reconnect_wait(std::uint64_t generation) {
  // Slept without the mutex, so joins, leaves and local input go on being handled and may void
  // this generation meanwhile.
  parts_.clock->sleep_thread_for(kReconnectGrace);
  Decision d;
  {
    std::lock_guard lock(mutex_);
    d = core_.wait_over(generation);
  }
  act(d.action);
}

void EndingModule::remote_control_ended() {
  QLOG_INFO(kLog, "the remote control ended");
  lock_screen();
  if (parts_.release_privacy) parts_.release_privacy();
}

void EndingModule::lock_screen() {
  // A missing callback or screen counts as not locking. The setting is asked for at this moment,
  // so a switch made during the session applies.
  if (!parts_.lock_on_end || !parts_.lock_on_end() || !parts_.screen) return;
  QLOG_INFO(kLockLog, "locking the screen");
  if (auto locked = parts_.screen->lock(); !locked) {
    QLOG_INFO(kLockLog, "can't lock the screen: {:#}", locked.error());
    return;
  }
  const auto deadline = parts_.clock->now() + kLockScreenWait;
  // Asked once before the first sleep, so a lock screen that is up at once costs no wait.
  // Otherwise it is asked every 50 ms until 2 s have passed, about 40 times.
  while (!parts_.screen->locked()) {
    if (parts_.clock->now() >= deadline) {
      QLOG_INFO(kLockLog, "the lock screen didn't show up in time");
      return;
    }
    parts_.clock->sleep_thread_for(kLockScreenPoll);
  }
}

}  // namespace quillet::host::ending
