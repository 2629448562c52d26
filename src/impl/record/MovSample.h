#pragma once
// Byte-level rules of a recorded track: the codec configuration taken from
// the first frame, how a frame is cut into a sample, which samples are key
// frames, and the sample-table patch applied to the muxer's output. Pure
// functions over byte ranges; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {
namespace media {

class MovSample {
public:
  // Largest MPEG-2 configuration (sequence header and extensions) accepted.
  static constexpr size_t kMaxMpeg2Config = 256;
  // Largest MPEG-4 configuration kept from a frame.
  static constexpr size_t kMaxMpeg4Config = 55;

  // True for the codecs a recording can hold (FFmpeg codec ids).
  static bool recordable(int codecId);

  // MPEG-4 part 2 configuration: from 00 00 01 B0 up to 00 00 01 B2 (or the
  // end of the scan), at most kMaxMpeg4Config bytes. False without B0.
  static bool mpeg4Config(const uint8_t* data, size_t size, size_t& offset, size_t& length);
  // MPEG-2 configuration: the bytes before the first GOP or picture start
  // code. Its length may exceed kMaxMpeg2Config; the caller refuses it.
  static size_t mpeg2ConfigLength(const uint8_t* data, size_t size);

  // The part of a frame that becomes the sample: [offset, offset + length).
  // length 0 means nothing to write. `noStart` is set for an MPEG-4 frame
  // without a VOP or GOV start code. `singleUnit`: an H.264 or HEVC frame
  // known to hold its sets and one unit, so none of its bytes is searched
  // for trailing SEI units.
  static void cut(int codecId, const uint8_t* data, size_t size, size_t& offset, size_t& length,
                  bool& noStart, bool singleUnit = false);

  // Key-frame test of a sample. `tooSmall` is set for an MPEG-4 sample too
  // short to parse.
  static bool isKey(int codecId, const uint8_t* data, size_t size, bool& tooSmall);

  // A muxer write that begins with a sample-table box names MPEG-2 video
  // "mpg2": the first "m2v1" in it is replaced. True when patched. Looks at
  // four bytes of any other write.
  static bool patchSampleTable(uint8_t* data, size_t size);
  // The same for a sample table anywhere in a write: the sample entry whose
  // format follows stbl, stsd, version and count, and entry size. Searches
  // the whole write: only for an MPEG-2 track, until its entry went out.
  static bool patchSampleEntry(uint8_t* data, size_t size);

  // Annex B parameter sets with each set once: for H.264 the last SPS and
  // the last PPS of each id (SPS first), for other codecs each distinct
  // unit once. Every unit follows a 4-byte start code. Bytes without a
  // start code are returned as they are.
  static std::vector<uint8_t> uniqueParameterSets(int codecId, const uint8_t* data, size_t size);

  // Configuration bytes handed in by the consumer start with a doubled start
  // code; one is enough. Returns how many leading bytes to skip.
  static size_t doubledStartCode(const uint8_t* data, size_t size);
};

}  // namespace media
}  // namespace kestrova
