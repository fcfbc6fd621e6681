// The relay's bookkeeping, free of I/O: which connection holds which control
// code, which sessions join which two connections, and who waits for a host.
// The server shell feeds it events and carries out what it answers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::tools::relay {

using ConnId = std::uint64_t;
using Secret16 = std::array<std::uint8_t, 16>;

struct Registration {
  std::uint32_t code;
  Secret16 secret;
};

struct Grant {
  std::uint64_t session_id;  // the same id on both sides
  ConnId host;
  Secret16 resume;
  std::string host_name;
  std::string host_os;
};

struct PeerInfo {
  std::string name;
  std::string os;
};

class Directory {
 public:
  static constexpr std::uint32_t kFirstCode = 100000, kLastCode = 999999;
  static constexpr std::size_t kMaxSessionsPerHost = 16;
  static constexpr base::Duration kUnusedSession = std::chrono::seconds(30);

  // Codes are drawn from first_code..last_code (tests narrow the range).
  explicit Directory(base::Random& random, std::uint32_t first_code = kFirstCode, std::uint32_t last_code = kLastCode)
      : random_(random), first_code_(first_code), last_code_(last_code) {}

  void hello(ConnId conn, PeerInfo info);
  // A host registers, with the code and secret of an earlier registration
  // when it has them; a code it proves (or one nobody holds) stays its own.
  // Nothing when every code is taken.
  std::optional<Registration> register_host(ConnId conn, const std::optional<Registration>& credentials,
                                            bool persistent, bool rekey);
  // A new secret, or nothing when `current` isn't the host's secret.
  std::optional<Secret16> rekey(ConnId conn, const Secret16& current);
  // `now` dates the session: one that never carried a lane is given up
  // only after kUnusedSession.
  // Refused as UnknownCode, HostOffline or HostBusy.
  std::variant<Grant, proto::RelayRefusal> connect(ConnId controller, std::uint32_t code, base::TimePoint now);
  // Controllers that asked for `code` while its host was away; forgets them.
  std::vector<ConnId> take_waiting(std::uint32_t code);
  // The other end of a session for a stream or datagram from `from`.
  [[nodiscard]] std::optional<ConnId> route(ConnId from, std::uint64_t session_id) const;
  // A lane of the session is being carried / has ended. A full host gives
  // up its sessions whose lanes have all ended: the relay is not told when a
  // session ends, but its lanes end with it.
  void lane_opened(std::uint64_t session_id);
  void lane_closed(std::uint64_t session_id);
  void end_session(std::uint64_t session_id) { sessions_.erase(session_id); }
  // A connection went away: its sessions end; a non-persistent code is freed.
  void disconnected(ConnId conn);

  // The name a peer gave in its hello.
  [[nodiscard]] std::string peer_name(ConnId conn) const;

 private:
  struct Code {
    Secret16 secret;
    bool persistent = false;
    std::optional<ConnId> host;  // absent: offline
  };
  struct Session {
    ConnId host;
    ConnId controller;
    base::TimePoint granted;
    std::size_t open_lanes = 0;
    bool carried = false;  // some lane has been open
  };

  Secret16 fresh_secret();
  std::optional<std::uint32_t> fresh_code();
  void release_host(ConnId conn);

  base::Random& random_;
  std::uint32_t first_code_, last_code_;
  std::map<ConnId, PeerInfo> peers_;
  std::map<std::uint32_t, Code> codes_;
  std::map<ConnId, std::uint32_t> host_codes_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<std::uint32_t, std::set<ConnId>> waiting_;
};

}  // namespace quillet::tools::relay
