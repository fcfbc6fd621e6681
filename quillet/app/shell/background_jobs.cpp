#include "quillet/app/shell/background_jobs.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quillet::shell {

void BackgroundJobs::start(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // The threads of jobs that have ended go first, so that a long run keeps
  // only those still at work.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = jobs_.erase(it);
  }
  Job& entry = jobs_.emplace_back();
  try {
    entry.thread = std::thread([this, &entry, job = std::move(job)] {
      job();
      std::lock_guard ended(mutex_);
      entry.done = true;
    });
  } catch (const std::system_error&) {
    std::fputs("fatal: failed to spawn thread\n", stderr);
    std::abort();
  }
}

void BackgroundJobs::join() {
  std::list<Job> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running.splice(running.end(), jobs_);
  }
  for (Job& job : running) job.thread.join();
}

}  // namespace quillet::shell
