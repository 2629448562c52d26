#pragma once
// H.264 Annex B streams (as the ffmpeg CLI writes them) cut into the RTP
// packets a camera sends (RFC 6184): a NAL unit that fits goes alone, a
// larger one as FU-A fragments; the last packet of each picture carries the
// marker bit, every packet of a picture its time stamp.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace h264packets {

using Bytes = std::vector<uint8_t>;

inline Bytes readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The NAL units of an Annex B stream, without their start codes.
inline std::vector<Bytes> nalUnits(Bytes const& stream) {
  std::vector<Bytes> units;
  size_t start = std::string::npos;
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (start == std::string::npos) return;
    while (end > start && stream[end - 1] == 0) --end;  // a four-byte start code's first zero
    if (end > start) units.emplace_back(stream.begin() + long(start), stream.begin() + long(end));
  };
  while (i + 3 <= stream.size()) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      flush(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  flush(stream.size());
  return units;
}

inline int nalType(Bytes const& unit) { return unit.empty() ? -1 : unit[0] & 0x1F; }
inline bool isSlice(Bytes const& unit) { return nalType(unit) >= 1 && nalType(unit) <= 5; }

// The units grouped into pictures: a picture begins at a delimiter,
// parameter set or SEI after a slice, or at a slice whose first macroblock
// is 0 after a slice.
inline std::vector<std::vector<Bytes>> pictures(std::vector<Bytes> const& units) {
  std::vector<std::vector<Bytes>> out;
  bool sliceSeen = false;
  for (Bytes const& u : units) {
    int type = nalType(u);
    bool prefix = type == 6 || type == 7 || type == 8 || type == 9;
    bool firstSlice = isSlice(u) && u.size() > 1 && (u[1] & 0x80) != 0;
    if (out.empty() || (sliceSeen && (prefix || firstSlice))) {
      out.emplace_back();
      sliceSeen = false;
    }
    out.back().push_back(u);
    if (isSlice(u)) sliceSeen = true;
  }
  return out;
}

struct Packet {
  Bytes payload;
  bool marker;
  uint32_t timestamp;
  size_t unit;      // index of its NAL unit in the whole stream
  int fragment;     // -1: the whole unit; else its FU-A fragment number
  bool lastFragment;
};

// Fragments carry at most `maxPayload` bytes of their unit.
inline std::vector<Packet> packetize(std::vector<std::vector<Bytes>> const& pics, size_t maxPayload,
                                     uint32_t ticksPerPicture = 6000) {
  std::vector<Packet> packets;
  size_t unitIndex = 0;
  for (size_t p = 0; p < pics.size(); ++p) {
    uint32_t ts = uint32_t(p) * ticksPerPicture;
    for (size_t n = 0; n < pics[p].size(); ++n, ++unitIndex) {
      Bytes const& u = pics[p][n];
      bool lastOfPicture = n + 1 == pics[p].size();
      if (u.size() <= maxPayload) {
        packets.push_back({u, lastOfPicture, ts, unitIndex, -1, true});
        continue;
      }
      uint8_t indicator = uint8_t((u[0] & 0xE0) | 28);
      int fragment = 0;
      for (size_t at = 1; at < u.size(); at += maxPayload, ++fragment) {
        size_t size = std::min(maxPayload, u.size() - at);
        bool first = at == 1, last = at + size == u.size();
        Bytes payload = {indicator, uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | (u[0] & 0x1F))};
        payload.insert(payload.end(), u.begin() + long(at), u.begin() + long(at + size));
        packets.push_back({payload, last && lastOfPicture, ts, unitIndex, fragment, last});
      }
    }
  }
  return packets;
}

}  // namespace h264packets
