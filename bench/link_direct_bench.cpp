// What an unexpected direct connection attempt costs the host while no
// session has a slot open: its Initial arrives on the relay endpoint's
// socket, the acceptor refuses it, the endpoint answers CONNECTION_REFUSED.
// No TLS work is done. The attempts come from a plain UDP socket on
// loopback, in bursts, each with a connection ID of its own. Two figures:
// wall time per attempt, both sides' system calls and the scheduler
// included, and the host's own CPU time per attempt (the process's CPU time
// less the sending thread's).
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <array>
#include <cstring>
#include <vector>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "quillet/base/task.hpp"
#include "quillet/link/direct/host.hpp"
#include "quillet/link/quic/memory_link.hpp"

namespace quillet::link::direct {
namespace {

namespace asio = boost::asio;

// A client's first datagram as the endpoint sees it before decrypting
// anything: a long-header Initial of version 1, padded to 1200 bytes.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::array<std::uint8_t, 1200> initial(std::uint64_t n) {
  std::array<std::uint8_t, 1200> d{};
  std::size_t i = 0;
  d[i++] = 0xc3;  // long header, Initial, 4-byte packet number
  d[i++] = 0;
  d[i++] = 0;
  d[i++] = 0;
  d[i++] = 1;
  d[i++] = 16;  // destination connection ID, fresh for every attempt
  std::memcpy(&d[i], &n, sizeof n);
  i += 16;
  d[i++] = 8;  // source connection ID
  std::memcpy(&d[i], &n, sizeof n);
  i += 8;
  d[i++] = 0;  // no token
  const std::size_t rest = d.size() - i - 2;
  d[i++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  d[i++] = static_cast<std::uint8_t>(rest & 0xff);
  for (std::size_t j = i; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(j * 31 + n);
  return d;
}

void BM_RefuseWhileNoSlotIsOpen(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto ex = io.get_executor();
  auto bound = quic::bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
  auto socket = std::make_shared<quic::UdpSocket>(ex, *bound);
  auto endpoint = quic::Endpoint::create(ex, socket).value();
  auto host = DirectHost::create(ex, endpoint, std::make_shared<quic::PunchSocket>(socket), quic::Connection{})
                  .value();
  auto loop = std::make_unique<base::TaskHandle>(base::spawn(ex, DirectHost::accept_loop(host), "accept loop"));
  const quic::udp::endpoint to = *endpoint->local_endpoint();

  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const timeval limit{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::size_t burst = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 1;
  std::array<std::uint8_t, 2048> reply;
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double sender_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i) {
      const auto d = initial(n++);
      ::sendto(client, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    }
    for (std::size_t i = 0; i < burst; ++i) {
      if (::recv(client, reply.data(), reply.size(), 0) <= 0) {
        state.SkipWithError("an attempt went unanswered");
        break;
      }
    }
  }
  const double host_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start) -
                          (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - sender_start);
  const double attempts = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.counters["host_cpu_us_per_attempt"] = host_cpu / attempts * 1e6;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["us_per_attempt"] = benchmark::Counter(
      attempts, benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
  state.counters["accepting"] = static_cast<double>(host->accepting());
  ::close(client);

  auto released = asio::post(ex, asio::use_future([&] {
    loop.reset();
    host.reset();
    endpoint.reset();
    socket.reset();
  }));
  released.wait();
  work.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_RefuseWhileNoSlotIsOpen)->Arg(1)->Arg(16)->UseRealTime();

// The same over the in-memory network on one thread: the endpoint's and the
// acceptor's own cost, without the kernel's.
void BM_RefuseWhileNoSlotIsOpenInMemory(benchmark::State& state) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto net = quic::MemoryNetwork::create(ex, base::system_clock(), 1);
  const quic::udp::endpoint host_address{asio::ip::make_address("192.0.2.1"), 443};
  const quic::udp::endpoint client_address{asio::ip::make_address("192.0.2.2"), 50000};
  net->connect(host_address, client_address, quic::LinkDirection{});
  auto endpoint = quic::Endpoint::create(ex, net->bind(host_address).value()).value();
  auto host = DirectHost::create(ex, endpoint, nullptr, quic::Connection{}).value();
  auto loop = std::make_unique<base::TaskHandle>(base::spawn(ex, DirectHost::accept_loop(host), "accept loop"));
  auto client = net->bind(client_address).value();
  io.poll();

  const std::size_t burst = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 1;
  std::vector<std::uint8_t> replies(2048 * burst);
  std::vector<quic::Received> got(burst);
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i) {
      const auto d = initial(n++);
      (void)client->send_segments(host_address, d, d.size());
    }
    std::size_t answered = 0;
    for (int turns = 0; answered < burst && turns < 10'000; ++turns) {
      io.poll();
      answered += client->receive(replies, 2048, std::span(got).subspan(0, burst - answered));
    }
    if (answered < burst) {
      state.SkipWithError("an attempt went unanswered");
      break;
    }
  }
  const double attempts = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.counters["us_per_attempt"] = benchmark::Counter(
      attempts, benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
  loop.reset();
  host.reset();
  endpoint.reset();
  io.poll();
}
BENCHMARK(BM_RefuseWhileNoSlotIsOpenInMemory)->Arg(1)->Arg(16);

}  // namespace
}  // namespace quillet::link::direct
