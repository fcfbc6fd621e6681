// The update part of the shared status: what an update worker is doing or
// found, the version running, and the two update settings; and the requests
// the application gives the worker. Without a worker (no feed is named) the
// status stays idle with `enabled` false.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quillet/app/config/settings.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/proto/json_write.hpp"

namespace quillet::shell {

using config::UpdateChannel;

struct UpdateRelease {
  std::string version;
  std::string page;  // the release's web page
  bool prerelease = false;
  // Read only by an update worker; carried as they are.
  std::string file_url;
  std::string file_name;
  std::optional<std::string> notes;
  std::uint64_t size = 0;
  std::optional<std::array<std::uint8_t, 32>> sha256;
  friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

struct UpdateProblem {
  enum class Kind : std::uint8_t { network, corrupted, declined, noPermission, install };
  Kind kind = Kind::network;
  std::string detail;  // network and install only
  friend bool operator==(const UpdateProblem&, const UpdateProblem&) = default;
};

namespace update_state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Available {
  UpdateRelease release;
  friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
  UpdateRelease release;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Installing {
  UpdateRelease release;
  friend bool operator==(const Installing&, const Installing&) = default;
};
struct Failed {
  UpdateProblem problem;
  std::optional<UpdateRelease> release;  // present when installing it failed
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update_state

using UpdateState = std::variant<update_state::Idle, update_state::Checking, update_state::UpToDate,
                                 update_state::Available, update_state::Downloading, update_state::Installing,
                                 update_state::Failed>;

struct UpdateStatus {
  UpdateState state;
  std::string current;
  bool enabled = false;
  UpdateChannel channel = UpdateChannel::Stable;
  bool auto_check = false;
  bool can_install = false;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// What the application asks of the update worker; the worker reads the
// settings from the shared status.
enum class UpdateRequest : std::uint8_t { Check = 1, Install = 2, ChannelChanged = 3, AutoCheckChanged = 4 };

// The application's end of an attached worker.
struct UpdateWorkerLink {
  base::Sender<UpdateRequest> requests;
  // The site that lists the releases, "scheme://host[:port]/": only its
  // pages are opened.
  std::string release_prefix;
};

// The values the process starts with: idle, this version, no worker, the
// settings' channel and automatic check.
[[nodiscard]] UpdateStatus startup_update_status(const config::Settings& settings, bool can_install);

void write_update_status(proto::JsonWriter& w, const UpdateStatus& s);
[[nodiscard]] std::string update_status_json(const UpdateStatus& s);

}  // namespace quillet::shell
