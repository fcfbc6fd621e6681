/*
 * Starts a std::thread on the pipeline entry with the stored environment, and turns a refused
 * thread into a failed Result.
 */
#include "quillet/app/host/session/encoder_threads.hpp"

#include <system_error>

namespace quillet::host {

base::Result<std::thread> SystemEncoderThreads::spawn(pipeline::PipelineStart start) {
  start.env = env_;
  try {
    return std::thread(pipeline::pipeline_thread_entry, std::move(start));
  } catch (const std::system_error& e) {
    return base::fail("{}", e.what());
  }
}

}  // namespace quillet::host
