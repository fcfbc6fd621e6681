/*
 * Keeps a session's pipeline slots in step with its view by comparing the old view with the new
 * one, position by position, and changes only the shared records, starting no thread itself.
 */
#include "quillet/app/host/session/standin/video_standin.hpp"

namespace quillet::host::standin {

base::Awaitable<base::Result<bool>> ViewOnlyVideo::start_pipelines(PipelineSlots& slots,
                                                                   const std::vector<StreamView>& old_view,
                                                                   const std::vector<StreamView>& view,
                                                                   proto::QualitySettings quality) {
  bool changed = old_view.size() != view.size();
  // Runs only when the sizes match, which keeps old_view[i] in range.
  for (std::size_t i = 0; i < view.size() && !changed; ++i) changed = old_view[i].display != view[i].display;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Going from [0:1080, 1:720] to [0:720] keeps slot 0 with new settings, stops slot 1 and
    // leaves it empty, and returns true because the sizes differ.
    const bool kept = i < view.size() && i < old_view.size() && slots[i] && old_view[i].display == view[i].display;
    if (kept) {
      if (old_view[i].max_short != view[i].max_short) {
        update_pipeline_settings(*slots[i], effective_settings(quality, view[i]));
      }
      continue;
    }
    // Moving the pointer out empties the slot before the wait.
    if (auto old = std::move(slots[i])) co_await stop_pipeline(std::move(old));
    if (i < view.size()) {
      slots[i] = std::make_shared<PipelineShared>();
      slots[i]->wanted = effective_settings(quality, view[i]);
    }
  }
  co_return changed;
}

void ViewOnlyVideo::update_pipeline_settings(PipelineShared& pipeline, proto::QualitySettings settings) {
  std::lock_guard lock(pipeline.mutex);
  pipeline.wanted = settings;
  // Raised under the same lock as wanted, so a reader holding the lock sees both change together.
  pipeline.generation.fetch_add(1);
}

base::Awaitable<void> ViewOnlyVideo::stop_pipeline(std::shared_ptr<PipelineShared> pipeline) {
  pipeline->stop = true;
  co_return;
}

}  // namespace quillet::host::standin
