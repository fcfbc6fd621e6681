#include "quillet/link/controller/receiver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "quillet/base/bytes.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::link::controller {

namespace {

const base::log::Target kTransportLog{"quillet_link::transport"};

using merge::MergeOutput;

class MergerLane final : public MergedLane {
 public:
  explicit MergerLane(merge::Merger merger) : merger_(std::move(merger)) {}
  base::Awaitable<base::Result<MergeOutput>> next_frame() override { return merger_.next_frame(); }
  void set_rtt_ms(std::uint32_t rtt_ms) override { merger_.set_rtt_ms(rtt_ms); }
  std::shared_ptr<merge::MergeStats> stats() const override { return merger_.stats(); }
  base::Awaitable<void> take_in() override { return merger_.take_in(); }

 private:
  merge::Merger merger_;
};

// The frame id a media packet's header carries; the merger has checked the
// header of every frame it hands out.
std::uint32_t frame_id(const Bytes& frame) {
  return frame.size() >= 8 ? base::load_le<std::uint32_t>(frame.data() + 4) : 0;
}

std::uint32_t to_rtt_ms(double ms) {
  if (!(ms > 0)) return 0;  // NaN as well
  return static_cast<std::uint32_t>(std::min(std::round(ms), double{std::numeric_limits<std::uint32_t>::max()}));
}

// Puts `item` into the channel once it has room; meanwhile the lane goes on
// taking in its streams, so that the peer's streams are read and let go
// whatever the receive loop does. False when the channel is closed.
base::Awaitable<bool> hand_over(base::Sender<LaneItem>& items, LaneItem item, MergedLane& lane) {
  switch (items.offer(item)) {
    case base::TrySend::sent: co_return true;
    case base::TrySend::closed: co_return false;
    case base::TrySend::full: break;
  }
  // Only the send ends this: the intake goes on until then.
  std::vector<base::Awaitable<bool>> branches;
  branches.push_back(items.send(std::move(item)));
  branches.push_back([](MergedLane& l) -> base::Awaitable<bool> {
    for (;;) co_await l.take_in();
  }(lane));
  auto selected = co_await base::select(std::move(branches));
  co_return selected.value;
}

}  // namespace

base::Awaitable<void> MergedLane::take_in() {
  base::Notifier never(co_await base::asio::this_coro::executor, 1);
  co_await base::wait_for(never);
}

std::unique_ptr<MergedLane> merged_lane(merge::Merger merger) {
  return std::make_unique<MergerLane>(std::move(merger));
}

std::variant<FromHost, LaneEnded> from_merge_output(MergeOutput out, std::uint32_t& last_out) {
  using R = std::variant<FromHost, LaneEnded>;
  return std::visit(
      [&](auto&& v) -> R {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MergeOutput::Frame>) {
          last_out = frame_id(v.plaintext);
          return FromHost{FromHost::Video{std::move(v.plaintext), v.timestamp_us, v.source == proto::LaneSource::Direct}};
        } else if constexpr (std::is_same_v<T, MergeOutput::Undecodable>) {
          return FromHost{FromHost::Ack{v.frame_id, v.timestamp_us}};
        } else if constexpr (std::is_same_v<T, MergeOutput::Lost>) {
          return FromHost{FromHost::Lost{v.decoded}};
        } else if constexpr (std::is_same_v<T, MergeOutput::Stalled>) {
          return FromHost{FromHost::RequestKeyframe{last_out}};
        } else {
          return LaneEnded{};
        }
      },
      std::move(out.value));
}

SessionReceiver spawn_receiver(base::Executor ex, std::unique_ptr<MergedLane> control, std::unique_ptr<MergedLane> bulk,
                               std::vector<std::unique_ptr<MergedLane>> video, AudioSource audio,
                               ControlDatagramSource control_datagrams, DatagramSealing sealing) {
  SessionReceiver r;
  const std::size_t n = video.size();
  auto [items_tx, items_rx] = base::channel<LaneItem>(ex, std::max<std::size_t>(2 * n, 2));
  auto [rtt_tx, rtt_rx] = base::watch<double>(ex, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    r.video_stats.push_back(video[i]->stats());
    r.lane_tasks.push_back(base::spawn(
        ex, receiver_task(static_cast<std::uint8_t>(i), std::move(video[i]), items_tx, rtt_rx), "video lane receiver"));
  }
  r.audio = std::move(audio);
  r.control_datagrams = std::move(control_datagrams);
  r.control = std::move(control);
  r.bulk = std::move(bulk);
  r.items = std::move(items_rx);
  r.rtt.emplace(std::move(rtt_tx));
  r.running_lanes = n;
  r.sealing = std::move(sealing);
  return r;
}

base::Awaitable<void> receiver_task(std::uint8_t lane, std::unique_ptr<MergedLane> merged, base::Sender<LaneItem> items,
                                    base::WatchReceiver<double> rtt) {
  // The watch's change (false: its sender is gone), or an item in `produced`.
  using Event = std::variant<bool, std::monostate>;
  // The merged stream's item lands here rather than in the select's result:
  // the stream can produce it just as the watch wins, before it sees that it
  // lost, and the item (gone from the merger) must not be lost with it.
  std::optional<base::Result<MergeOutput>> produced;
  std::uint32_t last_out = 0;
  for (;;) {
    if (!produced) {
      std::vector<base::Awaitable<Event>> branches;
      branches.push_back([](base::WatchReceiver<double>& w) -> base::Awaitable<Event> {
        co_return Event{std::in_place_index<0>, co_await w.changed()};
      }(rtt));
      branches.push_back(
          [](MergedLane& l, std::optional<base::Result<MergeOutput>>& out) -> base::Awaitable<Event> {
            out.emplace(co_await l.next_frame());
            co_return Event{std::in_place_index<1>};
          }(*merged, produced));
      auto selected = co_await base::select(std::move(branches));
      if (auto* changed = std::get_if<bool>(&selected.value)) {
        if (!*changed) co_return;
        merged->set_rtt_ms(to_rtt_ms(rtt.borrow()));
        continue;  // an item produced meanwhile goes on next
      }
    }
    auto out = std::move(*produced);
    produced.reset();
    LaneItem item{lane, LaneEnded{}};
    bool last = true;
    if (!out) {
      item.value = std::move(out).error();
    } else {
      auto converted = from_merge_output(std::move(*out), last_out);
      if (auto* from_host = std::get_if<FromHost>(&converted)) {
        item.value = std::move(*from_host);
        last = false;
      }
    }
    if (!co_await hand_over(items, std::move(item), *merged) || last) co_return;
  }
}

base::Awaitable<base::Result<std::optional<proto::HostMsg>>> recv_host_msg(MergedLane& lane, proto::LaneKind kind) {
  for (;;) {
    auto out = co_await lane.next_frame();
    if (!out) co_return std::unexpected(std::move(out).error());
    if (std::holds_alternative<MergeOutput::End>(out->value)) co_return std::nullopt;
    auto* frame = std::get_if<MergeOutput::Frame>(&out->value);
    if (!frame) continue;
    auto decoded = proto::HostMsg::decode(frame->plaintext);
    if (!decoded) co_return std::unexpected(proto::to_error(proto::FrameError::decode_failed(std::move(decoded).error())));
    if (const auto* skipped = std::get_if<proto::Skipped>(&*decoded)) {
      QLOG_DEBUG_F(kTransportLog, (base::log::Fields{base::log::field("variant", skipped->variant.value_or(-1))}),
                   "skipping a message from a newer peer");
      continue;
    }
    auto& msg = std::get<proto::HostMsg>(*decoded);
    if (auto ok = proto::check_lane(msg, kind); !ok) co_return std::unexpected(std::move(ok).error());
    co_return std::move(msg);
  }
}

}  // namespace quillet::link::controller
