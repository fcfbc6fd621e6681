// A line-driven front end to the session cryptography, for the tests that
// check it against independent implementations. One command per line on
// standard input, one answer line on standard output; byte strings are hex,
// "-" stands for an empty one. An answer starting with "error " is a failure.
//
//   noise_init IK|XX|XXpsk3 initiator|responder <s> <e> <rs|-> <psk|-> <prologue|->
//   noise_psk <psk>
//   noise_write <payload>        -> <message>
//   noise_read <message>         -> <payload>
//   noise_result                 -> <h> <k1> <k2> <remote static>
//   spake2_start A|B <password> <idA> <idB>   -> <message>
//   spake2_finish <message>      -> <key>
//   hkdf <salt> <ikm> <info>     -> <32 bytes>
//   seal <key> <counter> <plaintext>  -> <sealed body>
//   open <key> <sealed body>     -> <plaintext> (under a fresh window guard)
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/crypto/spake2.hpp"

namespace crypto = quillet::link::crypto;
using quillet::Bytes;

namespace {

// Reads two digits per byte, so "0aff" gives 0x0a and 0xff. An odd length gives nullopt, while "-"
// is a valid empty string.
std::optional<Bytes> from_hex(const std::string& s) {
  if (s == "-") return Bytes{};
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// An empty string becomes "-", so an answer with several values keeps one word for each and can be
// split at the spaces.
std::string to_hex(std::span<const std::uint8_t> b) {
  if (b.empty()) return "-";
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Copies only when the length is exactly that of a key; otherwise the key stays as it was
// constructed, and no error is reported here.
crypto::Key32 key_of(const Bytes& b) {
  crypto::Key32 k;
  if (b.size() == k.size()) std::copy(b.begin(), b.end(), k.data());
  return k;
}

// The state kept between commands: at most one handshake and one SPAKE2 exchange, independent of
// each other. A later successful noise_init or spake2_start replaces the one before.
struct Peer {
  std::optional<crypto::NoiseHandshake> noise;
  std::optional<crypto::Spake2> spake;

  std::string run(std::istringstream& in, const std::string& cmd) {
    std::vector<Bytes> args;
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A missing word and malformed hex both read as an empty byte string, so noise_write without a
    // word writes an empty payload. Commands that need an exact number of words check it first.
    auto arg = [&](std::size_t i) -> Bytes {
      if (i >= words.size()) return {};
      return from_hex(words[i]).value_or(Bytes{});
    };
    if (cmd == "noise_init") {
      if (words.size() != 7) return "error usage";
      // A name outside the three becomes 99, which leaves the verdict to noise_params.
      const std::uint32_t number = words[0] == "IK" ? 0 : words[0] == "XX" ? 1 : words[0] == "XXpsk3" ? 2 : 99;
      auto params = crypto::noise_params(number);
      if (!params) return fmt::format("error {}", params.error());
      crypto::NoiseConfig cfg{*params};
      cfg.initiator = words[1] == "initiator";
      cfg.local_static = key_of(arg(2));
      // With the ephemeral key given, the same words produce the same messages, so two
      // implementations can be compared byte for byte.
      cfg.fixed_ephemeral = key_of(arg(3));
      // Left unset for "-". An IK initiator must know the responder's static key beforehand, while
      // XX carries it inside the handshake.
      if (words[4] != "-") {
        crypto::PublicKey rs{};
        const Bytes b = arg(4);
        std::copy(b.begin(), b.end(), rs.begin());
        cfg.remote_static = rs;
      }
      if (words[5] != "-") cfg.psk = key_of(arg(5));
      cfg.prologue = arg(6);
      auto hs = crypto::NoiseHandshake::create(std::move(cfg));
      if (!hs) return fmt::format("error {:#}", hs.error());
      // Reached only on success: a failed noise_init leaves an earlier handshake in place.
      noise.emplace(std::move(*hs));
      return "ok";
    }
    if (cmd == "noise_psk") {
      if (!noise) return "error no handshake";
      // Lets the key come after noise_init, as XXpsk3 mixes it in only at the end of the third
      // message.
      noise->set_psk(key_of(arg(0)));
      return "ok";
    }
    if (cmd == "noise_write") {
      if (!noise) return "error no handshake";
      auto buf = crypto::alloc_handshake_buffer();
      auto n = noise->write_message(arg(0), buf);
      if (!n) return fmt::format("error {:#}", n.error());
      // The buffer is larger than the message; only the first n bytes were written.
      return to_hex(std::span(buf).first(*n));
    }
    if (cmd == "noise_read") {
      if (!noise) return "error no handshake";
      auto buf = crypto::alloc_handshake_buffer();
      const Bytes msg = arg(0);
      auto n = noise->read_message(msg, buf);
      if (!n) return fmt::format("error {:#}", n.error());
      return to_hex(std::span(buf).first(*n));
    }
    if (cmd == "noise_result") {
      // The keys are split only from a finished handshake, so both ends must have run their
      // noise_write and noise_read commands first.
      if (!noise || !noise->finished()) return "error the handshake didn't finish";
      auto keys = noise->split();
      if (!keys) return fmt::format("error {:#}", keys.error());
      return fmt::format("{} {} {} {}", to_hex(noise->handshake_hash()), to_hex(keys->first.span()),
                         to_hex(keys->second.span()), to_hex(noise->remote_static().value_or(std::span<const std::uint8_t>{})));
    }
    if (cmd == "spake2_start") {
      if (words.size() != 4) return "error usage";
      const auto side = words[0] == "A" ? crypto::Spake2Side::A : crypto::Spake2Side::B;
      auto s = crypto::Spake2::start(side, arg(1), arg(2), arg(3));
      if (!s) return fmt::format("error {:#}", s.error());
      spake.emplace(std::move(*s));
      return to_hex(spake->message());
    }
    if (cmd == "spake2_finish") {
      if (!spake) return "error no exchange";
      // The exchange stays in place afterwards, so a second spake2_finish meets the one-finish
      // rule and answers with an error.
      auto key = spake->finish(arg(0));
      if (!key) return fmt::format("error {:#}", key.error());
      return to_hex(key->span());
    }
    if (cmd == "hkdf") {
      return to_hex(crypto::hkdf_sha256(arg(0), arg(1), arg(2)).span());
    }
    if (cmd == "seal") {
      if (words.size() != 3) return "error usage";
      // The counter is the one argument read as a decimal number, not as hex.
      crypto::SealState st{crypto::AesGcmKey(key_of(arg(0))), std::stoull(words[1])};
      Bytes buf = arg(2);
      // Works on buf in place: r tells only success or failure, and the sealed body is read from
      // buf.
      auto r = crypto::seal(st, buf, 0);
      if (!r) return fmt::format("error {:#}", r.error());
      return to_hex(buf);
    }
    if (cmd == "open") {
      Bytes body = arg(1);
      // The guard lives for this one command, so opening the same body again isn't taken for a
      // replay.
      crypto::OpenState st{crypto::AesGcmKey(key_of(arg(0))), crypto::ReplayGuard::window()};
      auto r = crypto::open(st, body);
      if (!r) return fmt::format("error {}", r.error());
      return to_hex(*r);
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
    // A blank line gets no answer, so a driver that pairs answers with commands must not count it.
    if (!(in >> cmd)) continue;
    // endl flushes each answer. A driver that waits for it before sending the next command would
    // otherwise hang on a buffered pipe.
    std::cout << peer.run(in, cmd) << std::endl;
  }
  return 0;
}
