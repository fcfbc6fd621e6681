// Listening, connecting and the peer's identity on real sockets in a folder
// of the test's own.
#include "quillet/platform/linux/process/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace quillet::platform {
namespace {

// The process id in the name keeps test programs running side by side apart. The destructor clears
// the folder also when a failed ASSERT leaves the test early.
struct Folder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("quillet-sock-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() { std::filesystem::remove_all(path); }
};

TEST(LocalSocketTest, ListensReplacingOnlyAStaleSocket) {
  Folder dir;
  const auto path = dir.path / "host-c1.sock";
  auto first = listen_local(path);
  ASSERT_TRUE(first) << first.error().chain_text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(socket_owner(path).value(), ::geteuid());

  // Nothing calls accept here: the connect succeeds as soon as the listener's queue has room.
  auto client = connect_local(path);
  ASSERT_TRUE(client) << client.error().chain_text();
  // The server died without removing its file: the next one takes the path.
  first->reset();
  // The socket file is still there, but with no listener behind it the connect is refused.
  EXPECT_FALSE(connect_local(path));
  auto second = listen_local(path);
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_TRUE(connect_local(path));

  const auto file = dir.path / "host-c2.sock";
  std::ofstream(file) << "not a socket";
  auto refused = listen_local(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{:#}", refused.error()), file.string() + " is there and isn't a socket");
  // The refusal must come before any unlink, so the ordinary file survives.
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(LocalSocketTest, PeerCredentialsNameTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  auto peer = peer_credentials(a.get());
  ASSERT_TRUE(peer) << peer.error().chain_text();
  // Both ends were made by this process, so the peer is the test itself.
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  // A bad descriptor must give an error, not credentials left at zero, which would read as root.
  EXPECT_FALSE(peer_credentials(-1));
}

}  // namespace
}  // namespace quillet::platform
