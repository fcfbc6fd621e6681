// The controller's file peer: which lane each message takes, and the
// refusals that leave everything as it was (too large, a full channel,
// detached).
#include "quillet/link/controller/file_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quillet/link/controller/command_queue.hpp"

namespace quillet::link::controller {
namespace {

using proto::ControllerMsg;
using proto::FileMsg;

ControllerMsg file(FileMsg m) { return ControllerMsg{ControllerMsg::File{std::move(m)}}; }

// A Listing whose one entry's name makes its frame `frame_size` bytes long.
ControllerMsg listing_of_frame_size(std::size_t frame_size) {
  auto make = [](std::size_t n) {
    return file(FileMsg{FileMsg::Listing{1, {proto::FileEntry{{std::string(n, 'n')}}}, std::nullopt, std::nullopt}});
  };
  const std::size_t overhead = make(0).encode_frame().size();
  // A longer string's length field grows once past 65,535 bytes.
  std::size_t n = frame_size - overhead;
  while (make(n).encode_frame().size() > frame_size) --n;
  auto m = make(n);
  EXPECT_EQ(m.encode_frame().size(), frame_size);
  return m;
}

ControllerMsg fetch() { return file(FileMsg{FileMsg::Fetch{1, 2, {"a"}, 0, 10, std::nullopt, 10}}); }

class FilePeerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<CommandQueue> commands = CommandQueue::create(io.get_executor());
  std::pair<base::Sender<Bytes>, base::Receiver<Bytes>> bulk = base::channel<Bytes>(io.get_executor(), 4);
  ControllerFilePeer peer{commands, bulk.first};
};

TEST_F(FilePeerTest, EachMessageTakesItsLane) {
  struct Case {
    const char* name;
    ControllerMsg msg;
    bool bulk_lane;
  };
  const Case cases[] = {
      {"clipboard", ControllerMsg{ControllerMsg::Clipboard{"text"}}, true},
      {"offer", file(FileMsg{FileMsg::Offer{3, {}}}), true},
      {"listing", file(FileMsg{FileMsg::Listing{1, {}, std::nullopt, std::nullopt}}), true},
      {"ready", file(FileMsg{FileMsg::Ready{3}}), false},
      {"fetch", fetch(), false},
      {"cancel", file(FileMsg{FileMsg::Cancel{1}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto queued = commands->entries();
    const auto framed = bulk.second.queued();
    EXPECT_TRUE(peer.send(c.msg));
    EXPECT_EQ(bulk.second.queued(), framed + (c.bulk_lane ? 1 : 0));
    EXPECT_EQ(commands->entries(), queued + (c.bulk_lane ? 0 : 1));
    if (c.bulk_lane) {
      EXPECT_EQ(*bulk.second.try_recv(), c.msg.encode_frame());
    }
  }
}

TEST_F(FilePeerTest, AListingBeyondTheBulkBudgetIsRefusedAndNothingQueued) {
  // Sealed, a frame grows by 20 bytes and must stay within the lane's 2 MiB.
  EXPECT_TRUE(peer.send(listing_of_frame_size(kBulkFrameLimit)));
  EXPECT_EQ(bulk.second.queued(), 1u);
  (void)bulk.second.try_recv();
  for (std::size_t size : {kBulkFrameLimit + 1, std::size_t{2'097'153}}) {
    EXPECT_FALSE(peer.send(listing_of_frame_size(size))) << size;
  }
  EXPECT_EQ(bulk.second.queued(), 0u);
  EXPECT_EQ(commands->entries(), 0u);
}

TEST_F(FilePeerTest, AFullBulkChannelRefusesAListingWhileAFetchStillGoesThroughTheQueue) {
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(peer.send(ControllerMsg{ControllerMsg::Clipboard{"x"}}));
  EXPECT_FALSE(peer.send(file(FileMsg{FileMsg::Listing{1, {}, std::nullopt, std::nullopt}})));
  EXPECT_TRUE(peer.send(fetch()));
  EXPECT_EQ(commands->entries(), 1u);
  // A closed queue refuses.
  commands->close();
  EXPECT_FALSE(peer.send(fetch()));
}

TEST_F(FilePeerTest, AfterDetachNothingIsTakenAndItsSenderIsGone) {
  peer.detach();
  EXPECT_FALSE(peer.send(fetch()));
  EXPECT_FALSE(peer.send(ControllerMsg{ControllerMsg::Clipboard{"x"}}));
  EXPECT_EQ(commands->entries(), 0u);
  EXPECT_EQ(commands.use_count(), 1);
  // The fixture's sender is the last one: dropping it ends the channel.
  bulk.first = {};
  bool ended = false;
  boost::asio::co_spawn(io, [&]() -> base::Awaitable<void> { ended = !(co_await bulk.second.recv()); },
                        boost::asio::detached);
  io.run();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillet::link::controller
