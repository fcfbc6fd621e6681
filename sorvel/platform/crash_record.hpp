// The launcher's last word: a fault, an illegal instruction, a division by
// zero or an abort (an uncaught exception ends in one) leaves one line in
// "crash.log" in the current folder, then the process ends as the signal
// would have ended it.
#pragma once

namespace sorvel::platform {

// "Unhandled exception code=0x<signal> addr=0x<instruction> base=0x<module
// base> rva=0x<addr - base>" (base and rva 0x0 when no module holds the
// address). Installs the handlers on an alternate stack; call first thing.
void install_crash_record();

}  // namespace sorvel::platform
