/*
 * Plays the tray's part against the host's requests, so that both ends of the exchange can be
 * checked in one process. A request blocks on a thread of its own, the test takes the queued
 * message, answers it under its request number and then collects the call's result. Time is a
 * manual clock, so a wait ends only when a test moves it. One fixture covers registering, listing,
 * opening and reading copied files; two derived ones cover placing the peer's offers and reading
 * the clipboard, each with its own dependencies in place of the process's.
 */
#include "quillet/app/clipboard/tray_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <future>
#include <thread>

#include "quillet/app/clipboard/clipboard_handle.hpp"
#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/testing/fake_clipboard.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::clipboard {
namespace {

using namespace std::chrono_literals;
using link::files::FileResult;
using proto::FileEntry;
using proto::FileError;
using proto::FileKind;
using proto::FileMsg;

FileEntry file_entry(std::string name, std::uint64_t size) { return FileEntry{{std::move(name)}, FileKind::File, size}; }

// Keeps the messages meant for the peer instead of sending them. It reports each as accepted, and
// take() empties the list, so a later check sees only what came since.
class RecordingSink final : public link::files::FileMsgSink {
 public:
  bool try_send(FileMsg msg) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(msg));
    return true;
  }
  void detach() override {}
  std::vector<FileMsg> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<FileMsg> sent_;
};

// The host's end of a tray connection; the test answers for the tray.
// Requests block, so each runs on a thread of its own while the test reads
// what it sent and answers it.
class TrayAccessTest : public ::testing::Test {
 protected:
  TrayAccessTest() {
    auto [channel, outgoing] = ClipChannel::create(io_.get_executor(), clock_);
    channel_ = std::move(channel);
    outgoing_ = std::move(outgoing);
  }

  // The next message the host queued for the tray.
  ClipItem next_sent() {
    // Blocks until the host's thread has queued something, which is what brings the two threads
    // into step. If the queue ended instead, the expectation fails and a harmless message is
    // returned, so that the empty optional is never dereferenced.
    auto item = outgoing_.recv_blocking();
    EXPECT_TRUE(item);
    return item ? std::move(*item) : ClipItem{Msg{Msg::ReadCopied{}}, {}};
  }
  // Messages queued and not read yet.
  std::vector<Msg> queued() {
    // Draining without blocking means that each check covers only the messages queued since the
    // last one.
    std::vector<Msg> out;
    while (auto item = outgoing_.try_recv()) out.push_back(std::move(item->msg));
    return out;
  }
  // The tray answers the request `asked` with `reply`.
  void answer(const Msg& asked, Msg reply, Bytes payload = {}) {
    // The request number is drawn when the request is made, so whatever number a test built its
    // reply with is overwritten here. That lets complete() match the reply to the waiting request.
    set_clip_req(reply, clip_req(asked).value());
    EXPECT_TRUE(channel_->complete(std::move(reply), std::move(payload)));
  }
  // Runs `call` while the tray answers its one request with `reply`; the
  // request as it was sent goes to `asked`.
  template <class F>
  auto answered(F call, Msg reply, Bytes payload = {}, Msg* asked = nullptr) {
    // The async policy is needed: a deferred call would start only in get(), and next_sent() would
    // wait forever for its message.
    auto running = std::async(std::launch::async, std::move(call));
    const Msg request = next_sent().msg;
    if (asked != nullptr) *asked = request;
    answer(request, std::move(reply), std::move(payload));
    return running.get();
  }
  // Moves the clock to the deadline `after` from now once something waits
  // for it: a thread takes its deadline only once it starts waiting.
  void pass_once_waited(base::Duration after) {
    const base::TimePoint at = clock_.now() + after;
    while (clock_.next_deadline() != at) std::this_thread::yield();
    // Had the clock moved before the request began to wait, its deadline would be counted from the
    // later time, and nothing would move the clock on to it.
    clock_.advance(after);
  }

  // Declared first and so destroyed last, after the channel and the queue created with its
  // executor and the clock. No test runs it; it only supplies executors.
  boost::asio::io_context io_;
  base::ManualClock clock_;
  std::shared_ptr<ClipChannel> channel_;
  base::Receiver<ClipItem> outgoing_;
};

TEST_F(TrayAccessTest, RegisteringTheCopiedFilesOffersWhatTheTrayFound) {
  // A path that isn't UTF-8 isn't sent (the pipe can't carry it).
  Msg asked{Msg::ReadCopied{}};
  auto access = answered([&] { return register_copied_with_tray({"/home/u/a.txt", "/home/u/\xff"}, channel_); },
                         Msg{Msg::Items{0, {file_entry("a.txt", 3)}}}, {}, &asked);
  // std::get throws on another kind of message, so this also checks that the request was a
  // registration.
  const auto& local = std::get<Msg::Local>(asked.value);
  EXPECT_EQ(local.paths, std::vector<std::string>{"/home/u/a.txt"});
  EXPECT_LT(local.id, local.req) << "the set's number is drawn first";
  ASSERT_TRUE(access);
  EXPECT_EQ(access->id(), local.id);
  EXPECT_EQ(access->entries(), std::vector<FileEntry>{file_entry("a.txt", 3)});
  // Checked while the set is still held, so the drop seen after the reset can only come from the
  // destructor.
  EXPECT_TRUE(queued().empty());

  // The tray forgets the set when the last reference goes.
  access.reset();
  EXPECT_EQ(queued(), std::vector<Msg>{Msg{Msg::LocalDrop{local.id}}});
}

TEST_F(TrayAccessTest, NothingIsOfferedWhenTheTrayFoundNothingOrAnsweredOtherwise) {
  // An empty set is dropped again at once.
  Msg asked{Msg::ReadCopied{}};
  auto access = answered([&] { return register_copied_with_tray({"/gone"}, channel_); }, Msg{Msg::Items{0, {}}}, {},
                         &asked);
  // The caller gets no set, yet the tray had registered one under the number sent, so the drop
  // must name that same number.
  EXPECT_FALSE(access);
  EXPECT_EQ(queued(), std::vector<Msg>{Msg{Msg::LocalDrop{std::get<Msg::Local>(asked.value).id}}});

  // Listed carries the right request number but is the wrong kind, since a registration expects
  // Items. It counts as no set, and unlike the empty set it queues no drop.
  access = answered([&] { return register_copied_with_tray({"/a"}, channel_); }, Msg{Msg::Listed{0, {}, {}}});
  EXPECT_FALSE(access);
  EXPECT_TRUE(queued().empty());

  // No answer in time.
  auto running = std::async(std::launch::async, [&] { return register_copied_with_tray({"/a"}, channel_); });
  (void)next_sent();
  // Only the clock ends this request, as nobody answers it; again no drop is queued.
  pass_once_waited(kClipRequestWait);
  EXPECT_FALSE(running.get());
  EXPECT_TRUE(queued().empty());
}

TEST_F(TrayAccessTest, ListingAndOpeningPassTheTraysAnswersOn) {
  // Built directly with number 7, without registering, so the queue starts empty and 7 must turn
  // up in the requests.
  TrayFileAccess access({file_entry("d", 0)}, channel_, 7);
  Msg asked{Msg::ReadCopied{}};
  auto listed = answered([&] { return access.list({"d"}); }, Msg{Msg::Listed{0, {file_entry("x", 1)}, {}}}, {}, &asked);
  EXPECT_EQ(std::get<Msg::LocalList>(asked.value).id, 7u);
  EXPECT_EQ(std::get<Msg::LocalList>(asked.value).path, (proto::FilePath{"d"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<FileEntry>{file_entry("x", 1)});

  struct Case {
    Msg reply;
    std::optional<FileError> error;  // none: opened
  };
  // The entry decides: with one the open succeeds, without one the answer's error is passed on,
  // and with neither the result is Io.
  const Case cases[] = {
      {Msg{Msg::Listed{0, {}, FileError::Denied}}, FileError::Io},  // another answer
      {Msg{Msg::Opened{0, std::nullopt, FileError::NotFound}}, FileError::NotFound},
      {Msg{Msg::Opened{0, std::nullopt, std::nullopt}}, FileError::Io},
      // An entry opens it whatever its error says.
      {Msg{Msg::Opened{0, file_entry("x", 1), FileError::Changed}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.reply));
    auto opened = answered([&] { return access.open({"d", "x"}, 5); }, c.reply, {}, &asked);
    const auto& open = std::get<Msg::LocalOpen>(asked.value);
    // Both numbers come from the channel's one sequence, so file 4 would go with request 5.
    EXPECT_EQ(open.file + 1, open.req) << "the file's number is drawn just before the request's";
    EXPECT_EQ(open.offset, 5u);
    if (c.error) {
      EXPECT_EQ(opened.error(), *c.error);
      // The tray answered that nothing was opened, so there is nothing to close.
      EXPECT_TRUE(queued().empty());
      continue;
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->entry, file_entry("x", 1));
    opened->reader.reset();
    // Taking the close off the queue matters for the next step too: next_sent() would otherwise
    // return it in place of the listing request that follows.
    EXPECT_EQ(queued(), std::vector<Msg>{Msg{Msg::LocalClose{open.file}}}) << "the tray closes it when it goes";
  }
  listed = answered([&] { return access.list({"d"}); }, Msg{Msg::Opened{0, file_entry("x", 1), std::nullopt}});
  EXPECT_EQ(listed.error(), FileError::Io) << "a listing answered otherwise";
  // An answer of the right kind hands its own error to the caller, here Expired rather than Io.
  listed = answered([&] { return access.list({"d"}); }, Msg{Msg::Listed{0, {}, FileError::Expired}});
  EXPECT_EQ(listed.error(), FileError::Expired);
}

// The tray may have opened the file even though its answer never arrived, so the host gives the
// number back with a close instead of leaving it open there.
TEST_F(TrayAccessTest, AnOpenLeftUnansweredClosesTheFileOnTheTray) {
  TrayFileAccess access({file_entry("x", 1)}, channel_, 7);
  auto running = std::async(std::launch::async, [&] { return access.open({"x"}, 0); });
  const auto open = std::get<Msg::LocalOpen>(next_sent().msg.value);
  pass_once_waited(kClipRequestWait);
  EXPECT_EQ(running.get().error(), FileError::Io);
  EXPECT_EQ(queued(), std::vector<Msg>{Msg{Msg::LocalClose{open.file}}});
}

TEST_F(TrayAccessTest, ReadsAskAtMostAMebibyteAndStopAtTheEnd) {
  TrayFile file(channel_, 11);
  // Larger than one request may ask for: of 5'000'000 bytes wanted, 1'048'576 are requested, and
  // the caller has to read again for the rest.
  std::vector<std::uint8_t> buffer(5'000'000);
  Msg asked{Msg::ReadCopied{}};
  auto got = answered([&] { return file.read(buffer); }, Msg{Msg::Data{0, std::nullopt, false}}, Bytes(1'048'576, 7),
                      &asked);
  EXPECT_EQ(std::get<Msg::LocalRead>(asked.value).file, 11u);
  EXPECT_EQ(std::get<Msg::LocalRead>(asked.value).len, 1'048'576u);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1'048'576u);
  // The last byte of the payload, index 1'048'576 - 1, shows that the whole chunk was copied.
  EXPECT_EQ(buffer[1'048'575], 7);

  // A small buffer asks for its own size (more than that fails: AFailedReadSaysWhy).
  std::vector<std::uint8_t> small(3);
  // This answer carries bytes and the end together. The three bytes are still delivered, and only
  // the next read reports 0.
  got = answered([&] { return file.read(small); }, Msg{Msg::Data{0, std::nullopt, true}}, Bytes{1, 2, 3}, &asked);
  EXPECT_EQ(std::get<Msg::LocalRead>(asked.value).len, 3u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(small, (std::vector<std::uint8_t>{1, 2, 3}));

  // After the end, and for an empty buffer, nothing is asked.
  EXPECT_EQ(file.read(small), 0u);
  // A second file, which hasn't reached its end, so that its 0 can only come from the empty
  // buffer.
  TrayFile other(channel_, 12);
  EXPECT_EQ(other.read({}), 0u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(TrayAccessTest, AFailedReadSaysWhy) {
  TrayFile file(channel_, 11);
  std::vector<std::uint8_t> buffer(10);
  // The payload is there to show that the error wins over any bytes sent with it.
  auto denied = answered([&] { return file.read_through_tray(buffer); }, Msg{Msg::Data{0, FileError::Denied, false}},
                         Bytes{1, 2});
  ASSERT_FALSE(denied);
  // The system's code is kept in the error's root cause, which is how read() can tell denied from
  // the other failures.
  EXPECT_EQ(denied.error().root_cause().os_code, EACCES);
  auto told = answered([&] { return file.read(buffer); }, Msg{Msg::Data{0, FileError::Denied, false}});
  EXPECT_EQ(told.error(), FileError::Denied) << "the serving side tells the peer denied";

  // An error, another answer, or more bytes than were asked (the tray has moved past them).
  const std::pair<Msg, Bytes> wrong[] = {{Msg{Msg::Data{0, FileError::NotFound, false}}, Bytes{1, 2}},
                                         {Msg{Msg::Listed{0, {}, {}}}, Bytes{1, 2}},
                                         {Msg{Msg::Data{0, std::nullopt, false}}, Bytes(11, 1)}};
  // The buffer holds 10 bytes, so the last case's 11 are one too many and the read fails rather
  // than cutting them short. No answer here sets the end, so the same file can go on asking.
  for (const auto& [reply, payload] : wrong) {
    auto failed = answered([&] { return file.read_through_tray(buffer); }, reply, payload);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "reading through the tray failed");
    // The same answer again through read(), which reduces each of these causes to Io for the peer.
    EXPECT_EQ(answered([&] { return file.read(buffer); }, reply, payload).error(), FileError::Io);
  }
}

TEST_F(TrayAccessTest, AfterTheTrayWentEverythingFailsAtOnce) {
  TrayFileAccess access({file_entry("d", 0)}, channel_, 7);
  TrayFile file(channel_, 11);
  // From here on the calls run on the test's own thread, which works only because a cleared
  // channel fails requests without waiting: nothing would answer them or move the clock.
  channel_->clear();
  EXPECT_EQ(access.list({"d"}).error(), FileError::Io);
  EXPECT_EQ(access.open({"d", "x"}, 0).error(), FileError::Io);
  std::vector<std::uint8_t> buffer(10);
  auto read = file.read_through_tray(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "the tray is gone");
  EXPECT_EQ(file.read(buffer).error(), FileError::Io);
  EXPECT_FALSE(register_copied_with_tray({"/a"}, channel_));
}

// The peer's offers placed through the tray, with a record of the test's
// own in place of the process's.
class PlacingTest : public TrayAccessTest {
 protected:
  PlacingTest() {
    ClipboardDeps deps = testing::inline_deps(local_, clock_);
    // Collects what the host would place or withdraw by itself, so an empty list proves that the
    // tray's path was taken.
    deps.post_files = [this](FilesItem item) { posted_.push_back(std::move(item)); };
    deps.peer_files = [](const link::files::PeerOffer&) { return nullptr; };
    // Looks up the member at each call, so a test can take the tray away or swap its channel
    // halfway.
    deps.tray_channel = [this] { return tray_; };
    deps.tray_state = &state_;
    system_ = std::make_shared<ClipboardSystem>(std::move(deps));
  }
  ~PlacingTest() override {
    for (auto& f : sessions_) f->close();
  }
  std::shared_ptr<link::files::Files> session(std::uint64_t instance) {
    link::files::FilesParts parts;
    parts.runtime = io_.get_executor();
    parts.blocking = io_.get_executor();
    parts.sink = sink_;
    parts.instance = instance;
    // The placed-offer record holds sessions only weakly, so the fixture keeps them alive; an
    // entry whose session is gone is no longer found and is removed by the next place.
    sessions_.push_back(link::files::Files::create(std::move(parts)));
    return sessions_.back();
  }
  link::files::PeerOffer offer(std::shared_ptr<link::files::Files> files, std::uint32_t clip) {
    // The entry's size is the clip number, so that the offers can be told apart: clip 1 offers "f"
    // with size 1.
    auto items = std::make_shared<const link::files::Entries>(link::files::Entries{file_entry("f", clip)});
    return link::files::PeerOffer{std::move(files), std::move(items), clip};
  }

  std::shared_ptr<testing::FakeClipboard> local_ = std::make_shared<testing::FakeClipboard>();
  std::shared_ptr<ClipboardSystem> system_;
  // The base fixture's constructor has run by now, so this starts as the connected tray's channel.
  std::shared_ptr<ClipChannel> tray_ = channel_;
  TrayClipState state_;
  std::vector<FilesItem> posted_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::vector<std::shared_ptr<link::files::Files>> sessions_;
};

TEST_F(PlacingTest, TheTrayPlacesTheOffersAndTheFourNewestAreKept) {
  std::vector<std::unique_ptr<ClipboardHandle>> handles;
  std::vector<std::uint64_t> keys;
  for (std::uint32_t clip = 1; clip <= 5; ++clip) {
    handles.push_back(std::make_unique<ClipboardHandle>(system_));
    put_files_on_clipboard(*handles.back(), offer(session(clip), clip));
    keys.push_back(offer_key(clip, clip));
  }
  // Five offers against a limit of four: the fifth pushes out keys[0] and leaves keys[1] to
  // keys[4], oldest first.
  EXPECT_EQ(state_.placed_keys(), std::vector<std::uint64_t>(keys.begin() + 1, keys.end()));
  const auto sent = queued();
  // All five were sent, and nothing else: pushing out the oldest entry doesn't withdraw it from
  // the tray.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], (Msg{Msg::Place{keys[0], {file_entry("f", 1)}}}));
  EXPECT_TRUE(posted_.empty()) << "nothing placed by the host itself";
  EXPECT_TRUE(sink_->take().empty()) << "ready waits for the tray's";

  // The same offer again is one entry, now the newest.
  put_files_on_clipboard(*handles[1], offer(sessions_[1], 2));
  // The old entry is removed before the new one is appended, so the count stays at four and no
  // other offer is pushed out.
  EXPECT_EQ(state_.placed_keys(), (std::vector<std::uint64_t>{keys[2], keys[3], keys[4], keys[1]}));
  auto found = state_.find_placed(keys[1]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->files, sessions_[1]);
  EXPECT_EQ(found->clip, 2u);

  // A withdraw tells the tray and forgets the entry; one that placed
  // nothing sends nothing.
  (void)queued();
  withdraw_clipboard_offer(*handles[1]);
  EXPECT_EQ(queued(), std::vector<Msg>{Msg{Msg::Withdraw{keys[1]}}});
  EXPECT_EQ(state_.placed_keys(), (std::vector<std::uint64_t>{keys[2], keys[3], keys[4]}));
  // The first withdraw made the handle forget its offer, so repeating it is harmless.
  withdraw_clipboard_offer(*handles[1]);
  EXPECT_TRUE(queued().empty());
}

TEST_F(PlacingTest, WithoutATrayTheHostPlacesItselfAndStillForgetsTheEntry) {
  ClipboardHandle handle(system_);
  put_files_on_clipboard(handle, offer(session(1), 1));
  ASSERT_EQ(state_.placed_keys(), std::vector<std::uint64_t>{offer_key(1, 1)});

  // The tray goes away between placing and withdrawing, so the entry was made with a tray and has
  // to be removed without one.
  tray_ = nullptr;
  withdraw_clipboard_offer(handle);
  EXPECT_TRUE(state_.placed_keys().empty());
  // With no channel to tell, the withdraw goes to the host's own clipboard work, under the same
  // key.
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(std::get<WithdrawFiles>(posted_[0]).key, offer_key(1, 1));

  put_files_on_clipboard(handle, offer(sessions_[0], 2));
  EXPECT_EQ(posted_.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PutFiles>(posted_[1]));
  // An offer the host places itself never enters the tray's record.
  EXPECT_TRUE(state_.placed_keys().empty());
  (void)queued();
}

TEST_F(PlacingTest, APlaceThatCantBeQueuedReleasesThePeersPasteAtOnce) {
  auto [gone, receiver] = ClipChannel::create(io_.get_executor(), clock_);
  // With the receiving end closed the channel still exists but can't queue, which is a different
  // case from having no tray at all.
  receiver.close();
  tray_ = gone;
  ClipboardHandle handle(system_);
  put_files_on_clipboard(handle, offer(session(1), 3));
  EXPECT_EQ(sink_->take(), std::vector<FileMsg>{FileMsg{FileMsg::Ready{3}}});
  // It goes when the offer is withdrawn, its session ends, or newer offers push it out.
  EXPECT_EQ(state_.placed_keys(), std::vector<std::uint64_t>{offer_key(1, 3)}) << "the entry stays";
}

// The clipboard's reader asks the tray for the copied files.
class ReadingTest : public TrayAccessTest {
 protected:
  ReadingTest() {
    deps_.tray_channel = [this] { return channel_; };
    // Text on the local clipboard makes the fallback visible: a read that finds no copied files
    // must return exactly this.
    local_->copy(std::string("the text"));
  }
  // One blocking read on a thread of its own, and its outcome.
  std::future<ReadResult> read() {
    return std::async(std::launch::async, [this] {
      auto slot = std::make_shared<ReplySlot>();
      read_clipboard_snapshot(deps_, slot, std::make_shared<std::atomic<int>>(1));
      auto outcome = slot->take();
      EXPECT_TRUE(outcome && std::holds_alternative<ReadResult>(*outcome));
      // A missing outcome becomes a null snapshot, which the tests reject by checking both the
      // result and the pointer in it.
      return outcome ? std::get<ReadResult>(std::move(*outcome)) : ReadResult(nullptr);
    });
  }

  std::shared_ptr<testing::FakeClipboard> local_ = std::make_shared<testing::FakeClipboard>();
  // Declared after local_, which its initializer uses.
  ClipboardDeps deps_ = testing::inline_deps(local_, clock_);
};

TEST_F(ReadingTest, TheTraysPathsAreTheCopiedFilesElseTheTextIsRead) {
  struct Case {
    Msg reply;
    ClipboardContent expected;
  };
  // Paths win over the text; an empty list and an answer of the wrong kind both fall back to it.
  const Case cases[] = {
      {Msg{Msg::Copied{0, {"/home/u/a", "/home/u/b"}, std::nullopt}},
       ClipboardContent{ClipboardContent::Files{"/home/u/a", "/home/u/b"}}},
      {Msg{Msg::Copied{0, {}, std::nullopt}}, ClipboardContent{std::string("the text")}},
      {Msg{Msg::Items{0, {}}}, ClipboardContent{std::string("the text")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.reply));
    auto reading = read();
    const Msg asked = next_sent().msg;
    ASSERT_TRUE(std::holds_alternative<Msg::ReadCopied>(asked.value));
    answer(asked, c.reply);
    auto got = reading.get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, c.expected);
  }
}

TEST_F(ReadingTest, ThreeErrorsOfTheTray40msApartFailTheRead) {
  auto reading = read();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    answer(next_sent().msg, Msg{Msg::Copied{0, {}, std::string("the clipboard is held by another program")}});
    // Each error but the last is followed by a pause and a fresh request, so three attempts take
    // two pauses, 80 ms in all. The helper spins until a deadline exactly 40 ms ahead appears, so
    // the length of the pause is checked as well.
    if (attempt < 3) pass_once_waited(40ms);
  }
  auto got = reading.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the clipboard is held by another program");
}

TEST_F(ReadingTest, ASilentTrayIsWaitedFor35sThenTheTextIsRead) {
  // Set up before the read starts, so that a warning from the reading thread is caught.
  base::testing::LogCapture log;
  auto reading = read();
  (void)next_sent();
  const base::TimePoint asked = clock_.now();
  while (clock_.next_deadline() != asked + kReadCopiedWait) std::this_thread::yield();
  // Stops at 34.999 s to show that the read is still waiting and hasn't warned; the last
  // millisecond then ends it.
  clock_.advance(kReadCopiedWait - 1ms);
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(log.lines_with("the tray didn't tell").empty());

  clock_.advance(1ms);
  auto got = reading.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ClipboardContent{std::string("the text")});
  // Exactly one warning, after a single wait: silence isn't retried the way an error is.
  EXPECT_EQ(log.lines_with("the tray didn't tell which files are on the clipboard").size(), 1u);
}

}  // namespace
}  // namespace quillet::clipboard
