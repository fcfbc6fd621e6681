// Recording neighbours for the session's tests: every call lands in one
// log, so a test reads what happened and in which order.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillet/app/host/session/neighbours.hpp"
#include "quillet/app/host/session/session_log.hpp"
#include "quillet/app/host/session/standin/video_standin.hpp"

namespace quillet::host::testing {

using Log = std::shared_ptr<std::vector<std::string>>;

struct FakeEnding final : Ending {
  Log log;
  void controller_joined(std::uint64_t key) override { log->push_back(fmt::format("ending joined {}", key)); }
  void controller_left(std::uint64_t key, bool graceful) override {
    log->push_back(fmt::format("ending left {} {}", key, graceful));
  }
};

struct FakeInput final : InputThreads {
  struct Sender final : InputSender {
    Log log;
    void send(std::vector<proto::InputEvent> batch, std::vector<DisplayInfo> displays) override {
      std::string names;
      for (const auto& d : displays) names += fmt::format(" {}:{}x{}", d.index, d.width, d.height);
      log->push_back(fmt::format("input {} on{}", batch.size(), names));
    }
    void release_held() override { log->push_back("input release held"); }
    void stop() override { log->push_back("input stop"); }
  };
  Log log;
  bool fails = false;
  base::Result<std::shared_ptr<InputSender>> start_input_thread(std::uint64_t) override {
    if (fails) return base::fail("no threads left");
    auto sender = std::make_shared<Sender>();
    sender->log = log;
    return sender;
  }
};

struct FakeAudio final : AudioCapture {
  Log log;
  std::optional<base::WatchSender<std::optional<std::string>>> status;
  base::Result<std::shared_ptr<AudioSubscription>> subscribe(std::uint64_t, base::Sender<Bytes>,
                                                             base::Executor ex) override {
    log->push_back("audio subscribe");
    auto [tx, rx] = base::watch<std::optional<std::string>>(ex, std::nullopt);
    status.emplace(std::move(tx));
    return std::make_shared<AudioSubscription>(AudioSubscription{std::move(rx), nullptr});
  }
  void unsubscribe(AudioSubscription&) override { log->push_back("audio unsubscribe"); }
};

struct FakeMic final : Microphone {
  Log log;
  MicStatus state{proto::MicState::Unsupported, std::nullopt};
  base::WatchSender<std::uint64_t> holder{std::make_shared<base::detail::WatchState<std::uint64_t>>(0)};
  MicStatus probe_microphone() override {
    log->push_back("mic probe");
    return state;
  }
  base::Result<std::variant<std::shared_ptr<SessionMic>, MicStatus>> start_microphone(
      std::uint64_t, std::shared_ptr<link::host::MicPacketSlot>, base::Executor) override {
    log->push_back("mic start");
    return state;
  }
  void stop(SessionMic&) override { log->push_back("mic stop"); }
  base::WatchReceiver<std::uint64_t> watch_holder(base::Executor ex) override { return holder.subscribe(ex); }
};

struct FakePower final : KeepAwake {
  Log log;
  bool holds = true;
  bool hold_power_request(bool privacy) override {
    log->push_back(fmt::format("power hold {}", privacy));
    return holds;
  }
  void clear_power_request() override { log->push_back("power clear"); }
};

struct FakeClipboard final : Clipboard {
  Log log;
  std::optional<std::string> local_text;  // taken by the next poll
  std::uint64_t sequence() override { return 7; }
  ClipboardChange watch_clipboard(std::uint64_t&) override { return {std::exchange(local_text, std::nullopt), false}; }
  base::Result<void> apply_controller_text(std::uint64_t, const std::string& text) override {
    log->push_back("clipboard text " + text);
    return {};
  }
  void withdraw_offer(std::uint64_t) override { log->push_back("clipboard withdraw"); }
};

struct FakeVideo final : VideoStreams {
  Log log;
  standin::ViewOnlyVideo real;
  base::Awaitable<base::Result<bool>> start_pipelines(PipelineSlots& slots, const std::vector<StreamView>& old_view,
                                                     const std::vector<StreamView>& view,
                                                     proto::QualitySettings quality) override {
    log->push_back("pipelines " + view_text(view));
    co_return co_await real.start_pipelines(slots, old_view, view, quality);
  }
  void update_pipeline_settings(PipelineShared& p, proto::QualitySettings settings) override {
    log->push_back(fmt::format("settings max_short {}", settings.max_short));
    real.update_pipeline_settings(p, settings);
  }
  base::Awaitable<void> stop_pipeline(std::shared_ptr<PipelineShared> p) override {
    log->push_back("pipeline stop");
    co_await real.stop_pipeline(std::move(p));
  }
};

struct FakeProbe final : DisplayProbe {
  Log log;
  std::vector<DisplayInfo> displays;
  SessionDisplays listed;
  base::Awaitable<SessionProbe> probe_session_start() override {
    log->push_back("probe");
    co_return SessionProbe{displays, {proto::Codec::H264}, {}};
  }
  base::Awaitable<std::vector<DisplayInfo>> wait_for_displays() override { co_return std::vector<DisplayInfo>{}; }
  base::Awaitable<SessionDisplays> list_session_displays() override { co_return listed; }
};

// One display of `width` x 1080 named `name`.
inline DisplayInfo display(std::uint8_t index, std::string name, bool primary = false) {
  return DisplayInfo{index, std::move(name), 1920 * index, 0, 1920, 1080, primary};
}

struct FakeNeighbours {
  Log log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<VirtualDisplayManager> virtual_displays = std::make_shared<VirtualDisplayManager>();
  std::shared_ptr<FakeEnding> ending = std::make_shared<FakeEnding>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();

  Neighbours neighbours(base::Executor) {
    ending->log = input->log = audio->log = mic->log = power->log = clipboard->log = video->log = probe->log = log;
    return Neighbours{virtual_displays, ending, input, audio, mic, power, clipboard, video, probe};
  }
  std::vector<std::string> take_log() { return std::exchange(*log, {}); }
};

}  // namespace quillet::host::testing
