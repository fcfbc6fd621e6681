/*
 * Instantiates the codecs of FileEntry and FileMsg for other translation units to link against.
 */
#include "quillet/proto/file_msg.hpp"

namespace quillet::proto {

QUILLET_PROTO_CODEC_INSTANCE(FileEntry)
QUILLET_PROTO_CODEC_INSTANCE(FileMsg)

}  // namespace quillet::proto
