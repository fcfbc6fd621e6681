#include "quillet/base/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "quillet/base/log.hpp"

namespace quillet::base {
namespace {
const log::Target kLog{"quillet_base::task"};
}

struct TaskHandle::State {
  State(Executor ex, std::string_view n) : strand(asio::make_strand(ex)), done(ex, 1), name(n) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> finished{false};
  Notifier done;  // closed when the task ends, waking every waiter
  std::string name;
};

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TaskHandle::cancel() {
  if (!state_ || state_->finished.load()) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
}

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
  h.state_ = std::make_shared<TaskHandle::State>(ex, name);
  auto& s = *h.state_;
  asio::co_spawn(s.strand, std::move(body),
                 asio::bind_cancellation_slot(
                     s.signal.slot(), asio::bind_executor(s.strand, [state = h.state_](std::exception_ptr e) {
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
  return h;
}

}  // namespace quillet::base
