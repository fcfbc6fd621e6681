// What the service tells systemd as it stops, through a notify socket of the
// test's own; the service's part runs in a child, since it takes the
// process's signals.
#include "quillet/app/service/service_main.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "quillet/app/config/test_support.hpp"
#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::service {
namespace {

std::string receive(int fd) {
  char buf[256];
  // One recv takes one datagram, so messages never run together. A timeout gives "(nothing)",
  // which fails the comparison with a readable value.
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
}

TEST(ServiceMainTest, EachStopSignalTellsSystemdStopping) {
  config::testing::ScratchDir dir;
  const std::string path = (dir.path() / "notify").string();
  platform::UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(notify.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bounds each receive, so a notification that never comes fails the test instead of hanging it.
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(notify.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);

  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // Blocks the signals as service_main()'s caller must; watch_stop_signals() unblocks them once
    // its handler is in place.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (!watch_stop_signals(stop)) ::_exit(1);
    (void)::sd_notify(0, "ARMED=1");
    for (;;) ::pause();
  }
  // Waiting for this keeps the first SIGTERM from arriving before the handler is set.
  EXPECT_EQ(receive(notify.get()), "ARMED=1");
  // The second signal is sent after the first one's message has come, as two pending SIGTERMs
  // would merge into one.
  for (int i = 0; i < 2; ++i) {
    ::kill(child, SIGTERM);
    EXPECT_EQ(receive(notify.get()), "STOPPING=1") << "signal " << i + 1;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quillet::service
