// A file answer frame: byte 3, u32 request number, u32 status (0xFFFFFFFF
// for data, else a file error's number), then the data. The file lane's data
// frames and the console page's answers share the layout.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::proto {

inline constexpr std::uint8_t kFileFrameTag = 3;
inline constexpr std::uint32_t kFileFrameData = 0xFFFFFFFF;
inline constexpr std::size_t kFileFrameHeader = 9;

struct FileFrame {
  std::uint32_t req = 0;
  // The bytes (a view into the frame, possibly empty) or the error.
  std::variant<ByteView, FileError> answer;
};

// Nothing unless the frame holds the 9-byte head and starts with 3.
[[nodiscard]] std::optional<FileFrame> parse_file_frame(ByteView frame);

}  // namespace quillet::proto
