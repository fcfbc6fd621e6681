// The one shared capture of each display. Every pipeline showing a display
// subscribes to it; its thread "quillet-capture-<n>" takes changed pictures
// at the fastest rate any subscriber wants and publishes them with
// generations, and a wake counter tells waiting readers that something new is
// there. The capture stops when its last subscriber leaves.
//
// Lock order: the registry's lock before a capture's subscriber lock. A
// capture's state lock is never held together with its subscriber lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quillet/app/host/capture/cursor_shape.hpp"
#include "quillet/app/host/capture/display_backend.hpp"
#include "quillet/app/host/capture/frame.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::capture {

// The key of a shared capture. Subscriptions always use `max_short` 0 and
// `system_cursor` false: one capture per display.
struct CaptureKey {
  std::uint8_t screen = 0;
  std::uint16_t max_short = 0;
  bool system_cursor = false;
  friend bool operator==(const CaptureKey&, const CaptureKey&) = default;
};

struct CaptureKeyHash {
  std::size_t operator()(const CaptureKey& k) const noexcept {
    return std::hash<std::uint32_t>{}(k.screen | (std::uint32_t{k.max_short} << 8)) ^
           std::hash<bool>{}(k.system_cursor);
  }
};

// What a capture publishes; changed only under its state lock. Each
// generation counts the changes of what follows it.
struct CaptureState {
  // Why the capture can't be opened, once that has failed a few times in a
  // row; cleared by every published frame.
  std::optional<std::string> error;
  CursorVisibility cursor_visibility = CursorVisibility::Hidden;
  std::uint64_t cursor_generation = 0;  // visibility, cursor_here or image changed
  std::uint64_t shape_generation = 0;   // image replaced
  std::shared_ptr<const CursorImage> cursor_image;
  bool cursor_here = true;  // false while the pointer shows on another display
  std::uint64_t frame_generation = 0;
  FrameRef frame;
  std::uint64_t cursor_frame_generation = 0;
  // The newest frame with the cursor drawn in; kept only while some
  // subscriber wants one.
  FrameRef cursor_frame;
};

// The pointer's part of the state, as the pipelines' cursor step reads it.
struct CaptureCursor {
  std::uint64_t generation = 0;
  CursorVisibility visibility = CursorVisibility::Hidden;
  std::shared_ptr<const CursorImage> image;
  std::uint64_t shape_generation = 0;
  bool here = true;
};

// One subscriber's wishes.
struct Wishes {
  bool draw_cursor = false;
  std::uint8_t fps = 0;
};

// What one round of the capture thread has to publish.
struct Publication {
  FrameRef frame;
  FrameRef cursor_frame;
  std::optional<CursorVisibility> cursor_visibility;
  std::optional<bool> cursor_here;
  // A new picture; replaces the published one only when it differs.
  std::shared_ptr<const CursorImage> cursor_image;
};

// Shared by the capture thread, every subscription and (weakly) the registry.
class SharedCapture {
 public:
  SharedCapture(CaptureKey key, std::uint64_t first_subscriber, Wishes wishes, base::Clock& clock);

  [[nodiscard]] const CaptureKey& key() const { return key_; }

  // Readers: a copy of what has been published (shared references, no
  // pixels copied). Compare its generations with those last seen.
  [[nodiscard]] CaptureState state() const;
  [[nodiscard]] CaptureCursor cursor() const;
  // The count of publications so far. Read it before the state: a reader
  // that then finds nothing newer waits for the count to move on.
  [[nodiscard]] std::uint32_t wake() const { return wake_.load(std::memory_order_acquire); }
  // Waits until the count differs from `seen` or `deadline` passes (on the
  // capture's clock); returns whether it moved on.
  bool wait_for_publication(std::uint32_t seen, base::TimePoint deadline) const;

  // A subscriber changes its frame rate; ignored once it has left.
  void set_fps(std::uint64_t subscriber, std::uint8_t fps);
  // The rate the capture paces at: the largest fps wanted, at least 1; 30
  // without subscribers.
  [[nodiscard]] std::uint32_t wanted_rate() const;
  [[nodiscard]] bool wants_cursor_frames() const;
  // Set once, when the last subscriber has left.
  [[nodiscard]] bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // For the capture thread. Publishes what the round has, in order, and
  // wakes the readers; false (and no one woken) when there was nothing.
  bool publish(const Publication& p);
  // Drops the cursor frame: nobody wants one any more.
  void drop_cursor_frame();
  // The text of repeated opening failures; readers are not woken for it.
  void set_error(std::string text);

 private:
  friend class Registry;

  const CaptureKey key_;
  base::Clock& clock_;

  mutable std::mutex state_mutex_;
  CaptureState state_;  // guarded by state_mutex_

  std::atomic<std::uint32_t> wake_{0};
  // Readers wait for `wake_` to move on; the mutex only closes the gap
  // between a reader's check and its wait.
  mutable std::mutex wake_mutex_;
  mutable base::ClockCondition woken_;

  mutable std::mutex subscribers_mutex_;
  std::unordered_map<std::uint64_t, Wishes> subscribers_;  // guarded by subscribers_mutex_

  std::atomic<bool> stopped_{false};
};

// What a pipeline keeps while it shows a display.
struct Subscription {
  std::shared_ptr<SharedCapture> capture;
  std::uint64_t id = 0;
};

// Creates, shares and stops the captures of one display server.
class Registry {
 public:
  Registry(DisplayBackend& backend, base::Clock& clock);
  // Stops every capture and waits for their threads.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Joins the capture of `screen`, starting it when there is none running.
  // Fails only when its thread can't be started.
  [[nodiscard]] Result<Subscription> subscribe(std::uint8_t screen, std::uint8_t fps, bool draw_cursor);
  // Leaves; the last subscriber to leave stops the capture. Subscribe anew
  // before leaving to change `draw_cursor` without restarting the capture.
  void unsubscribe(const Subscription& subscription);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_threads();  // with mutex_ held

  DisplayBackend& backend_;
  base::Clock& clock_;
  std::atomic<std::uint64_t> next_subscriber_{1};
  std::mutex mutex_;
  std::unordered_map<CaptureKey, std::weak_ptr<SharedCapture>, CaptureKeyHash> captures_;  // guarded by mutex_
  std::vector<Worker> workers_;  // guarded by mutex_
};

// The process's captures of the display it shows, on the real clock.
[[nodiscard]] Result<Subscription> subscribe(std::uint8_t screen, std::uint8_t fps, bool draw_cursor);
void unsubscribe(const Subscription& subscription);

// The instant from which pipelines and the audio capture measure capture
// instants: a minute before its first use (or the clock's start, when the
// clock is younger than that).
[[nodiscard]] base::TimePoint capture_epoch();
[[nodiscard]] base::TimePoint epoch_at(base::TimePoint first_use);

}  // namespace quillet::capture
