/*
 * Takes a connect from typed text to a started session in two stages. The checks run first, are
 * synchronous and use only the parameters, so bad input is refused before the relay link is
 * touched. The second stage builds the handshake, sends its first message along with the relay
 * request, finishes the handshake on the granted link and hands the results to the session start.
 * Each step there consumes what the one before produced, so their order is fixed. Errors travel as
 * Result within that stage and become a Problem at the outer call.
 */
#include "quillet/link/controller/connect.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "quillet/proto/codes.hpp"

namespace quillet::link::controller {
namespace {

using base::Awaitable;
using base::Result;
using proto::Problem;

bool is_blank(std::string_view text) {
  // The parameter is unsigned because std::isspace is undefined for negative values, which a plain
  // char can hold for bytes above 127. An empty text counts as blank.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::optional<crypto::PublicKey> parse_key(std::string_view text) {
  auto hex = proto::normalise_hex_key(text);
  if (!hex) return std::nullopt;
  crypto::PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Each byte takes two digits, the high one first: for i = 5 the digits at 10 and 11 are read,
    // so "55" there gives 0x55.
    const char* at = hex->data() + 2 * i;
    if (std::from_chars(at, at + 2, key[i], 16).ec != std::errc{}) return std::nullopt;
  }
  return key;
}

handshake::ControllerParams handshake_params(const ControllerShared& shared, const CheckedCodes& codes,
                                             const ConnectParams& params) {
  handshake::ControllerParams p;
  p.identity.secret = crypto::Key32(std::span<const std::uint8_t, 32>(shared.identity.data(), 32));
  p.control_code = codes.control_code;
  p.pairing_code = codes.pairing;
  p.saved_host_key = codes.saved_host_key;
  p.intro.name = shared.config->server.host_name;
  p.intro.os = shared.config->server.os;
  p.intro.settings = params.settings;
  p.intro.audio = params.audio;
  p.intro.view = params.view;
  p.intro.privacy = params.privacy;
  return p;
}

// Steps after the checks; every failure an error, a Problem where it names one.
Awaitable<Result<ConnectOutcome>> run_connect(std::shared_ptr<ControllerShared> shared, CheckedCodes codes,
                                              ConnectParams params) {
  auto prepared = handshake::ControllerHandshake::create(handshake_params(*shared, codes, params));
  auto handshake = QUILLET_CO_TRY(std::move(prepared));
  // Taken while this function still owns the handshake. The same object has to survive the wait
  // for the grant, because establishing continues from the state behind these bytes.
  Bytes init = handshake.init();
  auto asked = co_await shared->relay_link->connect(codes.control_code, params.resume, std::move(init), shared->clock);
  auto granted = QUILLET_CO_TRY(std::move(asked));

  // From here the session's lanes are registered with the granted link's
  // router; they are unregistered by whatever drops them, on every path.
  handshake::ControllerEstablishInput lanes{granted.link->connection.connection, granted.link->router,
                                            granted.grant.session_id, &shared->clock};
  auto finished = co_await handshake::establish_handshake(std::move(handshake), std::move(lanes));
  auto established = QUILLET_CO_TRY(std::move(finished));

  // Filled before StartingSession is built, since that moves the established handshake and the
  // grant away.
  ConnectOutcome outcome;
  outcome.code = proto::format_code(codes.control_code);
  outcome.host_name = granted.grant.host_name;
  outcome.host_os = granted.grant.host_os;
  outcome.host_key = proto::key_to_hex(established.result.host_key);
  outcome.safety = established.result.safety_code;
  outcome.resume = granted.grant.resume;
  StartingSession starting{codes.control_code, std::move(established), std::move(granted.grant),
                           std::move(granted.link), std::move(params)};
  auto started = shared->start_session(shared, starting);
  outcome.sid = QUILLET_CO_TRY(std::move(started));
  co_return outcome;
}

}  // namespace

std::expected<CheckedCodes, Problem> check_codes(const ConnectParams& params) {
  CheckedCodes checked;
  auto digits = proto::strip_code_separators(params.code);
  if (!digits || digits->size() != 6) return std::unexpected(Problem::of(Problem::Kind::InvalidCode));
  std::from_chars(digits->data(), digits->data() + digits->size(), checked.control_code);
  // Refuses a leading zero: "012345" has six digits but parses to 12345.
  if (checked.control_code < 100000) return std::unexpected(Problem::of(Problem::Kind::InvalidCode));

  if (params.pairing && !is_blank(*params.pairing)) {
    auto pairing = proto::strip_code_separators(*params.pairing);
    if (!pairing || pairing->size() != 6) return std::unexpected(Problem::of(Problem::Kind::PairingFailed));
    // Kept as text, so leading zeros survive and "000000" is a usable pairing code.
    checked.pairing = std::move(*pairing);
  }

  // Only a truly empty string means no key. Blanks alone are an error here, unlike in the pairing
  // code.
  if (params.host_key && !params.host_key->empty()) {
    checked.saved_host_key = parse_key(*params.host_key);
    if (!checked.saved_host_key) return std::unexpected(Problem::failed("invalid saved host key"));
  }
  return checked;
}

Awaitable<std::expected<ConnectOutcome, Problem>> connect(std::shared_ptr<ControllerShared> shared,
                                                          ConnectParams params) {
  auto checked = check_codes(params);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto done = co_await run_connect(std::move(shared), std::move(*checked), std::move(params));
  if (!done) co_return std::unexpected(Problem::from_error(done.error()));
  co_return std::move(*done);
}

}  // namespace quillet::link::controller
