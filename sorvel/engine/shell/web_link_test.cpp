/*
 * Checks the URL that reaches the opener, with a recording lambda in place of a browser.
 */
#include "sorvel/engine/shell/web_link.hpp"

#include <gtest/gtest.h>

namespace sorvel::engine {
namespace {

TEST(OpenWebLink, OpensEveryLinkAsAWebPage) {
  const struct {
    const char* link;
    const char* opened;
  } cases[] = {
      {"  \texample.com/register", "https://example.com/register"},
      {"HTTP://X", "HTTP://X"},
      {"https://pay.example.com/?a=1", "https://pay.example.com/?a=1"},
      {"http:/x", "https://http:/x"},
      {"file:///etc/passwd", "https://file:///etc/passwd"},
      {"   ", "https://"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so an opener that isn't called can't pass on the previous case's
    // URL.
    std::string opened;
    OpenWebLink(c.link, [&](const std::string& url) { opened = url; });
    EXPECT_EQ(opened, c.opened) << c.link;
  }
  // A flag also catches a call made with an empty URL.
  bool called = false;
  OpenWebLink("", [&](const std::string&) { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace sorvel::engine
