// Counts this program's allocations, for benchmarks that report them per
// frame. Linking allocation_count.cpp replaces the global operator new.
#pragma once

namespace quillet::bench {

// Allocations through operator new so far.
long allocations_so_far();

}  // namespace quillet::bench
