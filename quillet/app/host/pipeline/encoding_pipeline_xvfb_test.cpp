// The whole road on an X server of the test's own: the X11 capture, the
// shared capture registry, OpenH264 and the pipeline thread, with each packet
// acknowledged to the stream's rate controller as a controller would.
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/app/host/encoder/testing/h264_decoder.hpp"
#include "quillet/app/host/pipeline/encoding_pipeline.hpp"
#include "quillet/base/task.hpp"
#include "quillet/platform/linux/x11/display_capture.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::pipeline {
namespace {

using namespace std::chrono_literals;
using proto::HostMsg;

// Also the screen and monitor size set up below, and the size that each packet header and decoded
// picture is compared with.
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// A grey-blue desktop with an orange square whose left edge is at `x`.
Bytes desktop_with_square(std::uint32_t x) {
  // Bytes go blue, green, red, alpha. The background 0x70, 0x60, 0x50 is thus the same colour as
  // the 0x506070 that SetUp fills the window with.
  Bytes bgra(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t row = 0; row < kHeight; ++row) {
    for (std::uint32_t col = 0; col < kWidth; ++col) {
      std::uint8_t* p = &bgra[(std::size_t{row} * kWidth + col) * 4];
      // Half-open ranges give a 96 × 96 square on rows 160 to 255.
      const bool square = col >= x && col < x + 96 && row >= 160 && row < 256;
      p[0] = square ? 0x20 : 0x70;
      p[1] = square ? 0x90 : 0x60;
      p[2] = square ? 0xf0 : 0x50;
      p[3] = 0xff;
    }
  }
  return bgra;
}

// Holds a private X server with one monitor and one filled window, and the capture objects built
// on it. Member order matters: the registry refers to the backend, and the queue takes its
// executor from io_, so each is declared after what it needs and destroyed before it.
class PipelineOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = platform::x11::testing::Xvfb::start("640x480x24");
    // Skipping in SetUp also keeps the test body from running, so it never sees a null xvfb_.
    if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
    xvfb_ = std::move(*server);
    ASSERT_TRUE(xvfb_->set_monitors({{"M", 0, 0, kWidth, kHeight, true}}));
    auto window = xvfb_->fill(0, 0, kWidth, kHeight, 0x506070);
    ASSERT_TRUE(window);
    window_ = *window;
    backend_ = std::make_unique<platform::x11::X11DisplayBackend>(xvfb_->display_name());
    registry_ = std::make_unique<capture::Registry>(*backend_, base::system_clock());
  }

  // Session messages queued so far, both lanes.
  std::vector<HostMsg> drain_messages() {
    // The control lane is emptied before the bulk lane, so the result shows order within a lane
    // but not between lanes.
    std::vector<HostMsg> out;
    for (std::size_t lane : {link::queue::kControlQueue, link::queue::kBulkQueue}) {
      for (;;) {
        // Shared with the coroutine, so that the slot stays valid for as long as either side holds
        // it.
        auto got = std::make_shared<std::optional<Bytes>>();
        {
          auto task = base::spawn(io_.get_executor(), [got, this, lane]() -> base::Awaitable<void> {
            *got = co_await queue_->pop(lane);
          });
          // An io_context that has run out of work counts as stopped, and poll() would then return
          // without running anything until restart() is called. poll() itself never waits, so an
          // empty lane just leaves the slot unset.
          io_.restart();
          io_.poll();
        }
        // The task has gone out of scope by now; this second round runs any handlers that its end
        // left queued.
        io_.restart();
        io_.poll();
        if (!*got) break;
        auto decoded = HostMsg::decode(ByteView(**got).subspan(proto::kFramePrefixSize));
        // Frames that fail to decode, or decode to another alternative, are dropped without
        // failing the test.
        if (decoded && std::holds_alternative<HostMsg>(*decoded)) out.push_back(std::get<HostMsg>(*decoded));
      }
    }
    return out;
  }

  std::unique_ptr<platform::x11::testing::Xvfb> xvfb_;
  unsigned long window_ = 0;
  std::unique_ptr<platform::x11::X11DisplayBackend> backend_;
  std::unique_ptr<capture::Registry> registry_;
  boost::asio::io_context io_;
  std::shared_ptr<link::queue::SendQueue> queue_ = std::make_shared<link::queue::SendQueue>(io_.get_executor());
};

TEST_F(PipelineOnXvfb, MovingSquareBecomesDecodablePacketsWithTheirMessages) {
  ASSERT_TRUE(xvfb_->set_cursor(std::vector<std::uint32_t>(64, 0xff00ff00), 8, 8, 1, 1));
  ASSERT_TRUE(xvfb_->move_pointer(300, 300));

  base::Clock& clock = base::system_clock();
  auto rate = std::make_shared<link::flow::RateControl>(clock);
  auto group = std::make_shared<PipelineGroup>();
  group->set_streams(1);
  auto shared = std::make_shared<PipelineShared>(
      rate, group, proto::QualitySettings{.fps = 30, .bitrate_kbps = 4000, .codec = proto::Codec::H264});
  auto [tx, rx] = base::channel<Bytes>(io_.get_executor(), 2);
  PipelineStart start{.shared = shared,
                      .video = std::move(tx),
                      .queue = queue_,
                      .queue_handle = link::queue::SendHandle(queue_),
                      .stream = 0,
                      .screen = 0,
                      .env = {.captures = std::make_shared<RegistryCaptures>(registry_.get())}};
  // Set only after the pipeline's entry function has returned, so the end of the test can time the
  // stop without blocking in join().
  std::atomic<bool> done{false};
  std::thread thread([&done, s = std::move(start)]() mutable {
    pipeline_thread_entry(std::move(s));
    done = true;
  });

  encoder::testing::H264Decoder decoder;
  std::vector<HostMsg> messages;
  std::optional<encoder::testing::DecodedPicture> last_picture;
  int packets = 0;
  bool encoder_first = false;
  // Takes what the pipeline handed over, as the media writer and a
  // controller would.
  const auto take_packets = [&] {
    while (auto b = rx.try_recv()) {
      const std::uint8_t* h = b->data() + proto::kFramePrefixSize;
      // Header fields are read at fixed offsets past the frame prefix: flags in byte 1, the
      // header's own length in byte 3, the sequence number at 4, width at 8 and height at 10.
      const std::uint32_t seq = base::load_le<std::uint32_t>(h + 4);
      // The queue is drained on the first packet, before anything else is taken: an Encoder
      // message found here must have been queued by the time that packet arrived.
      if (packets++ == 0) {
        auto queued = drain_messages();
        encoder_first = std::ranges::any_of(queued, [](const HostMsg& m) {
          return std::holds_alternative<HostMsg::Encoder>(m.value);
        });
        messages.insert(messages.end(), queued.begin(), queued.end());
        EXPECT_EQ(h[1] & 1, 1) << "the first packet is a keyframe";
      }
      EXPECT_EQ(base::load_le<std::uint16_t>(h + 8), kWidth);
      EXPECT_EQ(base::load_le<std::uint16_t>(h + 10), kHeight);
      auto picture = decoder.decode(ByteView(*b).subspan(proto::kFramePrefixSize + h[3]));
      EXPECT_TRUE(picture) << (picture ? "" : picture.error().chain_text());
      // Two layers: the outer result reports a decoding error, the inner one may hold no picture
      // for this packet.
      if (picture && *picture) {
        EXPECT_EQ((*picture)->width, kWidth);
        EXPECT_EQ((*picture)->height, kHeight);
        last_picture = std::move(**picture);
      }
      // Uses the clock that the rate controller was built with, so that both sides' times can be
      // compared.
      rate->on_ack(seq, static_cast<std::uint64_t>(base::process_micros(clock)));
    }
  };

  // The square moves 8 pixels a frame for a second, then stays.
  Bytes shown;
  // The left edge runs from 40 to 40 + 8 · 29 = 272, so the right edge ends at 368, well inside
  // the 640 columns.
  for (std::uint32_t step = 0; step < 30; ++step) {
    shown = desktop_with_square(40 + 8 * step);
    ASSERT_TRUE(xvfb_->draw(window_, shown, kWidth, kHeight));
    const auto until = std::chrono::steady_clock::now() + 33ms;
    // Packets are taken and acknowledged during each 33 ms step rather than after it, so the
    // pipeline has a live receiver throughout.
    while (std::chrono::steady_clock::now() < until) {
      take_packets();
      std::this_thread::sleep_for(1ms);
    }
  }
  // The still picture's repeats end within 200 ms + 8 frames.
  const auto settle = std::chrono::steady_clock::now() + 1500ms;
  // At 30 fps those 8 frames take about 267 ms, so the repeats should be over after some 470 ms;
  // the rest is slack for a slow machine.
  while (std::chrono::steady_clock::now() < settle) {
    take_packets();
    std::this_thread::sleep_for(2ms);
  }
  take_packets();

  // A loose bound, a third of the 30 pictures drawn, since a busy machine may capture fewer.
  EXPECT_GE(packets, 10);
  EXPECT_TRUE(encoder_first) << "the Encoder message is queued before the first packet";
  auto more = drain_messages();
  messages.insert(messages.end(), more.begin(), more.end());
  const auto encoders = std::ranges::count_if(messages, [](const HostMsg& m) {
    return std::holds_alternative<HostMsg::Encoder>(m.value);
  });
  // Counted over both drains: the size never changes, so one announcement has to serve the whole
  // run.
  EXPECT_EQ(encoders, 1);
  EXPECT_TRUE(std::ranges::any_of(messages, [](const HostMsg& m) { return std::holds_alternative<HostMsg::Cursor>(m.value); }))
      << "the pointer's messages are queued";
  ASSERT_TRUE(last_picture);
  // `shown` is the last desktop drawn. A picture one step behind differs in two strips of 8 × 96
  // pixels, 0.5 % of the screen, which with a peak of 255 averaged over three channels gives about
  // 30.6 dB, so 35 also catches a missed final frame.
  EXPECT_GE(encoder::testing::psnr_bgr(last_picture->bgra, shown), 35.0);

  // Stop: the thread ends within a wait round.
  const auto asked = std::chrono::steady_clock::now();
  shared->request_stop();
  while (!done && std::chrono::steady_clock::now() - asked < 5s) std::this_thread::sleep_for(1ms);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(done.load());
  EXPECT_LT(took, 500ms);
  thread.join();
}

}  // namespace
}  // namespace quillet::pipeline
