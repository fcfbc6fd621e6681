/*
 * Turns BGRA or I420 pictures into H.264 frames with the OpenH264 library. A BGRA picture is
 * converted into the encoder's own planes, while an I420 picture is read where it lies. Both then
 * go through code(), which readies the library, asks for a keyframe if one is wanted, encodes, and
 * has take_output() copy the bytes out. Creating the encoder makes just the library instance; its
 * parameters are built on the first frame from the size, the tuning and the latest bitrate. A
 * picture the library skips is an empty result, not an error.
 */
#include "quillet/app/host/encoder/openh264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>
#include <thread>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"

namespace quillet::encoder {
namespace {

constexpr std::uint32_t kMaxKbps = 4'294'967;  // above this kbit/s × 1000 leaves 32 bits
// A starting capacity, not a limit: a larger frame makes the vector grow.
constexpr std::size_t kOutputReserve = 64 * 1024;
constexpr std::uint32_t kMinSliceRows = 16;
constexpr std::uint32_t kMaxSlices = 4;  // the library codes at most four slices at once

// Serves the message alone. Callers compare rc with 0, so a code missing here still counts as a
// failure.
std::string_view return_code_text(int rc) {
  switch (rc) {
    case cmInitParaError: return "invalid parameters";
    case cmUnknownReason: return "unknown reason";
    case cmMallocMemeError: return "out of memory";
    case cmInitExpected: return "not initialised";
    case cmUnsupportedData: return "unsupported data";
    default: return "unknown code";
  }
}

// Every failure of the library reads "encoding failed: <call> returned <code> (<meaning>)".
std::unexpected<base::Error> library_failure(std::string_view call, int rc) {
  return base::fail(base::Error(fmt::format("{} returned {} ({})", call, rc, return_code_text(rc)))
                        .context("encoding failed"));
}

// Bits per second for the library, whose fields are signed 32-bit.
int library_bps(std::uint32_t kbps) {
  // The product is taken in 64 bits and then capped, as a plain cast to int could turn negative:
  // 2'147'483 gives 2'147'483'000, while 2'147'484 gives INT_MAX, 2'147'483'647.
  std::uint64_t bps = kbps > kMaxKbps ? 4'294'967'295ULL : std::uint64_t{kbps} * 1000;
  return static_cast<int>(std::min<std::uint64_t>(bps, INT_MAX));
}

// The finest quantiser the rate control may choose: more bits allow a lower one. A bound belongs
// to the band above it, so 5999 gives 18, 6000 gives 14 and 15000 gives 10.
int min_qp(std::uint32_t kbps) {
  if (kbps < 6000) return 18;
  if (kbps < 15000) return 14;
  return 10;
}

// A slice is at least kMinSliceRows macroblock rows (256 pixels) high: each
// slice boundary costs bits, and a smaller picture codes within a frame's
// time on one thread anyway.
std::uint32_t slices_for_height(std::uint32_t slices, std::uint32_t height) {
  // A partly filled macroblock row counts as a whole one: 1080 pixels make 68 rows, room for 4
  // slices. With 96 pixels there are 6 rows, 6 / 16 is 0, and the clamp lifts that to 1.
  const std::uint32_t mb_rows = (height + 15) / 16;
  return std::clamp(std::min(slices, mb_rows / kMinSliceRows), 1u, kMaxSlices);
}

SEncParamExt encoding_parameters(ISVCEncoder& lib, std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                 std::uint32_t kbps, const OpenH264Tuning& tuning) {
  SEncParamExt p{};
  // Has to come first: it writes the library's defaults into the structure, and the lines below
  // replace some of them.
  lib.GetDefaultParams(&p);
  p.iUsageType = tuning.screen_content ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = library_bps(kbps);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.uiIntraPeriod = 0;      // keyframes only first and when asked for
  // Values out of range are pulled in, not refused: 9 threads become 4, and -1 becomes 0, which
  // leaves the choice to the library.
  p.iMultipleThreadIdc = static_cast<unsigned short>(std::clamp(tuning.threads, 0, 4));
  p.iMinQp = min_qp(kbps);
  // With this ceiling and frame skipping off, a hard picture can overshoot the target bitrate
  // instead of getting coarser or being dropped.
  p.iMaxQp = 42;
  p.bEnableFrameSkip = false;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = tuning.scene_change_detection;
  p.bEnableAdaptiveQuant = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableLongTermReference = false;
  p.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(std::clamp(tuning.complexity, 0, 2));
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  // There is a single layer, so it repeats the size, rate and bitrate of the whole picture.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  // The library's threads share a picture only by its slices.
  const std::uint32_t slices = slices_for_height(tuning.slices, height);
  layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = slices;
  // Tell decoders what the converter made: BT.709, limited range.
  layer.bVideoSignalTypePresent = true;
  layer.bFullRange = false;
  // In the H.264 syntax the three colour codes are present only when this flag is set.
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_BT709;
  layer.uiColorMatrix = CM_BT709;
  return p;
}

void destroy_instance(ISVCEncoder* lib) { WelsDestroySVCEncoder(lib); }

}  // namespace

// Sizes the planes, starts the time from which frames are stamped, and silences the library's log.
// v_ takes its size from u_, so u_ must stay declared before it.
OpenH264Encoder::OpenH264Encoder(Instance instance, std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                 std::uint32_t kbps, base::Clock& clock, OpenH264Tuning tuning)
    : instance_(std::move(instance)),
      y_(std::size_t{width} * height, 0),
      u_(std::size_t{chroma_size(width)} * chroma_size(height), 128),
      v_(u_.size(), 128),
      width_(width),
      height_(height),
      fps_(fps),
      tuning_(tuning),
      info_{.codec = proto::Codec::H264, .name = "OpenH264", .hardware = false, .width = width, .height = height},
      clock_(clock),
      created_(clock.now()),
      last_kbps_(kbps) {
  int quiet = WELS_LOG_QUIET;
  instance_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
}

OpenH264Encoder::~OpenH264Encoder() {
  // Pairs with a successful InitializeExt, after which initialised_for_ is set. This runs before
  // instance_ is destroyed, so the library is shut down before its deleter frees it.
  if (initialised_for_) instance_->Uninitialize();
}

void OpenH264Encoder::set_bitrate(std::uint32_t kbps) {
  if (kbps == last_kbps_) return;  // the pipeline calls this before every frame
  // Kept as well as passed on, because prepare_library() builds the first parameters from it.
  last_kbps_ = kbps;
  SBitrateInfo rate{.iLayer = SPATIAL_LAYER_ALL, .iBitrate = library_bps(kbps)};
  instance_->SetOption(ENCODER_OPTION_BITRATE, &rate);
  instance_->SetOption(ENCODER_OPTION_MAX_BITRATE, &rate);
}

// Called for each picture, and returns at once when the library is already set up for this size.
// If InitializeExt fails nothing is marked, so the next picture tries again.
base::Result<void> OpenH264Encoder::prepare_library() {
  std::pair size{width_, height_};
  if (initialised_for_ == size) return {};
  // Long side is held against long limit and short against short, so 2160x3840 passes, while
  // 2162x3840 fails on its short side and 4096x2160 on its long one.
  if (std::max(width_, height_) > kOpenH264MaxLong || std::min(width_, height_) > kOpenH264MaxShort) {
    return base::fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }
  SEncParamExt params = encoding_parameters(*instance_, width_, height_, fps_, last_kbps_, tuning_);
  if (!initialised_for_) {
    if (int rc = instance_->InitializeExt(&params); rc != 0) return library_failure("InitializeExt", rc);
    // Marked at once so that a failure below still uninitialises.
    initialised_for_ = size;
    int format = videoFormatI420;
    if (int rc = instance_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
      return library_failure("SetOption(data format)", rc);
    }
  } else {
    if (int rc = instance_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0) {
      return library_failure("SetOption(parameters)", rc);
    }
    initialised_for_ = size;
  }
  return {};
}

EncodeResult OpenH264Encoder::encode_frame(ByteView bgra, bool force_keyframe) {
  // Conversion comes first, so a buffer of the wrong size is refused before the library is called.
  QUILLET_TRY(bgra_to_i420(bgra, width_, height_, y_, u_, v_), "invalid source image");
  return code(y_.data(), u_.data(), v_.data(), force_keyframe);
}

// Reads the caller's planes directly; y_ lends just its size, width × height. Rows must follow one
// another without padding, since code() passes the plane widths as strides. Longer planes are
// accepted.
EncodeResult OpenH264Encoder::encode_i420(const I420View& picture, bool force_keyframe) {
  const std::size_t chroma = std::size_t{chroma_size(width_)} * chroma_size(height_);
  if (picture.y.size() < y_.size() || picture.u.size() < chroma || picture.v.size() < chroma) {
    return base::fail(base::Error(fmt::format("the planes are too small for a {}x{} picture", width_, height_))
                          .context("invalid source image"));
  }
  return code(picture.y.data(), picture.u.data(), picture.v.data(), force_keyframe);
}

EncodeResult OpenH264Encoder::code(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                   bool force_keyframe) {
  QUILLET_TRY(prepare_library());
  // Asked once the library is initialised: before that it refuses the request
  // (and its first frame is an IDR picture anyway).
  if (force_keyframe) {
    if (int rc = instance_->ForceIntraFrame(true); rc != 0) {
      return library_failure("ForceIntraFrame", rc);
    }
  }
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(width_);
  picture.iPicHeight = static_cast<int>(height_);
  picture.iStride[0] = static_cast<int>(width_);
  picture.iStride[1] = picture.iStride[2] = static_cast<int>(chroma_size(width_));
  // The library reads the planes and never writes them.
  picture.pData[0] = const_cast<std::uint8_t*>(y);
  picture.pData[1] = const_cast<std::uint8_t*>(u);
  picture.pData[2] = const_cast<std::uint8_t*>(v);
  // Cut to whole milliseconds: a picture 1.5009 s after creation is stamped 1500.
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - created_);
  picture.uiTimeStamp = since.count();
  SFrameBSInfo out{};
  if (int rc = instance_->EncodeFrame(&picture, &out); rc != 0) {
    return library_failure("EncodeFrame", rc);
  }
  // The output still lies in the library's own buffers, so it is copied before another EncodeFrame
  // can overwrite it.
  return take_output(&out);
}

// Expects an SFrameBSInfo; passing it as void* keeps the library's header out of this class's
// header.
EncodeResult OpenH264Encoder::take_output(const void* bitstream_info) const {
  const auto& out = *static_cast<const SFrameBSInfo*>(bitstream_info);
  bool keyframe = false;
  switch (out.eFrameType) {
    case videoFrameTypeIDR:
    case videoFrameTypeI: keyframe = true; break;
    case videoFrameTypeP:
    case videoFrameTypeIPMixed: break;
    default: return std::nullopt;  // skipped or invalid
  }
  EncodedFrame frame{.keyframe = keyframe};
  frame.data.reserve(kOutputReserve);
  for (int i = 0; i < out.iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; ++i) {
    const SLayerBSInfo& layer = out.sLayerInfo[i];
    // The library gives the length of each NAL unit but no total. The units lie end to end from
    // pBsBuf, so lengths of 12, 5 and 900 mean 917 bytes to copy. Layers are appended in order,
    // which keeps parameter sets ahead of the slices that need them.
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    frame.data.insert(frame.data.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (frame.data.empty()) return std::nullopt;
  return frame;
}

std::uint32_t openh264_slice_count(std::uint32_t logical_processors) {
  // hardware_concurrency() returns 0 when it can't tell, which becomes one slice.
  return std::clamp(logical_processors, 1u, kMaxSlices);
}

std::uint32_t openh264_slice_count() {
  static const std::uint32_t slices = openh264_slice_count(std::thread::hardware_concurrency());
  return slices;
}

OpenH264Tuning default_openh264_tuning() { return OpenH264Tuning{.slices = openh264_slice_count()}; }

base::Result<std::unique_ptr<OpenH264Encoder>> create_openh264_encoder(std::uint32_t width, std::uint32_t height,
                                                                       std::uint8_t fps, std::uint32_t kbps,
                                                                       base::Clock& clock, OpenH264Tuning tuning) {
  ISVCEncoder* lib = nullptr;
  if (int rc = WelsCreateSVCEncoder(&lib); rc != 0 || lib == nullptr) {
    return base::fail(base::Error(fmt::format("WelsCreateSVCEncoder returned {}", rc))
                          .context("can't initialize OpenH264"));
  }
  // Instance owns lib from here, so it is released even if building the encoder throws.
  return std::make_unique<OpenH264Encoder>(OpenH264Encoder::Instance(lib, &destroy_instance), width, height, fps,
                                           kbps, clock, tuning);
}

}  // namespace quillet::encoder
