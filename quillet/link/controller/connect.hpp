// A console's connect call taken from a typed control code to a session
// whose end-to-end handshake is done: the codes checked, the relay asked for
// the host, the grant awaited, the handshake run on the session's lanes, and
// the session started.
//
// Every wait can be dropped: the waiting connect's entry and the session's
// lane registration belong to objects that go with the operation, so a
// dropped or failed connect leaves neither behind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/link/controller/record.hpp"
#include "quillet/link/crypto/primitives.hpp"
#include "quillet/link/handshake/controller_establish.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/problem.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::controller {

struct ConnectParams {
  std::string code;                    // as typed
  std::optional<std::string> pairing;  // as typed
  std::optional<std::string> host_key;  // saved from an earlier session, hexadecimal
  std::optional<proto::RelaySecret> resume;
  proto::QualitySettings settings;
  bool audio = false;
  std::vector<proto::StreamView> view;
  bool privacy = false;
  // The console connection's clipboard and whether sync starts on.
  std::optional<std::pair<std::shared_ptr<console::ClipboardAccess>, bool>> clipboard;
  std::shared_ptr<console::ConsoleChannel> console;
};

struct ConnectOutcome {
  std::uint32_t sid = 0;
  std::string code;  // "123 456"
  std::string host_name;
  std::string host_os;
  std::string host_key;  // 64 lower-case hexadecimal digits
  std::string safety;    // "123-456"
  proto::RelaySecret resume;
};

// The typed codes, checked.
struct CheckedCodes {
  std::uint32_t control_code = 0;
  std::optional<std::string> pairing;  // six digits
  std::optional<crypto::PublicKey> saved_host_key;
};

// The control code, then the pairing code, then the saved host key; the
// first bad one names the Problem (InvalidCode, PairingFailed, Failed
// "invalid saved host key").
[[nodiscard]] std::expected<CheckedCodes, proto::Problem> check_codes(const ConnectParams& params);

// What the session start takes over from a connect.
struct StartingSession {
  std::uint32_t control_code = 0;
  handshake::ControllerEstablished established;
  proto::SessionGrant grant;
  std::shared_ptr<relay::PublishedLink> link;  // the one the grant came on
  ConnectParams params;
};

// Runs one connect on the console connection's controller.
[[nodiscard]] base::Awaitable<std::expected<ConnectOutcome, proto::Problem>> connect(
    std::shared_ptr<ControllerShared> shared, ConnectParams params);

}  // namespace quillet::link::controller
