// Resizing a picture in horizontal bands, one per worker thread, so that a
// large capture reaches the coded size within a frame's time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <span>
#include <vector>

#include "quillet/app/host/pipeline/resampler.hpp"
#include "quillet/base/error.hpp"

namespace quillet::pipeline {

// Half the logical processors, 1 to 4 (1 when none are reported).
[[nodiscard]] std::uint32_t downscale_worker_count(std::uint32_t logical_processors);
// This machine's, worked out once per process.
[[nodiscard]] std::uint32_t downscale_worker_count();

// Destination rows [first_row, first_row + rows).
struct Band {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const Band&, const Band&) = default;
};

// A destination `height` rows high cut for `workers`: P = max(1,
// min(height / 128, workers)) bands of ceil(height / P) rows, the last one
// shorter. Bands have at least 128 rows, so small pictures stay on one thread.
[[nodiscard]] std::vector<Band> band_plan(std::uint32_t height, std::uint32_t workers);

// band_plan with bands of an even number of rows (the last one excepted),
// so that each band holds whole 4:2:0 chroma rows.
[[nodiscard]] std::vector<Band> even_band_plan(std::uint32_t height, std::uint32_t workers);

struct BandContext {
  std::uint32_t width = 0;  // destination width
  double ratio = 0;         // source height / destination height
  SourceImage source;
};

// The source rows behind destination rows [first_row, first_row + rows):
// top first_row × ratio, height rows × ratio, clipped at the picture's bottom.
[[nodiscard]] RowCrop band_crop(const BandContext& context, std::uint32_t first_row, std::uint32_t rows);

// Resizes one band into `slice` (its rows × width × 4 bytes). Errors carry
// "scaling failed".
[[nodiscard]] base::Result<void> downscale_band(const BandContext& context, ResampleScratch& scratch,
                                                std::uint32_t first_row, std::span<std::uint8_t> slice);

using BandJob = std::function<base::Result<void>(std::size_t)>;

// Threads that resize bands beside the caller, started once and kept until
// dropped: starting and joining them for every frame would cost more than
// the resize. One object serves one caller at a time.
class BandWorkers {
 public:
  // `threads` workers beside the caller (those the system refuses are done
  // by the caller instead), each above normal priority.
  explicit BandWorkers(std::size_t threads);
  // Stops the workers and waits for them.
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  // Runs band(0) on the calling thread and band(1) … band(count - 1) each on
  // a worker (beyond the workers, on the caller), and waits for them all.
  // The result is the first failed band's error among 1 … count - 1 in
  // order ("a scaling thread panicked" for one that threw), else band 0's.
  [[nodiscard]] base::Result<void> run(std::size_t count, const BandJob& band);

  [[nodiscard]] std::size_t threads() const { return threads_.size(); }
  // Worker threads started and not yet joined in the process, for checking
  // that none is left behind.
  [[nodiscard]] static std::size_t live_threads();

 private:
  void work(std::size_t index);

  std::mutex mutex_;
  std::condition_variable wake_;      // a job for the workers, or stop
  std::condition_variable finished_;  // the last worker's band is done
  const BandJob* job_ = nullptr;      // guarded by mutex_; set while a run lasts
  std::uint64_t round_ = 0;           // guarded by mutex_; counts runs
  std::size_t count_ = 0;             // guarded by mutex_; bands of the run
  std::size_t pending_ = 0;           // guarded by mutex_; worker bands not yet done
  bool stop_ = false;                 // guarded by mutex_
  std::vector<std::optional<base::Result<void>>> results_;  // slot i written by worker i - 1
  std::vector<std::thread> threads_;
};

}  // namespace quillet::pipeline
