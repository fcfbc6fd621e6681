/*
 * Exercises the store's locked read-modify-write against real files in a scratch folder, and the
 * document edits that feed it against plain strings. The string tests parse a text, apply one edit
 * and compare the rendered bytes, so comments, empty lines and line ends count as much as values.
 * The fixture tests put a file in place, call the store or a setter that takes it, and read the
 * file back. Because the store remembers the last good text between calls, the order of writes,
 * deletions and updates inside a test matters. The last tests cover replacing files, following
 * links and clearing leftover temporary files.
 */
#include "quillet/app/config/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/toml/corpus.hpp"

namespace quillet::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Ends in a newline because the block goes directly above the key's own line.
const std::string kBlock = "# block line\n";

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one. After a failed parse the caller gets an empty document and carries
// on, with the offending text already in the log.
toml::Document parse_ok(std::string_view text) {
  auto d = toml::Document::parse(text);
  EXPECT_TRUE(d) << text;
  return d ? std::move(*d) : toml::Document{};
}

// A modify step that edits nothing, so whatever an update does to the file comes from the store
// itself: reading, rebuilding a missing file, writing.
Result<> unchanged(toml::Document&) { return {}; }

TEST(SetWithComment, PlacesKeysAsTheFileExpects) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // Each row is a text before and after setting `language` to "en". Two rows are easy to misread.
  // Below an opening paragraph followed by two empty lines, the new key lands between them, so one
  // ends up above the block and one below the key. Where a table [language] exists, it goes with
  // its contents, because a name can't be both a table and a plain key.
  const Case cases[] = {
      {"existing key keeps its comment, loses its line's tail", "# mine\nlanguage  = \"zh\"  # note\n[t]\n",
       "# mine\nlanguage  = \"en\"\n[t]\n"},
      {"after the other top-level keys", "# top\n\na = 1\nb = 2\n\n# about t\n[t]\n",
       "# top\n\na = 1\nb = 2\n\n# block line\nlanguage = \"en\"\n\n# about t\n[t]\n"},
      {"below the opening paragraph", "# open 1\n# open 2\n\n\n# about t\n[t]\nx = 1\n",
       "# open 1\n# open 2\n\n# block line\nlanguage = \"en\"\n\n# about t\n[t]\nx = 1\n"},
      {"no empty line in the opening text", "# only\n[t]\n", "# only\n\n# block line\nlanguage = \"en\"\n\n[t]\n"},
      {"no text before the first table", "[t]\n", "\n# block line\nlanguage = \"en\"\n\n[t]\n"},
      {"first table is an array of tables", "# open\n\n# devices\n[[device]]\n[code]\n",
       "# open\n\n# block line\nlanguage = \"en\"\n\n# devices\n[[device]]\n[code]\n"},
      {"only comments", "# hello", "# hello\n\n# block line\nlanguage = \"en\"\n"},
      {"empty file", "", "\n# block line\nlanguage = \"en\"\n"},
      {"line ends of the file", "a = 1\r\n[t]\r\n", "a = 1\r\n\r\n# block line\r\nlanguage = \"en\"\r\n[t]\r\n"},
      {"a table by that name", "a = 1\n[language]\nx = 1\n[t]\n",
       "a = 1\n\n# block line\nlanguage = \"en\"\n[t]\n"},
  };
  for (const auto& c : cases) {
    auto d = parse_ok(c.before);
    ASSERT_TRUE(set_with_comment(d, "language", toml::Value::of_string("en"), kBlock)) << c.name;
    // Checks the rendered text and the tree separately: an edit has to keep both in step, since
    // later lookups use the tree while the file gets the text.
    EXPECT_EQ(d.render(), c.after) << c.name;
    EXPECT_EQ(*d.root().find("language")->as_string(), "en") << c.name;
  }
}

TEST(SetWithComment, AKeyDeletedByTheUserComesBackWithTheNewBlock) {
  std::string text = blocks::template_text(UiLanguage::En, kBuiltinRelay, kBuiltinFingerprint);
  // 17 is the length of "autostart = true\n", so just the key's line goes and the text around it
  // stays. If the template stopped containing that exact line, find would return npos and erase
  // would throw.
  text.erase(text.find("autostart = true\n"), 17);
  auto d = parse_ok(text);
  ASSERT_TRUE(set_with_comment(d, "autostart", toml::Value::of_bool(false), blocks::autostart(UiLanguage::En)));
  const std::string out = d.render();
  EXPECT_NE(out.find(blocks::autostart(UiLanguage::En) + "autostart = false\n"), std::string::npos) << out;
  // Placed below the opening paragraph; the rest stays where it was.
  const std::string opening = text.substr(0, text.find("\n\n") + 1);
  // `opening` ends with the newline of its last comment line, and the empty line after it is
  // skipped with the + 1. The expected text therefore writes both empty lines itself, one above
  // the new block and one below the key.
  EXPECT_EQ(out, opening + "\n" + blocks::autostart(UiLanguage::En) + "autostart = false\n\n" +
                     text.substr(opening.size() + 1));
}

TEST(ServerFingerprint, ParsesTheTextForms) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  std::string colons;
  // Puts a colon before each pair of digits except the first: "00:11:22:...", 32 pairs with 31
  // colons.
  for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  // The same 32 bytes bare, with colons, with white space around them and with white space in the
  // middle. The digits mix upper and lower case, so each form also covers reading both.
  for (const std::string& text : {hex, colons, " " + hex + "\r\n", hex.substr(0, 32) + "\t\f" + hex.substr(32)}) {
    auto fp = parse_server_fingerprint(text);
    // Two layers are checked: the parse succeeded, and it found a fingerprint. Text can parse
    // without holding one, as the separators-only case below shows.
    ASSERT_TRUE(fp && *fp) << text;
    EXPECT_EQ((**fp)[1], 0x11);
    EXPECT_EQ(fingerprint_hex(**fp), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  }
  // Nothing but separators and white space counts as no fingerprint, which is a success with an
  // empty optional and not an error.
  EXPECT_EQ(parse_server_fingerprint(" : \n").value(), std::nullopt);
  EXPECT_EQ(parse_server_fingerprint("abc").error().message(),
            "the server certificate fingerprint must be 64 hex digits, got 3");
  // "ab-cd" is also too short, but the wrong character is reported ahead of the length.
  EXPECT_EQ(parse_server_fingerprint("ab-cd").error().message(),
            "the server certificate fingerprint contains '-': expected 64 hex digits");
  EXPECT_EQ(parse_server_fingerprint("ab\x01").error().message(),
            "the server certificate fingerprint contains '\\u{1}': expected 64 hex digits");
  EXPECT_EQ(parse_server_fingerprint("ab'").error().message(),
            "the server certificate fingerprint contains '\\'': expected 64 hex digits");
  // The message names the whole character, though it takes three bytes in UTF-8; quoting just the
  // first byte would make the message itself invalid text.
  EXPECT_EQ(parse_server_fingerprint("ab中").error().message(),
            "the server certificate fingerprint contains '中': expected 64 hex digits");
}

TEST(ServerTrust, WritesTheTable) {
  // With the first byte 0xAB and the other 31 zero, the expected hex is "ab" followed by 62 zeros,
  // 64 digits in all.
  Fingerprint fp{};
  fp[0] = 0xAB;
  auto d = parse_ok("a = 1\n");
  ASSERT_TRUE(set_server_trust(d, "relay:1", fp, UiLanguage::En));
  EXPECT_EQ(d.render(), "a = 1\n\n" + blocks::server_trust(UiLanguage::En) +
                            "[server_trust]\nserver = \"relay:1\"\nfp = \"ab" + std::string(62, '0') + "\"\n");
  // An existing table keeps its comment and other keys.
  d = parse_ok("# mine\n[server_trust]\nserver = \"x\" # old\nnote = 1\n");
  // The Chinese setting leaves no trace here: the block is for a table that has to be created. The
  // `server` line loses its trailing comment when its value is replaced, and the missing `fp` goes
  // after the keys already there.
  ASSERT_TRUE(set_server_trust(d, "relay:1", fp, UiLanguage::Zh));
  EXPECT_EQ(d.render(), "# mine\n[server_trust]\nserver = \"relay:1\"\nnote = 1\nfp = \"ab" + std::string(62, '0') +
                            "\"\n");
  // Anything else is replaced by a fresh table without a block.
  d = parse_ok("server_trust = 5\n[code]\n");
  ASSERT_TRUE(set_server_trust(d, "r", fp, UiLanguage::En));
  EXPECT_EQ(d.render(), "[code]\n\n[server_trust]\nserver = \"r\"\nfp = \"ab" + std::string(62, '0') + "\"\n");
}

// An earlier file that mixes what a rebuild carries over with what it drops. `language` has spaces
// to be trimmed, the fingerprint is in upper case with colons, and [[device]] stands before
// [[paired]], an order the rebuilt file reverses.
const std::string kEarlier = R"(# user's header
server = "10.0.0.1:4433"
server_fp = ""
privacy_mode = false
autostart = false
language = " zh "
lock_on_end = true
prevent_sleep = "yes"
pause_awdl = false
update_channel = "Stable"
check_updates = false
unknown = 1

[code]
# my code
code = 123456
secret = "AQAAsecret"

[server_trust]
server = "10.0.0.1:4433"
fp = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"

[other]
x = 1

# my host comment
[host]
key = "k"

[controller]
keys = ["c1", "c2"]

# devices
[[device]]
code = "d1"
[[device]]
code = "d2"

[[paired]]
key = "p"
)";

TEST(RebuildDocument, CarriesWhatTheProgramMaintains) {
  auto d = rebuild_document(kEarlier, UiLanguage::En);
  ASSERT_TRUE(d) << d.error().message();
  const std::string text = d->render();
  const std::string tmpl = blocks::template_text(UiLanguage::En, kBuiltinRelay, kBuiltinFingerprint);
  const std::string head = tmpl.substr(0, tmpl.find("[code]\n"));
  // The template's part before [code], with `autostart` changed in place and the carried keys that
  // the template lacks placed right after it, each under its own block. The + 17 resumes just past
  // the template's "autostart = true\n". The tables follow, and those with a comment of the user's
  // keep it.
  const std::string expected =
      head.substr(0, head.find("autostart = true")) + "autostart = false\n\n" + blocks::language(UiLanguage::En) +
      "language = \"zh\"\n\n" + blocks::lock_on_end(UiLanguage::En) + "lock_on_end = true\n\n" +
      blocks::pause_awdl(UiLanguage::En) + "pause_awdl = false\n\n" + blocks::check_updates(UiLanguage::En) +
      "check_updates = false\n" + head.substr(head.find("autostart = true") + 17) +
      "[code]\n# my code\ncode = 123456\nsecret = \"AQAAsecret\"\n\n" + blocks::server_trust(UiLanguage::En) +
      "[server_trust]\nserver = \"10.0.0.1:4433\"\nfp = \"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\"\n"
      "\n# my host comment\n[host]\nkey = \"k\"\n\n[controller]\nkeys = [\"c1\", \"c2\"]\n"
      "\n[[paired]]\nkey = \"p\"\n"
      "\n# devices\n[[device]]\ncode = \"d1\"\n[[device]]\ncode = \"d2\"\n";
  EXPECT_EQ(text, expected);
  const toml::Node& r = d->root();
  // Looks names up in the tree, at top level only: `server` must be gone there although
  // [server_trust] still has a key of that name.
  for (const char* dropped : {"server", "server_fp", "privacy_mode", "unknown", "other", "prevent_sleep",
                              "update_channel"}) {
    EXPECT_EQ(r.find(dropped), nullptr) << dropped;
  }
}

TEST(RebuildDocument, FallsBackToTheTemplate) {
  const std::string zh = blocks::template_text(UiLanguage::Zh, kBuiltinRelay, kBuiltinFingerprint);
  // No earlier text and earlier text that doesn't parse give the same result, the plain template,
  // and neither is an error.
  for (const std::optional<std::string>& earlier : {std::optional<std::string>{}, std::optional<std::string>{"a = ["}}) {
    auto d = rebuild_document(earlier, UiLanguage::Zh);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->render(), zh);
  }
  // Entries of the wrong shape are skipped without a word.
  auto d = rebuild_document("code = 5\nhost = { key = 'k' }\ndevice = [{code = 'x'}]\nserver_trust = { server = 1, fp = 'ab' }\n",
                            UiLanguage::Zh);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->render(), zh);
}

// Gives each test a fresh folder and a store of its own. `dir` has to be declared before `store`:
// members are built in that order, and the store's path comes from the folder. Destruction runs in
// reverse, so the folder outlives the store.
class StoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  UiLanguage lang = UiLanguage::En;
  // The lambda reads `lang` at each call, so a test can switch the language halfway and the same
  // store follows.
  Store store{dir.config(), [this] { return lang; }};
};

TEST_F(StoreTest, AMissingFileStartsFromTheTemplateOfTheLanguage) {
  lang = UiLanguage::Zh;
  // The store has no last good text yet, so the missing file comes from the template alone.
  ASSERT_TRUE(store.update(unchanged));
  EXPECT_EQ(read_file(dir.config()), blocks::template_text(UiLanguage::Zh, kBuiltinRelay, kBuiltinFingerprint));
  EXPECT_EQ(store.last_good_text(), read_file(dir.config()));
  // The user switches to English: the next key gets an English block, the
  // Chinese header stays.
  lang = UiLanguage::En;
  ASSERT_TRUE(save_language(store, UiLanguage::En));
  const std::string text = read_file(dir.config());
  EXPECT_TRUE(text.starts_with("# Quillet 配置文件。")) << text;
  EXPECT_NE(text.find("autostart = true\n\n" + blocks::language(UiLanguage::En) + "language = \"en\"\n"),
            std::string::npos)
      << text;
}

TEST_F(StoreTest, UnchangedUpdatesKeepEveryByte) {
  for (const auto& f : toml::corpus::files()) {
    // Replaces the file behind the store's back on each round. The one store must therefore read
    // the file anew at each update; working from its remembered text would bring back the previous
    // corpus file.
    write_file(dir.config(), f.text);
    ASSERT_TRUE(store.update(unchanged)) << f.name;
    EXPECT_EQ(read_file(dir.config()), f.text) << f.name;
  }
}

TEST_F(StoreTest, EachSetterChangesOnlyItsOwnLines) {
  for (const auto& f : toml::corpus::files()) {
    write_file(dir.config(), f.text);
    ASSERT_TRUE(save_update_settings(store, UpdateChannel::Prerelease, false)) << f.name;
    const std::string after = read_file(dir.config());
    // Taking the new lines out again gives back the old text.
    std::string stripped = after;
    for (const std::string& piece :
         {"\n" + blocks::update_channel(UiLanguage::En) + "update_channel = \"prerelease\"\n",
          "\n" + blocks::check_updates(UiLanguage::En) + "check_updates = false\n"}) {
      std::string p = piece;
      // New lines take the line ends of the file they go into, so for a file with "\r\n" the
      // expected piece is converted before the search.
      if (f.text.find("\r\n") != std::string::npos) {
        std::string crlf;
        for (char c : p) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        p = crlf;
      }
      const auto at = stripped.find(p);
      ASSERT_NE(at, std::string::npos) << f.name << "\n" << after;
      stripped.erase(at, p.size());
    }
    // The one file where removing the added lines doesn't restore the old text: an empty line
    // stays where the opening paragraph and the table's comment used to touch.
    if (f.name == "only_tables.toml") {
      // Here the opening paragraph was split from the first table's comment.
      EXPECT_EQ(stripped,
                "# Opening paragraph of a file whose top-level keys were all deleted.\n"
                "# Second line of the opening paragraph.\n\n# About the code table\n[code]\ncode = 42\n"
                "secret = \"x\"\n\n[[device]]\ncode = \"d\"\n");
    } else {
      EXPECT_EQ(stripped, f.text) << f.name;
    }
    // A second setter runs on the already edited file, which shows that the first one left valid
    // TOML behind.
    ASSERT_TRUE(save_autostart(store, false));
    const auto doc = toml::Document::parse(read_file(dir.config()));
    ASSERT_TRUE(doc) << f.name;
    EXPECT_EQ(doc->root().find("autostart")->as_bool(), false) << f.name;
  }
}

TEST_F(StoreTest, AnInvalidFileIsNeverWritten) {
  const std::string broken = "# mine\nautostart = tru\n";
  write_file(dir.config(), broken);
  // The time of the last write also reveals a rewrite with identical bytes, which comparing the
  // content would miss.
  const auto mtime = fs::last_write_time(dir.config());
  auto r = save_autostart(store, false);
  ASSERT_FALSE(r);
  // Column 13 is where the value starts: "autostart" takes nine columns, then come a space, the
  // equals sign and another space.
  EXPECT_EQ(r.error().message(),
            dir.config().string() +
                " isn't valid TOML, leaving it alone: TOML parse error at line 2, column 13: invalid value");
  EXPECT_EQ(read_file(dir.config()), broken);
  EXPECT_EQ(fs::last_write_time(dir.config()), mtime);
  // Not UTF-8: the read error, nothing written.
  write_file(dir.config(), "a = \"\xff\"\n");
  r = store.update(unchanged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the file isn't valid UTF-8");
  EXPECT_EQ(read_file(dir.config()), "a = \"\xff\"\n");
}

TEST_F(StoreTest, AFailedModifyStepWritesNothing) {
  write_file(dir.config(), "a = 1\n");
  auto r = store.update([](toml::Document& d) -> Result<> {
    // Changes the document before failing, so the test proves that a half-done edit is thrown away
    // and not merely that nothing was edited.
    EXPECT_TRUE(d.set({}, "a", toml::Value::of_integer(2)));
    return base::fail("`host` in config.toml must be a table");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`host` in config.toml must be a table");
  EXPECT_EQ(read_file(dir.config()), "a = 1\n");
}

TEST_F(StoreTest, ADeletedFileIsRebuiltFromTheLastGoodText) {
  write_file(dir.config(), kEarlier);
  // This save is what makes the store know the text. Without it the store would never have seen
  // the file, and the update after the deletion would produce the bare template.
  ASSERT_TRUE(save_autostart(store, true));
  fs::remove(dir.config());
  ASSERT_TRUE(store.update(unchanged));
  auto doc = toml::Document::parse(read_file(dir.config()));
  ASSERT_TRUE(doc);
  const toml::Node& r = doc->root();
  EXPECT_EQ(r.find("code")->find("code")->as_integer(), 123456);
  EXPECT_EQ(*r.find("language")->as_string(), "zh");
  EXPECT_EQ(r.find("device")->array.size(), 2u);
  // The rebuild isn't a copy of the old text: the top-level `server` and `server_fp` are left
  // behind even though the tables come back.
  EXPECT_EQ(r.find("server"), nullptr);
  EXPECT_EQ(r.find("server_fp"), nullptr);
}

TEST_F(StoreTest, SteppingAsideStopsEveryWrite) {
  write_file(dir.config(), "a = 1\n");
  const auto mtime = fs::last_write_time(dir.config());
  store.step_aside();
  // Setters still report success after stepping aside, so callers needn't handle that state.
  EXPECT_TRUE(save_autostart(store, false));
  EXPECT_EQ(read_file(dir.config()), "a = 1\n");
  EXPECT_EQ(fs::last_write_time(dir.config()), mtime);
  // A missing file is normally rebuilt by an update; once stepped aside, it stays missing.
  fs::remove(dir.config());
  EXPECT_TRUE(store.update(unchanged));
  EXPECT_FALSE(fs::exists(dir.config()));
}

TEST(Store, WithoutAPathEverythingSucceedsAndDoesNothing) {
  Store s(std::nullopt, [] { return UiLanguage::En; });
  // The modify step would fail if it ran, so success proves that it was never called.
  EXPECT_TRUE(s.update([](toml::Document&) -> Result<> { return base::fail("never run"); }));
  EXPECT_TRUE(s.ensure_file());
}

TEST(WriteAtomically, ReplacesTheFileAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  // Neither "sub" nor "dir" exists yet, so the write has to create the missing parent folders.
  const fs::path target = dir.path() / "sub" / "dir" / "config.toml";
  ASSERT_TRUE(write_atomically(target, "a = 1\n"));
  ::chmod(target.c_str(), 0600);
  // Renaming puts a new file in the old one's place, so the mode 0600 survives only if the write
  // carries it over to the temporary file.
  ASSERT_TRUE(write_atomically(target, "a = 2\n"));
  EXPECT_EQ(read_file(target), "a = 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  // A rename that fails (a directory stands there) reports the system's
  // error and removes its temporary file.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inner");
  auto r = write_atomically(blocked, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
  // The two entries are "sub" and "blocked"; a temporary file left behind would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(StoreTest, AConfigThatIsALinkStaysOneAndItsTargetChanges) {
  // config.toml -> dotfiles/link.toml -> ../dotfiles/real/config.toml, the
  // last one relative to the folder of the link that names it.
  fs::create_directories(dir.path() / "dotfiles" / "real");
  const fs::path real = dir.path() / "dotfiles" / "real" / "config.toml";
  write_file(real, "# mine\nlanguage = \"zh\"\n");
  ::chmod(real.c_str(), 0600);
  // The target is relative to "dotfiles", where this link lies. Resolving it against the folder of
  // config.toml or the working directory would miss the real file.
  fs::create_symlink("real/config.toml", dir.path() / "dotfiles" / "link.toml");
  fs::create_symlink(dir.path() / "dotfiles" / "link.toml", dir.config());

  ASSERT_TRUE(save_language(store, UiLanguage::En));
  EXPECT_EQ(read_file(real), "# mine\nlanguage = \"en\"\n");
  EXPECT_TRUE(fs::is_symlink(dir.config()));
  EXPECT_EQ(fs::read_symlink(dir.config()), dir.path() / "dotfiles" / "link.toml");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dotfiles" / "link.toml"));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts the entries beside the real file, not beside the link, because the temporary file
  // belongs next to the file being replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);

  // The link is followed anew at each write.
  const fs::path other = dir.path() / "other.toml";
  write_file(other, "a = 1\n");
  fs::remove(dir.config());
  fs::create_symlink(other, dir.config());
  ASSERT_TRUE(save_language(store, UiLanguage::Zh));
  EXPECT_TRUE(read_file(other).starts_with("a = 1\n"));
  EXPECT_NE(read_file(other).find("language = \"zh\""), std::string::npos);
  // The former target must keep its text: remembering where the link led at the previous write
  // would change this file instead.
  EXPECT_EQ(read_file(real), "# mine\nlanguage = \"en\"\n");
  EXPECT_TRUE(fs::is_symlink(dir.config()));
}

TEST_F(StoreTest, StartUpRemovesTemporaryFilesOfEndedProcessesOnly) {
  // A process that has ended: a child reaped before the check.
  const pid_t ended = ::fork();
  // _exit skips destructors and exit handlers, so the child can't delete the parent's scratch
  // folder or print the test output twice. The parent's waitpid then matters as well: until it is
  // reaped, an ended child still holds its pid and could pass for running.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);

  write_file(dir.config(), "a = 1\n");
  const std::string dead = fmt::format("config.toml.{}.0.tmp", ended);
  // Carries this test's own pid, which is certainly running, so the file must be treated as a
  // write still in progress.
  const std::string live = fmt::format("config.toml.{}.7.tmp", ::getpid());
  // Near misses of "<name>.<pid>.<n>.tmp": a pid that isn't a number, a missing counter, another
  // file's name, and no ".tmp" ending. The clean-up must leave them alone.
  const std::string others[] = {"config.toml.x.0.tmp", "config.toml.12.tmp", "other.toml.1.0.tmp",
                                "config.toml.bak"};
  for (const auto& name : {dead, live}) write_file(dir.path() / name, "half");
  for (const auto& name : others) write_file(dir.path() / name, "not ours");

  ASSERT_TRUE(store.ensure_file());
  EXPECT_FALSE(fs::exists(dir.path() / dead));
  EXPECT_TRUE(fs::exists(dir.path() / live));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_EQ(read_file(dir.config()), "a = 1\n");
}

}  // namespace
}  // namespace quillet::config
