// For tests: encoders that code nothing and do what the test's script says,
// recording what the pipeline asked of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quillet/app/host/capture/frame.hpp"
#include "quillet/app/host/encoder/video_encoder.hpp"

namespace quillet::pipeline::testing {

// Shared by a test and every encoder made from it, on any thread.
class EncoderScript {
 public:
  struct Encode {
    bool force_keyframe = false;
    bool texture = false;
    std::size_t bytes = 0;  // the BGRA handed over
  };
  struct Record {
    std::vector<Encode> encodes;
    std::vector<std::uint32_t> bitrates;
    std::vector<encoder::ReferenceControl> controls;
    int closed = 0;
  };
  struct Behaviour {
    std::size_t size = 1000;  // bytes of each coded frame
    std::uint8_t ltr_slots = 0;
    bool takes_textures = false;
  };

  // The outcome of the next encode; without one, a frame of `size` bytes,
  // a keyframe when one was forced.
  void push(encoder::EncodedFrame frame) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back({std::nullopt, std::move(frame)});
  }
  void push_error(std::string text) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back({std::move(text), std::nullopt});
  }
  // The next encode throws std::runtime_error(text), as a library might.
  void push_throw(std::string text) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back({std::move(text), std::nullopt, true});
  }
  // Encodes from now on wait inside the encoder until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Encodes that have started waiting while held.
  [[nodiscard]] int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void set(Behaviour b) {
    std::lock_guard lock(mutex_);
    behaviour_ = b;
  }
  [[nodiscard]] Behaviour behaviour() const {
    std::lock_guard lock(mutex_);
    return behaviour_;
  }
  [[nodiscard]] Record record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  template <class F>
  void with_record(F&& f) {
    std::lock_guard lock(mutex_);
    f(record_);
  }
  encoder::EncodeResult next(bool force_keyframe) {
    std::unique_lock lock(mutex_);
    if (held_) {
      ++waiting_;
      released_.wait(lock, [&] { return !held_; });
    }
    if (outcomes_.empty()) {
      return encoder::EncodedFrame{.data = Bytes(behaviour_.size, 0x5a), .keyframe = force_keyframe};
    }
    Outcome out = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (out.error && out.throws) throw std::runtime_error(*out.error);
    if (out.error) return base::fail(base::Error(*out.error));
    return std::move(out.frame);
  }

 private:
  // Kept apart from EncodeResult, whose moves g++ 12 at -O3 reads as
  // uninitialised.
  struct Outcome {
    std::optional<std::string> error;
    std::optional<encoder::EncodedFrame> frame;
    bool throws = false;
  };
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;  // guarded by mutex_
  int waiting_ = 0;    // guarded by mutex_
  std::deque<Outcome> outcomes_;  // guarded by mutex_
  Behaviour behaviour_;                         // guarded by mutex_
  Record record_;                               // guarded by mutex_
};

class ScriptedEncoder final : public encoder::VideoEncoder {
 public:
  ScriptedEncoder(std::shared_ptr<EncoderScript> script, proto::EncoderInfo info)
      : script_(std::move(script)), info_(std::move(info)), behaviour_(script_->behaviour()) {}
  ~ScriptedEncoder() override {
    script_->with_record([](EncoderScript::Record& r) { ++r.closed; });
  }

  const proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override {
    script_->with_record([&](EncoderScript::Record& r) { r.bitrates.push_back(kbps); });
  }
  std::uint8_t ltr_slots() const override { return behaviour_.ltr_slots; }
  void set_reference_control(encoder::ReferenceControl c) override {
    script_->with_record([&](EncoderScript::Record& r) { r.controls.push_back(c); });
  }
  encoder::EncodeResult encode_frame(ByteView bgra, bool force_keyframe) override {
    script_->with_record([&](EncoderScript::Record& r) { r.encodes.push_back({force_keyframe, false, bgra.size()}); });
    return script_->next(force_keyframe);
  }
  bool takes_textures() const override { return behaviour_.takes_textures; }
  encoder::EncodeResult encode_texture(const capture::GpuTexture&, bool force_keyframe) override {
    script_->with_record([&](EncoderScript::Record& r) { r.encodes.push_back({force_keyframe, true, 0}); });
    return script_->next(force_keyframe);
  }

 private:
  std::shared_ptr<EncoderScript> script_;
  proto::EncoderInfo info_;
  EncoderScript::Behaviour behaviour_;
};

// A device whose textures are all-grey pictures in memory.
class FakeGpuDevice final : public capture::GpuDevice {
 public:
  base::Result<void> read_texture(const capture::GpuTexture& texture,
                                  const std::function<void(const capture::ImageView&)>& read) override {
    Bytes grey(std::size_t{texture.width} * texture.height * 4, 0x80);
    read(capture::ImageView{grey, std::size_t{texture.width} * 4, texture.width, texture.height});
    return {};
  }
};

inline capture::GpuTexture fake_texture(const std::shared_ptr<capture::GpuDevice>& device, std::uint32_t w,
                                        std::uint32_t h) {
  return {device, std::make_shared<capture::DeviceTexture>(), w, h, capture::Rotation::None};
}

}  // namespace quillet::pipeline::testing
