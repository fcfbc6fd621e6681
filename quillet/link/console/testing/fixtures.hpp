// The fixtures shared with the web pages' tests (testdata/), for the tests
// here: read once, whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet::link::console::testing {

// A file that can't be opened leaves the text empty, and parsing empty text throws, so a missing
// fixture fails the test.
inline nlohmann::json load_fixture(const std::string& name) {
  std::ifstream in(std::string(QUILLET_CONSOLE_TESTDATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Two lowercase digits per byte, high half first: 0x5a gives "5a".
inline std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads digits in pairs and leaves out an odd last one: "5a7" gives the single byte 0x5a. An empty
// string gives no bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace quillet::link::console::testing
