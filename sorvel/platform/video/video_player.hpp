// One looping video file played with GStreamer: its frames handed over as
// 650 × 375 BGRx pictures, its sound on the default output (silently when
// there is none), muted on request at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quillet/base/error.hpp"

typedef struct _GstElement GstElement;

namespace sorvel::platform {

inline constexpr int kVideoWidth = 650;
inline constexpr int kVideoHeight = 375;

struct VideoFrame {
  const std::uint8_t* pixels = nullptr;  // BGRx, top-down
  int width = 0;
  int height = 0;
  int stride = 0;
};

class VideoPlayer {
 public:
  // Called on GStreamer's streaming thread for every frame; the pixels are
  // valid only during the call.
  using FrameSink = std::function<void(const VideoFrame&)>;

  struct Options {
    bool muted = true;
    // False: the sound goes to a sink that plays nothing (tests, machines
    // without a sound server).
    bool audio_output = true;
    // False: frames as fast as they decode, not at the video's pace (the
    // benchmark's decoding figure).
    bool realtime = true;
    // Set by another thread, it ends the wait for the first frame at once:
    // the player's owner is going away.
    const std::atomic<bool>* stop = nullptr;
  };

  // Whether GStreamer could be started in this process.
  [[nodiscard]] static bool Init();
  // Prepares and starts playing `path`; fails when the file won't play.
  [[nodiscard]] static quillet::base::Result<std::unique_ptr<VideoPlayer>> Open(const std::string& path,
                                                                               Options options, FrameSink sink);
  ~VideoPlayer();
  VideoPlayer(const VideoPlayer&) = delete;
  VideoPlayer& operator=(const VideoPlayer&) = delete;

  // Any thread.
  void SetMuted(bool muted);
  [[nodiscard]] bool muted() const;
  // Whether the file has sound and a real output plays it.
  [[nodiscard]] bool playing_audio() const { return playing_audio_; }

  // Waits up to `bound` for the player's next event: the end of the file
  // starts it again; false once playback failed.
  [[nodiscard]] bool Poll(std::chrono::milliseconds bound);

 private:
  explicit VideoPlayer(GstElement* playbin) : playbin_(playbin) {}
  GstElement* playbin_;
  std::unique_ptr<FrameSink> sink_;
  bool playing_audio_ = false;
};

}  // namespace sorvel::platform
