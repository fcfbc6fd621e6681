/*
 * Hands out subscriptions to shared captures and carries what their threads produce to the
 * readers. Subscribing finds a running capture for the screen or starts a thread for a new one;
 * the registry keeps only weak references, so the thread and the subscriptions own the capture.
 * The thread publishes under the state lock and then moves the wake counter on, while readers wait
 * on the counter and copy the state. Stopping is a flag the thread has to notice, so a stopped
 * capture can outlive its registration and its thread is joined later.
 */
#include "quillet/app/host/capture/registry.hpp"

#include <algorithm>
#include <system_error>

#include "quillet/app/host/capture/capture_thread.hpp"

namespace quillet::capture {
namespace {

constexpr std::uint32_t kRateWithoutSubscribers = 30;

// Compares ownership rather than addresses, which needs no lock() and still works when the entry
// has expired.
bool same_capture(const std::weak_ptr<SharedCapture>& entry, const std::shared_ptr<SharedCapture>& capture) {
  return !entry.owner_before(capture) && !capture.owner_before(entry);
}

}  // namespace

// The first subscriber is entered here, before a thread exists, so the thread can't start out with
// an empty map.
SharedCapture::SharedCapture(CaptureKey key, std::uint64_t first_subscriber, Wishes wishes, base::Clock& clock)
    : key_(key), clock_(clock), woken_(clock), subscribers_{{first_subscriber, wishes}} {}

CaptureState SharedCapture::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

CaptureCursor SharedCapture::cursor() const {
  std::lock_guard lock(state_mutex_);
  return {state_.cursor_generation, state_.cursor_visibility, state_.cursor_image, state_.shape_generation,
          state_.cursor_here};
}

bool SharedCapture::wait_for_publication(std::uint32_t seen, base::TimePoint deadline) const {
  std::unique_lock lock(wake_mutex_);
  // Tests for a difference, not for a larger value, so the counter may wrap around.
  return woken_.wait_until(lock, deadline, [&] { return wake_.load(std::memory_order_acquire) != seen; });
}

void SharedCapture::set_fps(std::uint64_t subscriber, std::uint8_t fps) {
  std::lock_guard lock(subscribers_mutex_);
  // Looks the id up instead of indexing, which would bring a departed subscriber back into the
  // map.
  if (auto it = subscribers_.find(subscriber); it != subscribers_.end()) it->second.fps = fps;
}

std::uint32_t SharedCapture::wanted_rate() const {
  std::lock_guard lock(subscribers_mutex_);
  if (subscribers_.empty()) return kRateWithoutSubscribers;
  // Starting at 1 keeps the rate above zero: a lone fps of 0 gives 1, and 0 with 24 gives 24.
  std::uint32_t fps = 1;
  for (const auto& [id, wishes] : subscribers_) fps = std::max<std::uint32_t>(fps, wishes.fps);
  return fps;
}

bool SharedCapture::wants_cursor_frames() const {
  std::lock_guard lock(subscribers_mutex_);
  return std::ranges::any_of(subscribers_, [](const auto& s) { return s.second.draw_cursor; });
}

bool SharedCapture::publish(const Publication& p) {
  if (!p.frame && !p.cursor_frame && !p.cursor_visibility && !p.cursor_here && !p.cursor_image) return false;
  std::lock_guard lock(state_mutex_);
  if (p.frame) {
    ++state_.frame_generation;
    state_.frame = p.frame;
    state_.error.reset();
  }
  if (p.cursor_frame) {
    ++state_.cursor_frame_generation;
    state_.cursor_frame = p.cursor_frame;
    state_.error.reset();
  }
  // Collects the changes of visibility, place and image, so that several in one round raise the
  // cursor generation by one.
  bool cursor_changed = false;
  if (p.cursor_visibility && *p.cursor_visibility != state_.cursor_visibility) {
    state_.cursor_visibility = *p.cursor_visibility;
    cursor_changed = true;
  }
  if (p.cursor_here && *p.cursor_here != state_.cursor_here) {
    state_.cursor_here = *p.cursor_here;
    cursor_changed = true;
  }
  // Compares the pictures themselves, not the pointers: an equal image in a new object leaves the
  // shape generation alone.
  if (p.cursor_image && (!state_.cursor_image || *p.cursor_image != *state_.cursor_image)) {
    state_.cursor_image = p.cursor_image;
    ++state_.shape_generation;
    cursor_changed = true;
  }
  if (cursor_changed) ++state_.cursor_generation;

  // Moved on while the state lock is still held, so a reader that sees the new count and then asks
  // for the state gets at least this publication. Taking the wake lock before notifying makes sure
  // a reader that has just checked the old count is already waiting.
  wake_.fetch_add(1, std::memory_order_release);
  std::lock_guard wake_lock(wake_mutex_);
  woken_.notify_all();
  return true;
}

void SharedCapture::drop_cursor_frame() {
  std::lock_guard lock(state_mutex_);
  // Changes no generation and wakes no one; readers that hold a copy of the state keep their
  // frame.
  state_.cursor_frame.reset();
}

void SharedCapture::set_error(std::string text) {
  std::lock_guard lock(state_mutex_);
  state_.error = std::move(text);
}

Registry::Registry(DisplayBackend& backend, base::Clock& clock) : backend_(backend), clock_(clock) {}

Registry::~Registry() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : captures_) {
      // All captures are flagged before the first join, so their threads wind down together.
      if (auto capture = entry.lock()) capture->stopped_.store(true, std::memory_order_release);
    }
    captures_.clear();
    workers = std::move(workers_);
  }
  // Joined without the lock. The threads use the backend and the clock by reference, so both must
  // live until this loop ends.
  for (auto& w : workers) w.thread.join();
}

void Registry::reap_finished_threads() {
  std::erase_if(workers_, [](Worker& w) {
    // A thread still at work stays listed; joining it would block every subscribe and unsubscribe,
    // as the caller holds the lock.
    if (!w.done->load(std::memory_order_acquire)) return false;
    w.thread.join();  // returns at once: the thread is past its last step
    return true;
  });
}

Result<Subscription> Registry::subscribe(std::uint8_t screen, std::uint8_t fps, bool draw_cursor) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_subscriber_.fetch_add(1, std::memory_order_relaxed);
  const CaptureKey key{screen, 0, false};
  const Wishes wishes{draw_cursor, fps};
  if (auto it = captures_.find(key); it != captures_.end()) {
    // A stopped capture may still lock, because its thread holds a reference until it leaves. The
    // flag is set only under the registry's lock, so the capture can't stop between this check and
    // the new entry.
    if (auto capture = it->second.lock(); capture && !capture->stopped()) {
      std::lock_guard subscribers_lock(capture->subscribers_mutex_);
      capture->subscribers_.emplace(id, wishes);
      return Subscription{std::move(capture), id};
    }
  }

  auto capture = std::make_shared<SharedCapture>(key, id, wishes, clock_);
  reap_finished_threads();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Binds the backend and the clock themselves rather than `this`, so the thread doesn't reach
    // into the registry.
    std::thread thread([capture, done, &backend = backend_, &clock = clock_]() mutable {
      run_capture_thread(std::move(capture), backend, clock);
      done->store(true, std::memory_order_release);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    // Nothing has been registered yet, so the next subscribe simply tries again.
    return base::fail(base::Error::os(e.code().value()).context("spawn capture thread"));
  }
  // Overwrites an expired or stopped entry of the same display.
  captures_[key] = capture;
  return Subscription{std::move(capture), id};
}

void Registry::unsubscribe(const Subscription& subscription) {
  std::lock_guard lock(mutex_);
  SharedCapture& capture = *subscription.capture;
  std::lock_guard subscribers_lock(capture.subscribers_mutex_);
  // Leaving twice is allowed: erasing an id that is gone does nothing.
  capture.subscribers_.erase(subscription.id);
  if (!capture.subscribers_.empty()) return;
  capture.stopped_.store(true, std::memory_order_release);
  // A late unsubscribe of a stopped capture must not remove the entry of the
  // capture that has replaced it: two threads would then capture one display.
  if (auto it = captures_.find(capture.key()); it != captures_.end() && same_capture(it->second, subscription.capture)) {
    captures_.erase(it);
  }
}

namespace {

// Never destroyed: capture threads may still be finishing a round at exit.
Registry& process_registry() {
  static Registry* registry = new Registry(system_display_backend(), base::system_clock());
  return *registry;
}

}  // namespace

Result<Subscription> subscribe(std::uint8_t screen, std::uint8_t fps, bool draw_cursor) {
  return process_registry().subscribe(screen, fps, draw_cursor);
}

void unsubscribe(const Subscription& subscription) { process_registry().unsubscribe(subscription); }

base::TimePoint epoch_at(base::TimePoint first_use) {
  constexpr auto kBefore = std::chrono::seconds(60);
  // An instant of 70 s gives 10 s and 60 s gives 0, while 20 s is returned unchanged, so the
  // result is never before the clock's zero.
  return first_use.time_since_epoch() >= kBefore ? first_use - kBefore : first_use;
}

base::TimePoint capture_epoch() {
  // Set by whichever call comes first; later calls, from any thread, get the same instant.
  static const base::TimePoint epoch = epoch_at(base::system_clock().now());
  return epoch;
}

}  // namespace quillet::capture
