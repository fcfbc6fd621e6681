// What quillet-connect answers the host about its video, as the console
// answers for the page: every video packet acknowledged as it arrives,
// decoded or not (the host's send window moves only with acknowledgements,
// and it ends a session whose video goes unacknowledged), and the keyframe
// requests of the decoders. Replies made before the session is known wait
// for `attach`: the newest acknowledgement of each stream, the requests.
//
// Used on the session's runtime thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/link/controller/record.hpp"
#include "quillet/proto/media_header.hpp"

namespace quillet::tools::connect {

class VideoReplies {
 public:
  // Acknowledges a video packet with a whole media header; its header, or
  // nothing for any other packet.
  std::optional<proto::VideoHeader> acknowledge(ByteView packet);
  void answer(std::uint8_t stream, std::optional<std::uint32_t> ack, bool keyframe);
  // The session the replies are for; those made before are sent now.
  void attach(std::shared_ptr<link::controller::ControllerShared> shared, std::uint32_t sid);
  // Lets go of the session.
  void detach() { shared_.reset(); }

 private:
  struct Waiting {
    std::optional<std::uint32_t> ack;
    bool keyframe = false;
  };

  std::shared_ptr<link::controller::ControllerShared> shared_;
  std::uint32_t sid_ = 0;
  std::array<Waiting, 4> waiting_;
};

}  // namespace quillet::tools::connect
