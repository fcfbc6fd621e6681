// Until the session's video streams encode: each slot holds the shared
// record its stream's pipeline will use, following the view, with no thread.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host::standin {

class ViewOnlyVideo final : public VideoStreams {
 public:
  base::Awaitable<base::Result<bool>> start_pipelines(PipelineSlots& slots, const std::vector<StreamView>& old_view,
                                                     const std::vector<StreamView>& view,
                                                     proto::QualitySettings quality) override;
  void update_pipeline_settings(PipelineShared& pipeline, proto::QualitySettings settings) override;
  base::Awaitable<void> stop_pipeline(std::shared_ptr<PipelineShared> pipeline) override;
};

}  // namespace quillet::host::standin
