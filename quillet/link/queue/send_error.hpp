// Why a send queue refused a frame; the frame is dropped.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "quillet/base/error.hpp"

namespace quillet::link::queue {

enum class SendError : std::uint8_t { Full = 0, Closed = 1, TooLarge = 2 };

[[nodiscard]] constexpr std::string_view send_error_text(SendError e) {
  switch (e) {
    case SendError::Full: return "the session's send queue is full";
    case SendError::Closed: return "the session's send queue is closed";
    case SendError::TooLarge: return "message exceeds its lane's frame budget";
  }
  return "the session's send queue refused the message";
}

// As an error value; the SendError itself is found with find<SendError>().
[[nodiscard]] inline base::Error to_error(SendError e) {
  return base::Error::typed(e, std::string(send_error_text(e)));
}

}  // namespace quillet::link::queue

template <>
struct fmt::formatter<quillet::link::queue::SendError> : fmt::formatter<std::string_view> {
  auto format(quillet::link::queue::SendError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillet::link::queue::send_error_text(e), ctx);
  }
};
