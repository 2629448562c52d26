#pragma once
// RTP payload format for JPEG (RFC 2435), receiving side. The packets carry
// only the entropy-coded scan; the first fragment's main, restart and
// quantization-table headers hold what is needed to write the JPEG header
// (SOI to SOS) in front of it again. Pure functions over a byte range;
// JPEGVideoRTPSource calls them. Called from any thread.

#include <cstddef>
#include <cstdint>

class JPEGRTPPayload {
 public:
  struct Header {
    unsigned fragmentOffset = 0;
    uint8_t type = 0;
    uint8_t q = 0;
    unsigned width = 0;   // pixels
    unsigned height = 0;
    unsigned restartInterval = 0;       // 0: no restart markers
    uint8_t const* qtables = nullptr;   // in-band tables of the first fragment
    unsigned qtablesLength = 0;
    uint8_t precision = 0;              // bit i set: table i has 16-bit entries
    unsigned headerSize = 0;            // bytes before the scan data
  };

  // Largest header buildJPEGHeader writes (two 16-bit tables, restart
  // interval, the four standard Huffman tables).
  static constexpr size_t kMaxJPEGHeaderSize = 1024;

  // Reads the RTP/JPEG headers. False when they do not fit the payload or
  // name a type or quality this receiver cannot rebuild a header for.
  static bool parse(uint8_t const* payload, size_t size, Header& header);

  // Writes the JPEG header for a first fragment into out; returns its size,
  // 0 when the header cannot be built (no usable tables, no room).
  static size_t buildJPEGHeader(Header const& header, uint8_t* out, size_t room);

  // The two tables (luminance, chrominance; 64 bytes each, zig-zag order)
  // that quality factor q (1..99) stands for.
  static void makeQuantizationTables(uint8_t q, uint8_t* tables);
};
