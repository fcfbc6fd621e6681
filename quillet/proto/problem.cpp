/*
 * Turns a Problem into display text, log text, JSON or an error, and reads it back from JSON or an
 * error. One table, indexed by the kind's number, supplies the names and texts. has_detail and
 * has_numbers tell which fields a kind uses; formatting, JSON and comparison all ask them, so a
 * new kind with fields has to be entered there as well as in the table.
 */
#include "quillet/proto/problem.hpp"

#include <array>

#include "quillet/proto/handshake.hpp"

namespace quillet::proto {
namespace {

// `text` is a fmt format string for kinds with fields and is used literally for the others.
struct KindInfo {
  std::string_view debug;
  std::string_view json;
  std::string_view text;
};

using K = Problem::Kind;

// Rows must stand in the order of Problem::Kind, since info() indexes by it and from_json turns a
// row number back into a kind. The placeholders in a text must match the kind's fields: one for a
// detail, two for numbers.
constexpr std::array<KindInfo, Problem::kKindCount> kKinds{{
    {"ServerUnreachable", "serverUnreachable", "can't connect to the server: {}"},
    {"CertMismatch", "certMismatch", "the server certificate doesn't match the pinned fingerprint"},
    {"Incompatible", "incompatible", "protocol version mismatch (server {}, client {})"},
    {"ServerLost", "serverLost", "lost connection to the server: {}"},
    {"NotConnected", "notConnected", "not connected to the server yet"},
    {"InvalidCode", "invalidCode", "the control code must be 6 digits"},
    {"CodeNotFound", "codeNotFound", "control code not found, or the host is offline"},
    {"RateLimited", "rateLimited", "too many attempts"},
    {"HostBusy", "hostBusy", "the host has reached its session limit"},
    {"ServerTimeout", "serverTimeout", "the server didn't answer in time"},
    {"HostOffline", "hostOffline", "the host is offline, waiting for it to come back"},
    {"HostKeyChanged", "hostKeyChanged",
     "the host's identity changed (it was reinstalled, or someone is impersonating it)"},
    {"PairingRequired", "pairingRequired", "the host requires a pairing code"},
    {"PairingFailed", "pairingFailed", "wrong pairing code"},
    {"PairingUnavailable", "pairingUnavailable",
     "the host doesn't accept pairing right now (too many wrong codes)"},
    {"PeerIncompatible", "peerIncompatible",
     "incompatible end-to-end protocol (host {}, this computer {})"},
    {"HostEnded", "hostEnded", "the host ended the session"},
    {"HostUnresponsive", "hostUnresponsive", "the host stopped responding"},
    {"Kicked", "kicked", "the user at the host disconnected all controllers"},
    {"CodeChanged", "codeChanged", "the user at the host changed the control code"},
    {"SessionEnded", "sessionEnded", "session ended"},
    {"NoSession", "noSession", "no such session"},
    {"NoClipboardText", "noClipboardText", "no text on the local clipboard"},
    {"Failed", "failed", "{}"},
}};

// No range check: the kind must be one of the enumerators, as a larger number would index past the
// table.
const KindInfo& info(K k) { return kKinds[static_cast<std::size_t>(k)]; }

bool has_numbers(K k) { return k == K::Incompatible || k == K::PeerIncompatible; }

// Meant for kinds where has_numbers holds; whatever isn't Incompatible gets the second pair. The
// names serve both as JSON members and in the log text, in the order first, second.
std::pair<std::string_view, std::string_view> number_names(K k) {
  if (k == K::Incompatible) return {"server", "client"};
  return {"peer", "ours"};
}

}  // namespace

std::string_view kind_json_name(Problem::Kind kind) { return info(kind).json; }
std::string_view kind_debug_name(Problem::Kind kind) { return info(kind).debug; }

Problem Problem::of(Kind kind) { return Problem{.kind = kind}; }
Problem Problem::server_unreachable(std::string detail) {
  return Problem{.kind = K::ServerUnreachable, .detail = std::move(detail)};
}
Problem Problem::incompatible(std::uint16_t server, std::uint16_t client) {
  return Problem{.kind = K::Incompatible, .first = server, .second = client};
}
Problem Problem::server_lost(std::string detail) {
  return Problem{.kind = K::ServerLost, .detail = std::move(detail)};
}
Problem Problem::peer_incompatible(std::uint16_t peer, std::uint16_t ours) {
  return Problem{.kind = K::PeerIncompatible, .first = peer, .second = ours};
}
Problem Problem::failed(std::string detail) {
  return Problem{.kind = K::Failed, .detail = std::move(detail)};
}

bool Problem::has_detail() const {
  return kind == K::ServerUnreachable || kind == K::ServerLost || kind == K::Failed;
}

std::string Problem::text() const {
  const std::string_view t = info(kind).text;
  // The format is picked at run time, so fmt can't check it while compiling; a placeholder without
  // an argument would throw here.
  if (has_detail()) return fmt::format(fmt::runtime(t), detail);
  if (has_numbers(kind)) return fmt::format(fmt::runtime(t), first, second);
  return std::string(t);
}

std::string Problem::debug_text() const {
  const std::string_view name = info(kind).debug;
  // Doubled braces print as single ones, and {:?} quotes and escapes the detail, so a line break
  // in it stays on one log line.
  if (has_detail()) return fmt::format("{} {{ detail: {:?} }}", name, detail);
  if (has_numbers(kind)) {
    const auto [a, b] = number_names(kind);
    return fmt::format("{} {{ {}: {}, {}: {} }}", name, a, first, b, second);
  }
  return std::string(name);
}

// ordered_json keeps insertion order, which is what puts "kind" first; plain nlohmann::json would
// sort the members by name.
nlohmann::ordered_json Problem::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = info(kind).json;
  if (has_detail()) j["detail"] = detail;
  if (has_numbers(kind)) {
    const auto [a, b] = number_names(kind);
    j[std::string(a)] = first;
    j[std::string(b)] = second;
  }
  return j;
}

// dump is strict by default and throws when the detail isn't UTF-8.
std::string Problem::to_json_text() const { return to_json().dump(); }

std::optional<Problem> Problem::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto kind_it = j.find("kind");
  if (kind_it == j.end() || !kind_it->is_string()) return std::nullopt;
  const auto& name = kind_it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].json != name) continue;
    // Built with the kind alone, so that has_detail can tell which members have to be read next.
    Problem p{.kind = static_cast<K>(i)};
    if (p.has_detail()) {
      const auto d = j.find("detail");
      if (d == j.end() || !d->is_string()) return std::nullopt;
      p.detail = d->get<std::string>();
    }
    if (has_numbers(p.kind)) {
      const auto [a, b] = number_names(p.kind);
      const auto x = j.find(a);
      const auto y = j.find(b);
      // Tests for presence before looking at the value, and for range before the narrowing below:
      // 65535 fits, while 65536, -1 and 7.0 make the whole Problem unreadable.
      auto fits = [&](auto it) {
        return it != j.end() && it->is_number_unsigned() && it->template get<std::uint64_t>() <= 0xFFFF;
      };
      if (!fits(x) || !fits(y)) return std::nullopt;
      p.first = static_cast<std::uint16_t>(x->template get<std::uint64_t>());
      p.second = static_cast<std::uint16_t>(y->template get<std::uint64_t>());
    }
    return p;
  }
  return std::nullopt;
}

// Stores the Problem itself beside its text, so from_error can get it back with its fields instead
// of parsing the message.
base::Error Problem::to_error() const { return base::Error::typed<Problem>(*this, text()); }

Problem Problem::from_error(const base::Error& e) {
  if (const Problem* p = e.find<Problem>()) return *p;
  return failed(e.chain_text());
}

Problem Problem::from_handshake_refusal(HandshakeRefusal code, HandshakePattern pattern) {
  // An unknown key means a changed identity only under the Known pattern; under another pattern it
  // falls through to the general failure at the end, which names the code.
  if (code == HandshakeRefusal::UnknownKey && pattern == HandshakePattern::Known)
    return of(K::HostKeyChanged);
  if (code == HandshakeRefusal::PairingFailed) return of(K::PairingFailed);
  if (code == HandshakeRefusal::PairingUnavailable) return of(K::PairingUnavailable);
  return failed(fmt::format("end-to-end handshake failed: {}", open_enum_text(code)));
}

// Compares only the fields the kind uses: two HostBusy problems are equal even if their details
// differ.
bool operator==(const Problem& a, const Problem& b) {
  if (a.kind != b.kind) return false;
  if (a.has_detail()) return a.detail == b.detail;
  if (has_numbers(a.kind)) return a.first == b.first && a.second == b.second;
  return true;
}

}  // namespace quillet::proto
