/*
 * Stream bytes wait in a queue of chunks with two positions moving through it: mark_sent()
 * advances the send cursor, and ack_to() advances the front, freeing chunks behind it. Peeking
 * moves nothing, so the caller must report what was taken. Acknowledged never passes sent, nor
 * sent the write offset.
 */
#include "quillet/link/quic/send_buffer.hpp"

#include <algorithm>

namespace quillet::link::quic {

void SendBuffer::append(Bytes data) {
  if (data.empty()) return;
  held_ += data.size();
  unsent_ += data.size();
  chunks_.push_back(std::move(data));
}

std::size_t SendBuffer::peek_unsent(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t n = 0;
  std::size_t pos = cursor_pos_;
  for (std::size_t i = cursor_chunk_; i < chunks_.size() && n < out.size(); ++i, pos = 0) {
    const Bytes& c = chunks_[i];
    if (pos < c.size()) out[n++] = std::span<const std::uint8_t>(c).subspan(pos);
  }
  return n;
}

void SendBuffer::mark_sent(std::size_t n) {
  // The cap keeps the loop below from running past the last chunk.
  n = std::min(n, unsent());
  sent_ += n;
  unsent_ -= n;
  while (n > 0) {
    const std::size_t left = chunks_[cursor_chunk_].size() - cursor_pos_;
    const std::size_t take = std::min(left, n);
    cursor_pos_ += take;
    n -= take;
    if (cursor_pos_ == chunks_[cursor_chunk_].size() && cursor_chunk_ + 1 < chunks_.size()) {
      ++cursor_chunk_;
      cursor_pos_ = 0;
    }
  }
  if (cursor_chunk_ < chunks_.size() && cursor_pos_ == chunks_[cursor_chunk_].size() &&
      cursor_chunk_ + 1 < chunks_.size()) {
    ++cursor_chunk_;
    cursor_pos_ = 0;
  }
}

void SendBuffer::ack_to(std::uint64_t offset) {
  // Only what was handed out can be acknowledged.
  offset = std::min(offset, sent_);
  if (offset <= acked_) return;
  std::size_t n = static_cast<std::size_t>(offset - acked_);
  acked_ = offset;
  held_ -= n;
  while (n > 0 && !chunks_.empty()) {
    const std::size_t left = chunks_.front().size() - front_skip_;
    if (n < left) {
      front_skip_ += n;
      break;
    }
    n -= left;
    chunks_.pop_front();
    front_skip_ = 0;
    if (cursor_chunk_ > 0) {
      --cursor_chunk_;
    } else {
      // The cursor stood at the end of the popped chunk, so whatever chunk follows, now or later,
      // is unsent from its start.
      cursor_pos_ = 0;
    }
  }
}

void SendBuffer::clear() {
  chunks_.clear();
  front_skip_ = 0;
  // This must come before held_ is zeroed, as write_offset() adds it. With 3 of 6 bytes sent, both
  // offsets become 6.
  acked_ = sent_ = write_offset();
  held_ = 0;
  unsent_ = 0;
  cursor_chunk_ = cursor_pos_ = 0;
}

}  // namespace quillet::link::quic
