/*
 * Runs the cursor step against a real send queue: a test publishes pointer state into a capture,
 * runs a step for one stream and decodes what was queued. One session and two pipeline records let
 * the tests play two streams that share images and ownership. The queue is drained between steps,
 * so that each check sees only what came since the last one. The image hash is compared with a
 * second SipHash written out here.
 */
#include "quillet/app/host/pipeline/session_cursor.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::pipeline {
namespace {

using capture::CursorVisibility;
using link::queue::SendError;
using proto::CursorRef;
using proto::HostMsg;

// A 1 × 1 image of one colour.
std::shared_ptr<const capture::CursorImage> image_of(std::uint8_t colour) {
  // The RGBA bytes come first, then width, height and hot spot. Only the red byte varies, which is
  // enough to make another image.
  return std::make_shared<capture::CursorImage>(capture::CursorImage{{colour, 0, 0, 255}, 1, 1, 0, 0});
}

// One capture's pointer as the capture thread publishes it.
struct Capture {
  // Declared before the capture that is built with it, as members are initialised in order of
  // declaration.
  base::ManualClock clock;
  capture::SharedCapture shared{{}, 1, {}, clock};

  void publish(CursorVisibility v, bool here, std::shared_ptr<const capture::CursorImage> image = nullptr) {
    (void)shared.publish({.cursor_visibility = v, .cursor_here = here, .cursor_image = std::move(image)});
  }
};

class CursorStepTest : public ::testing::Test {
 protected:
  // What the step queued since the last look: the Cursor of the Control
  // lane's latest-value slot and the images on the Bulk lane.
  struct Sent {
    std::vector<HostMsg::CursorImage> images;
    std::optional<HostMsg::Cursor> cursor;
  };
  Sent sent() {
    Sent out;
    // The lanes are drained one after the other, so the order between an image and its Cursor is
    // not checked.
    for (std::size_t lane : {link::queue::kControlQueue, link::queue::kBulkQueue}) {
      while (auto f = try_pop(lane)) {
        auto decoded = HostMsg::decode(ByteView(*f).subspan(proto::kFramePrefixSize));
        EXPECT_TRUE(decoded && std::holds_alternative<HostMsg>(*decoded));
        if (!decoded || !std::holds_alternative<HostMsg>(*decoded)) continue;
        const auto& msg = std::get<HostMsg>(*decoded);
        // Messages of other kinds, such as the Clipboard ones that fill the queue in a later test,
        // are popped and dropped here.
        if (auto* c = std::get_if<HostMsg::Cursor>(&msg.value)) {
          EXPECT_FALSE(out.cursor) << "one Cursor a step";
          out.cursor = *c;
        } else if (auto* i = std::get_if<HostMsg::CursorImage>(&msg.value)) {
          out.images.push_back(*i);
        }
      }
    }
    return out;
  }
  // A frame already queued on `lane`, without waiting for one.
  std::optional<Bytes> try_pop(std::size_t lane) {
    // Shared with the coroutine, so the result outlives whichever of the two ends first.
    auto got = std::make_shared<std::optional<Bytes>>();
    {
      auto task = base::spawn(io.get_executor(), [got, this, lane]() -> base::Awaitable<void> {
        *got = co_await queue.pop(lane);
      });
      // An io_context that has run out of work is stopped, and poll() would then run nothing until
      // it is restarted.
      io.restart();
      io.poll();
    }  // a pop still waiting is cancelled
    // Runs what the cancellation left to do, so that it is over before the result is read and the
    // next pop begins.
    io.restart();
    io.poll();
    return std::move(*got);
  }

  std::expected<void, SendError> step(std::uint8_t stream = 0, Capture* c = nullptr) {
    // The stream number is also the index into the pipeline records, so it must be 0 or 1.
    return cursor_step(pipelines[stream], session, stream, (c ? *c : capture).shared, queue);
  }

  // Comes before the queue that uses its executor, and so is also destroyed after it.
  boost::asio::io_context io;
  link::queue::SendQueue queue{io.get_executor()};
  SessionCursor session;
  Capture capture;
  PipelineCursor pipelines[2];
};

// Takes one pipeline through a first image, no change, a change of visibility, a second image, a
// known image and a fresh record. Each image lookup raises the counter by one: the two images get
// generations 1 and 2, and the return to the first is lookup 3, which changes only its last use.
TEST_F(CursorStepTest, OneStreamSendsACursorPerChangeAndEachImageOnce) {
  session.set_streams(1);
  capture.publish(CursorVisibility::Visible, true, image_of(1));
  ASSERT_TRUE(step());
  auto s = sent();
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].reference, (CursorRef{0, 1}));
  EXPECT_EQ(s.images[0].image, (proto::CursorShape{1, 1, 0, 0, {1, 0, 0, 255}}));
  EXPECT_EQ(s.cursor, (HostMsg::Cursor{proto::CursorVisibility::Visible, CursorRef{0, 1}}));

  ASSERT_TRUE(step());
  s = sent();
  EXPECT_TRUE(s.images.empty() && !s.cursor) << "nothing changed";

  capture.publish(CursorVisibility::Hidden, true);
  ASSERT_TRUE(step());
  s = sent();
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.cursor, (HostMsg::Cursor{proto::CursorVisibility::Hidden, CursorRef{0, 1}}));

  capture.publish(CursorVisibility::Visible, true, image_of(2));
  ASSERT_TRUE(step());
  s = sent();
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].reference, (CursorRef{1, 2}));
  EXPECT_EQ(s.cursor->reference, (CursorRef{1, 2}));

  // A shape seen before is named by its old slot and generation.
  capture.publish(CursorVisibility::Visible, true, image_of(1));
  ASSERT_TRUE(step());
  s = sent();
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.cursor->reference, (CursorRef{0, 1}));
  EXPECT_EQ(session.current(), (CursorRef{0, 1}));

  // Subscribing again starts over: the current state goes out again, the
  // image by reference.
  pipelines[0] = {};
  // The fresh record has handled generation 0, so the unchanged capture counts as changed. The
  // slots belong to the session and still hold the image.
  ASSERT_TRUE(step());
  s = sent();
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.cursor->reference, (CursorRef{0, 1}));
}

// Images 0 to 31 fill the slots in order, with generations 1 to 32. Naming image 0 again is lookup
// 33, which leaves slot 1, last used at 2, as the oldest; image 32 takes it with lookup 34.
TEST_F(CursorStepTest, A33rdShapeTakesTheLeastRecentlyNamedSlotWithANewGeneration) {
  session.set_streams(1);
  for (int i = 0; i < 32; ++i) {
    capture.publish(CursorVisibility::Visible, true, image_of(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(step());
    // at(0) throws when no image was sent, so a missing image fails the test instead of reading
    // past the end.
    ASSERT_EQ(sent().images.at(0).reference, (CursorRef{static_cast<std::uint8_t>(i), i + 1u}));
  }
  capture.publish(CursorVisibility::Visible, true, image_of(0));  // slot 0 named again
  ASSERT_TRUE(step());
  EXPECT_TRUE(sent().images.empty());

  capture.publish(CursorVisibility::Visible, true, image_of(32));
  ASSERT_TRUE(step());
  auto s = sent();
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].reference, (CursorRef{1, 34})) << "slot 1 was named least recently";
  EXPECT_EQ(s.cursor->reference, (CursorRef{1, 34}));

  capture.publish(CursorVisibility::Visible, true, image_of(1));  // evicted: sent again
  // Slot 1 now has the hash of image 32, so image 1 is not found. The oldest last use is slot 2's,
  // at 3, and lookup 35 gives the new generation.
  ASSERT_TRUE(step());
  s = sent();
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].reference, (CursorRef{2, 35}));
}

TEST_F(CursorStepTest, WithTwoStreamsTheStreamShowingThePointerSpeaksForIt) {
  session.set_streams(2);
  Capture a;
  Capture& b = capture;
  a.publish(CursorVisibility::Visible, true, image_of(7));
  b.publish(CursorVisibility::Visible, false, image_of(7));
  ASSERT_TRUE(step(0, &a));
  auto s = sent();
  EXPECT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.cursor, (HostMsg::Cursor{proto::CursorVisibility::Visible, CursorRef{0, 1}}));
  ASSERT_TRUE(step(1, &b));
  s = sent();
  EXPECT_TRUE(s.images.empty() && !s.cursor) << "A owns the pointer: B is silent";
  EXPECT_EQ(pipelines[1].sent_shape_generation, 0u);

  // The pointer goes from A to B: B takes over and names the image A sent.
  b.publish(CursorVisibility::Visible, true);
  a.publish(CursorVisibility::Visible, false);
  // B steps before A has noticed the loss: seeing the pointer is enough to take the ownership, and
  // A need not release it first.
  ASSERT_TRUE(step(1, &b));
  s = sent();
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.cursor, (HostMsg::Cursor{proto::CursorVisibility::Visible, CursorRef{0, 1}}));
  ASSERT_TRUE(step(0, &a));
  s = sent();
  EXPECT_TRUE(s.images.empty() && !s.cursor) << "B owns it: A is silent";
  EXPECT_EQ(pipelines[0].sent_shape_generation, 0u) << "A's shape counts as never sent";

  // B loses it before A sees it: B releases the ownership and says so.
  b.publish(CursorVisibility::Hidden, false);
  // B is still the owner but no longer sees the pointer, so this step clears the owner and sends
  // Hidden. With no owner, either stream may speak until one of them sees the pointer.
  ASSERT_TRUE(step(1, &b));
  s = sent();
  EXPECT_EQ(s.cursor, (HostMsg::Cursor{proto::CursorVisibility::Hidden, CursorRef{0, 1}}));
  a.publish(CursorVisibility::Visible, true);
  ASSERT_TRUE(step(0, &a));
  s = sent();
  EXPECT_TRUE(s.images.empty()) << "A names the image the session sent";
  EXPECT_EQ(s.cursor, (HostMsg::Cursor{proto::CursorVisibility::Visible, CursorRef{0, 1}}));
}

TEST_F(CursorStepTest, AStreamBeyondTheShownOnesNoLongerSpeaksForThePointer) {
  session.set_streams(2);
  capture.publish(CursorVisibility::Visible, true, image_of(7));
  ASSERT_TRUE(step(1));
  EXPECT_EQ(session.owner(), 1);
  // Owner 1 is kept while the count is 2, as streams are numbered from 0, and dropped when the
  // count falls to 1.
  session.set_streams(2);
  EXPECT_EQ(session.owner(), 1);
  session.set_streams(1);
  EXPECT_EQ(session.owner(), std::nullopt);
}

TEST_F(CursorStepTest, AFullQueueIsTriedAgainNextRoundAndAClosedOneEndsThePipeline) {
  session.set_streams(1);
  // Clipboard messages fill the lane that images use as well. The Cursor travels on the Control
  // lane and still gets through.
  for (std::size_t i = 0; i < link::queue::kQueueEntries; ++i) {
    ASSERT_TRUE(link::queue::send_host_msg(queue, HostMsg{HostMsg::Clipboard{"text"}}));
  }
  capture.publish(CursorVisibility::Visible, true, image_of(3));
  ASSERT_TRUE(step()) << "a full queue never ends the pipeline";
  EXPECT_TRUE(pipelines[0].retry);
  EXPECT_EQ(pipelines[0].sent_shape_generation, 0u);
  auto s = sent();  // drains the queue
  EXPECT_TRUE(s.images.empty()) << "the image found the Bulk queue full";
  // No image has been stored in the session yet, so the Cursor goes out without a reference.
  EXPECT_EQ(s.cursor, (HostMsg::Cursor{proto::CursorVisibility::Visible, std::nullopt}));
  EXPECT_EQ(session.current(), std::nullopt);

  // The refused offer used lookup 1 and gave slot 0 back, so the retry stores the image there
  // under lookup 2. It counts as new because the sent shape generation stayed 0.
  ASSERT_TRUE(step()) << "no change, but a retry";
  s = sent();
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].reference, (CursorRef{0, 2})) << "the freed slot, a new generation";
  EXPECT_EQ(s.cursor->reference, (CursorRef{0, 2}));
  EXPECT_FALSE(pipelines[0].retry);

  // With this lane closed the Cursor is refused for good, and the step returns that error instead
  // of setting a retry.
  queue.close_lane(link::queue::kControlQueue);
  capture.publish(CursorVisibility::Hidden, true);
  auto r = step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::Closed);
}

// SipHash-1-3 as its authors describe it, to check the library's rounds
// and the order of the hashed fields.
std::uint64_t siphash13_reference(ByteView in) {
  // The rotations used lie between 13 and 32, so neither shift reaches 64, which would be
  // undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // with a zero key
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Goes from the highest byte down, which reads the word as little-endian on any host.
    for (int k = 7; k >= 0; --k) m = (m << 8) | in[i + k];
    // One round for each word here and three at the end are the 1 and the 3 in the name.
    v3 ^= m, round(), v0 ^= m;
  }
  // The last word has the length modulo 256 in its top byte and the left-over bytes, at most 7,
  // below it. The 28 bytes hashed in the test make three whole words and leave 4 bytes.
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{in[i + k]} << (8 * k);
  v3 ^= last, round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(CursorImageHash, SipHash13OverTheFieldsThenTheBytes) {
  const capture::CursorImage image{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3, 1, 2, 0};
  // The head written out by hand: 3, 1, 2 and 0 as 16-bit values, then 12 as a 64-bit one, before
  // the 12 picture bytes. A change in field order or width would show here.
  const Bytes hashed{3, 0, 1, 0, 2, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(cursor_image_hash(image), siphash13_reference(hashed));
  auto moved = image;
  moved.hot_y = 1;
  EXPECT_NE(cursor_image_hash(moved), cursor_image_hash(image)) << "the hot spot is part of the image";
}

}  // namespace
}  // namespace quillet::pipeline
