// Resizing a picture in horizontal bands, one per worker thread, so that a
// large capture reaches the coded size within a frame's time.
#pragma once

#include <cstdint>
#include <functional>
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

// Runs band(0) on the calling thread and band(1) … band(count - 1) each on a
// thread of its own, above normal priority, and waits for them all. The
// result is the first failed band's error among 1 … count - 1 in order ("a
// scaling thread panicked" for one that threw), else band 0's result.
[[nodiscard]] base::Result<void> run_bands(std::size_t count,
                                           const std::function<base::Result<void>(std::size_t)>& band);

}  // namespace quillet::pipeline
