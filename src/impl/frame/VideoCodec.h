#pragma once
// The video codecs the consumer takes, by the stream's codec name, and their
// byte-level rules: where the in-band header is searched and which frames
// start decoding. Pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova {
namespace media {

class VideoCodec {
public:
  enum Kind { kNone = 0, kH264, kHEVC, kMJPEG, kMPEG4, kMPEG2 };

  // "H264", "HEVC", "JPEG", "MP4V-ES", "MPV"; kNone for any other name.
  static Kind fromName(const std::string& codecName);
  // FFmpeg's codec id (an AVCodecID) for the kind; 0 for kNone.
  static int codecId(Kind kind);

  // Position of the in-band header tag in a range, by the codec's rule;
  // -1 when there is none.
  static long findHeader(Kind kind, bool transcoded, const uint8_t* data, size_t length);

  // True when the frame can start decoding.
  static bool isKeyFrame(Kind kind, const uint8_t* data, size_t size);
  // True for a key frame and for any other access unit a decoder can start
  // from: an H.264 picture of I (or SI) slices only, or one with a recovery
  // point SEI (open groups of pictures have no IDR after their first; an
  // HEVC CRA is a key frame already).
  static bool startsDecoding(Kind kind, const uint8_t* data, size_t size);

  // The four-byte start code that precedes H.264 and HEVC units.
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  // A four-byte (00 00 00 01) or three-byte (00 00 01) start code at p; the
  // caller has checked that the bytes are there.
  static bool startCode4At(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }
  static bool startCode3At(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

  // H.264 NAL type and HEVC unit type of a unit header byte.
  static int h264Type(uint8_t header) { return header & 0x1F; }
  static int hevcType(uint8_t header) { return (header >> 1) & 0x3F; }

private:
  static bool h264Key(const uint8_t* data, size_t size);
  static bool h264Recovers(const uint8_t* data, size_t size);
  static bool hevcKey(const uint8_t* data, size_t size);
  static bool mpeg4Key(const uint8_t* data, size_t size);
  static bool mpeg2Key(const uint8_t* data, size_t size);
};

}  // namespace media
}  // namespace kestrova
