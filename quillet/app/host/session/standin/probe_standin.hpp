// Until the host lists its displays for a session: none, and H.264 as the
// codec the encoders offer first.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host::standin {

class NoDisplaysProbe final : public DisplayProbe {
 public:
  base::Awaitable<SessionProbe> probe_session_start() override {
    co_return SessionProbe{{}, {proto::Codec::H264}, {}};
  }
  base::Awaitable<std::vector<DisplayInfo>> wait_for_displays() override { co_return std::vector<DisplayInfo>{}; }
  base::Awaitable<SessionDisplays> list_session_displays() override { co_return SessionDisplays{}; }
};

}  // namespace quillet::host::standin
