/*
 * Parses a small document with a table and checks that rendering gives back the identical text.
 */
#include "quillet/app/config/toml_document.hpp"

#include <gtest/gtest.h>

namespace quillet::config::toml {
namespace {

TEST(TomlDocument, Smoke) {
  auto d = Document::parse("a = 1\n[t]\nb = \"x\"\n");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->render(), "a = 1\n[t]\nb = \"x\"\n");
}

}  // namespace
}  // namespace quillet::config::toml
