/*
 * Pins down how an error chain is rendered, searched and passed on. The first tests build chains
 * with the factories and `context`, then compare the message form, the stored form and the plain
 * "{}" output. The marker test looks for a typed payload at different depths. The last test goes
 * through three small helpers that use `fail` and `QUILLET_TRY` the way ordinary callers do.
 */
#include "quillet/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quillet::base {
namespace {

// Carries no data: the lookup goes by type alone, so an empty struct is enough as a marker.
struct AudioGone {};

TEST(Error, BothRenderingsOfChains) {
  struct Case {
    const char* name;
    Error error;
    std::string message_form;
    std::string stored_form;
  };
  // The expected texts rest on Linux errno numbers and the untranslated system messages, so
  // another platform or locale would change the message form but not the kind texts.
  const Case cases[] = {
      {"single", Error("boom"), "boom", "boom"},
      {"context", Error("root").context("middle").context("outer"), "outer: middle: root",
       "outer: middle: root"},
      {"missing file", Error::os(ENOENT, "open").context("can't read config.toml"),
       "can't read config.toml: open: No such file or directory (os error 2)",
       "can't read config.toml: open: entity not found (os error 2)"},
      {"access denied code", Error::hresult(0x80070005u, "Access is denied.").context("can't lock"),
       "can't lock: Access is denied.", "can't lock: HRESULT(0x80070005)"},
      {"unknown errno", Error::os(EPROTO), "Protocol error (os error 71)",
       "uncategorized error (os error 71)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.chain_text(), c.message_form);
    EXPECT_EQ(fmt::format("{:#}", c.error), c.message_form);
    EXPECT_EQ(error_chain_text(c.error), c.stored_form);
  }
}

TEST(Error, PlainPlaceholderShowsOnlyTheOutermostMessage) {
  auto e = Error("root").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
}

TEST(Error, UnlessFindsTheMarkerAnywhereInTheChain) {
  // Two contexts leave the payload in the innermost link, so the search has to pass two links
  // without one before it succeeds.
  auto innermost = Error::typed(AudioGone{}, "no device").context("capture").context("audio");
  EXPECT_EQ(error_chain_text_unless<AudioGone>(innermost), std::nullopt);
  auto outermost = Error::typed(AudioGone{}, "gone");
  EXPECT_EQ(error_chain_text_unless<AudioGone>(outermost), std::nullopt);
  auto none = Error::os(EACCES).context("audio");
  EXPECT_EQ(error_chain_text_unless<AudioGone>(none), error_chain_text(none));
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns from `doubled` itself, so the multiplication runs only with a
  // valid value.
  int x = QUILLET_TRY(parse_positive(v), "can't double {}", v);
  return x * 2;
}

Result<void> checked(int v) {
  // With no context arguments the error is passed on unchanged, and the unwrapped int is dropped.
  QUILLET_TRY(parse_positive(v));
  return {};
}

TEST(Error, TryUnwrapsOrAddsContext) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "can't double -1: -1 is not positive");
  EXPECT_TRUE(checked(1));
  EXPECT_EQ(checked(0).error().chain_text(), "0 is not positive");
}

}  // namespace
}  // namespace quillet::base
