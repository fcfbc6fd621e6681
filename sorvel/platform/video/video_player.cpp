/*
 * Plays a video file in a loop through a GStreamer playbin whose video branch ends in an appsink.
 * Open builds the pipeline, waits in PAUSED until it has prerolled, then sets it PLAYING. From
 * then on on_sample passes frames to the caller's function on a streaming thread, while the owner
 * keeps calling Poll, which starts the clip again at its end and reports a failure. Both threads
 * depend on the playbin and the stored sink, so the destructor stops the first before the second
 * is freed.
 */
#include "sorvel/platform/video/video_player.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fmt/format.h>

namespace sorvel::platform {
namespace {

using quillet::base::fail;
using quillet::base::Result;

// A file that plays prerolls in a fraction of a second, but a busy machine
// can take tens of seconds: the bound only ends a pipeline that never does.
constexpr auto kPrerollBound = std::chrono::seconds(60);
constexpr auto kPrerollSlice = std::chrono::milliseconds(100);

// Open finds the appsink by the name "frames". With drop=true a full queue of two loses its oldest
// frame instead of holding up the decoder.
std::string video_sink_description(bool realtime) {
  return fmt::format("videoconvert ! videoscale ! video/x-raw,format=BGRx,width={},height={} ! "
                     "appsink name=frames sync={} max-buffers=2 drop=true",
                     kVideoWidth, kVideoHeight, realtime ? "true" : "false");
}

// Runs on the streaming thread with the player's FrameSink as `user`. The pulled sample is owned
// here and its buffer belongs to it, so the unmap comes before the unref. A sample that can't be
// used is skipped and the stream goes on.
GstFlowReturn on_sample(GstAppSink* appsink, gpointer user) {
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (sample == nullptr) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Exactly what the caps ask for; a short buffer is skipped.
    const int stride = kVideoWidth * 4;
    // 650 × 4 gives a stride of 2600 bytes, and 375 such rows need 975000 bytes.
    if (map.size >= static_cast<gsize>(stride) * kVideoHeight) {
      (*static_cast<VideoPlayer::FrameSink*>(user))(VideoFrame{map.data, kVideoWidth, kVideoHeight, stride});
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The system's sound output when it can be opened, else one that plays
// nothing at the video's pace.
GstElement* make_audio_sink(bool audio_output, bool realtime, bool& real) {
  if (audio_output) {
    GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
    // READY makes the sink try its output now, while falling back is still easy; it goes back to
    // NULL before playbin gets it.
    if (sink != nullptr && gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(sink, GST_STATE_NULL);
      real = true;
      return sink;
    }
    if (sink != nullptr) gst_object_unref(sink);
  }
  real = false;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // With sync on, the sink takes sound by the clock; with it off, sound never slows a run at
  // decoding speed.
  if (sink != nullptr) g_object_set(sink, "sync", realtime ? TRUE : FALSE, nullptr);
  return sink;
}

// Waits for the pipeline to reach PAUSED (prerolled) or fail, looking at
// `stop` between slices of the wait.
bool preroll(GstElement* playbin, const std::atomic<bool>* stop) {
  const auto give_up = std::chrono::steady_clock::now() + kPrerollBound;
  for (;;) {
    const GstStateChangeReturn r =
        gst_element_get_state(playbin, nullptr, nullptr, std::chrono::nanoseconds(kPrerollSlice).count());
    // ASYNC means only that this slice ran out. NO_PREROLL is what live sources answer, and counts
    // as ready.
    if (r != GST_STATE_CHANGE_ASYNC) return r == GST_STATE_CHANGE_SUCCESS || r == GST_STATE_CHANGE_NO_PREROLL;
    if ((stop != nullptr && stop->load()) || std::chrono::steady_clock::now() >= give_up) return false;
  }
}

}  // namespace

bool VideoPlayer::Init() {
  // Initialised once, even with several threads calling; a failure is remembered too and not tried
  // again.
  static const bool ok = gst_init_check(nullptr, nullptr, nullptr) == TRUE;
  return ok;
}

Result<std::unique_ptr<VideoPlayer>> VideoPlayer::Open(const std::string& path, Options options, FrameSink sink) {
  if (!Init()) return fail("GStreamer can't start");
  GError* error = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &error);
  if (uri == nullptr) {
    const std::string why = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    return fail("no URI for {}: {}", path, why);
  }
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  // TRUE exposes the unlinked input of videoconvert as a pad of the bin, which playbin needs to
  // connect to it.
  GstElement* video = gst_parse_bin_from_description(video_sink_description(options.realtime).c_str(), TRUE, &error);
  if (playbin == nullptr || video == nullptr) {
    g_free(uri);
    if (playbin != nullptr) gst_object_unref(playbin);
    if (video != nullptr) gst_object_unref(video);
    const std::string why = error != nullptr ? error->message : "a plugin is missing";
    g_clear_error(&error);
    return fail("can't build the player: {}", why);
  }
  // From here the player owns the playbin, so each early return below stops and releases it
  // through the destructor.
  std::unique_ptr<VideoPlayer> player(new VideoPlayer(playbin));
  player->sink_ = std::make_unique<FrameSink>(std::move(sink));
  GstElement* frames = gst_bin_get_by_name(GST_BIN(video), "frames");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &on_sample;
  // The appsink keeps this raw address, so the FrameSink must outlive the pipeline.
  gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks, player->sink_.get(), nullptr);
  gst_object_unref(frames);
  bool real_audio = false;
  GstElement* audio = make_audio_sink(options.audio_output && options.realtime, options.realtime, real_audio);
  g_object_set(playbin, "uri", uri, "video-sink", video, "mute", options.muted ? TRUE : FALSE, nullptr);
  if (audio != nullptr) g_object_set(playbin, "audio-sink", audio, nullptr);
  g_free(uri);

  // The result isn't looked at here because preroll reads the outcome of this change, failure
  // included.
  gst_element_set_state(playbin, GST_STATE_PAUSED);
  if (!preroll(playbin, options.stop)) {
    // Tested before the silent retry, so that a stop doesn't open the file a second time.
    if (options.stop != nullptr && options.stop->load()) return fail("{}: stopped before it played", path);
    if (real_audio) {
      // A sound output that opened but won't play: the video goes on silently.
      FrameSink again = *player->sink_;
      // The sink was copied first because this destroys it. The retry has audio_output false, so
      // real_audio stays false and there is no third try; after a timeout, though, it can wait
      // another 60 seconds.
      player.reset();
      Options silent = options;
      silent.audio_output = false;
      return Open(path, silent, std::move(again));
    }
    return fail("{} won't play", path);
  }
  // The stream count is known only once the pipeline has prerolled. A file without sound gives 0,
  // so playing_audio is false even with a real output.
  gint audio_streams = 0;
  g_object_get(playbin, "n-audio", &audio_streams, nullptr);
  player->playing_audio_ = real_audio && audio_streams > 0;
  if (gst_element_set_state(playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("{} won't start playing", path);
  }
  return player;
}

VideoPlayer::~VideoPlayer() {
  // Stopping joins the streaming threads: no frame arrives after this.
  gst_element_set_state(playbin_, GST_STATE_NULL);
  gst_object_unref(playbin_);
}

void VideoPlayer::SetMuted(bool muted) { g_object_set(playbin_, "mute", muted ? TRUE : FALSE, nullptr); }

bool VideoPlayer::muted() const {
  gboolean muted = FALSE;
  g_object_get(playbin_, "mute", &muted, nullptr);
  return muted == TRUE;
}

// Messages of other kinds met during the wait are discarded. Running out of time is no failure and
// gives true.
bool VideoPlayer::Poll(std::chrono::milliseconds bound) {
  GstBus* bus = gst_element_get_bus(playbin_);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, static_cast<GstClockTime>(std::chrono::nanoseconds(bound).count()),
      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (message == nullptr) return true;
  const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  gst_message_unref(message);
  // Only the end of the file gets past here. The flush clears the ended state, so the pipeline,
  // still PLAYING, runs on from 0; a refused seek counts as failed playback.
  if (error) return false;
  // The end: both streams start again from the beginning together.
  return gst_element_seek_simple(playbin_, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0) == TRUE;
}

}  // namespace sorvel::platform
