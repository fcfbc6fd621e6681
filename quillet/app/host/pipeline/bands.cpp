/*
 * Splits a frame's rows into bands and runs them side by side, band 0 on the calling thread and
 * others on a small set of lasting workers. run publishes the job under the mutex with a new round
 * number, each worker takes the band one above its index, and run returns once the last is done,
 * so the job need only live for that call. Only one thread may call run at a time, because it
 * resets and resizes the shared results outside the lock.
 */
#include "quillet/app/host/pipeline/bands.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "quillet/base/thread_priority.hpp"

namespace quillet::pipeline {
namespace {

constexpr std::uint32_t kMaxWorkers = 4;
constexpr std::uint32_t kMinBandRows = 128;

std::atomic<std::size_t> live_workers{0};

// Errors are values here: whatever a band throws becomes one.
base::Result<void> run_caught(const BandJob& band, std::size_t index) {
  // An exception leaving a worker's function would end the process; as a value it also lets the
  // worker count itself finished.
  try {
    return band(index);
  } catch (...) {
    return base::fail("a scaling thread panicked");
  }
}

}  // namespace

std::uint32_t downscale_worker_count(std::uint32_t logical_processors) {
  // 0, which the standard library gives for an unknown count, still yields one worker.
  return std::clamp(logical_processors / 2, 1u, kMaxWorkers);
}

std::uint32_t downscale_worker_count() {
  static const std::uint32_t workers = downscale_worker_count(std::thread::hardware_concurrency());
  return workers;
}

std::vector<Band> band_plan(std::uint32_t height, std::uint32_t workers) {
  std::uint32_t count = std::max(1u, std::min(height / kMinBandRows, workers));
  std::uint32_t rows = height / count + (height % count != 0 ? 1 : 0);
  std::vector<Band> plan;
  for (std::uint32_t first = 0; first < height; first += rows) {
    plan.push_back({first, std::min(rows, height - first)});
  }
  return plan;
}

std::vector<Band> even_band_plan(std::uint32_t height, std::uint32_t workers) {
  std::uint32_t count = std::max(1u, std::min(height / kMinBandRows, workers));
  std::uint32_t rows = height / count + (height % count != 0 ? 1 : 0);
  // Every band then starts on an even row: 1050 rows for 4 workers give 263, raised to 264, so the
  // bands are 264, 264, 264 and 258.
  rows += rows % 2;
  std::vector<Band> plan;
  for (std::uint32_t first = 0; first < height; first += rows) {
    plan.push_back({first, std::min(rows, height - first)});
  }
  return plan;
}

RowCrop band_crop(const BandContext& context, std::uint32_t first_row, std::uint32_t rows) {
  double top = first_row * context.ratio;
  double height = rows * context.ratio;
  double bottom = static_cast<double>(context.source.height);
  // The last band can reach past the source; one that lies wholly below it gets height 0, which
  // downscale_band takes as nothing to do.
  if (top + height > bottom) height = std::max(bottom - top, 0.0);
  return {top, height};
}

base::Result<void> downscale_band(const BandContext& context, ResampleScratch& scratch, std::uint32_t first_row,
                                  std::span<std::uint8_t> slice) {
  if (context.width == 0) return base::fail("scaling failed: no destination width");
  auto rows = static_cast<std::uint32_t>(slice.size() / (std::size_t{context.width} * 4));
  RowCrop crop = band_crop(context, first_row, rows);
  if (rows == 0 || crop.height <= 0) return {};
  return with_context(resample_catmull_rom(context.source, crop, context.width, rows, slice, scratch),
                      "scaling failed");
}

BandWorkers::BandWorkers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, i] { work(i); });
      live_workers.fetch_add(1);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the caller does those bands
    }
  }
  results_.resize(threads_.size() + 1);
}

BandWorkers::~BandWorkers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    t.join();
    live_workers.fetch_sub(1);
  }
}

std::size_t BandWorkers::live_threads() { return live_workers.load(); }

void BandWorkers::work(std::size_t index) {
  (void)base::raise_thread_priority();
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing round numbers guards against spurious wake-ups and running a round twice. A worker
    // that has a band can't miss its round, because run waits for it.
    wake_.wait(lock, [&] { return stop_ || round_ != seen; });
    if (stop_) break;
    seen = round_;
    const std::size_t band = index + 1;
    if (band >= count_) continue;
    const BandJob& job = *job_;
    lock.unlock();
    auto result = run_caught(job, band);
    lock.lock();
    results_[band] = std::move(result);
    if (--pending_ == 0) finished_.notify_one();
  }
}

base::Result<void> BandWorkers::run(std::size_t count, const BandJob& band) {
  if (count == 0) return {};
  // With 3 threads and 6 bands, 1 to 3 go to workers and 0, 4 and 5 stay here.
  const std::size_t on_workers = std::min(count - 1, threads_.size());
  if (results_.size() < count) results_.resize(count);
  for (auto& r : results_) r.reset();
  if (on_workers > 0) {
    {
      std::lock_guard lock(mutex_);
      job_ = &band;
      count_ = on_workers + 1;
      pending_ = on_workers;
      ++round_;
    }
    wake_.notify_all();
  }
  // Band 0, and those beyond the workers, here meanwhile.
  results_[0] = run_caught(band, 0);
  for (std::size_t i = on_workers + 1; i < count; ++i) results_[i] = run_caught(band, i);
  if (on_workers > 0) {
    std::unique_lock lock(mutex_);
    // Waited for even if a band failed here, since workers still use the caller's job.
    finished_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }
  // The lowest failing band above 0 wins; band 0's result, good or bad, is returned only when the
  // rest succeeded.
  for (std::size_t i = 1; i < count; ++i) {
    if (!*results_[i]) return std::move(*results_[i]);
  }
  return std::move(*results_[0]);
}

}  // namespace quillet::pipeline
