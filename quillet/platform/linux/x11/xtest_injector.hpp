// The injector's backend on an X server: the records of each list played
// through XTest on a connection of the injector thread's own, flushed once
// per list. Characters are typed on spare keycodes (ones without symbols
// when the connection was made), bound to their keysyms while in use and
// given back once the injector has been idle two seconds; a crash leaves
// the bindings in place until the server's keymap is next reset.
#pragma once

#include <memory>
#include <string>

#include "quillet/app/host/input/injection_backend.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::platform::x11 {

// `display` like ":1"; empty for $DISPLAY.
[[nodiscard]] std::unique_ptr<input::InjectionBackend> xtest_injection_backend(std::string display = {});

}  // namespace quillet::platform::x11
