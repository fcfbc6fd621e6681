// The host's record of the tray: the newest connection keeps the slot, the
// placed offers stay the four newest, and each connection's remote reads are
// its own.
#include "quillet/app/clipboard/tray_clip_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "quillet/app/clipboard/clipboard_handle.hpp"
#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/testing/fake_clipboard.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/testing/io_test.hpp"

namespace quillet::clipboard {
namespace {

class NoSink final : public link::files::FileMsgSink {
 public:
  bool try_send(proto::FileMsg) override { return true; }
  void detach() override {}
};

class TrayClipStateTest : public base::testing::IoTest {
 protected:
  ~TrayClipStateTest() override {
    files->close();
    settle();
  }
  std::shared_ptr<ClipChannel> connection() { return ClipChannel::create(ex(), clock).first; }
  std::shared_ptr<RemoteReadState> read_state() {
    return std::make_shared<RemoteReadState>(ex(), link::files::Fetch(files, 1, {"a"}, 10, std::nullopt));
  }
  PlacedOffer offer(std::uint32_t clip) {
    return PlacedOffer{offer_key(files->instance(), clip), files,
                       std::make_shared<const link::files::Entries>(), clip};
  }

  std::shared_ptr<link::files::Files> files = link::files::Files::create(link::files::FilesParts{
      .runtime = ex(), .blocking = ex(), .sink = std::make_shared<NoSink>(), .instance = 3, .clock = &clock});
  TrayClipState state;
};

TEST_F(TrayClipStateTest, TheNewestConnectionKeepsTheSlot) {
  EXPECT_EQ(state.channel(), nullptr);
  const auto old_one = connection();
  const auto new_one = connection();
  state.install(old_one);
  state.install(new_one);
  state.end_connection(*old_one);
  EXPECT_EQ(state.channel(), new_one);
  state.end_connection(*new_one);
  EXPECT_EQ(state.channel(), nullptr);
}

TEST_F(TrayClipStateTest, PlacedOffersKeepTheFourNewestAndOneEntryPerKey) {
  for (std::uint32_t clip = 1; clip <= 4; ++clip) state.place(offer(clip));
  state.place(offer(2));  // again: moves to the newest place
  EXPECT_EQ(state.placed_keys(), (std::vector{offer_key(3, 1), offer_key(3, 3), offer_key(3, 4), offer_key(3, 2)}));
  state.place(offer(5));  // a fifth pushes out the oldest
  EXPECT_EQ(state.placed_keys(), (std::vector{offer_key(3, 3), offer_key(3, 4), offer_key(3, 2), offer_key(3, 5)}));
  EXPECT_FALSE(state.find_placed(offer_key(3, 1)));
  const auto found = state.find_placed(offer_key(3, 4));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->clip, 4u);
  EXPECT_EQ(found->files, files);
  state.remove_placed(offer_key(3, 4));
  state.remove_placed(offer_key(3, 99));
  EXPECT_EQ(state.placed_keys(), (std::vector{offer_key(3, 3), offer_key(3, 2), offer_key(3, 5)}));
}

TEST_F(TrayClipStateTest, RemoteReadsBelongToTheirConnection) {
  const auto a = connection();
  const auto b = connection();
  state.install(a);
  state.install(b);
  const auto a1 = read_state();
  const auto b1 = read_state();
  // Both connections count their files from 1: the same number, two files.
  state.store_remote_read(*a, 1, a1);
  state.store_remote_read(*b, 1, b1);
  EXPECT_EQ(state.remote_read(*a, 1), a1);
  EXPECT_EQ(state.remote_read(*b, 1), b1);
  state.end_connection(*a);
  EXPECT_EQ(state.remote_read(*a, 1), nullptr);
  EXPECT_EQ(state.remote_read(*b, 1), b1);
  state.remove_remote_read(*b, 1);
  state.remove_remote_read(*b, 2);
  EXPECT_EQ(state.remote_reads(), 0u);
  // The table held the only other reference: a read under way keeps its own.
  EXPECT_EQ(b1.use_count(), 1);
}

// Two sessions of one process, one after the other, each on a runtime of
// its own that ends with it, place the peer's offers through the tray into
// one record that outlives both, as the process's does. Nothing of the first
// stays past its end: the second's places drop nothing whose runtime is gone
// (the sanitizers see to that), and a session that ends without withdrawing
// leaves nothing that can be found.
TEST(TrayPlacedOffers, NothingOfASessionOutlivesItsEnd) {
  base::ManualClock clock;
  boost::asio::io_context tray_io;  // the tray's connection outlives the sessions
  auto tray = ClipChannel::create(tray_io.get_executor(), clock).first;
  TrayClipState state;
  ClipboardDeps deps = testing::inline_deps(std::make_shared<testing::FakeClipboard>(), clock);
  deps.tray_channel = [tray] { return tray; };
  deps.tray_state = &state;
  auto system = std::make_shared<ClipboardSystem>(deps);
  const auto items = std::make_shared<const link::files::Entries>();

  for (const std::uint64_t instance : {7u, 8u}) {
    {
      boost::asio::io_context io;  // the session's runtime, gone at its end
      const base::Executor strand = boost::asio::make_strand(io);
      auto files = link::files::Files::create(link::files::FilesParts{
          .runtime = strand, .blocking = strand, .sink = std::make_shared<NoSink>(), .instance = instance,
          .clock = &clock});
      auto [failures, failures_seen] = base::unbounded_channel<link::files::FileFailure>(strand);
      files->set_failure_sink(std::move(failures));
      ClipboardHandle handle(system);
      for (std::uint32_t clip = 1; clip <= kPlacedOffers; ++clip) {
        put_files_on_clipboard(handle, link::files::PeerOffer{files, items, clip});
      }
      // The tray still reads an earlier offer of the session while it runs.
      EXPECT_EQ(state.find_placed(offer_key(instance, 1)).value_or(PlacedOffer{}).files, files);
      if (instance == 7) {
        // The session's end, as the host's release of it does.
        withdraw_clipboard_offer(handle);
        EXPECT_TRUE(state.placed_keys().empty());
      }
      files->close();
      io.poll();
    }
    for (std::uint32_t clip = 1; clip <= kPlacedOffers; ++clip) EXPECT_FALSE(state.find_placed(offer_key(instance, clip)));
  }
}

}  // namespace
}  // namespace quillet::clipboard
