// The values and types the cross-check covers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillet/proto/cbor.hpp"

namespace quillet::proto::crosscheck {

// Named values in their encoded form.
[[nodiscard]] std::vector<std::pair<std::string, Bytes>> encoded_values();
// Per type name: decode the input and answer "ok <hex>", "skip <n>" or "error <text>".
[[nodiscard]] const std::map<std::string, std::function<std::string(ByteView)>>& decoders();

}  // namespace quillet::proto::crosscheck
