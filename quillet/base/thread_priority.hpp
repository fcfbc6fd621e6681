// Threads that feed the video (capture, encoder, downscale bands) run above
// normal priority so that a busy desktop doesn't stall the picture.
#pragma once

namespace quillet::base {

// Gives the calling thread a nice value one below the process's (above
// normal). Lowering a nice value needs a privilege a user may lack; callers
// carry on at normal priority then, so the outcome is only reported.
bool raise_thread_priority();

}  // namespace quillet::base
