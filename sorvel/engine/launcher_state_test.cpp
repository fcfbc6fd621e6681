/*
 * Checks the move rules of GameView and the state's starting values, then how the server addresses
 * follow the environment. The second test changes a process-wide variable, so the order of its
 * steps matters.
 */
#include "sorvel/engine/launcher_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace sorvel::engine {
namespace {

TEST(GameView, MoveCopiesFlagsAndTakesStrings) {
  GameView a;
  a.installed = true;
  a.needsUpdate = true;
  a.name = u"天堂";
  a.latestVersionText = u"最新版本:2";
  GameView b;
  // Set beforehand to show that the move overwrites the flags that are false in the source too.
  b.shown = true;
  b = std::move(a);
  EXPECT_TRUE(b.installed);
  EXPECT_TRUE(b.needsUpdate);
  EXPECT_FALSE(b.shown);
  EXPECT_EQ(b.name, u"天堂");
  EXPECT_EQ(b.latestVersionText, u"最新版本:2");
  EXPECT_TRUE(a.name.empty());  // NOLINT: the moved-from record is defined to be empty
  EXPECT_TRUE(a.latestVersionText.empty());

  // The reference names b itself, so the next line is a true self-move.
  GameView& self = b;
  b = std::move(self);
  EXPECT_EQ(b.name, u"天堂");  // assigning to itself keeps the strings
  EXPECT_TRUE(b.installed);

  b = GameView{};  // how a slot is reset
  EXPECT_FALSE(b.installed);
  EXPECT_TRUE(b.name.empty());
}

TEST(LauncherState, StartsWithThePartsFlagsAndTheBuiltInEndpoints) {
  ::unsetenv("SORVEL_CONTENT_BASE");
  // The constructor reads the environment, so the variable has to be unset before this line.
  LauncherState state;
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_TRUE(state.startAfterUpdate.load());
  EXPECT_FALSE(state.forceUpdate.load());
  EXPECT_FALSE(state.startupReady.load());
  EXPECT_EQ(state.versionState.load(), -1);
  // This is the source's fallback address, so the check holds only in a build that doesn't define
  // another SORVEL_CONTENT_BASE.
  EXPECT_EQ(state.endpoints.ConfigIniUrl(), "http://127.0.0.1:8611/launcher/Config.ini");
  OnFileCheckProgress(state, 42);
  EXPECT_EQ(state.progressPercent.load(), 42);
  state.SetNews({NewsItem{u"05-03", u"title", "http://x/1"}});
  EXPECT_EQ(state.News().size(), 1u);

  ::setenv("SORVEL_CONTENT_BASE", "http://content.test:9000/", 1);
  // Read afresh, since state keeps the addresses it was built with. The trailing '/' of the
  // variable must not turn up doubled below.
  const Endpoints e = Endpoints::FromBuildAndEnvironment();
  EXPECT_EQ(e.ConfigIniUrl(), "http://content.test:9000/launcher/Config.ini");
  EXPECT_EQ(e.FontBaseUrl(), "http://content.test:9000/fonts/");
  EXPECT_EQ(e.VideoUrl(0), "http://content.test:9000/video/zone0.wmv");
  EXPECT_EQ(e.VideoUrl(1), "http://content.test:9000/video/zone1.mp4");
  EXPECT_EQ(e.NewsUrl(0, "x"), "http://content.test:9000/news/api/launcher/news");
  EXPECT_EQ(e.NewsUrl(1, "Sorvel_h5"), "http://content.test:9000/news/notice/Sorvel_h5/news.json");
}

}  // namespace
}  // namespace sorvel::engine
