// The picture area's background video ("single_bg"): the zone's video,
// downloaded once into the soft folder, played in a loop on a worker of its
// own; each frame is copied here and painted stretched over the control. Until
// a frame exists, and whenever the video can't be had, the skin's still
// picture (the control's background) shows. Sound starts muted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvel/base/launcher_log.hpp"
#include "sorvel/platform/video/video_player.hpp"
#include "sorvel/skin/control.hpp"

namespace sorvel::window {

class VideoBg final : public skin::Control {
 public:
  VideoBg() : skin::Control("VideoBg") {}
  ~VideoBg() override;

  struct Hooks {
    std::function<void()> on_frame;  // any thread: a new frame waits to be painted
    base::LauncherLog* log = nullptr;
    bool audio_output = true;
  };
  // UI thread, before Open.
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Stops what plays, then plays `url` cached in `cacheFolder` (nothing for
  // an empty URL). UI thread.
  void Open(const std::string& url, const std::string& cacheFolder);
  // Ends the download or playback promptly and forgets the frame. UI thread.
  void Stop();
  // Flips the sound and applies it at once; returns whether it is now muted.
  bool ToggleMuted();
  [[nodiscard]] bool muted() const { return muted_.load(); }
  // What the running player was told (tests); nullopt when none runs.
  [[nodiscard]] std::optional<bool> player_muted();

  [[nodiscard]] const std::string& cache_path() const { return cache_path_; }
  [[nodiscard]] bool has_frame() const;
  [[nodiscard]] int frames_taken() const { return frames_.load(); }
  // Copies a frame in, as the player's thread does.
  void TakeFrame(const platform::VideoFrame& frame);

  void paint_custom(void* cairo_context, skin::ImageCache& images) override;

 private:
  void PlaybackThread();
  void StopWorker();
  void Log(std::string_view level, std::string_view message) const;

  Hooks hooks_;
  std::string url_;
  std::string cache_path_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> muted_{true};
  std::atomic<int> frames_{0};

  mutable std::mutex frame_mutex_;
  std::vector<std::uint8_t> frame_;  // guarded by frame_mutex_: BGRx rows of frame_width_ * 4 bytes
  int frame_width_ = 0;              // guarded by frame_mutex_
  int frame_height_ = 0;             // guarded by frame_mutex_

  std::mutex player_mutex_;
  platform::VideoPlayer* player_ = nullptr;  // guarded by player_mutex_; owned by the worker
};

}  // namespace sorvel::window
