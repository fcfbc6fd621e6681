# Every library the build links, found once here.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# The launcher's HTTP client.
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The QUIC stack is linked from its static libraries: the endpoint forgets the
# peer's finished unidirectional streams through two of the stack's inner
# functions, which its shared library doesn't export (see endpoint.cpp).
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
find_library(NGTCP2_STATIC NAMES libngtcp2.a REQUIRED)
find_library(NGTCP2_CRYPTO_STATIC NAMES libngtcp2_crypto_gnutls.a REQUIRED)
add_library(ngtcp2_static INTERFACE)
target_link_libraries(ngtcp2_static INTERFACE ${NGTCP2_CRYPTO_STATIC} ${NGTCP2_STATIC} PkgConfig::GNUTLS)
include(GoogleTest)
# Video: OpenH264 codes; libavcodec decodes in the tests; libyuv (no .pc file)
# turns decoded pictures back into BGRA in the tests and is a speed reference.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(LIBVA REQUIRED IMPORTED_TARGET libva libva-drm)
# Sound: Opus codes the host's sound; PulseAudio (or PipeWire's server of the
# same protocol) gives the monitor of the default output.
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# The login session a process runs in.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The peer's files pasted here are served through FUSE.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(libyuv::libyuv UNKNOWN IMPORTED)
set_target_properties(libyuv::libyuv PROPERTIES IMPORTED_LOCATION ${LIBYUV_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})
# The Go test peers share one build cache per tree, so Go's standard library
# and quic-go are compiled once, not once per peer.
set(QUILLET_GOCACHE ${PROJECT_BINARY_DIR}/gocache)
