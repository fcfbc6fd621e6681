// A line-driven front end to the host's side of the handshake, for the test
// that drives it with a controller written independently. One command per
// line on standard input, one answer line on standard output; byte strings
// are hex, "-" stands for none. An answer starting with "error " is a failure.
//
//   host <static key> <control code> <pairing code|-> <admitted key|->  -> ok
//   init <HandshakeInit>       -> <answer frame|-> await|accepted|failed <outcome>
//   finish <HandshakeFinish frame body>   -> the same
//   result                     -> <safety code> <controller key>
//   confirm <sealed confirmation body>    -> ok (opened and read as a confirmation)
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillet/base/bytes.hpp"
#include "quillet/link/handshake/host_handshake.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/proto/codes.hpp"

namespace hs = quillet::link::handshake;
namespace crypto = quillet::link::crypto;
using quillet::Bytes;

namespace {

Bytes from_hex(const std::string& s) {
  Bytes out;
  if (s == "-") return out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return {};
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  if (b.empty()) return "-";
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

struct Peer {
  std::shared_ptr<hs::testing::FakePolicy> policy;
  std::optional<hs::HostHandshake> host;
  std::optional<hs::HostResult> result;

  std::string step_text(const hs::HostStep& step) {
    const char* next = step.next == hs::HostStep::Next::AwaitFinish ? "await"
                       : step.next == hs::HostStep::Next::Accepted  ? "accepted"
                                                                    : "failed";
    if (step.next == hs::HostStep::Next::Accepted) result = host->take_result();
    return fmt::format("{} {} {}", step.answer ? to_hex(*step.answer) : "-", next,
                       hs::host_outcome_name(host->outcome()));
  }

  std::string run(const std::string& cmd, const std::vector<std::string>& w) {
    if (cmd == "host") {
      if (w.size() != 4) return "error usage";
      policy = std::make_shared<hs::testing::FakePolicy>();
      const Bytes secret = from_hex(w[0]);
      if (secret.size() != 32) return "error bad key";
      std::copy(secret.begin(), secret.end(), policy->host.secret.data());
      policy->host.public_key = hs::testing::public_of(policy->host.secret);
      policy->control_code = static_cast<std::uint32_t>(std::stoul(w[1]));
      policy->pairing_code = w[2] == "-" ? std::nullopt : std::optional<std::string>(w[2]);
      if (w[3] != "-") {
        const Bytes key = from_hex(w[3]);
        crypto::PublicKey k{};
        if (key.size() != k.size()) return "error bad key";
        std::copy(key.begin(), key.end(), k.begin());
        policy->admitted.push_back(k);
      }
      host.emplace(policy);
      result.reset();
      return "ok";
    }
    if (!host) return "error no host";
    if (cmd == "init" && w.size() == 1) return step_text(host->on_init(from_hex(w[0])));
    if (cmd == "finish" && w.size() == 1) return step_text(host->on_finish(from_hex(w[0])));
    if (cmd == "result") {
      if (!result) return "error not accepted";
      return fmt::format("{} {}", result->safety_code, to_hex(result->controller_key));
    }
    if (cmd == "confirm" && w.size() == 1) {
      if (!result) return "error not accepted";
      Bytes body = from_hex(w[0]);
      if (auto opened = crypto::open_frame(result->keys.control.open, body); !opened)
        return fmt::format("error {:#}", opened.error());
      if (auto read = quillet::proto::read_confirmation(body); !read) return fmt::format("error {:#}", read.error());
      return "ok";
    }
    return "error unknown command";
  }
};

}  // namespace

int main() {
  Peer peer;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) continue;
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::cout << peer.run(cmd, words) << std::endl;
  }
  return 0;
}
