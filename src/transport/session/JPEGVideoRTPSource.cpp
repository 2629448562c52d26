/*
 * Turns RTP/JPEG packets into pieces of JPEG images. The constructor gives the base class a
 * factory for packets whose headers can be swapped in place; processSpecialHeader parses a packet,
 * puts a rebuilt JPEG header before a first fragment's scan and sees to the end marker on the
 * marker-bit packet. In-band tables and the last scan byte carry over from packet to packet, so
 * the result depends on their order.
 */
#include "transport/session/JPEGVideoRTPSource.h"

#include <cstring>

#include "transport/session/JPEGRTPPayload.h"
#include "transport/rtp/BufferedPacket.h"
#include "transport/rtp/BufferedPacketFactory.h"

namespace {

// A packet that can take the rebuilt JPEG header in place of its RTP/JPEG
// headers, and an end-of-image marker after its data.
class JPEGBufferedPacket : public BufferedPacket {
 public:
  // Replaces the first headerSize bytes of the data with the header.
  bool replaceHeaders(unsigned headerSize, uint8_t const* header, unsigned length) {
    unsigned scanStart = fHead + headerSize;
    unsigned scanSize = fTail - scanStart;
    // Checked before anything moves, so a refusal leaves the packet as it was. The scan must move
    // before the header is copied, or a longer header would overwrite its start: with 8 bytes
    // replaced by 600, the scan shifts up by 592.
    if (fHead + length + scanSize > fPacketSize) return false;
    std::memmove(fBuf + fHead + length, fBuf + scanStart, scanSize);
    std::memcpy(fBuf + fHead, header, length);
    fTail = fHead + length + scanSize;
    return true;
  }
  bool roomFor(unsigned bytes) const { return fTail + bytes <= fPacketSize; }
};

class JPEGBufferedPacketFactory : public BufferedPacketFactory {
 public:
  BufferedPacket* createNewPacket(MultiFramedRTPSource*) override { return new JPEGBufferedPacket; }
};

constexpr uint8_t kEndOfImage[2] = {0xFF, 0xD9};

}  // namespace

JPEGVideoRTPSource* JPEGVideoRTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                                  unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency) {
  return new JPEGVideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

JPEGVideoRTPSource::JPEGVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                       unsigned rtpTimestampFrequency)
    : MultiFramedRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, new JPEGBufferedPacketFactory) {}

JPEGVideoRTPSource::~JPEGVideoRTPSource() = default;

bool JPEGVideoRTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
  // Holds because the constructor's factory creates only this packet type.
  JPEGBufferedPacket* jpegPacket = static_cast<JPEGBufferedPacket*>(packet);
  JPEGRTPPayload::Header header;
  if (!JPEGRTPPayload::parse(packet->data(), packet->dataSize(), header)) return false;
  unsigned scanSize = packet->dataSize() - header.headerSize;

  // Trailing bytes of the scan, with what the previous fragment ended with.
  uint8_t last = scanSize > 0 ? packet->data()[packet->dataSize() - 1] : 0;
  // An end marker may be split over two fragments: a lone D9 after a fragment ending in FF still
  // counts.
  uint8_t beforeLast = scanSize > 1 ? packet->data()[packet->dataSize() - 2]
                                    : (scanSize == 1 ? fPreviousLastByte : 0);
  if (scanSize == 0 && header.fragmentOffset != 0) {
    last = fPreviousLastByte;
  }

  if (header.fragmentOffset == 0 && header.q >= 128) {
    // Q 130 uses slot 2. The bytes are copied because header.qtables points into the packet.
    InBandTables& kept = fTablesByQ[header.q - 128];
    if (header.qtablesLength > 0) {
      kept.bytes.assign(header.qtables, header.qtables + header.qtablesLength);
      kept.precision = header.precision;
    } else if (!kept.bytes.empty()) {
      header.qtables = kept.bytes.data();
      header.qtablesLength = static_cast<unsigned>(kept.bytes.size());
      header.precision = kept.precision;
    }
  }
  if (header.fragmentOffset == 0) {
    // Built outside the packet, since header.qtables may point at the very bytes replaceHeaders
    // overwrites.
    uint8_t jpegHeader[JPEGRTPPayload::kMaxJPEGHeaderSize];
    size_t length = JPEGRTPPayload::buildJPEGHeader(header, jpegHeader, sizeof jpegHeader);
    if (length == 0) return false;
    if (!jpegPacket->replaceHeaders(header.headerSize, jpegHeader, static_cast<unsigned>(length))) return false;
    // Nothing to skip: the new header is frame data.
    resultSpecialHeaderSize = 0;
  } else {
    resultSpecialHeaderSize = header.headerSize;
  }
  fCurrentPacketBeginsFrame = header.fragmentOffset == 0;
  fCurrentPacketCompletesFrame = packet->rtpMarkerBit();

  if (fCurrentPacketCompletesFrame && !(beforeLast == 0xFF && last == 0xD9)) {
    if (!jpegPacket->roomFor(sizeof kEndOfImage)) return false;
    packet->appendData(kEndOfImage, sizeof kEndOfImage);
  }
  if (scanSize > 0) fPreviousLastByte = last;
  return true;
}
