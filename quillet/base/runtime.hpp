// The shared asynchronous runtime: an io_context on worker threads for
// network work and session loops, a pool for blocking system work (service
// control, config writes, joining encoders, probing displays), and one for
// clipboard and file work, whose calls may wait long on another program.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/run_on.hpp"

namespace quillet::base {

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 2, std::size_t blocking_workers = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the runtime and joins its threads; tasks still running are dropped.
  ~Runtime();

  [[nodiscard]] Executor executor() { return io_.get_executor(); }
  [[nodiscard]] Executor blocking_executor() { return blocking_.get_executor(); }
  // Clipboard reads and the files served from this computer: a slow
  // clipboard owner or disk holds up only this pool. Its 12 threads start
  // on first use.
  [[nodiscard]] Executor files_executor();

  // The process's runtime, made on first use.
  [[nodiscard]] static Runtime& shared();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> blocking_threads_;  // attached to blocking_
  std::vector<std::thread> threads_;
  std::once_flag files_started_;
  std::unique_ptr<asio::thread_pool> files_;
  std::vector<std::thread> files_threads_;  // attached to files_
};

// Runs `f` on the blocking pool and resumes the caller with its result on the
// caller's own executor. Cancelling the caller doesn't interrupt `f`; the
// caller resumes once `f` has returned. The work runs through run_on on a
// strand of its own, so that a cancellation crossing to the pool can't outlive
// the call nor run beside the work on another pool thread.
template <class F>
Awaitable<std::invoke_result_t<F>> run_blocking(Executor blocking, F f) {
  using R = std::invoke_result_t<F>;
  Executor target = asio::make_strand(blocking);
  auto work = [](F fn) -> Awaitable<R> { co_return fn(); }(std::move(f));
  co_return co_await run_on(std::move(target), std::move(work));
}

}  // namespace quillet::base
