/*
 * Turns a HostStatus into JSON text and back. Writing descends from the status object through its
 * controllers to their peers and addresses, with one JsonWriter passed along. Reading parses the
 * text into a JSON value, then lets the JsonRead specializations build the nested parts; the first
 * error ends the read and is returned in the Result. Addresses travel as strings, so both
 * directions meet in ip_json_text and parse_ip.
 */
#include "quillet/link/host/status_json.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "quillet/link/relay/server_state.hpp"
#include "quillet/proto/json_read.hpp"

namespace quillet::link::host {
namespace {

// Wrappers that give the status's parts to the record reader.
struct ServerField {
  relay::ServerState value;
};
struct IpField {
  proto::IpAddr value;
};

// True for ::ffff:0:0/96: ten zero octets, then two of 0xff. The IPv4 address is then in octets 12
// to 15.
bool is_mapped_v4(const std::array<std::uint8_t, 16>& o) {
  return std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; }) && o[10] == 0xff &&
         o[11] == 0xff;
}

// Needs four readable octets at o, either a whole V4 address or the tail of a mapped V6 one.
std::string v4_text(const std::uint8_t* o) { return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]); }

// Lower-case groups without leading zeros, the first longest run of two or
// more zero groups as "::". glibc would write ::/96 in dotted form instead.
std::string v6_text(const std::array<std::uint8_t, 16>& o) {
  std::array<unsigned, 8> g{};
  // Octets are in network order, so 0x20 and 0x01 make group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{o[2 * i]} << 8) | o[2 * i + 1];
  // 8 is past the last group, so a best of 8 means that nothing is shortened.
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as 0, not as "::".
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Moves to the run's last group; the loop's own ++i then steps past it.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, and another colon would make the text invalid.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

void write_controller(proto::JsonWriter& w, const Controller& c) {
  w.begin_object().member_u64("session_id", c.session_id);
  w.key("peer").begin_object().member("name", c.peer.name).member("ip", ip_json_text(c.peer.ip)).end_object();
  w.key("safety");
  if (c.safety) {
    w.string(*c.safety);
  } else {
    w.null();
  }
  w.end_object();
}

// An empty optional still gets its key, with null as the value. The type tests are if constexpr
// because each T compiles only with its own writer call; the last branch takes the integers, such
// as the 32-bit code.
template <class T>
void optional_member(proto::JsonWriter& w, std::string_view name, const std::optional<T>& v) {
  w.key(name);
  if (!v) {
    w.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(*v);
  } else {
    w.u64(*v);
  }
}

// The readers call this before opening a record, so that a wrong JSON type is reported with the
// name of the struct expected.
base::Result<void> require_object(const nlohmann::json& v, std::string_view what) {
  if (!v.is_object()) return base::fail("invalid type: {}, expected {}", proto::json_kind(v), what);
  return {};
}

}  // namespace
}  // namespace quillet::link::host

namespace quillet::proto {

// These specializations stand in quillet::proto beside the primary template, and each comes before
// the reader that uses it: IpField before Peer, Peer before Controller.
template <>
struct JsonRead<link::host::ServerField> {
  static base::Result<link::host::ServerField> read(const nlohmann::json& v) {
    auto s = link::relay::read_server_state(v);
    if (!s) return std::unexpected(std::move(s).error());
    return link::host::ServerField{std::move(*s)};
  }
};
template <>
struct JsonRead<link::host::IpField> {
  static base::Result<link::host::IpField> read(const nlohmann::json& v) {
    if (!v.is_string()) return base::fail("invalid type: {}, expected an IP address", json_kind(v));
    auto ip = link::host::parse_ip(v.get_ref<const std::string&>());
    if (!ip) return std::unexpected(std::move(ip).error());
    return link::host::IpField{*ip};
  }
};
template <>
struct JsonRead<link::host::Peer> {
  static base::Result<link::host::Peer> read(const nlohmann::json& v) {
    QUILLET_TRY(link::host::require_object(v, "struct Peer"));
    auto rec = QUILLET_TRY(JsonRecord::open(v, "Peer"));
    link::host::Peer p;
    p.name = QUILLET_TRY(rec.required<std::string>("name"));
    auto ip = QUILLET_TRY(rec.required<link::host::IpField>("ip"));
    p.ip = ip.value;
    return p;
  }
};
template <>
struct JsonRead<link::host::Controller> {
  static base::Result<link::host::Controller> read(const nlohmann::json& v) {
    QUILLET_TRY(link::host::require_object(v, "struct Controller"));
    auto rec = QUILLET_TRY(JsonRecord::open(v, "Controller"));
    link::host::Controller c;
    c.session_id = QUILLET_TRY(rec.required<std::uint64_t>("session_id"));
    c.peer = QUILLET_TRY(rec.required<link::host::Peer>("peer"));
    c.safety = QUILLET_TRY(rec.or_default<std::optional<std::string>>("safety", std::nullopt));
    return c;
  }
};

}  // namespace quillet::proto

namespace quillet::link::host {

std::string ip_json_text(const proto::IpAddr& ip) {
  if (const auto* v4 = std::get_if<proto::IpAddr::V4>(&ip.value)) return v4_text(v4->octets.data());
  const auto& o = std::get<proto::IpAddr::V6>(ip.value).octets;
  if (is_mapped_v4(o)) return "::ffff:" + v4_text(o.data() + 12);
  return v6_text(o);
}

base::Result<proto::IpAddr> parse_ip(std::string_view text) {
  // inet_pton wants a terminated string and stops at none of our own bytes.
  if (text.size() < 46 && text.find('\0') == std::string_view::npos) {
    const std::string s(text);
    proto::IpAddr::V4 v4{};
    if (inet_pton(AF_INET, s.c_str(), v4.octets.data()) == 1) return proto::IpAddr{v4};
    proto::IpAddr::V6 v6{};
    if (inet_pton(AF_INET6, s.c_str(), v6.octets.data()) == 1) return proto::IpAddr{v6};
  }
  return base::fail("invalid IP address syntax");
}

// Writes one complete object, so it can also serve as a member's value inside a larger document.
void write_host_status(proto::JsonWriter& w, const HostStatus& s) {
  w.begin_object().key("server");
  relay::write_server_state(w, s.server);
  optional_member(w, "code", s.code);
  w.key("controllers").begin_array();
  for (const Controller& c : s.controllers) write_controller(w, c);
  w.end_array();
  optional_member(w, "pairing", s.pairing);
  w.key("pairing_locked").boolean(s.pairing_locked);
  w.member_u64("paired", s.paired);
  optional_member(w, "lock_on_end", s.lock_on_end);
  optional_member(w, "prevent_sleep", s.prevent_sleep);
  w.end_object();
}

std::string host_status_json(const HostStatus& s) {
  std::string out;
  proto::JsonWriter w(out);
  write_host_status(w, s);
  return out;
}

// Only "server" and "controllers" must be present; the other members fall back to the defaults
// given here.
base::Result<HostStatus> read_host_status_value(const nlohmann::json& v) {
  QUILLET_TRY(require_object(v, "struct HostStatus"));
  auto rec = QUILLET_TRY(proto::JsonRecord::open(v, "HostStatus"));
  HostStatus s;
  auto server = QUILLET_TRY(rec.required<ServerField>("server"));
  s.server = std::move(server.value);
  s.code = QUILLET_TRY(rec.or_default<std::optional<std::uint32_t>>("code", std::nullopt));
  s.controllers = QUILLET_TRY(rec.required<std::vector<Controller>>("controllers"));
  s.pairing = QUILLET_TRY(rec.or_default<std::optional<std::string>>("pairing", std::nullopt));
  s.pairing_locked = QUILLET_TRY(rec.or_default<bool>("pairing_locked", false));
  s.paired = QUILLET_TRY(rec.or_default<std::uint64_t>("paired", 0));
  s.lock_on_end = QUILLET_TRY(rec.or_default<std::optional<bool>>("lock_on_end", std::nullopt));
  s.prevent_sleep = QUILLET_TRY(rec.or_default<std::optional<bool>>("prevent_sleep", std::nullopt));
  return s;
}

base::Result<HostStatus> read_host_status(std::string_view text) {
  auto doc = proto::read_json(text);
  if (!doc) return base::fail("{}", doc.error().text());
  // Repeated members must be caught here, since the parsed object holds one value per key and
  // read_host_status_value could not see them.
  if (!doc->root_repeats.empty()) return base::fail("duplicate field `{}`", doc->root_repeats.front());
  return read_host_status_value(doc->value);
}

}  // namespace quillet::link::host
