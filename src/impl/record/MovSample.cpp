#include "impl/record/MovSample.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "impl/frame/GolombReader.h"
#include "impl/frame/VideoCodec.h"
#include "transport/framework/ByteOrder.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace kestrova {
namespace media {

namespace {

bool startCode3(const uint8_t* p, uint8_t code) { return VideoCodec::startCode3At(p) && p[3] == code; }

bool startCode4(const uint8_t* data, size_t size, size_t at) {
  return at + 4 < size && VideoCodec::startCode4At(data + at);
}

bool h264Picture(uint8_t header) {
  int type = header & 0x1F;
  return type >= 1 && type <= 5;
}

bool hevcPicture(uint8_t header) { return ((header >> 1) & 0x3F) <= 31; }

// BLA (16 to 18), IDR (19, 20) and CRA (21) pictures.
bool hevcRandomAccess(int type) { return type >= 16 && type <= 21; }

// Cuts trailing SEI units off an H.264 or HEVC frame. A SEI that a picture
// unit follows belongs to that picture and stays.
size_t trailingSeiCut(const uint8_t* data, size_t size, bool hevc) {
  if (size < 5) return size;
  for (size_t k = size - 5 + 1; k-- > 0;) {
    if (!startCode4(data, size, k)) continue;
    uint8_t header = data[k + 4];
    bool sei = hevc ? ((header >> 1) & 0x3F) == 39 : header == 0x06;
    if (!sei) continue;
    for (size_t p = k + 5; p + 3 < size; ++p) {
      if (VideoCodec::startCode3At(data + p) &&
          (hevc ? hevcPicture(data[p + 3]) : h264Picture(data[p + 3]))) {
        return size;
      }
    }
    return k;
  }
  return size;
}

// The units of an Annex B byte run (3- or 4-byte start codes), without
// their start codes.
std::vector<std::pair<size_t, size_t>> annexBUnits(const uint8_t* data, size_t size) {
  std::vector<std::pair<size_t, size_t>> units;
  size_t start = size;
  for (size_t p = 0; p + 3 <= size;) {
    if (VideoCodec::startCode3At(data + p)) {
      if (start < size) {
        size_t end = p;
        if (end > start && data[end - 1] == 0) --end;
        units.emplace_back(start, end - start);
      }
      p += 3;
      start = p;
    } else {
      ++p;
    }
  }
  if (start < size) units.emplace_back(start, size - start);
  return units;
}

// H.264: the key that a later set replaces an earlier one under (type and
// id); false for a unit that is no parameter set or cannot be read.
bool h264SetKey(const uint8_t* unit, size_t length, std::pair<int, unsigned>& key) {
  if (length < 2) return false;
  const int type = unit[0] & 0x1F;
  unsigned id = 0;
  if (type == 7) {
    // profile, constraint flags and level come before the id.
    GolombReader bits(unit + 1, length - 1);
    if (!bits.skip(24) || !bits.ue(id)) return false;
  } else if (type == 8) {
    GolombReader bits(unit + 1, length - 1);
    if (!bits.ue(id)) return false;
  } else {
    return false;
  }
  key = {type, id};
  return true;
}

}  // namespace

std::vector<uint8_t> MovSample::uniqueParameterSets(int codecId, const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  if (data == nullptr || size == 0) return out;
  const std::vector<std::pair<size_t, size_t>> units = annexBUnits(data, size);
  if (units.empty()) return std::vector<uint8_t>(data, data + size);
  // Each kept unit once; for H.264 the last SPS and PPS of each id, SPS
  // before PPS, so the decoder knows a PPS's SPS when it reads the PPS.
  std::map<std::pair<int, unsigned>, std::pair<size_t, size_t>> sets;
  std::vector<std::pair<size_t, size_t>> others;
  for (const auto& unit : units) {
    if (unit.second == 0) continue;
    std::pair<int, unsigned> key;
    if (codecId == AV_CODEC_ID_H264 && h264SetKey(data + unit.first, unit.second, key)) {
      sets[key] = unit;
      continue;
    }
    bool seen = false;
    for (auto& kept : others) {
      if (kept.second == unit.second && memcmp(data + kept.first, data + unit.first, unit.second) == 0) {
        seen = true;
        break;
      }
    }
    if (!seen) others.push_back(unit);
  }
  auto append = [&](const std::pair<size_t, size_t>& unit) {
    out.insert(out.end(), VideoCodec::kStartCode, VideoCodec::kStartCode + 4);
    out.insert(out.end(), data + unit.first, data + unit.first + unit.second);
  };
  for (const auto& set : sets) append(set.second);
  for (const auto& unit : others) append(unit);
  return out;
}

bool MovSample::recordable(int codecId) {
  switch (codecId) {
  case AV_CODEC_ID_MPEG2VIDEO:
  case AV_CODEC_ID_MJPEG:
  case AV_CODEC_ID_MPEG4:
  case AV_CODEC_ID_H264:
  case AV_CODEC_ID_HEVC:
    return true;
  default:
    return false;
  }
}

bool MovSample::mpeg4Config(const uint8_t* data, size_t size, size_t& offset, size_t& length) {
  if (size < 4) return false;
  const size_t scanEnd = size - 4;
  size_t p = 0;
  while (p < scanEnd && !startCode3(data + p, 0xB0)) ++p;
  if (p >= scanEnd) return false;
  offset = p;
  size_t q = p + 4;
  while (q < scanEnd && !startCode3(data + q, 0xB2)) ++q;
  length = q - p;
  if (length > kMaxMpeg4Config) length = kMaxMpeg4Config;
  return true;
}

size_t MovSample::mpeg2ConfigLength(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  for (size_t p = 0; p <= size - 6; ++p) {
    if (startCode3(data + p, 0xB8) || startCode3(data + p, 0x00)) return p;
  }
  return size - 5;
}

void MovSample::cut(int codecId, const uint8_t* data, size_t size, size_t& offset, size_t& length,
                    bool& noStart, bool singleUnit) {
  offset = 0;
  length = 0;
  noStart = false;
  if (data == nullptr || size == 0) return;
  switch (codecId) {
  case AV_CODEC_ID_MJPEG:
  case AV_CODEC_ID_MPEG2VIDEO:
    length = size;
    return;
  case AV_CODEC_ID_MPEG4:
    if (size >= 5) {
      for (size_t p = 0; p <= size - 5; ++p) {
        if (startCode3(data + p, 0xB6) || startCode3(data + p, 0xB3)) {
          offset = p;
          length = size - p;
          return;
        }
      }
    }
    noStart = true;
    return;
  case AV_CODEC_ID_H264:
  case AV_CODEC_ID_HEVC:
    length = singleUnit ? size : trailingSeiCut(data, size, codecId == AV_CODEC_ID_HEVC);
    return;
  default:
    return;
  }
}

bool MovSample::isKey(int codecId, const uint8_t* data, size_t size, bool& tooSmall) {
  tooSmall = false;
  switch (codecId) {
  case AV_CODEC_ID_MJPEG:
    return true;
  case AV_CODEC_ID_MPEG2VIDEO: {
    if (size <= 3) return false;
    uint32_t code = readBigEndian32(data);
    if (code == 0x1B8 || code == 0x1B3) return true;
    return code == 0x100 && size >= 8 && ((data[5] >> 3) & 7) == 1;
  }
  case AV_CODEC_ID_MPEG4: {
    if (size < 30) {
      tooSmall = true;
      return false;
    }
    uint32_t code = readBigEndian32(data);
    if (code == 0x1B0 || code == 0x1B5 || code == 0x1B3) return true;
    size_t zero = 4;
    while (zero < size && data[zero] != 0) ++zero;
    if (zero >= size || size - zero < 5) return false;
    code = readBigEndian32(data + zero + 1);
    if (code == 0x1B0 || code == 0x1B5 || code == 0x1B3) return true;
    if (code == 0x1B6) return zero + 5 < size && (data[zero + 5] & 0xC0) == 0;
    return false;
  }
  case AV_CODEC_ID_H264: {
    if (size <= 4) return false;
    size_t at = 4;
    int type = data[at] & 0x1F;
    if (type == 7 || type == 8) return true;
    if (type == 6) at = 7;
    return at < size && (data[at] & 0x1F) == 5;
  }
  case AV_CODEC_ID_HEVC: {
    if (size <= 4) return false;
    // The first picture unit decides; parameter sets, delimiters and SEI
    // units before it are passed over. Random-access pictures (BLA, IDR and
    // CRA) begin a group: an open group begins at a CRA.
    bool vps = false;
    for (size_t p = 0; p + 3 < size; ++p) {
      if (!VideoCodec::startCode3At(data + p)) continue;
      p += 3;
      const int type = VideoCodec::hevcType(data[p]);
      if (type <= 31) return hevcRandomAccess(type);
      if (type > 40) return false;
      vps |= type == 32;
    }
    if (vps) return true;
    // A unit that is no more than an SEI header with the picture's header
    // byte right after it.
    if (VideoCodec::hevcType(data[4]) == 39 && size > 7) {
      const int type = VideoCodec::hevcType(data[7]);
      return type == 32 || hevcRandomAccess(type);
    }
    return false;
  }
  default:
    return false;
  }
}

bool MovSample::patchSampleTable(uint8_t* data, size_t size) {
  if (data == nullptr || size <= 12 || memcmp(data + 4, "stbl", 4) != 0) return false;
  for (size_t p = 8; p + 5 <= size; ++p) {
    if (memcmp(data + p, "m2v1", 4) == 0) {
      memcpy(data + p, "mpg2", 4);
      return true;
    }
  }
  return false;
}

bool MovSample::patchSampleEntry(uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  // The output context hands the muxer's bytes over in buffer-sized writes,
  // so the sample table rarely starts one.
  for (size_t p = 4; p + 28 <= size; ++p) {
    if (memcmp(data + p, "stbl", 4) == 0 && memcmp(data + p + 8, "stsd", 4) == 0 &&
        memcmp(data + p + 24, "m2v1", 4) == 0) {
      memcpy(data + p + 24, "mpg2", 4);
      return true;
    }
  }
  return false;
}

size_t MovSample::doubledStartCode(const uint8_t* data, size_t size) {
  static const uint8_t kTwo[8] = {0, 0, 0, 1, 0, 0, 0, 1};
  return data != nullptr && size >= 8 && memcmp(data, kTwo, 8) == 0 ? 4 : 0;
}

}  // namespace media
}  // namespace kestrova
