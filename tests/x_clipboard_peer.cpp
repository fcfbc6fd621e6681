// Another program on the clipboard of an X display ($DISPLAY), for the tests
// that span processes. One mode a run:
//   --own-text T | --own-text-file PATH   owns CLIPBOARD with the text
//       [--targets A,B…] [--incr-chunk N] [--answer-after MS | --never-answer]
//   --own-files PATH…                      owns it with a list of files
//   --read TARGET                          prints what the owner gives
//   --watch                                a JSON line per owner change, with
//                                          its text or else its files
// An owner prints {"owned":true} once it owns the clipboard and runs until
// it loses it ({"lost":true}) or is ended; a watcher runs until it is ended.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/base/utf8.hpp"
#include "quillet/platform/linux/x11/clipboard_lists.hpp"
#include "quillet/platform/linux/x11/testing/selection_peer.hpp"

namespace {

using namespace quillet::platform::x11::testing;
using namespace std::chrono_literals;

volatile std::sig_atomic_t ended = 0;

void print(const nlohmann::json& line) {
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs(
      "usage: x_clipboard_peer --own-text T|--own-text-file PATH [--targets A,B] [--incr-chunk N]\n"
      "                        [--answer-after MS|--never-answer]\n"
      "       x_clipboard_peer --own-files PATH...\n"
      "       x_clipboard_peer --read TARGET\n"
      "       x_clipboard_peer --watch\n",
      stderr);
  return 2;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int own(const std::string& display, OwnOptions options) {
  std::signal(SIGTERM, [](int) { ended = 1; });
  std::signal(SIGINT, [](int) { ended = 1; });
  auto owner = SelectionOwner::start(display, std::move(options));
  if (!owner) {
    std::fprintf(stderr, "x_clipboard_peer: %s\n", owner.error().chain_text().c_str());
    return 1;
  }
  print({{"owned", true}});
  while (!ended && !(*owner)->lost()) std::this_thread::sleep_for(10ms);
  if ((*owner)->lost()) print({{"lost", true}});
  return 0;
}

int read(const std::string& display, const std::string& target) {
  auto got = read_selection(display, target, 30s);
  if (!got) {
    std::fprintf(stderr, "x_clipboard_peer: %s\n", got.error().chain_text().c_str());
    return 1;
  }
  if (!*got) {
    print({{"refused", true}});
  } else {
    print({{"type", (*got)->type}, {"text", quillet::base::to_valid_utf8((*got)->bytes)}});
  }
  return 0;
}

int watch(const std::string& display) {
  auto watched = watch_owner(display, [&](unsigned long owner) {
    nlohmann::json line{{"owner", owner}, {"text", nullptr}};
    if (owner != 0) {
      auto text = read_selection(display, "UTF8_STRING", 10s);
      if (text && *text) line["text"] = quillet::base::to_valid_utf8((*text)->bytes);
      if (line["text"].is_null()) {
        auto uris = read_selection(display, "text/uri-list", 10s);
        if (uris && *uris) line["files"] = quillet::platform::x11::read_uri_list((*uris)->bytes, "");
      }
    }
    print(line);
    return true;
  });
  if (!watched) {
    std::fprintf(stderr, "x_clipboard_peer: %s\n", watched.error().chain_text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* display_env = std::getenv("DISPLAY");
  const std::string display = display_env != nullptr ? display_env : "";
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "--watch") return watch(display);
  if (mode == "--read" && argc == 3) return read(display, argv[2]);
  if (mode == "--own-files") return own(display, file_targets(std::vector<std::string>(argv + 2, argv + argc)));
  if (mode != "--own-text" && mode != "--own-text-file") return usage();
  if (argc < 3) return usage();
  std::string text = argv[2];
  if (mode == "--own-text-file") {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return usage();
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  OwnOptions options = text_targets(text);
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--never-answer") {
      options.never_answer = true;
    } else if (i + 1 >= argc) {
      return usage();
    } else if (a == "--targets") {
      options.targets.clear();
      for (const auto& t : split(argv[++i])) options.targets[t] = {t == "STRING" ? "STRING" : "UTF8_STRING", text};
    } else if (a == "--incr-chunk") {
      options.incr_chunk = std::stoul(argv[++i]);
    } else if (a == "--answer-after") {
      options.answer_after = std::chrono::milliseconds(std::stol(argv[++i]));
    } else {
      return usage();
    }
  }
  return own(display, std::move(options));
}
