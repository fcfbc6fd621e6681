// The update worker's decisions, without I/O or threads: which request or
// timer starts a check, what a check's answer makes of the state, when an
// offered release is installed. Time comes in as arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillet/app/shell/update_status.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::update {

using namespace std::chrono_literals;
using shell::UpdateRelease;
using shell::UpdateRequest;
using shell::UpdateState;

inline constexpr base::Duration kCheckEvery = 6h;

// What the worker reads of the shared status at each step.
struct UpdateView {
  std::string current;
  config::UpdateChannel channel = config::UpdateChannel::Stable;
  bool auto_check = false;
  bool can_install = false;
};

// What to do now: publish a state, fetch the release list, or download
// and install a release.
struct UpdateStep {
  std::optional<UpdateState> publish;
  bool check = false;
  std::optional<UpdateRelease> install;
  friend bool operator==(const UpdateStep&, const UpdateStep&) = default;
};

class UpdateCore {
 public:
  explicit UpdateCore(UpdateState initial = shell::update_state::Idle{}) : state_(std::move(initial)) {}
  [[nodiscard]] UpdateStep start(base::TimePoint now, const UpdateView& view);
  [[nodiscard]] UpdateStep request(base::TimePoint now, UpdateRequest request, const UpdateView& view);
  // The timer: a check when one is due.
  [[nodiscard]] UpdateStep tick(base::TimePoint now, const UpdateView& view);
  [[nodiscard]] UpdateStep checked(const base::Result<std::vector<UpdateRelease>>& releases, const UpdateView& view);
  // The end of an install; none: it was installed and the program restarts.
  [[nodiscard]] UpdateStep installed(const std::optional<shell::UpdateProblem>& problem);

  // When the next automatic check is due; none while they are off.
  [[nodiscard]] std::optional<base::TimePoint> next_check() const { return next_; }
  [[nodiscard]] const UpdateState& state() const { return state_; }

 private:
  [[nodiscard]] bool busy() const;
  [[nodiscard]] UpdateStep begin_check(base::TimePoint now, const UpdateView& view);
  UpdateStep set(UpdateState s);

  UpdateState state_;
  std::optional<base::TimePoint> next_;
  std::optional<UpdateRelease> installing_;
};

}  // namespace quillet::update
