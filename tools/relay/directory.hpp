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

#include "quillet/base/random.hpp"

namespace quillet::tools::relay {

using ConnId = std::uint64_t;
using Secret16 = std::array<std::uint8_t, 16>;

struct Registration {
  std::uint32_t code;
  Secret16 secret;
};

// Why a connect request got no session; the numbers are the wire's.
enum class Refusal : std::uint32_t { unknown_code = 0, host_busy = 2, host_offline = 3 };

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

  explicit Directory(base::Random& random) : random_(random) {}

  void hello(ConnId conn, PeerInfo info);
  // A host registers, with the code and secret of an earlier registration
  // when it has them; a code it proves (or one nobody holds) stays its own.
  Registration register_host(ConnId conn, const std::optional<Registration>& credentials, bool persistent,
                             bool rekey);
  // A new secret, or nothing when `current` isn't the host's secret.
  std::optional<Secret16> rekey(ConnId conn, const Secret16& current);
  std::variant<Grant, Refusal> connect(ConnId controller, std::uint32_t code);
  // Controllers that asked for `code` while its host was away; forgets them.
  std::vector<ConnId> take_waiting(std::uint32_t code);
  // The other end of a session for a stream or datagram from `from`.
  [[nodiscard]] std::optional<ConnId> route(ConnId from, std::uint64_t session_id) const;
  // A connection went away: its sessions end; a non-persistent code is freed.
  void disconnected(ConnId conn);

  [[nodiscard]] std::optional<std::uint32_t> code_of(ConnId conn) const;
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
  };

  Secret16 fresh_secret();
  std::uint32_t fresh_code();
  void release_host(ConnId conn);

  base::Random& random_;
  std::map<ConnId, PeerInfo> peers_;
  std::map<std::uint32_t, Code> codes_;
  std::map<ConnId, std::uint32_t> host_codes_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<std::uint32_t, std::set<ConnId>> waiting_;
};

}  // namespace quillet::tools::relay
