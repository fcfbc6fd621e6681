/*
 * Decides whether a controller's input comes too late to inject. An input's offset, local elapsed
 * time minus its timestamp, is compared with a reference carried over from the observation before,
 * and both reference and time are then stored for the next. Calls therefore depend on their order,
 * and callers on several threads need a lock around them.
 */
#include "quillet/link/host/clock.hpp"

#include "quillet/base/log.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host::clock"};

std::uint64_t micros_between(base::TimePoint from, base::TimePoint to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// a - b, read as a signed distance on the 2^64 circle.
std::int64_t signed_distance(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); }

}  // namespace

bool InputClock::observe(std::uint64_t t_us, base::TimePoint now) {
  // May wrap below zero: 1,000 us elapsed and a stamp of 5,000 give 2^64 - 4,000, which
  // signed_distance still reads correctly.
  const std::uint64_t offset = micros_between(epoch_, now) - t_us;
  std::uint64_t reference = offset;
  if (last_observed_) {
    // After 100 ms the reference may rise by 100 us; a lower offset replaces it at once.
    const std::uint64_t allowed = base_offset_us_ + micros_between(*last_observed_, now) / 1000;
    if (signed_distance(allowed, offset) < 0) reference = allowed;
  }
  bool late = false;
  if (signed_distance(offset, reference) > kLateInputUs) {
    const base::TimePoint since = late_since_.value_or(now);
    // Exactly 5 s into a run is still late; the first late input after that resynchronizes and is
    // let through.
    if (now - since <= kLateRunLimit) {
      late_since_ = since;
      late = true;
    } else {
      QLOG_WARN(kLog, "input has been arriving late for {}s, the network path got slower: resynchronizing",
                std::chrono::duration_cast<std::chrono::seconds>(kLateRunLimit).count());
      reference = offset;
      late_since_.reset();
    }
  } else {
    late_since_.reset();
  }
  // Stored for late input too, so the reference keeps its slow rise during a late run.
  base_offset_us_ = reference;
  last_observed_ = now;
  return late;
}

}  // namespace quillet::link::host
