/*
 * Repairs a by-value copy of the hello, each field on its own.
 */
#include "quillet/link/controller/hello_rules.hpp"

#include <algorithm>

namespace quillet::link::controller {

proto::HostHello adjust_hello(proto::HostHello hello) {
  if (hello.shown.empty()) hello.shown.push_back(hello.current_display);
  hello.max_streams = std::clamp<std::uint8_t>(hello.max_streams, 1, kMaxStreams);
  // A codec counts as known only if codec_name has a name for it; platforms and actions below are
  // judged the same way.
  std::erase_if(hello.codecs, [](proto::Codec c) { return !proto::codec_name(c); });
  if (!proto::platform_name(hello.platform)) hello.platform = proto::Platform::Linux;
  std::erase_if(hello.actions, [](proto::SystemAction a) { return !proto::system_action_name(a); });
  return hello;
}

}  // namespace quillet::link::controller
