#include "quillet/app/host/pipeline/bands.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "quillet/base/thread_priority.hpp"

namespace quillet::pipeline {
namespace {

constexpr std::uint32_t kMaxWorkers = 4;
constexpr std::uint32_t kMinBandRows = 128;

// Errors are values here: whatever a band throws becomes one.
base::Result<void> run_caught(const std::function<base::Result<void>(std::size_t)>& band, std::size_t index) {
  try {
    return band(index);
  } catch (...) {
    return base::fail("a scaling thread panicked");
  }
}

}  // namespace

std::uint32_t downscale_worker_count(std::uint32_t logical_processors) {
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

RowCrop band_crop(const BandContext& context, std::uint32_t first_row, std::uint32_t rows) {
  double top = first_row * context.ratio;
  double height = rows * context.ratio;
  double bottom = static_cast<double>(context.source.height);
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

base::Result<void> run_bands(std::size_t count, const std::function<base::Result<void>(std::size_t)>& band) {
  if (count == 0) return {};
  std::vector<std::optional<base::Result<void>>> results(count);
  {
    // Joined on leaving the block, whatever happens: nothing outlives the call.
    std::vector<std::jthread> threads;
    threads.reserve(count - 1);
    for (std::size_t i = 1; i < count; ++i) {
      try {
        threads.emplace_back([&band, &results, i] {
          (void)base::raise_thread_priority();
          results[i] = run_caught(band, i);
        });
      } catch (const std::system_error&) {
        results[i] = run_caught(band, i);  // no thread to be had: the caller does it
      }
    }
    results[0] = run_caught(band, 0);
  }
  for (std::size_t i = 1; i < count; ++i) {
    if (!*results[i]) return std::move(*results[i]);
  }
  return std::move(*results[0]);
}

}  // namespace quillet::pipeline
