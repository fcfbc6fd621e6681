/*
 * Holds the one codec instance for InputEvent, declared extern in the header.
 */
#include "quillet/proto/input_event.hpp"

namespace quillet::proto {

QUILLET_PROTO_CODEC_INSTANCE(InputEvent)

}  // namespace quillet::proto
