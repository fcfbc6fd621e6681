/*
 * Instantiates the codecs of both control datagrams for other translation units to link against.
 */
#include "quillet/proto/datagram.hpp"

namespace quillet::proto {

QUILLET_PROTO_CODEC_INSTANCE(HostDatagram)
QUILLET_PROTO_CODEC_INSTANCE(ControllerDatagram)

}  // namespace quillet::proto
