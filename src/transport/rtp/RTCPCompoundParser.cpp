/*
 * Walks the packets joined in one RTCP datagram and hands their contents to the handler in order.
 * Lengths are checked before the bytes are read, and a bad one ends the walk. Handler calls happen
 * along the way, so earlier parts have already been acted on when a later one proves malformed;
 * only wholePacketValid tells that the end was reached. A handler that returns false stops the
 * walk.
 */
#include "transport/rtp/RTCPCompoundParser.h"

#include "transport/framework/ByteOrder.h"
namespace {

uint32_t readWord(uint8_t const* p) { return readBigEndian32(p); }

// The two report types differ only in their lowest bit, which the first check in parse masks off
// to accept either.
constexpr unsigned RTCP_PT_SR = 200;
constexpr unsigned RTCP_PT_RR = 201;
constexpr unsigned RTCP_PT_BYE = 203;
constexpr unsigned RTCP_PT_APP = 204;
constexpr unsigned REPORT_BLOCK_SIZE = 24;

}  // namespace

RTCPCompoundParser::Result RTCPCompoundParser::parse(uint8_t const* packet, unsigned packetSize,
                                                     Handler& handler) {
  Result result{false, false, PACKET_UNKNOWN_TYPE, 0, 0};
  // Version 2, no padding, and a sender or receiver report first.
  if (packetSize < 4 || (readWord(packet) & 0xE0FE0000u) != (0x80000000u | (RTCP_PT_SR << 16)))
    return result;

  uint8_t const* p = packet;
  unsigned remaining = packetSize;
  while (true) {
    uint32_t header = readWord(p);
    p += 4;
    remaining -= 4;
    unsigned length = 4 * (header & 0xFFFF);
    // At least 4 bytes are needed for the SSRC read below, which also keeps bodySize from
    // wrapping.
    if (length > remaining || length < 4) return result;
    unsigned reportCount = (header >> 24) & 0x1F;
    unsigned payloadType = (header >> 16) & 0xFF;
    uint32_t senderSSRC = readWord(p);
    result.reportSenderSSRC = senderSSRC;
    uint8_t const* body = p + 4;
    unsigned bodySize = length - 4;

    switch (payloadType) {
      case RTCP_PT_SR:
      case RTCP_PT_RR: {
        if (payloadType == RTCP_PT_SR) {
          if (bodySize < 20) return result;
          SenderReport report{senderSSRC,          readWord(body),      readWord(body + 4),
                              readWord(body + 8),  readWord(body + 12), readWord(body + 16)};
          if (!handler.onSenderReport(report)) {
            result.stopped = true;
            return result;
          }
          // A sender report of 48 bytes after its first word has a 44-byte body; without these 20,
          // the 24 left hold one report block.
          body += 20;
          bodySize -= 20;
        }
        if (reportCount * REPORT_BLOCK_SIZE > bodySize) return result;
        if (reportCount > 0 && !handler.onReportBlocks(senderSSRC, body, reportCount)) {
          result.stopped = true;
          return result;
        }
        if (payloadType == RTCP_PT_RR && !handler.onReceiverReport(senderSSRC)) {
          result.stopped = true;
          return result;
        }
        // The last type set wins: a report followed by a BYE ends as PACKET_BYE.
        result.typeOfPacket = PACKET_RTCP_REPORT;
        break;
      }
      case RTCP_PT_BYE:
        if (!handler.onBye(senderSSRC)) {
          result.stopped = true;
          return result;
        }
        result.typeOfPacket = PACKET_BYE;
        break;
      case RTCP_PT_APP:
        // An APP packet too short for a name is passed over, not treated as malformed.
        if (bodySize >= 4) {
          char name[5] = {char(body[0]), char(body[1]), char(body[2]), char(body[3]), '\0'};
          if (!handler.onApp(senderSSRC, name)) {
            result.stopped = true;
            return result;
          }
        }
        result.typeOfPacket = PACKET_UNKNOWN_TYPE;
        break;
      default:
        break;  // e.g. source descriptions: nothing to take from them
    }
    ++result.numSubPackets;

    // Moves by the stated length, whatever part of the body was used.
    p += length;
    remaining -= length;
    if (remaining == 0) {
      result.wholePacketValid = true;
      return result;
    }
    if (remaining < 4 || (readWord(p) & 0xC0000000u) != 0x80000000u) return result;
  }
}
