// The window's background video: the zone's video on "single_bg", the
// sound button, and the pause while a new build proves itself.
#include "sorvel/window/main_window.hpp"
#include "sorvel/window/video_bg.hpp"

namespace sorvel::window {

void MainWindow::StartBackgroundVideo() {
  auto* video = dynamic_cast<VideoBg*>(tree().Find("single_bg"));
  if (video == nullptr) return;
  video->SetHooks({.on_frame = [this] { deps_.port.Post(engine::WindowMessage::kVideoFrame); },
                   .log = &deps_.log,
                   .audio_output = deps_.video_audio});
  video->Open(deps_.state.endpoints.VideoUrl(deps_.state.selectedZone), deps_.state.paths.softFolder);
}

void MainWindow::MakeWay(bool away) {
  // Out of sight, the video and its sound stop; back, they start again.
  if (away) {
    if (auto* video = dynamic_cast<VideoBg*>(tree().Find("single_bg"))) video->Stop();
  } else {
    StartBackgroundVideo();
  }
  if (deps_.host != nullptr) deps_.host->MakeWay(away);
}

void MainWindow::ToggleVideoSound() {
  auto* video = dynamic_cast<VideoBg*>(tree().Find("single_bg"));
  if (video == nullptr) return;
  const bool muted = video->ToggleMuted();
  tree().SetBkImage(tree().Find("btn_video_sound"), muted ? "file='sound_off.png' dest='4,4,24,24'"
                                                          : "file='sound_on.png' dest='4,4,24,24'");
}

}  // namespace sorvel::window
