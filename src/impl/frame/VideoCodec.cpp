#include "impl/frame/VideoCodec.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "impl/frame/GolombReader.h"
#include "impl/frame/InBandHeader.h"

namespace kestrova {
namespace media {

namespace {

// The byte tested when no start code decides: the last one, or the fifth of
// a frame of at most five bytes.
uint8_t fallbackByte(const uint8_t* data, size_t size) { return size <= 5 ? data[4] : data[size - 1]; }

}  // namespace

VideoCodec::Kind VideoCodec::fromName(const std::string& codecName) {
  if (codecName == "H264") return kH264;
  if (codecName == "HEVC") return kHEVC;
  if (codecName == "JPEG") return kMJPEG;
  if (codecName == "MP4V-ES") return kMPEG4;
  if (codecName == "MPV") return kMPEG2;
  return kNone;
}

int VideoCodec::codecId(Kind kind) {
  switch (kind) {
    case kH264: return AV_CODEC_ID_H264;
    case kHEVC: return AV_CODEC_ID_HEVC;
    case kMJPEG: return AV_CODEC_ID_MJPEG;
    case kMPEG4: return AV_CODEC_ID_MPEG4;
    case kMPEG2: return AV_CODEC_ID_MPEG2VIDEO;
    case kNone: break;
  }
  return AV_CODEC_ID_NONE;
}

long VideoCodec::findHeader(Kind kind, bool transcoded, const uint8_t* data, size_t length) {
  switch (kind) {
    case kMPEG4:
    case kMPEG2:
    case kHEVC:
      return InBandHeader::findForward(data, length);
    case kH264:
      return transcoded ? InBandHeader::findForward(data, length) : InBandHeader::findBackward(data, length);
    case kMJPEG:
      return InBandHeader::findBackward(data, length);
    case kNone:
      break;
  }
  return -1;
}

bool VideoCodec::isKeyFrame(Kind kind, const uint8_t* data, size_t size) {
  // Frames reach here with at least the 128 zeroed bytes after them, so the
  // fifth byte of a short frame can be read.
  if (data == nullptr) return true;
  switch (kind) {
    case kH264: return h264Key(data, size);
    case kHEVC: return hevcKey(data, size);
    case kMPEG4: return mpeg4Key(data, size);
    case kMPEG2: return mpeg2Key(data, size);
    case kMJPEG:
    case kNone:
      break;
  }
  return true;
}

bool VideoCodec::startsDecoding(Kind kind, const uint8_t* data, size_t size) {
  if (isKeyFrame(kind, data, size)) return true;
  return kind == kH264 && data != nullptr && h264Recovers(data, size);
}

bool VideoCodec::h264Recovers(const uint8_t* data, size_t size) {
  // Each unit runs to the next start code; SEI payloads are read a byte at
  // a time through the reader, which steps over emulation prevention.
  bool slices = false;
  bool intraOnly = true;
  for (size_t p = 0; p + 3 < size; ++p) {
    if (!startCode3At(data + p)) continue;
    const size_t unit = p + 3;
    size_t end = unit;
    while (end + 3 <= size && !startCode3At(data + end)) ++end;
    if (end + 3 > size) end = size;
    const int type = h264Type(data[unit]);
    GolombReader bits(data + unit + 1, end - unit - 1);
    if (type >= 1 && type <= 5) {
      slices = true;
      unsigned firstMb = 0;
      unsigned sliceType = 0;
      // slice_type 2 and 7 are I, 4 and 9 SI.
      if (!bits.ue(firstMb) || !bits.ue(sliceType) || (sliceType % 5 != 2 && sliceType % 5 != 4)) intraOnly = false;
    } else if (type == 6) {
      // sei_message: payload type and size as runs of FF plus a last byte.
      for (;;) {
        unsigned payloadType = 0;
        unsigned payloadSize = 0;
        unsigned byte = 0xFF;
        bool ok = true;
        while (ok && byte == 0xFF) {
          ok = bits.bits(8, byte);
          payloadType += byte;
        }
        byte = 0xFF;
        while (ok && byte == 0xFF) {
          ok = bits.bits(8, byte);
          payloadSize += byte;
        }
        if (!ok) break;
        if (payloadType == 6) return true;  // recovery point
        if (!bits.skip(payloadSize * 8)) break;
      }
    }
    p = end - 1;
  }
  return slices && intraOnly;
}

bool VideoCodec::h264Key(const uint8_t* data, size_t size) {
  for (size_t p = 0; p + 6 <= size; ++p) {
    if (!startCode4At(data + p)) continue;
    int type = h264Type(data[p + 4]);
    if (type == 9 || type == 6) continue;
    return (data[p + 4] & 0x1D) == 5;
  }
  return (fallbackByte(data, size) & 0x1D) == 5;
}

bool VideoCodec::hevcKey(const uint8_t* data, size_t size) {
  int type = -1;
  for (size_t p = 0; p + 6 <= size; ++p) {
    if (!startCode4At(data + p)) continue;
    int t = hevcType(data[p + 4]);
    if (t == 39) continue;
    type = t;
    break;
  }
  if (type < 0) type = hevcType(fallbackByte(data, size));
  // BLA, IDR and CRA pictures (16 to 21) begin a group; an open group of
  // pictures begins at a CRA.
  return (type >= 16 && type <= 21) || type == 32;
}

bool VideoCodec::mpeg4Key(const uint8_t* data, size_t size) {
  for (size_t p = 0; p + 5 <= size; ++p) {
    if (!startCode3At(data + p)) continue;
    uint8_t code = data[p + 3];
    if (code == 0xB0 || code == 0xB3 || code == 0xB5) return true;
    if (code == 0xB6) return (data[p + 4] & 0xC0) == 0;
  }
  if (size < 4) return false;
  const uint8_t* last = data + size - 4;
  if (!startCode3At(last)) return false;
  return last[3] == 0xB0 || last[3] == 0xB3 || last[3] == 0xB5;
}

bool VideoCodec::mpeg2Key(const uint8_t* data, size_t size) {
  for (size_t p = 0; p + 6 <= size; ++p) {
    if (!startCode3At(data + p)) continue;
    uint8_t code = data[p + 3];
    if (code == 0xB8 || code == 0xB3) return true;
    if (code == 0x00) return ((data[p + 5] >> 3) & 0x07) == 1;
  }
  if (size < 5) return false;
  const uint8_t* code = data + size - 5;
  if (!startCode3At(code)) return false;
  return code[3] == 0xB8 || code[3] == 0xB3;
}

}  // namespace media
}  // namespace kestrova
