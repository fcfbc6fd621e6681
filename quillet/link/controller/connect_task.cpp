/*
 * Bridges a page's connect call and the controller's connect: the call's fields are moved into
 * parameters, a channel to the page is added, and the outcome or Problem goes back through the
 * sink under the call's id.
 */
#include "quillet/link/controller/connect_task.hpp"

namespace quillet::link::controller {

ConnectParams connect_params(console::Call::Connect call, std::shared_ptr<console::ClipboardAccess> clipboard) {
  ConnectParams p;
  p.code = std::move(call.code);
  p.pairing = std::move(call.pairing);
  p.host_key = std::move(call.host_key);
  p.resume = std::move(call.resume);
  p.settings = call.settings;
  p.audio = call.audio;
  p.view = std::move(call.view);
  p.privacy = call.privacy;
  // Without clipboard access the call's sync flag is dropped too, and the session sees no
  // clipboard at all.
  if (clipboard) p.clipboard = std::pair(std::move(clipboard), call.clipboard);
  return p;
}

nlohmann::json connect_answer(const ConnectOutcome& o) {
  nlohmann::json resume = nlohmann::json::array();
  // Written byte by byte, so the page gets the token as an array of numbers from 0 to 255.
  for (std::size_t i = 0; i < o.resume.size(); ++i) resume.push_back(o.resume.data()[i]);
  // A generic object: its members come out sorted by name.
  return nlohmann::json{{"sid", o.sid},           {"code", o.code},     {"hostName", o.host_name},
                        {"hostOs", o.host_os},    {"resume", resume},   {"hostKey", o.host_key},
                        {"safety", o.safety}};
}

base::Awaitable<void> connect_task(std::shared_ptr<ControllerHandle> controller, console::ConsoleSink sink,
                                   std::optional<std::uint32_t> id, console::Call::Connect call,
                                   std::shared_ptr<console::ClipboardAccess> clipboard) {
  // Read before the call is moved from on the next line, as the channel needs it afterwards.
  const std::uint32_t ch = call.ch;
  ConnectParams params = connect_params(std::move(call), std::move(clipboard));
  params.console = std::make_shared<console::SinkChannel>(sink, ch);
  auto outcome = co_await connect(controller->shared(), std::move(params));
  if (outcome) {
    sink.reply(id, connect_answer(*outcome));
  } else {
    sink.reply(id, std::move(outcome).error());
  }
}

}  // namespace quillet::link::controller
