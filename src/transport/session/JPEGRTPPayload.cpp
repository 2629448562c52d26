/*
 * Reads the JPEG header in front of an RTP payload and builds the JFIF-less JPEG header that the
 * scan data lacks. parse fills a Header with the frame's size, type and quantization details;
 * buildJPEGHeader turns it into the marker segments from SOI to SOS, with tables either computed
 * from q or taken from the packet. The Huffman tables are fixed, so they are written from
 * constants. Both functions signal unusable input by their return value, false or 0.
 */
#include "transport/session/JPEGRTPPayload.h"

#include "transport/framework/ByteOrder.h"

#include <cstring>

namespace {

// Baseline tables of ITU-T T.81 annex K, in natural (row) order.
constexpr uint8_t kLumaQuantizer[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaQuantizer[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural index of each zig-zag position.
constexpr uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Entry i is the number of codes that are i + 1 bits long. The 16 counts must add up to the number
// of values written after them: here 1 + 5 + 6 = 12, the size of kDcValues, and 162 for each AC
// table.
constexpr uint8_t kLumaDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kChromaDcBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kLumaAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kLumaAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kChromaAcBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChromaAcValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr size_t kMainHeaderSize = 8;
constexpr size_t kRestartHeaderSize = 4;
constexpr size_t kQuantizationHeaderSize = 4;

// Big-endian output into a fixed buffer. Bytes beyond the room are counted but not stored, so
// callers can write everything and check once at the end through size(), which is 0 after an
// overflow.
class Writer {
 public:
  Writer(uint8_t* out, size_t room) : out_(out), room_(room) {}
  void byte(uint8_t b) {
    if (pos_ < room_) out_[pos_] = b;
    ++pos_;
  }
  void word(unsigned w) {
    byte(static_cast<uint8_t>(w >> 8));
    byte(static_cast<uint8_t>(w));
  }
  void bytes(uint8_t const* p, size_t n) {
    for (size_t i = 0; i < n; ++i) byte(p[i]);
  }
  size_t size() const { return pos_ <= room_ ? pos_ : 0; }

 private:
  uint8_t* out_;
  size_t room_;
  size_t pos_ = 0;
};

void writeHuffmanTable(Writer& w, uint8_t classAndId, uint8_t const* bits, uint8_t const* values, size_t numValues) {
  w.word(0xFFC4);
  // The segment length counts its own two bytes, the class byte and the 16 counts, but not the
  // marker: 31 for a DC table, 181 for an AC table.
  w.word(static_cast<unsigned>(2 + 1 + 16 + numValues));
  w.byte(classAndId);
  w.bytes(bits, 16);
  w.bytes(values, numValues);
}

}  // namespace

// Fills 128 bytes at tables: 64 for luma, then 64 for chroma, both in zig-zag order as DQT stores
// them. q is clamped to 1..99 first, which also keeps the division below from dividing by zero.
void JPEGRTPPayload::makeQuantizationTables(uint8_t q, uint8_t* tables) {
  if (q < 1) q = 1;
  if (q > 99) q = 99;
  // A percentage applied to the base tables: q 25 gives 200, q 50 gives 100, q 75 gives 50.
  int factor = q < 50 ? 5000 / q : 200 - 2 * q;
  for (int i = 0; i < 64; ++i) {
    // Adding 50 rounds to the nearest integer. At q 75 the first luma entry is (16 * 50 + 50) /
    // 100 = 8. At q 99 the same entry comes to 0 and is raised to 1 below, since a quantizer step
    // can't be zero; low q values run past 255 and are cut to fit a byte.
    int luma = (kLumaQuantizer[kZigzag[i]] * factor + 50) / 100;
    int chroma = (kChromaQuantizer[kZigzag[i]] * factor + 50) / 100;
    tables[i] = static_cast<uint8_t>(luma < 1 ? 1 : (luma > 255 ? 255 : luma));
    tables[64 + i] = static_cast<uint8_t>(chroma < 1 ? 1 : (chroma > 255 ? 255 : chroma));
  }
}

bool JPEGRTPPayload::parse(uint8_t const* payload, size_t size, Header& header) {
  header = Header();
  if (size < kMainHeaderSize) return false;
  // A 24-bit offset: bytes 01 02 03 give 66051.
  header.fragmentOffset = (static_cast<unsigned>(payload[1]) << 16) | readBigEndian16(payload + 2);
  header.type = payload[4];
  header.q = payload[5];
  // Dimensions travel in units of 8 pixels, so 240 means 1920 and the largest size is 2040.
  header.width = payload[6] * 8u;
  header.height = payload[7] * 8u;
  size_t pos = kMainHeaderSize;

  // Types 0 and 1 (4:2:2 and 4:2:0) and their restart-marker forms 64 and 65.
  if ((header.type & ~0x41u) != 0) return false;
  // What passes is 1 to 99, where the tables are computed, and 128 to 255, where they come from
  // the packet.
  if (header.q == 0 || (header.q >= 100 && header.q < 128)) return false;
  if (header.width == 0 || header.height == 0) return false;

  // Only the first two of the four bytes are used, as the interval; the other two are skipped.
  if (header.type & 0x40) {
    if (size - pos < kRestartHeaderSize) return false;
    header.restartInterval = readBigEndian16(payload + pos);
    pos += kRestartHeaderSize;
  }
  // Tables are looked for only in the fragment at offset 0; in later ones the scan data follows
  // the main and restart headers directly.
  if (header.q >= 128 && header.fragmentOffset == 0) {
    if (size - pos < kQuantizationHeaderSize) return false;
    header.precision = payload[pos + 1];
    header.qtablesLength = readBigEndian16(payload + pos + 2);
    pos += kQuantizationHeaderSize;
    if (header.qtablesLength > size - pos) return false;
    // Points into the payload without copying, so the payload must stay in place until
    // buildJPEGHeader has used the header.
    header.qtables = payload + pos;
    pos += header.qtablesLength;
  }
  header.headerSize = static_cast<unsigned>(pos);
  return true;
}

size_t JPEGRTPPayload::buildJPEGHeader(Header const& header, uint8_t* out, size_t room) {
  uint8_t defaults[128];
  uint8_t const* tables = header.qtables;
  unsigned tableSizes[2] = {0, 0};
  unsigned numTables = 0;
  if (header.q < 128) {
    makeQuantizationTables(header.q, defaults);
    tables = defaults;
    tableSizes[0] = tableSizes[1] = 64;
    numTables = 2;
  } else {
    // In-band tables: 64 bytes each, 128 when its precision bit is set.
    unsigned used = 0;
    while (numTables < 2 && used < header.qtablesLength) {
      // Bit 0 of precision belongs to the first table, bit 1 to the second. With precision 1 and
      // 192 bytes, the sizes are 128 and 64. A length of 100 fails, as 36 bytes are left for a
      // second table of 64.
      unsigned tableSize = (header.precision >> numTables) & 1 ? 128 : 64;
      if (tableSize > header.qtablesLength - used) return 0;
      tableSizes[numTables++] = tableSize;
      used += tableSize;
    }
    if (numTables == 0) return 0;  // tables announced as sent earlier: nothing to build from
  }

  Writer w(out, room);
  w.word(0xFFD8);  // SOI
  bool extended = false;
  uint8_t const* table = tables;
  for (unsigned i = 0; i < numTables; ++i) {
    bool wide = tableSizes[i] == 128;
    extended = extended || wide;
    w.word(0xFFDB);  // DQT
    w.word(2 + 1 + tableSizes[i]);
    w.byte(static_cast<uint8_t>((wide ? 0x10 : 0x00) | i));
    w.bytes(table, tableSizes[i]);
    table += tableSizes[i];
  }
  if (header.restartInterval != 0) {
    w.word(0xFFDD);  // DRI
    w.word(4);
    w.word(header.restartInterval);
  }
  // With a single in-band table, the chroma components share table 0 with luma; naming table 1
  // would refer to one never defined.
  uint8_t chromaTable = numTables > 1 ? 1 : 0;
  // Baseline frames (SOF0) allow only 8-bit quantizer tables, so one 16-bit table is enough to
  // require SOF1.
  w.word(extended ? 0xFFC1 : 0xFFC0);  // SOF
  w.word(17);
  w.byte(8);
  w.word(header.height);
  w.word(header.width);
  w.byte(3);
  w.byte(1);
  // Sampling factors, horizontal in the high nibble: luma is 2 by 2 for types 1 and 65 and 2 by 1
  // for 0 and 64, against 1 by 1 for both chroma components.
  w.byte((header.type & 1) ? 0x22 : 0x21);  // 4:2:0 or 4:2:2
  w.byte(0);
  w.byte(2);
  w.byte(0x11);
  w.byte(chromaTable);
  w.byte(3);
  w.byte(0x11);
  w.byte(chromaTable);
  // The high nibble of the second argument is the class, 0 for DC and 1 for AC, and the low nibble
  // is the table id that the scan header refers to.
  writeHuffmanTable(w, 0x00, kLumaDcBits, kDcValues, sizeof kDcValues);
  writeHuffmanTable(w, 0x10, kLumaAcBits, kLumaAcValues, sizeof kLumaAcValues);
  writeHuffmanTable(w, 0x01, kChromaDcBits, kDcValues, sizeof kDcValues);
  writeHuffmanTable(w, 0x11, kChromaAcBits, kChromaAcValues, sizeof kChromaAcValues);
  w.word(0xFFDA);  // SOS
  w.word(12);
  w.byte(3);
  w.byte(1);
  w.byte(0x00);
  w.byte(2);
  w.byte(0x11);
  w.byte(3);
  w.byte(0x11);
  // The scan covers coefficients 0 to 63 with no successive approximation, as a sequential JPEG
  // requires.
  w.byte(0);
  w.byte(63);
  w.byte(0);
  // Two 64-byte tables without a restart interval make 605 bytes, and DRI adds 6; a smaller room
  // yields 0.
  return w.size();
}
