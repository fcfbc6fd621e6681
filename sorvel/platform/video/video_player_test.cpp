/*
 * Plays short generated clips through real GStreamer pipelines and checks the frames and the
 * player's state. A global environment makes the clips with ffmpeg before the first test and
 * removes them after the last. Tests that play a clip give Open a recording sink, then call Poll
 * from their own thread until enough frames have come.
 */
#include "sorvel/platform/video/video_player.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;

// One-second clips made once with Debian's ffmpeg: a test pattern, with a tone
// where the format carries sound.
struct Videos : ::testing::Environment {
  static inline base::testing::TempDir* dir = nullptr;
  static std::string path(const char* name) { return (*dir) / name; }
  void SetUp() override {
    dir = new base::testing::TempDir;
    const std::string pattern = "-f lavfi -i testsrc2=size=650x375:rate=25:duration=1 ";
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=1 ";
    // The clips cover two containers, and a file with no audio stream at all.
    for (const std::string& args : {pattern + tone + "-c:v wmv2 -c:a wmav2 " + path("zone0.wmv"),
                                   pattern + tone + "-c:v mpeg4 -c:a aac " + path("zone1.mp4"),
                                   pattern + "-an -c:v mpeg4 " + path("silent.mp4")}) {
      ASSERT_EQ(std::system(("ffmpeg -v error -y " + args).c_str()), 0) << args;
    }
  }
  void TearDown() override { delete dir; }
};
// Registered during static initialisation, before the tests run; GoogleTest then owns the
// environment and deletes it.
const auto* const kVideos = ::testing::AddGlobalTestEnvironment(new Videos);

// Written on the streaming thread and read by the test, hence the atomics. count is raised last,
// so whoever sees it at 5 also sees sizes already stored. The sink holds `this`, so a Frames must
// be declared before its player and so outlive it.
struct Frames {
  std::atomic<int> count{0};
  std::atomic<int> width{0}, height{0}, stride{0};
  std::atomic<std::uint32_t> first_pixel{0};
  VideoPlayer::FrameSink sink() {
    return [this](const VideoFrame& f) {
      width = f.width;
      height = f.height;
      stride = f.stride;
      first_pixel = *reinterpret_cast<const std::uint32_t*>(f.pixels);
      ++count;
    };
  }
};

// Polls the player as its worker does until `done` or the bound.
template <class Done>
bool play_until(VideoPlayer& player, Done done, std::chrono::seconds bound = 15s) {
  // The 50 ms polls let `done` be looked at often, and also restart a clip that ends meanwhile. A
  // failed Poll gives up at once instead of waiting out the bound.
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up || !player.Poll(50ms)) return false;
  }
  return true;
}

TEST(VideoPlayer, BothZonesVideosDeliver650By375Frames) {
  for (const char* name : {"zone0.wmv", "zone1.mp4", "silent.mp4"}) {
    Frames frames;
    auto player = VideoPlayer::Open(Videos::path(name), {.muted = true, .audio_output = false}, frames.sink());
    ASSERT_TRUE(player) << name << ": " << player.error().chain_text();
    EXPECT_TRUE(play_until(**player, [&] { return frames.count >= 5; })) << name;
    EXPECT_EQ(frames.width, 650);
    EXPECT_EQ(frames.height, 375);
    EXPECT_EQ(frames.stride, 650 * 4);
    // False even for the clips with a tone, because audio_output is off and the sound goes to the
    // silent sink.
    EXPECT_FALSE((*player)->playing_audio());
  }
}

TEST(VideoPlayer, TheVideoLoopsAndMutingTakesEffectAtOnce) {
  Frames frames;
  auto player = VideoPlayer::Open(Videos::path("zone1.mp4"), {.muted = true, .audio_output = false}, frames.sink());
  ASSERT_TRUE(player) << player.error().chain_text();
  EXPECT_TRUE((*player)->muted());
  (*player)->SetMuted(false);
  EXPECT_FALSE((*player)->muted());
  (*player)->SetMuted(true);
  EXPECT_TRUE((*player)->muted());
  // 25 frames a second for one second: 40 frames only come from a second pass.
  EXPECT_TRUE(play_until(**player, [&] { return frames.count >= 40; })) << frames.count;
}

TEST(VideoPlayer, WithoutASoundServerTheVideoStillPlays) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
  Frames frames;
  // Asks for real sound, so Open has to get past an output that can't be reached. playing_audio
  // isn't checked, since another sound system may still be found.
  auto player = VideoPlayer::Open(Videos::path("zone0.wmv"), {.muted = false, .audio_output = true}, frames.sink());
  ::unsetenv("PULSE_SERVER");
  ASSERT_TRUE(player) << player.error().chain_text();
  EXPECT_TRUE(play_until(**player, [&] { return frames.count >= 5; }));
}

TEST(VideoPlayer, AFileThatIsNoVideoIsRefused) {
  base::testing::TempDir dir;
  // The file exists and has a video's name, so only its content can make the preroll fail. With
  // default options a sound output that opened leads to a second, silent try before the refusal.
  const std::string junk = dir.write("bg.mp4", std::string(4096, 'x'));
  Frames frames;
  EXPECT_FALSE(VideoPlayer::Open(junk, {}, frames.sink()));
  // A URI can be made for a path that doesn't exist, so this too fails only once the pipeline
  // tries to read it.
  EXPECT_FALSE(VideoPlayer::Open(dir / "missing.mp4", {}, frames.sink()));
}

}  // namespace
}  // namespace sorvel::platform
