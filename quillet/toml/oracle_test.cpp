// Our reader against an independent one (toml++): for every document of the
// corpus, and for every truncation of it, both agree on whether it is valid
// TOML and, when it is, on every value read.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "quillet/toml/corpus.hpp"
#include "quillet/toml/document.hpp"

namespace quillet::toml {
namespace {

std::string show_float(double d) {
  // A NaN can carry a sign, which fmt would print, so all NaNs are given one spelling. For other
  // values "{}" prints the shortest text that reads back as the same double, so equal text means
  // equal values.
  if (std::isnan(d)) return "nan";
  return fmt::format("{}", d);
}

std::string show_date(int y, int m, int d) { return fmt::format("{:04}-{:02}-{:02}", y, m, d); }
// Shared by both dump functions. The fraction is padded to nine digits, so half a second is
// .500000000 whichever reader it came from.
std::string show_time(int h, int m, int s, std::uint32_t ns) {
  return fmt::format("{:02}:{:02}:{:02}.{:09}", h, m, s, ns);
}

// Writes a value as text that can be compared with the dump of a toml++ node. The leading letter
// keeps types apart: the integer 1 gives "i1" and the float 1.0 gives "f1". Both overloads must
// keep exactly the same format.
std::string dump(const Node& n) {
  switch (n.type) {
    case Type::string: return fmt::format("s{:?}", n.string);
    case Type::integer: return fmt::format("i{}", n.integer);
    case Type::floating: return "f" + show_float(n.floating);
    case Type::boolean: return n.boolean ? "true" : "false";
    case Type::offset_datetime:
    case Type::local_datetime:
    case Type::local_date:
    case Type::local_time: {
      // One branch serves four types, because the parts that are absent are skipped. 2024-02-29
      // 23:59:59.5+08:00 gives "d2024-02-29T23:59:59.500000000@480", and a time alone begins with
      // "dT".
      std::string out = "d";
      if (n.datetime.date) out += show_date(n.datetime.date->year, n.datetime.date->month, n.datetime.date->day);
      if (n.datetime.time) {
        const auto& t = *n.datetime.time;
        out += "T" + show_time(t.hour, t.minute, t.second, t.nanosecond);
      }
      if (n.datetime.offset_minutes) out += fmt::format("@{}", *n.datetime.offset_minutes);
      return out;
    }
    case Type::array: {
      std::string out = "[";
      for (const auto& a : n.array) out += dump(a) + ",";
      return out + "]";
    }
    case Type::table: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& m : n.table) members.emplace_back(m.key, dump(m.value));
      // Our tree and toml++ may list the keys in different orders, and order carries no meaning in
      // a TOML table, so both sides are sorted before they are joined.
      std::sort(members.begin(), members.end());
      std::string out = "{";
      // "{:?}" quotes and escapes the key, so a key that holds a colon or a comma can't be
      // mistaken for the dump's own punctuation.
      for (const auto& [k, v] : members) out += fmt::format("{:?}:{},", k, v);
      return out + "}";
    }
  }
  return "?";
}

// The as_… calls return null unless the node has that type, so one branch at most applies. Nested
// nodes come back to this overload, and the output has to match the one above letter for letter.
std::string dump(const ::toml::node& n) {
  if (auto* s = n.as_string()) return fmt::format("s{:?}", s->get());
  if (auto* i = n.as_integer()) return fmt::format("i{}", i->get());
  if (auto* f = n.as_floating_point()) return "f" + show_float(f->get());
  if (auto* b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto* d = n.as_date()) return "d" + show_date(d->get().year, d->get().month, d->get().day);
  if (auto* t = n.as_time()) {
    const auto& v = t->get();
    return "dT" + show_time(v.hour, v.minute, v.second, v.nanosecond);
  }
  if (auto* dt = n.as_date_time()) {
    const auto& v = dt->get();
    std::string out = "d" + show_date(v.date.year, v.date.month, v.date.day) + "T" +
                      show_time(v.time.hour, v.time.minute, v.time.second, v.time.nanosecond);
    if (v.offset) out += fmt::format("@{}", v.offset->minutes);
    return out;
  }
  if (auto* a = n.as_array()) {
    std::string out = "[";
    for (const auto& e : *a) out += dump(e) + ",";
    return out + "]";
  }
  if (auto* t = n.as_table()) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [k, v] : *t) members.emplace_back(std::string(k.str()), dump(v));
    std::sort(members.begin(), members.end());
    std::string out = "{";
    for (const auto& [k, v] : members) out += fmt::format("{:?}:{},", k, v);
    return out + "}";
  }
  return "?";
}

// What one reader made of a text, in a form that can be compared with the other's verdict.
struct Verdict {
  bool valid = false;
  std::string values;  // the dump, or the error
};

Verdict ours(std::string_view text) {
  auto d = Document::parse(text);
  if (!d) return {false, d.error().message()};
  return {true, dump(d->root())};
}

Verdict theirs(std::string_view text) {
  try {
    auto t = ::toml::parse(text);
    // The cast to the base class picks the overload for toml++ nodes.
    return {true, dump(static_cast<const ::toml::node&>(t))};
  } catch (const ::toml::parse_error& e) {
    return {false, std::string(e.description())};
  }
}

void expect_agreement(std::string_view text, std::string_view label) {
  const Verdict a = ours(text);
  const Verdict b = theirs(text);
  // Only validity is compared here. When both refuse a text, their messages are printed on a
  // mismatch but needn't match, as each reader words its errors in its own way.
  EXPECT_EQ(a.valid, b.valid) << label << "\n--- text ---\n" << text << "\n--- ours: " << a.values
                              << "\n--- toml++: " << b.values;
  if (a.valid && b.valid) {
    EXPECT_EQ(a.values, b.values) << label << "\n--- text ---\n" << text;
  }
}

TEST(TomlOracle, ValidDocumentsReadAlike) {
  for (const auto& c : corpus::valid()) {
    SCOPED_TRACE(c.name);
    // Checked separately, because expect_agreement would also pass if both readers refused the
    // document.
    EXPECT_TRUE(ours(c.text).valid) << c.name << ": " << ours(c.text).values;
    expect_agreement(c.text, c.name);
  }
}

TEST(TomlOracle, InvalidDocumentsAreRefusedByBoth) {
  for (const auto& c : corpus::invalid()) {
    SCOPED_TRACE(c.name);
    // As above, agreement alone would also pass if both readers accepted the text.
    EXPECT_FALSE(ours(c.text).valid) << c.name;
    expect_agreement(c.text, c.name);
  }
}

// Most cuts break off inside some construct, which tests the many ways a text can end too early.
// The cut of length 0 is the empty document.
TEST(TomlOracle, EveryTruncationIsJudgedAlike) {
  for (const auto& c : corpus::valid()) {
    for (std::size_t n = 0; n < c.text.size(); ++n) {
      const std::string_view cut = std::string_view(c.text).substr(0, n);
      // A cut inside a UTF-8 sequence is refused by both; skip the noise.
      expect_agreement(cut, fmt::format("{} cut at {}", c.name, n));
    }
  }
}

TEST(TomlOracle, HandEditedFilesReadAlike) {
  for (const auto& f : corpus::files()) {
    SCOPED_TRACE(f.name);
    // Nothing is assumed about the validity of these files; the readers only have to agree.
    expect_agreement(f.text, f.name);
  }
}

}  // namespace
}  // namespace quillet::toml
