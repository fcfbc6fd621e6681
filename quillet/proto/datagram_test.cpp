// The control datagrams' bytes, their optional stream field and the names of
// their missing fields.
#include "quillet/proto/datagram.hpp"

#include <gtest/gtest.h>

#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::hex;
using testing::to_hex;
using CD = ControllerDatagram;
using HD = HostDatagram;

// Each value must encode to exactly these bytes and decode back to an equal value. The outer 82
// pairs the variant number with the field array: Ack{7, 1000, 0} gives 82 01, then 82 07 19 03 E8,
// two fields with 1000 as 03 E8. With stream 2 the field array starts with 83 and ends with 02.
TEST(Datagrams, Bytes) {
  struct Case {
    std::variant<HD, CD> value;
    const char* bytes;
  };
  const Case cases[] = {
      {CD{CD::Ping{0}}, "82 00 81 00"},
      {CD{CD::Ack{7, 1000, 0}}, "82 01 82 07 19 03 E8"},
      {CD{CD::Ack{7, 1000, 2}}, "82 01 83 07 19 03 E8 02"},
      {CD{CD::Echo{24}}, "82 02 81 18 18"},
      {CD{CD::Lost{5, 0}}, "82 03 81 05"},
      {CD{CD::Lost{5, 3}}, "82 03 82 05 03"},
      {CD{CD::Report{VideoReport{3, 1}, 1}}, "82 04 82 82 03 01 01"},
      {HD{HD::Pong{1}}, "82 00 81 01"},
      {HD{HD::Probe{2}}, "82 01 81 02"},
  };
  for (const auto& c : cases) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          const Bytes encoded = encode_to_bytes(v);
          EXPECT_EQ(to_hex(encoded), c.bytes);
          auto back = decode<T>(ByteView(encoded));
          // A failed assertion leaves only the lambda, before *back is read, so the remaining
          // cases still run.
          ASSERT_TRUE(back) << c.bytes;
          EXPECT_EQ(*back, v) << c.bytes;
        },
        c.value);
  }
}

TEST(Datagrams, RefusedInputsNameTheMissingField) {
  struct Case {
    // Picks the decoder, since the same bytes fail differently each way: 82 01 80 lacks seq as an
    // Ack and t as a Probe.
    bool host;
    const char* bytes;
    const char* error;  // a part of the error text
  };
  // The last three cases fail before any field is read: two variant numbers one past the last
  // known, and an outer array of one element.
  const Case cases[] = {
      {false, "82 00 80", "ControllerDatagram::Ping::t"},
      {false, "82 01 81 07", "ControllerDatagram::Ack::arrived"},
      {false, "82 01 80", "ControllerDatagram::Ack::seq"},
      {false, "82 02 80", "ControllerDatagram::Echo::t"},
      {false, "82 03 80", "ControllerDatagram::Lost::decoded"},
      {false, "82 04 80", "ControllerDatagram::Report::report"},
      {true, "82 00 80", "HostDatagram::Pong::t"},
      {true, "82 01 80", "HostDatagram::Probe::t"},
      {false, "82 05 81 00", "unknown enum variant 5"},
      {true, "82 02 81 00", "unknown enum variant 2"},
      {false, "81 00", "expected enum (2-element array)"},
  };
  // A successful decode gives an empty text, which contains none of the expected parts, so an
  // input accepted by mistake fails the check too.
  auto error_of = [](const auto& decoded) { return decoded ? std::string() : decoded.error().text(); };
  for (const auto& c : cases) {
    const Bytes b = hex(c.bytes);
    const std::string text = c.host ? error_of(decode<HD>(ByteView(b))) : error_of(decode<CD>(ByteView(b)));
    EXPECT_NE(text.find(c.error), std::string::npos) << c.bytes << " gave: " << text;
  }
}

}  // namespace
}  // namespace quillet::proto
