/*
 * Tests start-up handling and the guard on a real file in a scratch directory, calling `pass`
 * directly instead of running the thread. Where a change has to be seen or hidden, the tests set
 * the modification time by hand, so they never wait for the clock. Messages are checked through a
 * captured log.
 */
#include "quillet/app/config/guard.hpp"

#include <gtest/gtest.h>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/test_support.hpp"

namespace quillet::config {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

class GuardTest : public ::testing::Test {
 protected:
  // The order of these members matters: the store takes its path from `dir`, and the guard keeps a
  // reference to the store.
  ScratchDir dir;
  Store store{dir.config(), [] { return UiLanguage::En; }};
  Guard guard{store};
  CapturedLog log;
};

TEST_F(GuardTest, StartUpCreatesAMissingFile) {
  ASSERT_TRUE(ensure_file(store));
  EXPECT_EQ(read_file(dir.config()), blocks::template_text(UiLanguage::En, kBuiltinRelay, kBuiltinFingerprint));
  EXPECT_NE(log.text().find("created " + dir.config().string()), std::string::npos) << log.text();
}

TEST_F(GuardTest, StartUpAdoptsAValidFileAndLeavesAnInvalidOne) {
  write_file(dir.config(), "a = 1 # mine\n");
  const auto mtime = fs::last_write_time(dir.config());
  ASSERT_TRUE(ensure_file(store));
  EXPECT_EQ(store.last_good_text(), "a = 1 # mine\n");
  // A rewrite with the same text would still show as a new time.
  EXPECT_EQ(fs::last_write_time(dir.config()), mtime);

  // A fresh store has no good text yet; the first one would still hold the text adopted above.
  Store other(dir.config(), [] { return UiLanguage::En; });
  write_file(dir.config(), "a = \n");
  ASSERT_TRUE(ensure_file(other));
  EXPECT_EQ(other.last_good_text(), std::nullopt);
  EXPECT_EQ(read_file(dir.config()), "a = \n");
}

TEST_F(GuardTest, ADeletedFileComesBackWithTheProgramsData) {
  write_file(dir.config(),
             "language = \"zh\"\nserver = \"x:1\"\n[code]\ncode = 1\nsecret = \"s\"\n[host]\nkey = \"k\"\n"
             "[controller]\nkeys = []\n[[paired]]\nkey = \"p\"\n[[device]]\ncode = \"d\"\n");
  ASSERT_TRUE(ensure_file(store));
  ASSERT_TRUE(guard.pass());
  fs::remove(dir.config());
  ASSERT_TRUE(guard.pass());
  EXPECT_NE(log.text().find(dir.config().string() + " was deleted, recreated it"), std::string::npos) << log.text();
  auto doc = toml::Document::parse(read_file(dir.config()));
  ASSERT_TRUE(doc);
  const toml::Node& r = doc->root();
  EXPECT_EQ(*r.find("language")->as_string(), "zh");
  EXPECT_EQ(r.find("code")->find("code")->as_integer(), 1);
  EXPECT_NE(r.find("host"), nullptr);
  EXPECT_NE(r.find("controller"), nullptr);
  EXPECT_TRUE(r.find("paired")->is_array_of_tables());
  EXPECT_TRUE(r.find("device")->is_array_of_tables());
  // `server` is the user's own setting and isn't carried over, unlike `language` and the tables
  // above.
  EXPECT_EQ(r.find("server"), nullptr);
}

TEST_F(GuardTest, AnInvalidEditIsNotAdopted) {
  write_file(dir.config(), "a = 1\n");
  ASSERT_TRUE(guard.pass());
  EXPECT_EQ(store.last_good_text(), "a = 1\n");
  write_file(dir.config(), "a = 1\nlanguage = \"en\"\n");
  // Two writes in quick succession can get the same time stamp, which the guard takes for no
  // change; the shift keeps them apart.
  fs::last_write_time(dir.config(), fs::last_write_time(dir.config()) + std::chrono::seconds(5));
  ASSERT_TRUE(guard.pass());
  write_file(dir.config(), "a = [\n");
  // The write has reset the time, so a shift of five seconds could hit the very time seen in the
  // last pass.
  fs::last_write_time(dir.config(), fs::last_write_time(dir.config()) + std::chrono::seconds(10));
  ASSERT_TRUE(guard.pass());
  EXPECT_EQ(store.last_good_text(), "a = 1\nlanguage = \"en\"\n");
  fs::remove(dir.config());
  ASSERT_TRUE(guard.pass());
  auto doc = toml::Document::parse(read_file(dir.config()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->root().find("language")->as_string(), "en");
}

TEST_F(GuardTest, AnUnchangedTimeStampIsNotReadAgain) {
  write_file(dir.config(), "a = 1\n");
  const auto mtime = fs::last_write_time(dir.config());
  ASSERT_TRUE(guard.pass());
  write_file(dir.config(), "a = 2\n");
  // Puts the old time back on the new text: the guard compares times, not contents, so this edit
  // goes unnoticed until the time moves.
  fs::last_write_time(dir.config(), mtime);
  ASSERT_TRUE(guard.pass());
  EXPECT_EQ(store.last_good_text(), "a = 1\n");
  fs::last_write_time(dir.config(), mtime + std::chrono::seconds(1));
  ASSERT_TRUE(guard.pass());
  EXPECT_EQ(store.last_good_text(), "a = 2\n");
}

TEST_F(GuardTest, AFailedRecreationIsRetriedAndLogged) {
  // The directory itself is gone and a file stands in its place.
  fs::remove_all(dir.path());
  write_file(dir.path(), "not a directory");
  // A path below a regular file counts as not found, so the pass tries to recreate it and fails.
  // It returns true all the same, which lets the next pass try again.
  ASSERT_TRUE(guard.pass());
  EXPECT_NE(log.text().find("can't recreate " + dir.config().string() + ": "), std::string::npos) << log.text();
  fs::remove(dir.path());
  ASSERT_TRUE(guard.pass());
  EXPECT_TRUE(fs::exists(dir.config()));
}

TEST_F(GuardTest, EndsOnceTheStoreStepsAside) {
  write_file(dir.config(), "a = 1\n");
  ASSERT_TRUE(guard.pass());
  store.step_aside();
  // Deleted only after the store has stepped aside: the pass must end before it looks at the path,
  // or the file would come back.
  fs::remove(dir.config());
  EXPECT_FALSE(guard.pass());
  EXPECT_FALSE(fs::exists(dir.config()));
}

}  // namespace
}  // namespace quillet::config
