/*
 * These tests append short texts, move the send and acknowledgement positions, and compare the
 * remaining unsent text and the counters. They cover positions inside a chunk and at its end, an
 * acknowledgement that reaches too far, clearing, and a peek with little room.
 */
#include "quillet/link/quic/send_buffer.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace quillet::link::quic {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string unsent_text(const SendBuffer& b) {
  // Room for eight pieces: text in further chunks would be missing from the result.
  std::array<std::span<const std::uint8_t>, 8> pieces;
  std::string out;
  for (std::size_t i = 0, n = b.peek_unsent(pieces); i < n; ++i)
    out.append(pieces[i].begin(), pieces[i].end());
  return out;
}

TEST(SendBuffer, KeepsDataUntilAcknowledgedAcrossChunks) {
  SendBuffer b;
  b.append(bytes("abc"));
  b.append(bytes("defg"));
  b.append(bytes("h"));
  EXPECT_EQ(unsent_text(b), "abcdefgh");

  b.mark_sent(5);  // into the second chunk
  EXPECT_EQ(unsent_text(b), "fgh");
  EXPECT_EQ(b.held(), 8u);

  b.ack_to(2);  // inside the first chunk: nothing released but the counter
  EXPECT_EQ(b.held(), 6u);
  EXPECT_EQ(unsent_text(b), "fgh");

  b.ack_to(4);  // the first chunk goes
  EXPECT_EQ(b.held(), 4u);
  // Popping "abc" shifts the cursor's chunk index from 1 to 0, while its position 2 inside "defg"
  // stays.
  EXPECT_EQ(unsent_text(b), "fgh");

  b.mark_sent(3);
  EXPECT_EQ(b.unsent(), 0u);
  b.append(bytes("ij"));
  EXPECT_EQ(unsent_text(b), "ij");
  // The cursor still rests at the end of "h" when that chunk is popped, and must restart at the
  // head of "ij".
  b.ack_to(8);
  EXPECT_EQ(b.held(), 2u);
  EXPECT_EQ(unsent_text(b), "ij");
  EXPECT_EQ(b.write_offset(), 10u);
}

TEST(SendBuffer, AcknowledgementBeyondWhatWasSentIsCapped) {
  SendBuffer b;
  b.append(bytes("abcdef"));
  b.mark_sent(2);
  b.ack_to(100);
  EXPECT_EQ(b.acked_offset(), 2u);
  EXPECT_EQ(unsent_text(b), "cdef");
  b.ack_to(1);  // late and stale: no change
  EXPECT_EQ(b.acked_offset(), 2u);
}

TEST(SendBuffer, ClearDropsEverythingAndKeepsOffsets) {
  SendBuffer b;
  b.append(bytes("abcdef"));
  b.mark_sent(3);
  b.clear();
  EXPECT_EQ(b.held(), 0u);
  EXPECT_EQ(b.unsent(), 0u);
  // The three bytes never sent count as passed too, so new data starts at offset 6.
  EXPECT_EQ(b.sent_offset(), 6u);
  b.append(bytes("x"));
  EXPECT_EQ(unsent_text(b), "x");
}

TEST(SendBuffer, PeekStopsAtTheRoomGiven) {
  SendBuffer b;
  for (char c : std::string("abcde")) b.append(Bytes{std::uint8_t(c)});
  std::array<std::span<const std::uint8_t>, 2> two;
  EXPECT_EQ(b.peek_unsent(two), 2u);
  EXPECT_EQ(two[1][0], 'b');
}

}  // namespace
}  // namespace quillet::link::quic
