/*
 * Turns requests, timer ticks and the ends of checks and installs into a new state, and hands the
 * caller a step that says what to publish and do. A step with `check` set is to be answered with
 * checked(), one with `install` set with installed(); until then the state stays busy and turns
 * away further checks and installs. installing_ carries the release from the request to
 * installed(), and next_ is the due time tick() compares with.
 */
#include "quillet/app/update/update_core.hpp"

#include <fmt/format.h>

#include "quillet/app/update/feed.hpp"

namespace quillet::update {

namespace us = shell::update_state;

bool UpdateCore::busy() const {
  return std::holds_alternative<us::Checking>(state_) || std::holds_alternative<us::Downloading>(state_) ||
         std::holds_alternative<us::Installing>(state_);
}

UpdateStep UpdateCore::set(UpdateState s) {
  // A copy is kept first, because the step takes the original by move.
  state_ = s;
  return UpdateStep{.publish = std::move(s)};
}

UpdateStep UpdateCore::begin_check(base::TimePoint now, const UpdateView& view) {
  // The due time moves on before the busy test. A tick due in a busy state would otherwise stay
  // due and come back at each call.
  next_ = view.auto_check ? std::optional(now + kCheckEvery) : std::nullopt;
  if (busy()) return {};
  UpdateStep step = set(us::Checking{});
  step.check = true;
  return step;
}

UpdateStep UpdateCore::start(base::TimePoint now, const UpdateView& view) {
  if (!view.auto_check) return {};
  return begin_check(now, view);
}

UpdateStep UpdateCore::request(base::TimePoint now, UpdateRequest request, const UpdateView& view) {
  switch (request) {
    case UpdateRequest::Check:
      return begin_check(now, view);
    case UpdateRequest::Install: {
      if (!view.can_install || busy()) return {};
      std::optional<UpdateRelease> offered;
      if (const auto* a = std::get_if<us::Available>(&state_)) offered = a->release;
      // A failed check holds no release, so Install does nothing after it; a failed install holds
      // one and can be tried again.
      if (const auto* f = std::get_if<us::Failed>(&state_)) offered = f->release;
      if (!offered) return {};
      installing_ = offered;
      UpdateStep step = set(us::Downloading{*offered, 0, offered->size});
      step.install = std::move(offered);
      return step;
    }
    case UpdateRequest::ChannelChanged: {
      // A list already read offers another release on the other channel.
      const bool looked = std::holds_alternative<us::UpToDate>(state_) || std::holds_alternative<us::Available>(state_) ||
                          (std::holds_alternative<us::Failed>(state_) && !std::get<us::Failed>(state_).release);
      if (!looked) return {};
      return begin_check(now, view);
    }
    case UpdateRequest::AutoCheckChanged:
      if (!view.auto_check) {
        next_.reset();
      } else if (!next_) {
        next_ = now;  // due at once
      }
      // No check starts here: the next tick() finds next_ due and starts it.
      return {};
  }
  return {};
}

UpdateStep UpdateCore::tick(base::TimePoint now, const UpdateView& view) {
  if (!next_ || now < *next_) return {};
  if (!view.auto_check) {
    next_.reset();
    return {};
  }
  return begin_check(now, view);
}

UpdateStep UpdateCore::checked(const base::Result<std::vector<UpdateRelease>>& releases, const UpdateView& view) {
  if (!releases) {
    return set(us::Failed{shell::UpdateProblem{.kind = shell::UpdateProblem::Kind::network,
                                               .detail = fmt::format("{:#}", releases.error())},
                          std::nullopt});
  }
  if (auto newer = newer_release(*releases, view.current, view.channel)) return set(us::Available{std::move(*newer)});
  return set(us::UpToDate{});
}

UpdateStep UpdateCore::installed(const std::optional<shell::UpdateProblem>& problem) {
  // Emptied on both outcomes, so a release is reported for one install only.
  std::optional<UpdateRelease> release = std::exchange(installing_, std::nullopt);
  if (!problem) {
    if (release) return set(us::Installing{*release});
    return {};
  }
  return set(us::Failed{*problem, std::move(release)});
}

}  // namespace quillet::update
