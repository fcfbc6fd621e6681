/*
 * Answers what displays and codecs the host has for a session, from replaceable sources. The
 * display list, codecs and session type are fetched inside lambdas handed to base::run_blocking,
 * while the privacy setting is read directly in the calling coroutine. list_displays is the shared
 * step beneath both the wait and the session listing. A std::exception thrown inside these lambdas
 * becomes an empty answer.
 */
#include "quillet/app/host/session/display_probe.hpp"

#include <cstdlib>
#include <exception>

#include "quillet/app/host/encoder/hardware_encoder.hpp"
#include "quillet/app/host/input/display_layout.hpp"
#include "quillet/app/host/session/process_virtual_display.hpp"
#include "quillet/app/host/virtual_display/topology.hpp"
#include "quillet/base/runtime.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {

ProbeSources system_probe_sources() {
  return ProbeSources{
      .displays = [] { return input::display_layout(); },
      .codecs = [] { return encoder::available_codecs(); },
      .session_type = []() -> std::optional<std::string> {
        const char* type = std::getenv("XDG_SESSION_TYPE");
        // std::string can't be built from a null pointer, so an unset variable becomes nullopt
        // here.
        if (type == nullptr) return std::nullopt;
        return std::string(type);
      },
      .privacy_wanted = [] { return virtual_display_manager()->privacy_wanted(); },
  };
}

std::vector<proto::Notice> start_notices(const std::optional<std::string>& session_type) {
  std::vector<proto::Notice> notices;
  if (session_type == "wayland") notices.push_back(proto::Notice{proto::Notice::Wayland{}});
  return notices;
}

base::Awaitable<SessionProbe> SystemDisplayProbe::probe_session_start() {
  // A probe that fails starts the session with nothing: no displays, no codecs.
  // (Named: g++ 12 mishandles a lambda temporary inside co_await.)
  auto probe = [sources = sources_]() -> SessionProbe {
    try {
      // One throwing source discards the others' answers too: if codecs() throws, the displays
      // already listed are lost.
      return SessionProbe{sources.displays(), sources.codecs(), start_notices(sources.session_type())};
    } catch (const std::exception&) {
      return SessionProbe{};
    }
  };
  co_return co_await base::run_blocking(blocking_, std::move(probe));
}

base::Awaitable<std::vector<DisplayInfo>> SystemDisplayProbe::list_displays() {
  // A listing that fails counts as no display.
  auto listing = [list = sources_.displays]() -> std::vector<DisplayInfo> {
    try {
      return list();
    } catch (const std::exception&) {
      return {};
    }
  };
  co_return co_await base::run_blocking(blocking_, std::move(listing));
}

base::Awaitable<std::vector<DisplayInfo>> SystemDisplayProbe::wait_for_displays(base::Clock& clock,
                                                                                base::Duration timeout) {
  const base::TimePoint deadline = clock.now() + timeout;
  // The last look may end a little after the deadline.
  while (clock.now() < deadline) {
    // Sleeping comes before looking, so the first look is 300 ms in, and a zero timeout returns
    // empty without one. With 1 s the looks fall at about 300, 600, 900 and 1200 ms.
    co_await clock.sleep_until(clock.now() + kDisplayPoll);
    auto displays = co_await list_displays();
    if (!displays.empty()) co_return displays;
  }
  co_return std::vector<DisplayInfo>{};
}

base::Awaitable<SessionDisplays> SystemDisplayProbe::list_session_displays() {
  auto displays = co_await list_displays();
  // An empty std::function throws when called, so it is tested first and counts as not wanted.
  const bool privacy = sources_.privacy_wanted && sources_.privacy_wanted();
  // The name must be worked out before displays is moved into the result.
  auto name = virtual_display::session_virtual_display(displays, privacy);
  co_return SessionDisplays{std::move(displays), std::move(name)};
}

}  // namespace quillet::host
