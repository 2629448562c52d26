#pragma once
// Walks one received RTCP compound packet sub-packet by sub-packet and tells
// a handler what it finds. Every length is checked against the bytes that
// are there; a bad length ends the walk at that sub-packet (what was handled
// before it stays handled).
// A plain function over a byte range; called on the session's loop thread.

#include <cstdint>

class RTCPCompoundParser {
public:
  enum PacketType { PACKET_UNKNOWN_TYPE = 0, PACKET_RTCP_REPORT = 2, PACKET_BYE = 3 };

  struct SenderReport {
    uint32_t SSRC;
    uint32_t ntpTimestampMSW, ntpTimestampLSW;
    uint32_t rtpTimestamp;
    uint32_t packetCount, octetCount;
  };

  class Handler {
  public:
    virtual ~Handler() = default;
    // Each returns false to end the walk at once (the receiver went away).
    virtual bool onSenderReport(SenderReport const& report) = 0;
    // The report blocks (24 bytes each) of a sender or receiver report.
    virtual bool onReportBlocks(uint32_t senderSSRC, uint8_t const* blocks, unsigned numBlocks) = 0;
    virtual bool onReceiverReport(uint32_t senderSSRC) = 0;
    virtual bool onBye(uint32_t senderSSRC) = 0;
    // name: the four name bytes followed by a zero byte.
    virtual bool onApp(uint32_t senderSSRC, char const* name) = 0;
  };

  struct Result {
    bool wholePacketValid;      // every sub-packet was well formed
    bool stopped;               // a handler ended the walk
    int typeOfPacket;           // PacketType of the last sub-packet that set one
    uint32_t reportSenderSSRC;  // SSRC of the last sub-packet
    unsigned numSubPackets;     // sub-packets handled
  };

  // A packet that does not begin with a sender or receiver report is
  // ignored as a whole (no handler call).
  static Result parse(uint8_t const* packet, unsigned packetSize, Handler& handler);
};
