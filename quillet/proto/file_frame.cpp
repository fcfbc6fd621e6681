/*
 * Splits a file answer frame into its request number and either a view of the data or an error,
 * copying no data.
 */
#include "quillet/proto/file_frame.hpp"

namespace quillet::proto {

std::optional<FileFrame> parse_file_frame(ByteView frame) {
  // The size test must come first: it keeps frame[0] and both loads, bytes 1 to 4 and 5 to 8, in
  // bounds.
  if (frame.size() < kFileFrameHeader || frame[0] != kFileFrameTag) return std::nullopt;
  FileFrame f;
  f.req = base::load_le<std::uint32_t>(frame.data() + 1);
  const auto status = base::load_le<std::uint32_t>(frame.data() + 5);
  if (status == kFileFrameData) {
    f.answer = frame.subspan(kFileFrameHeader);
  } else {
    f.answer = static_cast<FileError>(status);
  }
  return f;
}

}  // namespace quillet::proto
