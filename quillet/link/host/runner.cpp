/*
 * Runs relay connections one after another, with the repair and the loading of the saved code done
 * once ahead of the loop. How a connection ended decides whether the next starts at once or after
 * a wait.
 */
#include "quillet/link/host/runner.hpp"

#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/link/relay/backoff.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kNetLog{"quillet_link::net"};

using proto::Problem;

}  // namespace

base::Awaitable<void> host_runner(std::shared_ptr<HostRunnerInputs> inputs) {
  HostLink& link = inputs->link;
  if (inputs->repair) co_await base::run_blocking(inputs->blocking, inputs->repair);
  link.saved_code->load_once([&] { return link.gate->load_saved_code(); });
  // value_or folds "nothing loaded" and "loaded, but no code" into the same empty optional.
  link.previous = PreviousRegistration{link.saved_code->get().value_or(std::nullopt), false};

  relay::ServerLinkBackoff backoff;
  for (;;) {
    set_server_state(*link.status, ServerState{ServerState::Kind::connecting, std::nullopt});
    const auto started = link.clock->now();
    auto ended = co_await link_host_loop(link);
    // Done after a clean end too, so the next attempt doesn't start out showing the finished
    // connection's controllers or code.
    link.status->modify([](HostStatus& s) {
      s.controllers.clear();
      s.code.reset();
    });
    if (ended) {
      backoff = relay::ServerLinkBackoff{};
      continue;
    }
    const Problem problem = ended.error().has<Problem>() ? *ended.error().find<Problem>()
                                                         : Problem::server_lost(ended.error().chain_text());
    QLOG_WARN(kNetLog, "{} disconnected from the server: {}", "host", problem.text());
    const auto wait = backoff.next(link.clock->now() - started, problem.kind == Problem::Kind::Incompatible,
                                   *link.random);
    set_server_state(*link.status, ServerState{ServerState::Kind::disconnected, problem});
    co_await link.clock->sleep_for(wait);
  }
}

base::TaskHandle spawn_host_runner(base::Executor ex, HostRunnerInputs inputs) {
  // The coroutine holds this shared pointer, which keeps `link`, a reference into the inputs,
  // valid across its suspensions.
  return base::spawn(ex, host_runner(std::make_shared<HostRunnerInputs>(std::move(inputs))), "host runner");
}

}  // namespace quillet::link::host
