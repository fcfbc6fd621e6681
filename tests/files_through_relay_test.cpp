// Both sides' file-transfer records in one session, in this process through
// the relay: the host offers a real folder of 2,500 entries, the
// controller's console hears of it and its recursive listing, page by page,
// is the folder's own walk; the controller's offer reaches the host as an
// event, and the host lists it in turn. Files are read both ways over the
// sessions' File lanes, byte for byte.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/peer_files.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/host/accept.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/codes.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace link::quic::test;
namespace controller = link::controller;
namespace lhost = link::host;
using link::files::CopiedSet;

constexpr std::string_view kPairing = "271828";

template <class P>
asio::awaitable<bool> until(P pred, int tries = 4000) {
  for (int i = 0; i < tries && !pred(); ++i) co_await sleep(5ms);
  co_return pred();
}

struct Host {
  link::relay::RelayConnection conn;
  std::shared_ptr<link::lanes::LaneRouter> router;
  std::uint32_t code = 0;
  std::shared_ptr<lhost::HostHandler> handler;
  std::optional<lhost::AcceptedSession> session;
  base::TaskHandle loop;

  asio::awaitable<void> serve() {
    for (;;) {
      auto msg = co_await tools::relay::testing::next_server_msg(conn);
      if (!msg) co_return;
      auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&msg->value);
      if (!incoming) continue;
      lhost::AcceptInputs in{conn.connection, router, incoming->session_id, incoming->init, code, handler};
      auto accepted = co_await lhost::accept_end_to_end(std::move(in));
      EXPECT_TRUE(accepted) << accepted.error().chain_text();
      if (!accepted) continue;
      session.emplace(std::move(*accepted));
      session->running();
    }
  }
};

std::shared_ptr<lhost::HostHandler> make_handler() {
  const auto key = link::handshake::testing::static_key(100);
  lhost::HostHandler::Identity id;
  std::copy_n(key.secret.span().begin(), 32, id.span().begin());
  std::copy_n(key.public_key->begin(), 32, id.span().begin() + 32);
  auto status = std::make_shared<lhost::StatusCell>(base::WatchCell<lhost::HostStatus>::create({}).whole());
  return lhost::HostHandler::create(id, lhost::HostGate{std::string(kPairing), {}, false},
                                    [](const lhost::HostGate&) {}, status);
}

controller::Identity controller_identity() {
  const auto key = link::handshake::testing::static_key(1);
  controller::Identity id;
  std::copy(key.secret.data(), key.secret.data() + 32, id.data());
  std::copy(key.public_key->begin(), key.public_key->end(), id.data() + 32);
  return id;
}

// tree/: 40 files, and 10 folders of 5 folders of 48 files: 2,500 entries.
struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "quillet-files-relay-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "tree");
    for (int i = 0; i < 40; ++i) std::ofstream(root / "tree" / ("top" + std::to_string(i))) << "x";
    for (int a = 0; a < 10; ++a) {
      for (int b = 0; b < 5; ++b) {
        const fs::path folder = root / "tree" / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
        fs::create_directories(folder);
        for (int f = 0; f < 48; ++f) std::ofstream(folder / ("f" + std::to_string(f))) << std::string(f, 'y');
      }
    }
    fs::create_directories(root / "mine");
    std::ofstream(root / "mine" / "one.txt") << "1";
    std::ofstream(root / "mine" / "two.txt") << "22";
    big.resize(5'000'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 4093);
    std::ofstream(root / "big.bin", std::ios::binary) << big;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string big;
};

// A whole file of the peer read with Fetch in reads of `chunk` bytes.
asio::awaitable<std::optional<std::string>> read_whole(link::files::Fetch& fetch, std::size_t chunk) {
  std::string out;
  Bytes buffer(chunk);
  for (;;) {
    auto reading = fetch.read(buffer);
    auto got = co_await std::move(reading);
    if (!got.has_value()) co_return std::nullopt;
    if (*got == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// The latest offer the console heard of.
std::optional<link::console::SessionEvent::ClipboardFiles> offered(const link::console::testing::RecordingChannel& c) {
  std::optional<link::console::SessionEvent::ClipboardFiles> last;
  for (const auto& e : c.typed_events()) {
    if (auto* files = std::get_if<link::console::SessionEvent::ClipboardFiles>(&e.value)) last = *files;
  }
  return last;
}

TEST(FilesThroughTheRelay, EachSideListsWhatTheOtherOffers) {
  Tree tree;
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto fixture = tools::relay::testing::SessionFixture::start(ex);
        CO_ASSERT_OK(fixture);
        auto host = std::make_shared<Host>();
        auto registered = co_await tools::relay::testing::register_host((*fixture)->server());
        CO_ASSERT_OK(registered);
        host->conn = std::move(registered->conn);
        host->router = std::move(registered->router);
        host->code = registered->code;
        host->handler = make_handler();
        host->loop = base::spawn(ex, host->serve(), "host");

        auto config = std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{(*fixture)->server()});
        auto console_state = controller::start_console(
            ex, controller::ConsoleStart{.config = config, .identity = controller_identity(),
                                         .start_session = controller::start_session});
        auto shared = console_state->controller_handle->shared();
        CO_ASSERT(co_await until([&] { return shared->relay_link->published() != nullptr; }));
        auto console = std::make_shared<link::console::testing::RecordingChannel>();
        controller::ConnectParams p;
        p.code = proto::format_code(host->code);
        p.pairing = std::string(kPairing);
        p.console = console;
        auto outcome = co_await controller::connect(shared, std::move(p));
        CO_ASSERT(outcome);
        CO_ASSERT(co_await until([&] { return host->session.has_value(); }));
        auto& session = *host->session;
        auto entry = shared->find_session(outcome->sid);
        CO_ASSERT(entry && entry->files);

        // The host offers the folder: the console hears of its one item.
        auto set = CopiedSet::from_paths({(tree.root / "tree").string()});
        auto offering = session.files->offer(set);
        co_await std::move(offering);
        CO_ASSERT(co_await until([&] { return offered(*console).has_value(); }));
        const auto event = *offered(*console);
        EXPECT_EQ(event.items, set->entries());
        // Nothing pastes it on this side: the host has its confirmation.
        CO_ASSERT(co_await until([&] { return !session.files->awaiting_ready(); }));

        // The controller's listing, in pages through the relay, is the walk.
        auto listing = entry->files->list_remote(event.clip, {"tree"}, true);
        auto listed = co_await std::move(listing);
        CO_ASSERT(listed.has_value());
        auto walked = link::files::walk_offer_tree(*set, {"tree"});
        CO_ASSERT(walked.has_value());
        EXPECT_EQ(listed->size(), 2500u);
        EXPECT_EQ(*listed, *walked);
        // A folder the offer doesn't hold is not found.
        auto outside = entry->files->list_remote(event.clip, {"mine"}, false);
        auto refused = co_await std::move(outside);
        CO_ASSERT(!refused.has_value());
        EXPECT_EQ(refused.error(), proto::FileError::NotFound);

        // The controller's offer reaches the host, which lists it.
        auto mine = CopiedSet::from_paths({(tree.root / "mine").string()});
        auto offering_back = entry->files->offer(mine);
        co_await std::move(offering_back);
        std::optional<link::files::PeerOffer> peer_offer;
        while (!peer_offer) {
          auto e = co_await session.bulk_events.recv();
          CO_ASSERT(e.has_value());
          if (auto* f = std::get_if<lhost::HostEvent::FilesOffer>(&e->value)) peer_offer = f->offer;
        }
        EXPECT_EQ(*peer_offer->items, mine->entries());
        auto host_listing = session.files->list_remote(peer_offer->clip, {"mine"}, false);
        auto host_listed = co_await std::move(host_listing);
        CO_ASSERT(host_listed.has_value());
        EXPECT_EQ(host_listed->size(), 2u);
        // ...and reads one of them.
        link::files::Fetch one(session.files, peer_offer->clip, {"mine", "two.txt"}, 2, std::nullopt);
        auto reading_back = read_whole(one, 100);
        auto read_back = co_await std::move(reading_back);
        EXPECT_EQ(read_back, std::optional<std::string>("22"));

        // The host offers a 5 MB file: the controller reads it with Fetch,
        // then through the blocking view on a thread of its own.
        auto big = CopiedSet::from_paths({(tree.root / "big.bin").string()});
        auto offering_big = session.files->offer(big);
        co_await std::move(offering_big);
        CO_ASSERT(co_await until([&] { return offered(*console) && offered(*console)->clip != event.clip; }));
        const auto big_event = *offered(*console);
        link::files::Fetch fetch(entry->files, big_event.clip, {"big.bin"}, tree.big.size(), std::nullopt);
        auto reading = read_whole(fetch, 65'536);
        auto read = co_await std::move(reading);
        CO_ASSERT(read.has_value());
        EXPECT_TRUE(*read == tree.big);
        link::files::LinkPeerFiles peer(entry->files, std::make_shared<link::files::Entries>(big_event.items),
                                        big_event.clip);
        std::atomic<bool> copied = false;
        std::string copy;
        std::thread reader([&] {
          auto file = peer.open({"big.bin"}, tree.big.size(), std::nullopt);
          Bytes buffer(1'048'576);
          for (;;) {
            auto got = file->read(buffer);
            if (!got || *got == 0) break;
            copy.append(reinterpret_cast<const char*>(buffer.data()), *got);
          }
          copied = true;
        });
        const bool done = co_await until([&] { return copied.load(); });
        reader.join();
        CO_ASSERT(done);
        EXPECT_TRUE(copy == tree.big);

        outcome = {};
        (void)shared->drain_sessions();
        shared.reset();
        console_state.reset();
        session.files->close();
        host->session.reset();
        host->loop.cancel();
        host->router->close();
        host->conn.connection.close(0, "");
        co_await sleep(50ms);
        co_await (*fixture)->close();
      },
      1, 60s);
}

}  // namespace
}  // namespace quillet
