#include "quillet/base/runtime.hpp"

#include <fmt/format.h>

#include "quillet/base/channel.hpp"
#include "quillet/base/thread_name.hpp"

namespace quillet::base {

Runtime::Runtime(std::size_t workers, std::size_t blocking_workers)
    : work_(io_.get_executor()), blocking_(0) {
  // The pool runs on threads of our own, so that every one of them is named.
  for (std::size_t i = 0; i < blocking_workers; ++i) {
    blocking_threads_.emplace_back([this] {
      set_thread_name("quillet-blocking");
      blocking_.attach();
    });
  }
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      set_thread_name(fmt::format("quillet-worker-{}", i));
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  for (auto& t : blocking_threads_) t.join();
  blocking_.join();
  if (files_) {
    files_->stop();
    for (auto& t : files_threads_) t.join();
    files_->join();
  }
}

Executor Runtime::files_executor() {
  // 3 clipboard reads that may hang on their owner, and the files served.
  constexpr std::size_t kFilesWorkers = 12;
  std::call_once(files_started_, [this] {
    files_ = std::make_unique<asio::thread_pool>(0);
    for (std::size_t i = 0; i < kFilesWorkers; ++i) {
      files_threads_.emplace_back([this] {
        set_thread_name("quillet-files");
        files_->attach();
      });
    }
  });
  return files_->get_executor();
}

Executor plain_thread_executor() {
  static auto* io = new asio::io_context;  // never destroyed: see the declaration
  return io->get_executor();
}

Runtime& Runtime::shared() {
  static Runtime runtime;
  return runtime;
}

}  // namespace quillet::base
