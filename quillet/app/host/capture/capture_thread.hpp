// The thread "quillet-capture-<n>" of one shared capture: opens the display,
// takes changed pictures paced to the fastest subscriber, publishes them, and
// reopens after a failure, until the capture is stopped.
#pragma once

#include <memory>

#include "quillet/app/host/capture/display_backend.hpp"
#include "quillet/app/host/capture/registry.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::capture {

// The thread's whole life; returns once the capture is stopped.
void run_capture_thread(std::shared_ptr<SharedCapture> capture, DisplayBackend& backend, base::Clock& clock);

}  // namespace quillet::capture
