// Both sides' file-transfer records in one session, in this process through
// the relay: the host offers a real folder of 2,500 entries, the
// controller's console hears of it and its recursive listing, page by page,
// is the folder's own walk; the controller's offer reaches the host as an
// event, and the host lists it in turn. Files are read both ways over the
// sessions' File lanes, byte for byte. A console page's own folder, offered
// through a real console socket and bridge, is read by the host the same way,
// every listing and read a request to the page. A file of a page that never
// answers, pasted in the host's folder, fails after one wait, not two.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillet/app/clipboard/paste_tree.hpp"
#include "quillet/app/console/console_app.hpp"
#include "quillet/app/console/console_listener.hpp"
#include "quillet/app/console/console_shell.hpp"
#include "quillet/app/console/testing/console_client.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/console/file_source.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/peer_files.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/host/accept.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/platform/linux/fuse/paste_mount.hpp"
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

// Ends the console's sessions and waits for each task to end: one left
// running when the test's runtime goes is destroyed there, its parts in no
// set order (a select's branches after the frame they borrow from).
asio::awaitable<bool> end_sessions(controller::ControllerShared& shared) {
  auto sessions = shared.drain_sessions();
  for (const auto& s : sessions) s.task.abort();
  co_return co_await until([&] {
    return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.task.finished(); });
  });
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

// A host registered with the relay, accepting sessions as the host does.
asio::awaitable<base::Result<std::shared_ptr<Host>>> start_host(asio::any_io_executor ex,
                                                               tools::relay::testing::SessionFixture& fixture) {
  auto registered = co_await tools::relay::testing::register_host(fixture.server());
  auto r = QUILLET_CO_TRY(std::move(registered));
  auto host = std::make_shared<Host>();
  host->conn = std::move(r.conn);
  host->router = std::move(r.router);
  host->code = r.code;
  host->handler = make_handler();
  host->loop = base::spawn(ex, host->serve(), "host");
  co_return host;
}

asio::awaitable<void> stop_host(Host& host) {
  if (host.session) host.session->files->close();
  host.session.reset();
  host.loop.cancel();
  host.router->close();
  host.conn.connection.close(0, "");
  co_await sleep(50ms);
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
        auto started = co_await start_host(ex, **fixture);
        CO_ASSERT_OK(started);
        auto host = std::move(*started);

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
        // Bounded as the whole run is: the thread can't be joined before it
        // ends, and it needs this one to run.
        const bool done = co_await until([&] { return copied.load(); }, 20'000);
        reader.join();
        CO_ASSERT(done);
        EXPECT_TRUE(copy == tree.big);

        outcome = {};
        CO_ASSERT(co_await end_sessions(*shared));
        shared.reset();
        console_state.reset();
        co_await stop_host(*host);
        co_await (*fixture)->close();
      },
      1, 100s);  // 2500 names and 5 MB twice through the relay: many seconds on a busy machine
}


// ---- A console page's own folder, read by the host ----

const std::string kPageOrigin = "http://127.0.0.1:8123";
constexpr std::uint64_t kMiB = 1'048'576;

// A console page on the real console socket: it connects a session, offers
// its folder and answers the program's fileList and fileRead requests from
// what it holds, recording each.
struct FakePage {
  struct Asked {
    std::string type;
    proto::FilePath path;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
  };

  std::unique_ptr<app::console::testing::TestPage> socket;
  std::map<proto::FilePath, std::string> files;  // full paths
  std::set<proto::FilePath> folders;
  std::set<proto::FilePath> refused;  // reads answered "permission denied"
  std::vector<Asked> asked;
  std::map<std::uint32_t, nlohmann::json> replies;
  bool relay_reached = false;
  bool closed = false;

  // The entries one level below `folder`, each named by its last name.
  std::string listed(std::uint32_t req, const proto::FilePath& folder) const {
    if (!folders.contains(folder)) {
      return nlohmann::json{{"cmd", "fileListed"}, {"req", req}, {"entries", nlohmann::json::array()}, {"error", "notFound"}}
          .dump();
    }
    auto below = [&](const proto::FilePath& p) {
      return p.size() == folder.size() + 1 && std::equal(folder.begin(), folder.end(), p.begin());
    };
    auto entry = [](const proto::FilePath& p, std::string_view kind, std::size_t size) {
      return nlohmann::json{{"path", nlohmann::json::array({p.back()})}, {"kind", kind}, {"size", size}, {"mtime", nullptr}};
    };
    auto entries = nlohmann::json::array();
    for (const auto& dir : folders) {
      if (below(dir)) entries.push_back(entry(dir, "dir", 0));
    }
    for (const auto& [path, data] : files) {
      if (below(path)) entries.push_back(entry(path, "file", data.size()));
    }
    return nlohmann::json{{"cmd", "fileListed"}, {"req", req}, {"entries", entries}, {"error", nullptr}}.dump();
  }

  // A file answer frame: 3, the request, 0xFFFFFFFF and the bytes, or the
  // error's number.
  std::vector<std::uint8_t> read_answer(std::uint32_t req, const proto::FilePath& path, std::uint64_t offset,
                                        std::uint64_t len) const {
    std::optional<proto::FileError> error;
    std::string_view data;
    if (refused.contains(path)) {
      error = proto::FileError::Denied;
    } else if (const auto it = files.find(path); it != files.end() && offset <= it->second.size()) {
      data = std::string_view(it->second).substr(offset, len);
    } else {
      error = proto::FileError::NotFound;
    }
    std::vector<std::uint8_t> frame(9 + data.size());
    frame[0] = 3;
    base::store_le<std::uint32_t>(frame.data() + 1, req);
    base::store_le<std::uint32_t>(frame.data() + 5, error ? static_cast<std::uint32_t>(*error) : 0xFFFFFFFFu);
    std::copy(data.begin(), data.end(), frame.begin() + 9);
    return frame;
  }

  // Reads until the socket closes. The test's own calls all go before the
  // first request comes, so two writes never overlap.
  asio::awaitable<void> serve() {
    for (;;) {
      auto text = co_await socket->read();
      if (!text) break;
      if (!socket->last_was_text) continue;
      auto m = nlohmann::json::parse(*text, nullptr, false);
      const std::string type = m.is_object() ? m.value("type", "") : "";
      if (type == "server") {
        relay_reached = m["state"]["state"] == "connected";
      } else if (type == "reply") {
        replies[m["id"].get<std::uint32_t>()] = m;
      } else if (type == "fileList") {
        const auto path = m["path"].get<proto::FilePath>();
        asked.push_back(Asked{type, path, 0, 0});
        auto sending = socket->send_text(listed(m["req"].get<std::uint32_t>(), path));
        const bool sent = co_await std::move(sending);
        if (!sent) break;
      } else if (type == "fileRead") {
        const auto path = m["path"].get<proto::FilePath>();
        const auto offset = m["offset"].get<std::uint64_t>();
        const auto len = m["len"].get<std::uint64_t>();
        asked.push_back(Asked{type, path, offset, len});
        auto sending = socket->send_binary(read_answer(m["req"].get<std::uint32_t>(), path, offset, len));
        const bool sent = co_await std::move(sending);
        if (!sent) break;
      }
    }
    closed = true;
  }

  // Sends one call and waits for its reply.
  asio::awaitable<std::optional<nlohmann::json>> call(std::string body) {
    const auto id = nlohmann::json::parse(body)["id"].get<std::uint32_t>();
    auto sending = socket->send_text(std::move(body));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return std::nullopt;
    const bool answered = co_await until([&] { return replies.contains(id) || closed; });
    if (!answered || !replies.contains(id)) co_return std::nullopt;
    co_return replies[id];
  }
};

// Photos/: a small file, one a level down, one of several reads and one the
// page won't give.
void fill_photos(FakePage& page) {
  auto bytes = [](std::size_t n, std::uint32_t x) {
    std::string out(n, '\0');
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  };
  page.folders = {{"Photos"}, {"Photos", "sub"}};
  page.files = {{{"Photos", "a.jpg"}, bytes(1000, 1)},
                {{"Photos", "sub", "b.jpg"}, bytes(70'000, 2)},
                {{"Photos", "big.bin"}, bytes(2 * kMiB + 123, 3)},
                {{"Photos", "locked.txt"}, "secret"}};
  page.refused = {{"Photos", "locked.txt"}};
}

std::string connect_call(std::uint32_t code) {
  return nlohmann::json{{"id", 1}, {"cmd", "connect"}, {"code", proto::format_code(code)}, {"ch", 1},
                        {"pairing", std::string(kPairing)}}
      .dump();
}

std::string offer_call(std::uint32_t sid) {
  const nlohmann::json photos{{"path", nlohmann::json::array({"Photos"})}, {"kind", "dir"}, {"size", 0}, {"mtime", nullptr}};
  return nlohmann::json{{"id", 2}, {"cmd", "offerFiles"}, {"sid", sid}, {"items", nlohmann::json::array({photos})}}.dump();
}

// What the host's thread made of the page's offer.
struct HostRead {
  link::files::FileResult<link::files::Entries> listed = std::unexpected(proto::FileError::Io);
  std::map<proto::FilePath, link::files::FileResult<std::string>> files;
};

// Lists the offered folder recursively and reads every file in it through
// the blocking view, as a thread of the pasted files' file system does, in
// 1 MiB reads.
HostRead read_offer(link::files::PeerFiles& peer, const proto::FilePath& folder) {
  HostRead out;
  out.listed = peer.list(folder, true);
  if (!out.listed) return out;
  for (const auto& entry : *out.listed) {
    if (entry.kind != proto::FileKind::File) continue;
    proto::FilePath path = folder;
    path.insert(path.end(), entry.path.begin(), entry.path.end());
    auto file = peer.open(path, entry.size, entry.mtime);
    std::string data;
    Bytes buffer(kMiB);
    link::files::FileResult<std::string> got = std::unexpected(proto::FileError::Io);
    for (;;) {
      auto n = file->read(buffer);
      if (!n) {
        got = std::unexpected(n.error());
        break;
      }
      if (*n == 0) {
        got = std::move(data);
        break;
      }
      data.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    out.files.emplace(std::move(path), std::move(got));
  }
  return out;
}

// The host read what the page holds, and the page was asked only for its
// folders and for each file's bytes once, in order, at most 1 MiB at a time.
void expect_read_as_served(const FakePage& page, const HostRead& read) {
  ASSERT_TRUE(read.listed.has_value()) << "error " << static_cast<int>(read.listed.error());
  std::set<proto::FilePath> listed;
  for (const auto& e : *read.listed) listed.insert(e.path);
  EXPECT_EQ(listed, (std::set<proto::FilePath>{{"a.jpg"}, {"sub"}, {"sub", "b.jpg"}, {"big.bin"}, {"locked.txt"}}));
  for (const auto& a : page.asked) {
    if (a.type == "fileList") {
      EXPECT_TRUE(page.folders.contains(a.path)) << a.path.back();
    }
  }
  for (const auto& [path, data] : page.files) {
    const auto it = read.files.find(path);
    ASSERT_NE(it, read.files.end()) << path.back();
    if (page.refused.contains(path)) {
      // Denied as the page said, or io when the serving lane's reset comes
      // before the Failed message that names the reason.
      ASSERT_FALSE(it->second.has_value()) << path.back();
      EXPECT_TRUE(it->second.error() == proto::FileError::Denied || it->second.error() == proto::FileError::Io)
          << static_cast<int>(it->second.error());
      continue;
    }
    EXPECT_TRUE(it->second.has_value() && *it->second == data) << path.back() << " differs";
    std::vector<std::uint64_t> offsets;
    std::uint64_t at = 0;
    for (const auto& a : page.asked) {
      if (a.type != "fileRead" || a.path != path) continue;
      EXPECT_EQ(a.offset, at) << path.back();
      EXPECT_GT(a.len, 0u) << path.back();
      EXPECT_LE(a.len, kMiB) << path.back();
      offsets.push_back(a.offset);
      at = a.offset + a.len;
    }
    EXPECT_EQ(at, data.size()) << path.back();
    if (data.size() > 2 * kMiB) {
      EXPECT_GE(offsets.size(), 3u) << path.back();
    }
  }
}

TEST(FilesThroughTheRelay, TheHostReadsTheFolderAConsolePageOffersThroughItsBridge) {
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto fixture = tools::relay::testing::SessionFixture::start(ex);
        CO_ASSERT_OK(fixture);
        auto started = co_await start_host(ex, **fixture);
        CO_ASSERT_OK(started);
        auto host = std::move(*started);

        // quillet-console's socket, its controller on the relay in process.
        std::vector<std::string> origins{kPageOrigin};
        auto shell = std::make_shared<app::console::StandaloneShell>(ex, controller_identity(), std::move(origins));
        app::console::ConsoleApp app;
        app.runtime = ex;
        app.shell = shell;
        app.controller =
            std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{(*fixture)->server()});
        app.app_info.hostname = "desk";
        app.app_info.lang = [] { return std::string("en"); };
        app.start_session = controller::start_session;
        app::console::ConsoleAddress address;
        const auto url = app::console::console_url(address, app);
        CO_ASSERT(url.has_value());
        const auto where = app::console::testing::ConsoleUrl::parse(*url);
        auto opening = app::console::testing::TestPage::open(where, kPageOrigin);
        auto opened = co_await std::move(opening);
        CO_ASSERT_OK(opened);

        auto page = std::make_shared<FakePage>();
        page->socket = std::move(*opened);
        fill_photos(*page);
        auto serving = base::spawn(ex, page->serve(), "page");
        CO_ASSERT(co_await until([&] { return page->relay_reached || page->closed; }));
        CO_ASSERT(page->relay_reached);

        auto connecting = page->call(connect_call(host->code));
        const auto connected = co_await std::move(connecting);
        CO_ASSERT(connected && connected->contains("ok"));
        const auto sid = (*connected)["ok"]["sid"].get<std::uint32_t>();
        CO_ASSERT(co_await until([&] { return host->session.has_value(); }));
        auto& session = *host->session;

        // The page offers its folder: the host hears of it as the controller's offer.
        auto offering = page->call(offer_call(sid));
        const auto offered = co_await std::move(offering);
        CO_ASSERT(offered && offered->contains("ok"));
        std::optional<link::files::PeerOffer> offer;
        while (!offer) {
          auto e = co_await session.bulk_events.recv();
          CO_ASSERT(e.has_value());
          if (auto* f = std::get_if<lhost::HostEvent::FilesOffer>(&e->value)) offer = f->offer;
        }
        CO_ASSERT(offer->items->size() == 1u);
        EXPECT_EQ(offer->items->front().path, proto::FilePath(1, "Photos"));
        EXPECT_EQ(offer->items->front().kind, proto::FileKind::Dir);

        // The host's side reads it on a thread of its own.
        link::files::LinkPeerFiles peer(*offer);
        std::atomic<bool> finished = false;
        HostRead read;
        std::thread reader([&] {
          read = read_offer(peer, proto::FilePath(1, "Photos"));
          finished = true;
        });
        const bool done = co_await until([&] { return finished.load(); }, 8000);
        reader.join();
        CO_ASSERT(done);
        expect_read_as_served(*page, read);

        // The page goes: its bridge ends, and with it the controller's session.
        shell->set_console_mode(false);
        co_await serving.wait();
        co_await stop_host(*host);
        co_await (*fixture)->close();
      },
      1, 90s);
}


// ---- A file the page never gives, pasted on the host ----

// A page that sees each read request and never answers it: once the request
// waits, the page's clock passes its minute.
struct SilentPage {
  base::ManualClock clock;
  link::console::ConsoleSinkParts parts;
  std::shared_ptr<link::console::ConsoleRequests> requests;
  std::atomic<int> reads_asked = 0;
  std::atomic<bool> stopping = false;
  std::thread thread;

  explicit SilentPage(asio::any_io_executor ex)
      : parts(link::console::make_console_sink(ex)),
        requests(std::make_shared<link::console::ConsoleRequests>(ex, parts.sink, clock)) {
    thread = std::thread([this] { serve(); });
  }
  ~SilentPage() {
    stopping = true;
    thread.join();
  }
  void serve() {
    while (!stopping) {
      auto frame = parts.queue.recv_until(base::system_clock(), base::system_clock().now() + 50ms);
      if (!frame) continue;
      const auto m = nlohmann::json::parse(frame->frame.text, nullptr, false);
      if (!m.is_object() || m.value("type", "") != "fileRead") continue;
      ++reads_asked;
      std::optional<base::TimePoint> waiting;
      while (!(waiting = clock.next_deadline()) && !stopping) std::this_thread::yield();
      if (waiting) clock.advance(*waiting - clock.now());
    }
  }
};

// The host's pasted folder over the page's file: `cat` fails with an
// input/output error after the page's one minute, and the kernel's repeat
// of the failed read doesn't ask the page again.
TEST(FilesThroughTheRelay, AFileThePageNeverGivesFailsOnTheHostAfterOneWait) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse can't be used here";
  char dir[] = "/tmp/quillet-silent-page-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  if (auto probe = platform::fuse::PasteMount::mount(std::make_shared<clipboard::PasteTree>(), {dir}); !probe) {
    fs::remove_all(dir);
    GTEST_SKIP() << "FUSE can't mount here: " << probe.error().chain_text();
  }
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto fixture = tools::relay::testing::SessionFixture::start(ex);
        CO_ASSERT_OK(fixture);
        auto started = co_await start_host(ex, **fixture);
        CO_ASSERT_OK(started);
        auto host = std::move(*started);
        auto config = std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{(*fixture)->server()});
        auto console_state = controller::start_console(
            ex, controller::ConsoleStart{.config = config, .identity = controller_identity(),
                                         .start_session = controller::start_session});
        auto shared = console_state->controller_handle->shared();
        CO_ASSERT(co_await until([&] { return shared->relay_link->published() != nullptr; }));
        controller::ConnectParams p;
        p.code = proto::format_code(host->code);
        p.pairing = std::string(kPairing);
        p.console = std::make_shared<link::console::testing::RecordingChannel>();
        auto outcome = co_await controller::connect(shared, std::move(p));
        CO_ASSERT(outcome);
        CO_ASSERT(co_await until([&] { return host->session.has_value(); }));
        auto& session = *host->session;
        auto entry = shared->find_session(outcome->sid);
        CO_ASSERT(entry && entry->files);

        // The page offers its file, as its offerFiles call does.
        auto page = std::make_unique<SilentPage>(ex);
        const proto::FileEntry item{{"never.bin"}, proto::FileKind::File, 300'000, std::nullopt, {}};
        auto source = std::make_shared<link::console::ConsoleFileSource>(std::vector{item}, page->requests);
        entry->files->offer_entries(source, source->entries());
        std::optional<link::files::PeerOffer> offer;
        while (!offer) {
          auto e = co_await session.bulk_events.recv();
          CO_ASSERT(e.has_value());
          if (auto* f = std::get_if<lhost::HostEvent::FilesOffer>(&e->value)) offer = f->offer;
        }

        // Pasted in the host's folder, on the page's clock.
        auto tree = std::make_shared<clipboard::PasteTree>(page->clock);
        auto mounted = platform::fuse::PasteMount::mount(tree, platform::fuse::MountSettings{dir});
        CO_ASSERT_OK(mounted);
        const auto below = tree->put(std::make_shared<link::files::LinkPeerFiles>(*offer));
        CO_ASSERT(below.size() == 1u);
        const std::string file = ((*mounted)->point() / below[0]).string();
        std::atomic<int> status = -1;
        std::thread reader([&] { status = std::system(("timeout -s KILL 60 cat '" + file + "' >/dev/null 2>&1").c_str()); });
        const bool ended = co_await until([&] { return status.load() != -1; }, 6000);
        reader.join();
        CO_ASSERT(ended);
        EXPECT_NE(status.load(), 0);
        EXPECT_EQ(page->reads_asked.load(), 1) << "the page was asked the failed read again";

        tree->close();
        mounted->reset();
        page.reset();
        outcome = {};
        CO_ASSERT(co_await end_sessions(*shared));
        shared.reset();
        console_state.reset();
        co_await stop_host(*host);
        co_await (*fixture)->close();
      },
      1, 90s);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillet
