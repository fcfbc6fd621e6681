#include "quillet/app/shell/page_sources.hpp"

namespace quillet::shell {

std::vector<std::string> page_sources() { return {std::string(kPageOrigin)}; }

}  // namespace quillet::shell
