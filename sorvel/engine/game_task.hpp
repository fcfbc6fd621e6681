// What a game task (download, update, start) works with: the launcher's
// state, the window's port and game box, the window's transfer client and
// 7-Zip runner, the log and the clock every wait is on.
#pragma once

#include <stop_token>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/game_display.hpp"
#include "sorvel/engine/http/http_client.hpp"
#include "sorvel/engine/launcher_state.hpp"
#include "sorvel/engine/ui_port.hpp"

namespace sorvel::engine {

struct GameTaskContext {
  LauncherState& state;
  UiPort& port;
  GameDisplay& display;
  HttpClient& client;
  SevenZipRunner& runner;
  base::LauncherLog& log;
  quillet::base::Clock& clock;
  std::stop_token stop;
};

}  // namespace sorvel::engine
