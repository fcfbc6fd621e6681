// The reader of one incoming stream of a merged lane: frames in, items out.
#pragma once

#include <cstdint>
#include <memory>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/link/merge/merge_item.hpp"
#include "quillet/link/merge/read_budget.hpp"
#include "quillet/link/merge/video_activity.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::merge {

struct ReaderSpec {
  std::uint64_t frame_budget;  // the lane class's largest sealed frame
  bool single_frame = false;   // a video stream carries one frame
  std::shared_ptr<ReadBudget> budget;
  base::Clock* clock = &base::system_clock();
  std::shared_ptr<VideoActivity> activity;  // video: every data arrival is noted here
};

// Reads length-prefixed frames until the stream ends, each body held against
// the session's read budget and sent into `inbox` (waiting for room: the
// inbox bounds read-ahead). The stream's end, clean or not, is sent last.
// A video reader notes each arrival of data, and its frame carries the
// stream's lag; it reads its stream's one frame and end, and lets the stream
// go before its frame waits for the inbox.
base::Awaitable<void> lane_reader_task(quic::RecvStream stream, MergeSource source, base::Sender<MergeItem> inbox,
                                       ReaderSpec spec);

}  // namespace quillet::link::merge
