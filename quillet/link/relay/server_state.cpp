/*
 * Compares server states and turns them into JSON and back. Writing and reading take the state
 * names from one function, so the two directions can't drift apart. A Problem matters only in the
 * disconnected state: it is compared, written and required there, and ignored in the other two.
 */
#include "quillet/link/relay/server_state.hpp"

namespace quillet::link::relay {
namespace {

using Kind = ServerState::Kind;

// No default case, so a compiler can warn when a new kind lacks a name; a value outside the enum
// reads as "connecting".
constexpr std::string_view state_name(Kind k) {
  switch (k) {
    case Kind::connecting: return "connecting";
    case Kind::connected: return "connected";
    case Kind::disconnected: return "disconnected";
  }
  return "connecting";
}

bool has_numbers(proto::Problem::Kind k) {
  return k == proto::Problem::Kind::Incompatible || k == proto::Problem::Kind::PeerIncompatible;
}

}  // namespace

bool same_server_state(const ServerState& a, const ServerState& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != Kind::disconnected) return true;
  return a.problem == b.problem;
}

void write_problem(proto::JsonWriter& w, const proto::Problem& p) {
  w.begin_object().key("kind").string(proto::kind_json_name(p.kind));
  if (p.has_detail()) w.key("detail").string(p.detail);
  if (has_numbers(p.kind)) {
    const bool server = p.kind == proto::Problem::Kind::Incompatible;
    // The same two fields get names by kind: first 3 and second 2 become "server":3,"client":2 for
    // Incompatible, but "peer":3,"ours":2 for PeerIncompatible.
    w.key(server ? "server" : "peer").u64(p.first);
    w.key(server ? "client" : "ours").u64(p.second);
  }
  w.end_object();
}

void write_server_state(proto::JsonWriter& w, const ServerState& s) {
  w.begin_object().key("state").string(state_name(s.kind));
  if (s.kind == Kind::disconnected) {
    w.key("reason");
    // A missing problem still yields a reason, because read_server_state refuses a disconnected
    // state without one.
    write_problem(w, s.problem.value_or(proto::Problem::failed("")));
  }
  w.end_object();
}

base::Result<ServerState> read_server_state(const nlohmann::json& v) {
  if (!v.is_object()) return base::fail("a server state is an object");
  const auto state = v.find("state");
  if (state == v.end() || !state->is_string()) return base::fail("a server state needs its \"state\"");
  const auto& name = state->get_ref<const std::string&>();
  for (Kind k : {Kind::connecting, Kind::connected}) {
    // A "reason" next to these two states is dropped, not refused.
    if (name == state_name(k)) return ServerState{k, std::nullopt};
  }
  if (name != state_name(Kind::disconnected)) return base::fail("unknown server state \"{}\"", name);
  const auto reason = v.find("reason");
  if (reason == v.end()) return base::fail("a disconnected server state needs its reason");
  auto problem = proto::Problem::from_json(*reason);
  if (!problem) return base::fail("a disconnected server state's reason isn't a Problem");
  return ServerState{Kind::disconnected, std::move(*problem)};
}

}  // namespace quillet::link::relay
