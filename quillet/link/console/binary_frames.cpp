/*
 * Tells the page's binary frames apart by tag and size, and builds the file data frames that go
 * back. The reader checks the size before it loads a field, and a frame that fits neither of its
 * own two forms goes on to the file parser. A microphone packet stays a view, so the received
 * buffer must outlive the MicFrame.
 */
#include "quillet/link/console/binary_frames.hpp"

#include <algorithm>

namespace quillet::link::console {
namespace {

constexpr std::uint8_t kAckTag = 1;
constexpr std::uint8_t kMicTag = 2;
constexpr std::size_t kMicHead = 5;

}  // namespace

std::optional<PageFrame> read_page_frame(ByteView f) {
  if ((f.size() == 9 || f.size() == 10) && f[0] == kAckTag) {
    return AckFrame{base::load_le<std::uint32_t>(f.data() + 1), base::load_le<std::uint32_t>(f.data() + 5),
                    f.size() == 10 ? f[9] : std::uint8_t{0}};
  }
  // A frame of exactly 5 bytes passes, with an empty packet.
  if (f.size() >= kMicHead && f[0] == kMicTag) {
    return MicFrame{base::load_le<std::uint32_t>(f.data() + 1), f.subspan(kMicHead)};
  }
  if (auto answer = proto::parse_file_frame(f)) return *answer;
  return std::nullopt;
}

Bytes file_data_frame(std::uint32_t req, const std::variant<ByteView, proto::FileError>& answer) {
  const ByteView* data = std::get_if<ByteView>(&answer);
  Bytes out(kFileDataHeader + (data ? data->size() : 0));
  base::store_le<std::uint32_t>(out.data(), kFileDataChannel);
  base::store_le<std::uint32_t>(out.data() + 4, req);
  // An empty ByteView still gets the data status, which keeps an empty read apart from an error.
  const std::uint32_t status =
      data ? proto::kFileFrameData : static_cast<std::uint32_t>(std::get<proto::FileError>(answer));
  base::store_le<std::uint32_t>(out.data() + 8, status);
  if (data) std::copy(data->begin(), data->end(), out.begin() + kFileDataHeader);
  return out;
}

}  // namespace quillet::link::console
