// The codec's side of the cross-check against an independent CBOR
// implementation (see cbor2_crosscheck.py).
//
//   crosscheck_tool encode       prints "<name> <hex>" for each value of a table
//   crosscheck_tool roundtrip    reads "<type> <hex>" lines and answers each with
//                                "ok <hex of the value written back>",
//                                "skip <variant>" or "error <text>"
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "quillet/proto/crosscheck_table.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

int encode_table() {
  for (const auto& [name, bytes] : crosscheck::encoded_values())
    std::cout << name << ' ' << testing::to_hex(bytes) << '\n';
  return 0;
}

int roundtrip() {
  const auto& decoders = crosscheck::decoders();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string type;
    in >> type;
    std::string hex_text;
    std::getline(in, hex_text);
    const auto it = decoders.find(type);
    if (it == decoders.end()) {
      std::cout << "error no such type " << type << '\n';
      continue;
    }
    const Bytes input = testing::hex(hex_text);
    std::cout << it->second(input) << '\n';
  }
  return 0;
}

}  // namespace
}  // namespace quillet::proto

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "encode") return quillet::proto::encode_table();
  if (mode == "roundtrip") return quillet::proto::roundtrip();
  std::cerr << "usage: crosscheck_tool encode|roundtrip\n";
  return 2;
}
