#include "quillet/link/controller/video_reports.hpp"

#include "quillet/link/controller/idle.hpp"

namespace quillet::link::controller {

base::Awaitable<base::Result<void>> video_reports(const SessionContext&) { return idle(); }

}  // namespace quillet::link::controller
