/*
 * Turns acknowledgements, stall reports and loss notices into a target bitrate, a limit on bytes
 * in flight and a choice of reference frames. `append_sent` puts a frame in `history`; `on_ack`
 * takes it out, derives a round trip and a queueing delay from it, and hands over to `decide`,
 * which moves `target`; `publish` copies that to `published`. `fits` sets `window_full`, which
 * `decide` reads and clears, so a refused frame makes the next decision stricter. `on_lost` sets
 * `recovering`, which `plan_references` reads to choose between a held reference and a keyframe.
 */
#include "quillet/link/flow/rate_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet::link::flow {

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t kDelayHistoryUs = 1'000'000;
constexpr std::int64_t kThroughputSpanUs = 100'000;
constexpr std::size_t kDecisionRecords = 3;
constexpr std::size_t kCapacityRecords = 4;
constexpr double kCongestedMs = 30;
constexpr double kQueueEmptyMs = 10;
constexpr base::Duration kLossCutGap = 1s;
constexpr base::Duration kRecentLoss = 3s;
constexpr base::Duration kReportMerge = 1s;
constexpr std::uint64_t kMinReportFrames = 20;
constexpr base::Duration kRecoveryTimeout = 300ms;
constexpr base::Duration kLossConfirmMin = 50ms;
constexpr base::Duration kLossConfirmMax = 5s;
constexpr base::Duration kMarkGap = 250ms;

// Arrival times come from the controller and may go backwards when frames
// overtake each other: their differences are signed.
std::int64_t arrival_gap(std::uint64_t from, std::uint64_t to) { return static_cast<std::int64_t>(to - from); }

// Registered byte counts shrink when a frame is forgotten, so a later frame
// may count fewer bytes before it than an earlier one did.
std::int64_t byte_gap(std::uint64_t from, std::uint64_t to) { return static_cast<std::int64_t>(to - from); }

double ms(base::Duration d) { return Millis(d).count(); }

}  // namespace

std::uint32_t RateState::floor_rate() const { return std::min(configured, std::max(300u, configured / 6)); }

std::uint64_t RateState::send_window() const {
  // kbit/s times ms gives bits, and 0.125 turns them into bytes: 4000 kbit/s with a smallest round
  // trip of 30 ms gives 0.125 * 4000 * 80 = 40000.
  const double factor = rtt_window.empty() ? 150.0 : *rtt_window.min() + 50.0;
  const double window = 0.125 * target * factor;
  return static_cast<std::uint64_t>(
      std::clamp(window, static_cast<double>(kMinSendWindow), static_cast<double>(kMaxSendWindow)));
}

bool RateState::fits(std::uint64_t bytes) {
  // With nothing in flight any size goes; otherwise a frame larger than the window could never be
  // sent.
  if (history.empty()) return true;
  if (history.size() < kMaxFramesInFlight && bytes_in_flight + bytes <= send_window()) return true;
  window_full = true;
  return false;
}

void RateState::publish() {
  const double rounded = std::round(target);
  // Clamped before the cast: converting a double outside the integer's range is undefined.
  const auto v = static_cast<std::uint32_t>(
      std::clamp(rounded, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  // From 1000, a rise to 1049 is held back and 1050 passes. `target` keeps the held-back part, so
  // small rises add up until they pass.
  if (v < published || v >= published + published / 20 || v == configured) published = v;
}

bool RateState::recent_loss(base::TimePoint now) const {
  return loss > 0.02 && loss_time && now - *loss_time < kRecentLoss;
}

void RateState::on_ack(Seq seq, std::uint64_t arrived_us, base::TimePoint now) {
  // Turns away duplicates, acknowledgements overtaken by a later one, and numbers not registered
  // yet.
  if (!seq_newer(seq, last_acked) || seq_newer(seq, last_sent)) return;
  last_acked = seq;
  if (!highest_acked || seq_newer(seq, *highest_acked)) highest_acked = seq;

  std::optional<SentFrame> acked;
  // An acknowledgement also retires the older frames still in flight, but only the named frame
  // gives a sample. If that one was forgotten, only the trimming happens.
  while (!history.empty() && !seq_newer(history.front().seq, seq)) {
    const SentFrame& f = history.front();
    bytes_in_flight -= f.size;
    if (f.seq == seq) acked = f;
    history.pop_front();
  }
  if (!acked) return;

  // Frames sent before a reset measured the old path: they are trimmed above but give no sample.
  // The first newer frame ends this.
  if (ignore_acks_until) {
    if (!seq_newer(seq, *ignore_acks_until)) return;
    ignore_acks_until.reset();
  }

  const double rtt = ms(now - acked->at);
  rtt_avg = rtt_avg == 0 ? rtt : 0.125 * rtt + 0.875 * rtt_avg;
  rtt_window.push(rtt, now);

  // The two clocks' offset stays in the one-way delay; the queueing delay is
  // its rise above the smallest one seen.
  const double owd = static_cast<double>(arrived_us) / 1000.0 - ms(acked->at - base);
  // Pushed before the minimum is read, so there is one, and `queue` can't be negative.
  delay_window.push(owd, now);
  const double queue = owd - *delay_window.min();

  // An arrival earlier than its predecessor gives a negative gap and clears nothing.
  if (!delay_history.empty() && arrival_gap(delay_history.back().arrival_us, arrived_us) > kDelayHistoryUs) {
    delay_history.clear();
  }
  // `registered_before` leaves out the frame itself, so the difference between two records is the
  // bytes from the first frame up to, but without, the second.
  delay_history.push_back({arrived_us, acked->registered_before, queue});
  const std::uint64_t newest = delay_history.back().arrival_us;
  while (arrival_gap(delay_history.front().arrival_us, newest) > kDelayHistoryUs) delay_history.pop_front();
  if (delay_history.size() < kDecisionRecords) return;
  decide(owd, now);
}

void RateState::decide(double owd, base::TimePoint now) {
  const std::size_t n = delay_history.size();
  double m = delay_history[n - 1].queue_ms;
  // One late frame is not congestion: queues of 0, 40 and 48 give 0, and only 40, 48 and 57.6 give
  // 40.
  for (std::size_t i = n - kDecisionRecords; i < n; ++i) m = std::min(m, delay_history[i].queue_ms);

  // The delivery rate over the pairs whose queue was not empty in between:
  // the path was saturated there, so their rate is its capacity.
  std::int64_t saturated_bytes = 0;
  std::int64_t saturated_us = 0;
  // Four records make three pairs. With ten records `i` runs over 7, 8 and 9, each compared with
  // the record before it.
  for (std::size_t i = n - std::min(n, kCapacityRecords) + 1; i < n; ++i) {
    const DelayRecord& a = delay_history[i - 1];
    const DelayRecord& b = delay_history[i];
    const std::int64_t gap = std::max<std::int64_t>(0, arrival_gap(a.arrival_us, b.arrival_us));
    // Both sides are in µs. A queue of 40 ms counts against a gap of 20 ms, but not against one of
    // 60 ms.
    if (b.queue_ms * 1000 >= static_cast<double>(gap)) {
      saturated_bytes += byte_gap(a.bytes, b.bytes);
      saturated_us += gap;
    }
  }
  const std::int64_t span = arrival_gap(delay_history.front().arrival_us, delay_history.back().arrival_us);
  std::optional<double> throughput;
  // Bytes * 8000 / µs gives kbit/s. A shorter span, or a negative one after an overtaking arrival,
  // leaves `throughput` unset, and then the target can't grow.
  if (span >= kThroughputSpanUs) {
    throughput = static_cast<double>(byte_gap(delay_history.front().bytes, delay_history.back().bytes)) * 8000.0 /
                 static_cast<double>(span);
  }

  // Read and cleared together, so a decision sees only the refusals since the previous one.
  const bool was_full = window_full;
  window_full = false;
  const bool hold = hold_until && now < *hold_until;
  const auto pause = std::chrono::duration_cast<base::Duration>(Seconds(std::clamp((rtt_avg + m) / 1000, 0.1, 1.0)));

  if (m > kCongestedMs || (m > kQueueEmptyMs && was_full)) {
    // Growth later starts again from a zero time step, so time spent congested doesn't count
    // towards it.
    last_increase.reset();
    if (hold) return;
    if (decreasing) {
      // After a decrease at 40 ms, a delay of 31 is below 32 and only prolongs the hold.
      if (m < 0.8 * last_decrease_delay) {
        // The last decrease is already draining the queue.
        last_decrease_delay = m;
        hold_until = now + pause;
        return;
      }
      if (m <= 1.1 * last_decrease_delay && decreases >= 2) {
        // Decreases no longer lower the delay: its floor moved (a new path),
        // so measure it afresh.
        decreasing = false;
        hold_until.reset();
        // The current delay becomes the new zero. The records must go too, as their queues were
        // measured against the old minimum; the next decision waits for three new ones.
        delay_window.restart(owd, now);
        delay_history.clear();
        return;
      }
    }
    const double floor = floor_rate();
    if (saturated_bytes > 0 && saturated_us > 0) {
      const double capacity = static_cast<double>(saturated_bytes) * 8000.0 / static_cast<double>(saturated_us);
      // A capacity of 2000 under a target of 4000 gives 1700. The 0.9 lowers the target even when
      // the measured capacity lies above it; the floor has the last word.
      target = std::max(std::min(0.85 * capacity, 0.9 * target), floor);
      capacity_known = true;
      measured_capacity = capacity;
    } else {
      target = std::max(0.8 * target, floor);
    }
    decreases = decreasing ? decreases + 1 : 1;
    decreasing = true;
    last_decrease_delay = m;
    hold_until = now + pause;
    publish();
    return;
  }

  if (m < kQueueEmptyMs) {
    decreasing = false;
    if (hold) {
      last_increase.reset();
      return;
    }
    // The first step after a pause only starts the timer. The cap of 0.2 s keeps a long silence
    // from giving one large leap.
    const double dt = last_increase ? std::min(0.2, Seconds(now - *last_increase).count()) : 0.0;
    last_increase = now;
    if (throughput && *throughput >= 0.5 * target && !recent_loss(now)) {
      const double ceiling = configured;
      if (capacity_known) {
        // Growth slows near the measured capacity: with 2000 measured, 15 % a second below 1800
        // and 4 % from there on. Above 2400 the measurement is dropped as outdated.
        const double k = target < 0.9 * measured_capacity ? 0.15 : 0.04;
        target = std::min(ceiling, target * (1 + k * dt) + 100 * dt);
        if (target > 1.2 * measured_capacity) capacity_known = false;
      } else {
        target = std::min(ceiling, target * (1 + 0.15 * dt) + 100 * dt);
      }
    }
    publish();
    return;
  }

  // Here the delay is moderate. `decreasing` stays set, so a later decrease still counts as part
  // of the same run.
  last_increase.reset();
  publish();
}

void RateState::on_report(std::uint32_t frames, std::uint32_t stalled, base::TimePoint now) {
  if (frames == 0 || stalled > frames) return;
  std::uint64_t total_frames = frames;
  std::uint64_t total_stalled = stalled;
  // Only the previous report's own counts join: never a running total.
  if (last_report && now - last_report->at < kReportMerge) {
    total_frames += last_report->frames;
    total_stalled += last_report->stalled;
  }
  // Stored before the minimum is checked, so that two reports of 10 frames within a second can
  // reach 20 together.
  last_report = LossReport{now, frames, stalled};
  if (total_frames < kMinReportFrames) return;

  // A frame stalls when any of its packets is lost.
  const double stalled_share = static_cast<double>(total_stalled) / static_cast<double>(total_frames);
  // A frame of p packets arrives whole with probability (1 - loss)^p, solved here for the loss: 15
  // % stalled frames of two packets give about 7.8 %.
  loss = 1 - std::pow(1 - stalled_share, 1 / packets_per_frame);
  loss_time = now;
  if (loss > 0.1 && (!last_loss_cut || now - *last_loss_cut >= kLossCutGap)) {
    last_loss_cut = now;
    last_increase.reset();
    target = std::max((1 - 0.5 * std::min(loss, 1.0)) * target, static_cast<double>(floor_rate()));
    publish();
  }
}

bool RateState::on_lost(Seq decoded, base::TimePoint now) {
  // A recovery frame newer than `decoded` may still arrive. One built on a reference helps only if
  // the controller decoded that reference: with `decoded` 7, reference 6 does and 8 doesn't.
  if (last_recovery && recovery_sent && seq_newer(recovery_seq, decoded) &&
      (*last_recovery == RecoveryKind::Keyframe || !seq_newer(recovery_ref, decoded))) {
    base::Duration timeout = kRecoveryTimeout;
    if (rtt_avg > 0) {
      timeout = std::max(timeout, std::chrono::duration_cast<base::Duration>(Millis(2 * rtt_avg + 100)));
    }
    if (now - *recovery_sent < timeout) return false;  // that recovery frame is on its way
  }

  const bool reference_held =
      !ltr_disabled && std::ranges::any_of(slots, [decoded](const LtrSlot& s) {
        return s.state == SlotState::Marked && !seq_newer(s.seq, decoded);
      });
  if (!reference_held) {
    // Without a cheap recovery, a keyframe waits until the loss is confirmed
    // by a second notice: the first may be a frame that is only late.
    if (!first_loss || first_loss->seq != decoded) {
      first_loss = FirstLoss{decoded, now};
      return false;
    }
    const base::Duration since = now - first_loss->at;
    if (since >= kLossConfirmMax) {
      first_loss = FirstLoss{decoded, now};
      return false;
    }
    // Too early, but `first_loss` stays: notices at 0, 20 and 50 ms confirm at the third.
    if (since < kLossConfirmMin) return false;
    first_loss.reset();
  }

  recovering = decoded;
  // Frames after `decoded` will never be acknowledged.
  std::erase_if(history, [decoded](const SentFrame& f) { return seq_newer(f.seq, decoded); });
  bytes_in_flight = 0;
  for (const SentFrame& f : history) bytes_in_flight += f.size;
  return true;
}

void RateState::reset_history(bool forget_in_flight) {
  rtt_window.clear();
  delay_window.clear();
  delay_history.clear();
  ignore_acks_until = last_sent;
  last_report.reset();
  packets_per_frame = 1.0;
  if (forget_in_flight) {
    history.clear();
    bytes_in_flight = 0;
    // Late acknowledgements of the forgotten frames now fail the first check in `on_ack`.
    last_acked = last_sent;
  }
}

void RateState::configure(std::uint32_t bitrate, bool adaptive_rate) {
  // Setting the same bitrate again must not throw away the estimate.
  if (bitrate != configured) {
    decreasing = false;
    capacity_known = false;
    last_increase.reset();
    hold_until.reset();
    last_loss_cut.reset();
    loss_time.reset();
    target = bitrate;
    configured = bitrate;
    published = bitrate;
  }
  adaptive = adaptive_rate;
}

ReferencePlan RateState::plan_references(std::uint8_t slot_count, base::TimePoint now) {
  if (slot_count != slots.size()) {
    slots.assign(slot_count, LtrSlot{});
    last_mark.reset();
  }
  if (recovering) {
    if (ltr_disabled || slots.empty()) return ReferencePlan::make_keyframe();
    std::optional<std::uint8_t> best;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const LtrSlot& s = slots[i];
      if (s.state != SlotState::Marked || seq_newer(s.seq, *recovering)) continue;
      // On equal sequence numbers the later slot wins.
      if (!best || !seq_newer(slots[*best].seq, s.seq)) best = static_cast<std::uint8_t>(i);
    }
    return best ? ReferencePlan::use_of(*best) : ReferencePlan::make_keyframe();
  }
  if (slots.empty() || ltr_disabled) return ReferencePlan::nothing();

  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].state != SlotState::Marked) return ReferencePlan::mark_in(static_cast<std::uint8_t>(i));
  }
  // Every slot holds a frame: replace the oldest, but not more often than
  // every 250 ms, and only once the controller has the newest one.
  if (last_mark && now - *last_mark < kMarkGap) return ReferencePlan::nothing();
  std::size_t oldest = 0;
  std::size_t newest = 0;
  for (std::size_t i = 1; i < slots.size(); ++i) {
    // Both comparisons are strict, so the first slot wins a tie.
    if (seq_newer(slots[oldest].seq, slots[i].seq)) oldest = i;
    if (seq_newer(slots[i].seq, slots[newest].seq)) newest = i;
  }
  if (!highest_acked || seq_newer(slots[newest].seq, *highest_acked)) return ReferencePlan::nothing();
  return ReferencePlan::mark_in(static_cast<std::uint8_t>(oldest));
}

Seq RateState::append_sent(std::uint64_t size, base::TimePoint now) {
  // Rounded up, and at least one: 1200 bytes are one packet, 1201 are two.
  const std::uint64_t packets = std::max<std::uint64_t>(1, (size + kPacketBytes - 1) / kPacketBytes);
  packets_per_frame = 0.1 * static_cast<double>(packets) + 0.9 * packets_per_frame;
  // Nothing in flight is left to retire, so `on_ack` may turn away the earlier numbers.
  if (history.empty()) last_acked = last_sent;
  const Seq seq = last_sent + 1;
  last_sent = seq;
  history.push_back({now, size, bytes_registered, seq});
  bytes_in_flight += size;
  bytes_registered += size;
  return seq;
}

void RateState::forget_frame(Seq seq) {
  const auto it = std::ranges::find(history, seq, &SentFrame::seq);
  if (it == history.end()) return;
  // `last_sent` doesn't step back, so the number leaves a gap and is not handed out again.
  bytes_in_flight -= it->size;
  bytes_registered -= it->size;
  history.erase(it);
}

}  // namespace quillet::link::flow
