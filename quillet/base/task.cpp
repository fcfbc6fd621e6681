#include "quillet/base/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "quillet/base/log.hpp"

namespace quillet::base {
namespace {
const log::Target kLog{"quillet_base::task"};
}

namespace detail {

struct TaskState {
  TaskState(Executor ex, std::string_view n) : strand(asio::make_strand(ex)), done(ex, 1), name(n) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> finished{false};
  Notifier done;  // closed when the task ends, waking every waiter
  std::string name;
};

struct GroupState {
  explicit GroupState(Executor e) : ex(std::move(e)), emptied(ex, 1) {}

  AbortHandle start(const std::shared_ptr<GroupState>& self, Awaitable<void> body, std::string_view name);
  void child_ended(std::uint64_t id);
  // Refuses new children and hands over the handles of the running ones.
  std::map<std::uint64_t, TaskHandle> stop_starting();

  Executor ex;
  mutable std::mutex mutex;
  bool closing = false;                          // guarded by mutex
  std::uint64_t next_id = 0;                     // guarded by mutex
  std::size_t live = 0;                          // guarded by mutex: started, not ended
  std::map<std::uint64_t, TaskHandle> children;  // guarded by mutex
  Notifier emptied;                              // `live` fell to zero
};

}  // namespace detail

namespace {

using detail::GroupState;
using detail::TaskState;

void cancel_task(const std::shared_ptr<TaskState>& s) {
  if (!s || s->finished.load()) return;
  asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::all); });
}

std::shared_ptr<TaskState> start_task(Executor ex, Awaitable<void> body, std::string_view name) {
  auto state = std::make_shared<TaskState>(ex, name);
  auto& s = *state;
  asio::co_spawn(s.strand, std::move(body),
                 asio::bind_cancellation_slot(
                     s.signal.slot(), asio::bind_executor(s.strand, [state](std::exception_ptr e) {
                       state->finished.store(true);
                       state->done.close();
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& err) {
                         if (err.code() != asio::error::operation_aborted &&
                             err.code() != asio::experimental::error::channel_cancelled) {
                           QLOG_ERROR(kLog, "task {} failed: {}", state->name, err.what());
                         }
                       } catch (const std::exception& err) {
                         QLOG_ERROR(kLog, "task {} failed: {}", state->name, err.what());
                       } catch (...) {
                         QLOG_ERROR(kLog, "task {} failed", state->name);
                       }
                     })));
  return state;
}

// A group's child: leaves the group however the body ends.
Awaitable<void> run_child(std::shared_ptr<GroupState> group, std::uint64_t id, Awaitable<void> body) {
  struct Leave {
    GroupState& group;
    std::uint64_t id;
    ~Leave() { group.child_ended(id); }
  } leave{*group, id};
  co_await std::move(body);
}

Awaitable<void> close_group(std::shared_ptr<GroupState> g) {
  if (!g) co_return;
  g->stop_starting();  // dropping the handles cancels the children
  for (;;) {
    {
      std::lock_guard lock(g->mutex);
      if (g->live == 0) break;
    }
    co_await wait_for(g->emptied);
  }
  g->emptied.try_send(boost::system::error_code{});  // for another close() waiting too
}

}  // namespace

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TaskHandle::cancel() { cancel_task(state_); }

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

Awaitable<void> TaskHandle::wait() const {
  if (!state_ || state_->finished.load()) co_return;
  auto [ec] = co_await state_->done.async_receive(asio::as_tuple(asio::use_awaitable));
  // The channel closes when the task ends; any other outcome is our own cancellation.
  if (ec != asio::experimental::error::channel_closed) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

TaskHandle spawn(Executor ex, Awaitable<void> body, std::string_view name) {
  TaskHandle h;
  h.state_ = start_task(std::move(ex), std::move(body), name);
  return h;
}

void AbortHandle::abort() const { cancel_task(state_.lock()); }

bool AbortHandle::finished() const {
  auto s = state_.lock();
  return !s || s->finished.load();
}

AbortHandle spawn_detached(Executor ex, Awaitable<void> body, std::string_view name) {
  return AbortHandle(start_task(std::move(ex), std::move(body), name));
}

namespace detail {

AbortHandle GroupState::start(const std::shared_ptr<GroupState>& self, Awaitable<void> body, std::string_view name) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    if (closing) return {};
    id = next_id++;
    ++live;
    children.emplace(id, TaskHandle{});  // filled in below; the child may end first
  }
  TaskHandle h = base::spawn(ex, run_child(self, id, std::move(body)), name);
  AbortHandle abort(h.state_);
  std::lock_guard lock(mutex);
  auto it = children.find(id);
  if (it != children.end()) {
    it->second = std::move(h);
  } else if (!closing) {
    h.state_.reset();  // it has ended already: nothing to cancel
  }
  // else: closing took the table before this child was in it; dropping
  // `h` cancels it, and close() waits for it through `live`.
  return abort;
}

void GroupState::child_ended(std::uint64_t id) {
  TaskHandle own;
  bool empty = false;
  {
    std::lock_guard lock(mutex);
    if (auto node = children.extract(id)) own = std::move(node.mapped());
    empty = --live == 0;
  }
  own.state_.reset();  // the task is ending: nothing to cancel
  if (empty) emptied.try_send(boost::system::error_code{});
}

std::map<std::uint64_t, TaskHandle> GroupState::stop_starting() {
  std::lock_guard lock(mutex);
  closing = true;
  return std::exchange(children, {});
}

}  // namespace detail

AbortHandle GroupSpawner::spawn(Awaitable<void> body, std::string_view name) const {
  if (!state_) return {};
  return state_->start(state_, std::move(body), name);
}

TaskGroup::TaskGroup(Executor ex) : state_(std::make_shared<detail::GroupState>(std::move(ex))) {}

TaskGroup::~TaskGroup() {
  if (state_) state_->stop_starting();  // dropping the handles cancels the children
}

Awaitable<void> TaskGroup::close() { return close_group(state_); }

std::size_t TaskGroup::running() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace quillet::base
