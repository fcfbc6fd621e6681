#include "quillet/link/merge/merger.hpp"

#include <atomic>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"

namespace quillet::link::merge {
namespace {

const base::log::Target kLog{"quillet_link::merge"};

constexpr std::size_t kCounterSize = 8;
constexpr std::size_t kSealedMinimum = 24;  // tag and counter

std::uint64_t counter_of(const Bytes& body) {
  return base::load_le<std::uint64_t>(body.data() + body.size() - kCounterSize);
}

// The first counter the lane's guard expects: 0 unless it resumes.
std::uint64_t first_counter(const crypto::OpenState& open) {
  if (const auto* s = std::get_if<crypto::ReplayGuard::Strict>(&open.guard.state())) return s->expected;
  return 0;
}

}  // namespace

std::string to_string(const MergeSource& s) {
  switch (s.kind) {
    case MergeSource::Kind::Relay: return "relay";
    case MergeSource::Kind::Direct: return "direct";
    case MergeSource::Kind::Stream: return fmt::format("{} stream {}", s.direct ? "direct" : "relay", s.number);
  }
  return "unknown";
}

MergeShared MergeShared::create(base::Executor ex, base::Clock& clock) {
  return MergeShared{ReadBudget::create(std::move(ex), lanes::kSessionReadBudget), &clock};
}

Merger Merger::create(base::Executor ex, lanes::LaneClass lane_class, std::uint8_t video_index,
                      base::Receiver<lanes::IncomingLane> streams, crypto::OpenState open, MergeShared shared) {
  Merger m(ex);
  m.mode_ = lane_class == lanes::LaneClass::Video ? MergeMode::Video : MergeMode::Ordered;
  m.lane_ = lane_class == lanes::LaneClass::Control ? proto::LaneKind::control()
            : lane_class == lanes::LaneClass::Bulk  ? proto::LaneKind::bulk()
                                                    : proto::LaneKind::video(video_index);
  m.next_ = first_counter(open);
  m.open_ = std::move(open);
  auto [tx, rx] = base::channel<MergeItem>(ex, lanes::merger_inbox_size(lane_class));
  m.inbox_tx_ = std::move(tx);
  m.inbox_ = std::move(rx);
  m.streams_ = std::move(streams);
  m.reader_spec_ = ReaderSpec{lanes::lane_budget(lane_class), m.mode_ == MergeMode::Video, std::move(shared.budget),
                              shared.clock};
  return m;
}

void Merger::start_reader(quic::RecvStream stream, MergeSource source) {
  readers_.spawn(lane_reader_task(std::move(stream), source, inbox_tx_, reader_spec_), "session stream reader");
}

base::Result<void> Merger::add_stream(lanes::IncomingLane lane) {
  MergeSource source;
  if (mode_ == MergeMode::Ordered) {
    if (lane.source == LaneSource::Relay) {
      if (relay_ != RelayState::None) return base::fail("the relay opened {} twice", lane_);
      relay_ = RelayState::Open;
      source = MergeSource::relay();
    } else {
      source = MergeSource::direct_path();
    }
  } else {
    static std::atomic<std::uint64_t> next_stream{0};
    source = MergeSource::stream(lane.source == LaneSource::Direct, next_stream++);
  }
  start_reader(std::move(lane.stream), source);
  return {};
}

base::Result<void> Merger::accept(MergeItem item) {
  if (auto* end = std::get_if<MergeItem::End>(&item.value)) return accept_end(item.source, std::move(*end));
  if (mode_ == MergeMode::Video) return base::fail("video lanes are not merged yet");
  return accept_ordered(item.source, std::move(std::get<MergeItem::Frame>(item.value)));
}

base::Result<void> Merger::accept_end(const MergeSource& source, MergeItem::End end) {
  if (end.reader_failed) return std::unexpected(std::move(*end.error));
  if (source.kind == MergeSource::Kind::Relay) {
    if (end.error) return std::unexpected(std::move(*end.error));
    relay_ = RelayState::Ended;
    return {};
  }
  if (end.error) {
    QLOG_DEBUG_F(kLog,
                 (base::log::Fields{base::log::field("lane", lane_.debug_name()),
                                    base::log::field("source", to_string(source))}),
                 "a session stream ended: {:#}", *end.error);
  }
  return {};
}

base::Result<void> Merger::accept_ordered(const MergeSource& source, MergeItem::Frame frame) {
  frame.lease.release();  // taken: from here on the merger's own bounds hold it
  if (frame.body.size() < kSealedMinimum) return base::fail("a session frame is too short");
  const std::uint64_t c = counter_of(frame.body);
  if (c < next_ || pending_.contains(c)) return {};  // a copy
  const bool from_relay = source.kind == MergeSource::Kind::Relay;
  if (from_relay && c != next_) return base::fail("a session frame was dropped or reordered");
  if (!from_relay && c != next_ && held_bytes_ + frame.body.size() > kDirectHoldLimit) return {};
  held_bytes_ += frame.body.size();
  pending_.emplace(c, Held{std::move(frame.body), frame.arrival_us, source.path()});
  return {};
}

base::Result<std::optional<MergeOutput>> Merger::hand_out() {
  auto it = pending_.find(next_);
  if (it == pending_.end()) return std::nullopt;
  Held held = std::move(it->second);
  pending_.erase(it);
  held_bytes_ -= held.body.size();
  auto opened = crypto::open_frame(open_, held.body);
  if (!opened) return std::unexpected(std::move(opened).error());
  ++next_;
  return MergeOutput{MergeOutput::Frame{std::move(held.body), held.arrival_us, held.source}};
}

bool Merger::ended() const {
  if (pending_.contains(next_)) return false;
  return relay_ == RelayState::Ended || (relay_ == RelayState::None && !more_streams_);
}

base::Awaitable<base::Result<MergeOutput>> Merger::next_frame() {
  using Event = std::variant<std::optional<MergeItem>, std::optional<lanes::IncomingLane>>;
  for (;;) {
    auto out = hand_out();
    if (!out) co_return std::unexpected(std::move(out).error());
    if (*out) co_return std::move(**out);
    if (ended()) co_return MergeOutput{MergeOutput::End{}};

    Event event;
    if (auto item = inbox_.try_recv()) {
      event = std::move(item);
    } else {
      std::vector<base::Awaitable<Event>> branches;
      branches.push_back([](base::Receiver<MergeItem>& in) -> base::Awaitable<Event> {
        co_return Event{std::in_place_index<0>, co_await in.recv()};
      }(inbox_));
      if (more_streams_) {
        branches.push_back([](base::Receiver<lanes::IncomingLane>& s) -> base::Awaitable<Event> {
          co_return Event{std::in_place_index<1>, co_await s.recv()};
        }(streams_));
      }
      auto selected = co_await base::select(std::move(branches));
      event = std::move(selected.value);
    }
    if (event.index() == 0) {
      // The merger holds a sender, so the inbox never ends.
      if (auto& item = std::get<0>(event)) {
        auto accepted = accept(std::move(*item));
        if (!accepted) co_return std::unexpected(std::move(accepted).error());
      }
    } else if (auto& lane = std::get<1>(event)) {
      auto added = add_stream(std::move(*lane));
      if (!added) co_return std::unexpected(std::move(added).error());
    } else {
      streams_closed();
    }
  }
}

}  // namespace quillet::link::merge
