/*
 * Keeps the controller's table of sessions and ties the life of its relay connection to one
 * handle. start_console builds the shared state, starts the driver task on the relay link, and
 * returns a console state holding that handle. Destroying the handle empties the table, aborts
 * each session's task and then the driver. The table methods shown here take the same mutex and
 * hand entries out by copy or by move, so callers work on them without the lock.
 */
#include "quillet/link/controller/record.hpp"

#include "quillet/base/random.hpp"
#include "quillet/link/controller/server_messages.hpp"

namespace quillet::link::controller {
namespace {

// The callbacks hold the observer by shared pointer, so it lives as long as the link can call it.
// Without an observer both callbacks stay unset.
std::shared_ptr<relay::ControllerLink> make_link(const ControllerConfig& config,
                                                 const std::shared_ptr<console::ConsoleObserver>& observer) {
  relay::StatusSink sink;
  if (observer) sink = [observer](const relay::ServerStatus& s) { observer->server_state(s); };
  auto link = std::make_shared<relay::ControllerLink>(config.server, std::move(sink));
  if (observer) link->on_host_online = [observer](std::uint32_t code) { observer->host_online(code); };
  return link;
}

}  // namespace

// The key is drawn at random for each ControllerShared, so bucket order differs between instances
// and nothing may rely on it.
std::size_t SessionIdHash::operator()(std::uint32_t id) const noexcept {
  // splitmix64's finaliser over the keyed id.
  std::uint64_t z = key ^ (id + 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

// The link is made from the members, because `parts` has already been moved from; `config` and
// `console` must therefore be declared ahead of `relay_link`. `parts.clock` must not be null.
ControllerShared::ControllerShared(Parts parts)
    : runtime(std::move(parts.runtime)),
      config(std::move(parts.config)),
      console(std::move(parts.console)),
      identity(parts.identity),
      relay_link(make_link(*config, console)),
      start_session(std::move(parts.start_session)),
      clock(*parts.clock),
      sessions_(0, SessionIdHash{base::secure_random().next_u64()}) {}

void ControllerShared::insert_session(std::uint32_t sid, SessionEntry entry) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.insert_or_assign(sid, std::move(entry));
}

// Runs `make` under the lock, so a task it starts can't look up or remove its entry before it is
// stored. `make` must not call back into the table.
void ControllerShared::insert_session_with(std::uint32_t sid, const std::function<SessionEntry()>& make) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.insert_or_assign(sid, make());
}

// Returns a copy, which stays usable after another thread removes the entry.
std::optional<SessionEntry> ControllerShared::find_session(std::uint32_t sid) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionEntry> ControllerShared::remove_session(std::uint32_t sid) {
  std::lock_guard lock(sessions_mutex_);
  auto node = sessions_.extract(sid);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Moves the entries out so that the caller can abort and destroy them with the lock released.
std::vector<SessionEntry> ControllerShared::drain_sessions() {
  std::vector<SessionEntry> taken;
  std::lock_guard lock(sessions_mutex_);
  taken.reserve(sessions_.size());
  for (auto& [sid, entry] : sessions_) taken.push_back(std::move(entry));
  sessions_.clear();
  return taken;
}

std::size_t ControllerShared::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

ControllerHandle::~ControllerHandle() {
  // Each session is aborted, then its entry (senders, queues) dropped;
  // the driver goes last, taking the relay connection with it.
  for (auto& entry : shared_->drain_sessions()) {
    entry.task.abort();
    // Destroyed at the end of this turn, not with the drained vector after the loop.
    SessionEntry gone = std::move(entry);
  }
  driver_.abort();
}

std::unique_ptr<ConsoleState> start_console(base::Executor runtime, ConsoleStart start, relay::ConnectContext ctx) {
  auto shared = std::make_shared<ControllerShared>(ControllerShared::Parts{
      runtime, std::move(start.config), std::move(start.observer), start.identity, std::move(start.start_session),
      &ctx.clock});
  auto driver = base::spawn_detached(runtime, relay::run_server_link(shared->relay_link, server_loop(), ctx),
                                     "controller relay link");
  auto state = std::make_unique<ConsoleState>(runtime);
  state->app_info = std::move(start.app_info);
  // Comes after the driver's start, which still needs `shared`.
  state->controller_handle = std::make_shared<ControllerHandle>(std::move(shared), std::move(driver));
  state->requests = std::move(start.requests);
  state->sink = std::move(start.sink);
  state->clipboard_hook = std::move(start.clipboard_hook);
  return state;
}

// Returns at once. The clock is captured by reference and has to outlive the delay.
void delayed_abort(base::Executor runtime, base::AbortHandle task, base::Clock& clock) {
  base::spawn_detached(
      runtime,
      [task = std::move(task), &clock]() -> base::Awaitable<void> {
        co_await clock.sleep_for(kDelayedAbort);
        task.abort();
      },
      "delayed abort");
}

}  // namespace quillet::link::controller
