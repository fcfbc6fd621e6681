#include "tools/relay/directory.hpp"

#include <algorithm>

#include <openssl/crypto.h>

namespace quillet::tools::relay {

void Directory::hello(ConnId conn, PeerInfo info) { peers_[conn] = std::move(info); }

Secret16 Directory::fresh_secret() {
  Secret16 s;
  random_.fill(s);
  return s;
}

std::optional<std::uint32_t> Directory::fresh_code() {
  const std::uint64_t span = std::uint64_t{last_code_} - first_code_ + 1;
  if (codes_.size() >= span) return std::nullopt;
  for (int tries = 0; tries < 32; ++tries) {
    auto code = static_cast<std::uint32_t>(first_code_ + random_.below(span));
    if (!codes_.contains(code)) return code;
  }
  // Nearly full: the first free code after a random one.
  const std::uint64_t start = random_.below(span);
  for (std::uint64_t i = 0; i < span; ++i) {
    auto code = static_cast<std::uint32_t>(first_code_ + (start + i) % span);
    if (!codes_.contains(code)) return code;
  }
  return std::nullopt;
}

std::optional<Registration> Directory::register_host(ConnId conn, const std::optional<Registration>& credentials,
                                                     bool persistent, bool rekey) {
  release_host(conn);
  std::optional<std::uint32_t> code;
  if (credentials && credentials->code >= first_code_ && credentials->code <= last_code_) {
    auto it = codes_.find(credentials->code);
    if (it == codes_.end()) {
      codes_[credentials->code] = Code{credentials->secret, persistent, std::nullopt};
      code = credentials->code;
    } else if (CRYPTO_memcmp(it->second.secret.data(), credentials->secret.data(), 16) == 0) {
      code = credentials->code;
    }
  }
  if (!code) {
    code = fresh_code();
    if (!code) return std::nullopt;
    codes_[*code] = Code{fresh_secret(), persistent, std::nullopt};
  }
  auto& entry = codes_[*code];
  if (entry.host && *entry.host != conn) host_codes_.erase(*entry.host);  // the host came back on a new connection
  entry.host = conn;
  entry.persistent = persistent;
  if (rekey) entry.secret = fresh_secret();
  host_codes_[conn] = *code;
  return Registration{*code, entry.secret};
}

std::optional<Secret16> Directory::rekey(ConnId conn, const Secret16& current) {
  auto it = host_codes_.find(conn);
  if (it == host_codes_.end()) return std::nullopt;
  auto& entry = codes_[it->second];
  if (CRYPTO_memcmp(entry.secret.data(), current.data(), 16) != 0) return std::nullopt;
  entry.secret = fresh_secret();
  return entry.secret;
}

std::variant<Grant, proto::RelayRefusal> Directory::connect(ConnId controller, std::uint32_t code, base::TimePoint now) {
  auto it = codes_.find(code);
  if (it == codes_.end()) return proto::RelayRefusal::UnknownCode;
  if (!it->second.host) {
    waiting_[code].insert(controller);
    return proto::RelayRefusal::HostOffline;
  }
  const ConnId host = *it->second.host;
  auto count = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.second.host == host; });
  if (static_cast<std::size_t>(count) >= kMaxSessionsPerHost) {
    // Make room from sessions that ended, or never started.
    std::erase_if(sessions_, [&](const auto& s) {
      const Session& v = s.second;
      return v.host == host && v.open_lanes == 0 && (v.carried || now - v.granted > kUnusedSession);
    });
    count = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.second.host == host; });
    if (static_cast<std::size_t>(count) >= kMaxSessionsPerHost) return proto::RelayRefusal::HostBusy;
  }
  std::uint64_t id;
  do {
    id = random_.next_u64();
  } while (id == 0 || sessions_.contains(id));
  sessions_[id] = Session{host, controller, now};
  const auto& info = peers_[host];
  return Grant{id, host, fresh_secret(), info.name, info.os};
}

std::vector<ConnId> Directory::take_waiting(std::uint32_t code) {
  auto node = waiting_.extract(code);
  if (node.empty()) return {};
  return {node.mapped().begin(), node.mapped().end()};
}

std::optional<ConnId> Directory::route(ConnId from, std::uint64_t session_id) const {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.host == from) return it->second.controller;
  if (it->second.controller == from) return it->second.host;
  return std::nullopt;
}

void Directory::lane_opened(std::uint64_t session_id) {
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    ++it->second.open_lanes;
    it->second.carried = true;
  }
}

void Directory::lane_closed(std::uint64_t session_id) {
  if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second.open_lanes > 0) {
    --it->second.open_lanes;
  }
}

void Directory::release_host(ConnId conn) {
  auto it = host_codes_.find(conn);
  if (it == host_codes_.end()) return;
  auto code = codes_.find(it->second);
  if (code != codes_.end() && code->second.host == conn) {
    if (code->second.persistent) {
      code->second.host.reset();
    } else {
      codes_.erase(code);
    }
  }
  host_codes_.erase(it);
}

void Directory::disconnected(ConnId conn) {
  release_host(conn);
  peers_.erase(conn);
  std::erase_if(sessions_, [&](const auto& s) { return s.second.host == conn || s.second.controller == conn; });
  for (auto& [code, waiters] : waiting_) waiters.erase(conn);
  std::erase_if(waiting_, [](const auto& w) { return w.second.empty(); });
}

std::string Directory::peer_name(ConnId conn) const {
  auto it = peers_.find(conn);
  return it == peers_.end() ? std::string() : it->second.name;
}

}  // namespace quillet::tools::relay
