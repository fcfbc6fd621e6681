/*
 * Checks the console's binary frames against a shared JSON fixture. For frames that are read, the
 * stored hex is decoded, turned into JSON by the helpers and compared with the stored reading,
 * where null means unreadable. Frames to the page go the other way: they are built from the
 * described values and compared as hex. The last test does without the fixture and reads back
 * cursor packets it has just made.
 */
#include "quillet/link/console/binary_frames.hpp"

#include <gtest/gtest.h>

#include "quillet/link/console/sink.hpp"
#include "quillet/link/console/testing/fixtures.hpp"
#include "quillet/link/console/values.hpp"
#include "quillet/proto/cursor_packet.hpp"
#include "quillet/proto/media_header.hpp"

namespace quillet::link::console {
namespace {

using nlohmann::json;
using testing::from_hex;
using testing::to_hex;

// Null keeps a missing reference apart from a reference to 0.
json reference_json(const std::optional<std::uint32_t>& r) { return r ? json(*r) : json(nullptr); }

// What the media readers make of a packet, in the fixture's terms.
json read_media(ByteView p) {
  // The common header decides whether the packet is readable at all. If it reads but the video,
  // cursor and audio readers all decline, the result carries the kind alone.
  const auto h = proto::read_media_header(p);
  if (!h) return nullptr;
  if (auto v = proto::read_video_header(p)) {
    return {{"kind", "video"},        {"keyframe", v->keyframe},   {"codec", v->codec},
            {"seq", v->seq},          {"width", v->width},         {"height", v->height},
            {"stream", v->stream},    {"captureUs", v->capture_us}, {"reference", reference_json(v->reference)},
            {"payloadOffset", v->payload_offset}};
  }
  if (auto c = proto::read_cursor_header(p)) {
    return {{"kind", "cursor"},     {"visible", c->visible}, {"hasShape", c->has_shape},
            {"useSlot", c->use_slot}, {"inPicture", c->in_picture}, {"slot", c->slot},
            {"width", c->width},    {"height", c->height},   {"hotX", c->hot_x},
            {"hotY", c->hot_y},     {"payloadOffset", c->payload_offset}};
  }
  if (auto a = proto::read_audio_header(p)) {
    return {{"kind", "audio"}, {"start", a->start}, {"seq", a->seq}, {"captureUs", a->capture_us},
            {"payloadOffset", a->payload_offset}};
  }
  return {{"kind", h->kind}};
}

json error_json(proto::FileError e) {
  const auto n = static_cast<std::uint32_t>(e);
  // A number past the end of the name table is shown as it is, rather than used as an index.
  return n < kFileErrorNames.size() ? json(kFileErrorNames[n]) : json(n);
}

// Views in the frame are turned into hex text before returning, so callers may pass temporary
// bytes.
json read_page(ByteView f) {
  const auto frame = read_page_frame(f);
  if (!frame) return nullptr;
  if (const auto* ack = std::get_if<AckFrame>(&*frame)) {
    return {{"frame", "ack"}, {"sid", ack->sid}, {"seq", ack->seq}, {"stream", ack->stream}};
  }
  if (const auto* mic = std::get_if<MicFrame>(&*frame)) {
    return {{"frame", "mic"}, {"sid", mic->sid}, {"packet", to_hex(mic->packet)}};
  }
  // With the other two alternatives ruled out, the variant can only hold a FileFrame, so this
  // get() can't throw.
  const auto& answer = std::get<proto::FileFrame>(*frame);
  json j{{"frame", "fileAnswer"}, {"req", answer.req}};
  if (const auto* data = std::get_if<ByteView>(&answer.answer)) {
    j["data"] = to_hex(*data);
  } else {
    j["error"] = error_json(std::get<proto::FileError>(answer.answer));
  }
  return j;
}

TEST(ConsoleFrames, MediaHeadersReadAsTheSharedFixtureSays) {
  const json fixture = testing::load_fixture("frames.json");
  for (const auto& [name, c] : fixture.at("media").items()) {
    // The case name is added to the message because one failed comparison doesn't stop the loop.
    EXPECT_EQ(read_media(from_hex(c.at("hex").get<std::string>())), c.at("reads")) << name;
  }
}

TEST(ConsoleFrames, PageFramesToldApartAsTheSharedFixtureSays) {
  const json fixture = testing::load_fixture("frames.json");
  for (const auto& [name, c] : fixture.at("page").items()) {
    EXPECT_EQ(read_page(from_hex(c.at("hex").get<std::string>())), c.at("reads")) << name;
  }
}

TEST(ConsoleFrames, FramesToThePageAsTheSharedFixtureSays) {
  boost::asio::io_context io;
  const json fixture = testing::load_fixture("frames.json");
  for (const auto& [name, c] : fixture.at("toPage").items()) {
    Bytes made;
    if (c.contains("fileData")) {
      const json& f = c["fileData"];
      // The variant below only views these bytes, so they must live until file_data_frame() has
      // copied them.
      const Bytes data = f.contains("data") ? from_hex(f["data"].get<std::string>()) : Bytes{};
      std::variant<ByteView, proto::FileError> answer = ByteView(data);
      // An error in the fixture replaces the data view, so the frame made is the header alone.
      if (f.contains("error")) {
        answer = proto::read_json_value<proto::FileError>(f["error"]).value();
      }
      made = file_data_frame(f["req"], answer);
    } else {
      // Media frames are checked through the real sink and channel, so the channel prefix is the
      // one that sending writes. The context is never run: the frame must be in the queue as soon
      // as send_media() returns.
      auto parts = make_console_sink(io.get_executor());
      SinkChannel channel(parts.sink, c["media"]["ch"]);
      ASSERT_TRUE(channel.send_media(from_hex(c["media"]["packet"].get<std::string>())));
      made = parts.queue.try_recv().value().frame.binary;
    }
    EXPECT_EQ(to_hex(made), c.at("hex").get<std::string>()) << name;
  }
}

TEST(ConsoleFrames, TheHostsCursorPacketsReadBack) {
  const Bytes rgba(3 * 2 * 4, 0x7f);
  // The hot spot's 600 is above 255 on purpose of the check below: cut to one byte, it would read
  // back as 88.
  const auto shaped = proto::cursor_media_packet(
      proto::CursorVisibility::InFrame, 5, proto::CursorImageData{3, 2, 1, 600, rgba});
  const auto c = proto::read_cursor_header(shaped).value();
  EXPECT_TRUE(c.visible && c.in_picture && c.has_shape && !c.use_slot);
  EXPECT_EQ(std::tuple(c.slot, c.width, c.height, c.hot_x, c.hot_y), std::tuple(5, 3, 2, 1, 600));
  // What follows the header must be the whole picture, 3 * 2 * 4 = 24 bytes.
  EXPECT_EQ(shaped.size() - c.payload_offset, rgba.size());
  // The slot form names slot 4 and brings no picture, so use_slot and has_shape must read the
  // opposite way from the first packet.
  const auto slot = proto::read_cursor_header(
      proto::cursor_media_packet(proto::CursorVisibility::Hidden, 4, proto::CursorSlotImage{})).value();
  EXPECT_TRUE(!slot.visible && slot.use_slot && !slot.has_shape);
  EXPECT_EQ(slot.slot, 4);
}

}  // namespace
}  // namespace quillet::link::console
