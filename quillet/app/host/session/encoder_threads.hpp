// The host's encoder threads: each runs the encoding pipeline of one stream
// on the process's display captures and encoders.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host {

class SystemEncoderThreads final : public EncoderThreads {
 public:
  // `blocking`: the runtime's blocking workers, where threads are joined.
  explicit SystemEncoderThreads(base::Executor blocking, pipeline::PipelineEnv env = {})
      : blocking_(std::move(blocking)), env_(std::move(env)) {}

  [[nodiscard]] base::Result<std::thread> spawn(pipeline::PipelineStart start) override;
  [[nodiscard]] base::Executor blocking() override { return blocking_; }

 private:
  base::Executor blocking_;
  pipeline::PipelineEnv env_;
};

}  // namespace quillet::host
