/*
 * Plays a cached video on a worker thread and paints its latest frame over the control. Open
 * starts the worker, which fetches the file, opens a player and passes its frames to TakeFrame;
 * paint_custom draws that copy under the same mutex. One stop flag reaches the download, the
 * opening and the poll loop, and a join follows it, so two workers never run at once. A second
 * mutex guards the pointer to the worker's player, through which the sound is switched during
 * play.
 */
#include "sorvel/window/video_bg.hpp"

#include <cairo.h>

#include <cstring>

#include "sorvel/engine/video/bg_video_cache.hpp"

namespace sorvel::window {
namespace {

// Passed to each Poll; the playback loop looks at the stop flag only between polls.
constexpr auto kBusBound = std::chrono::milliseconds(50);

}  // namespace

// The tree is going: no repaint may be asked for.
VideoBg::~VideoBg() { StopWorker(); }

void VideoBg::StopWorker() {
  stop_ = true;
  if (worker_.joinable()) worker_.join();
}

void VideoBg::Log(std::string_view level, std::string_view message) const {
  if (hooks_.log != nullptr) hooks_.log->Write(level, "VideoBg", message);
}

void VideoBg::Open(const std::string& url, const std::string& cacheFolder) {
  Stop();
  url_ = url;
  std::string folder = cacheFolder;
  if (!folder.empty() && !folder.ends_with('/')) folder += '/';
  cache_path_ = folder + engine::BgVideoCacheName(url);
  if (url_.empty()) return;
  // Cleared only after Stop has joined the old worker, which could otherwise miss the signal and
  // keep the join waiting.
  stop_ = false;
  worker_ = std::thread([this] { PlaybackThread(); });
}

void VideoBg::Stop() {
  // Joined before the frame is cleared, or a late TakeFrame could fill it again.
  StopWorker();
  {
    std::lock_guard lock(frame_mutex_);
    frame_.clear();
    frame_width_ = frame_height_ = 0;
  }
  RequestRepaint();
}

bool VideoBg::ToggleMuted() {
  const bool now = !muted_.load();
  // Stored before the lock is taken: the worker publishes its player and then reads this flag
  // under that lock, so a toggle during opening isn't lost.
  muted_.store(now);
  std::lock_guard lock(player_mutex_);
  if (player_ != nullptr) player_->SetMuted(now);
  return now;
}

std::optional<bool> VideoBg::player_muted() {
  std::lock_guard lock(player_mutex_);
  if (player_ == nullptr) return std::nullopt;
  return player_->muted();
}

bool VideoBg::has_frame() const {
  std::lock_guard lock(frame_mutex_);
  return frame_width_ > 0 && frame_height_ > 0;
}

void VideoBg::TakeFrame(const platform::VideoFrame& frame) {
  // Rows may be padded but not shorter than their pixels: width 325 needs a stride of at least
  // 1300.
  if (frame.pixels == nullptr || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4) return;
  const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
  {
    std::lock_guard lock(frame_mutex_);
    // The buffer is kept while the size stays; equal strides copy as one block.
    frame_.resize(row * static_cast<std::size_t>(frame.height));
    frame_width_ = frame.width;
    frame_height_ = frame.height;
    if (static_cast<std::size_t>(frame.stride) == row) {
      std::memcpy(frame_.data(), frame.pixels, frame_.size());
    } else {
      for (int y = 0; y < frame.height; ++y) {
        // Drops the padding, since paint_custom takes rows to be exactly width * 4 bytes.
        std::memcpy(frame_.data() + row * static_cast<std::size_t>(y),
                    frame.pixels + static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(y), row);
      }
    }
  }
  frames_.fetch_add(1);
}

void VideoBg::PlaybackThread() {
  // The cache first: without a video there is nothing to start GStreamer for.
  if (!engine::EnsureCachedFile(cache_path_, url_, &stop_, hooks_.log != nullptr ? *hooks_.log
                                                                                  : base::LauncherLog::Process()) ||
      stop_) {
    return;
  }
  if (!platform::VideoPlayer::Init()) {
    Log("ERROR", "MFStartup failed");
    return;
  }
  auto player = platform::VideoPlayer::Open(
      cache_path_, {.muted = muted_.load(), .audio_output = hooks_.audio_output, .stop = &stop_},
      [this](const platform::VideoFrame& frame) {
        // Copied before the hook runs, so the repaint it leads to finds the new pixels.
        TakeFrame(frame);
        if (hooks_.on_frame) hooks_.on_frame();
      });
  if (!player) {
    if (!stop_) Log("ERROR", "SourceReader open video failed");
    return;
  }
  Log("INFO", (*player)->playing_audio() ? "SourceReader playing with audio" : "SourceReader playing");
  {
    std::lock_guard lock(player_mutex_);
    player_ = player->get();
    player_->SetMuted(muted_.load());  // a toggle may have come while it opened
  }
  while (!stop_) {
    if (!(*player)->Poll(kBusBound)) break;
  }
  // Locals go in reverse order: the pointer is cleared and the lock released before the player is
  // destroyed, so ToggleMuted can't reach a dead one.
  std::lock_guard lock(player_mutex_);
  player_ = nullptr;
}

void VideoBg::paint_custom(void* cairo_context, skin::ImageCache&) {
  auto* cr = static_cast<cairo_t*>(cairo_context);
  const skin::Rect& r = rect();
  std::lock_guard lock(frame_mutex_);
  if (frame_width_ <= 0 || frame_height_ <= 0 || r.empty()) return;
  // The surface borrows frame_ without copying, so the lock is held until it is destroyed.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(frame_.data(), CAIRO_FORMAT_RGB24, frame_width_,
                                                                 frame_height_, frame_width_ * 4);
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  cairo_translate(cr, r.left, r.top);
  cairo_scale(cr, static_cast<double>(r.width()) / frame_width_, static_cast<double>(r.height()) / frame_height_);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(surface);
}

}  // namespace sorvel::window
