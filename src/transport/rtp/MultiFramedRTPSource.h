#pragma once
// An RTP source that assembles the frames a sink asks for from one or more
// packets (or several frames from one packet), after checking each RTP
// header and putting the packets back in order. Codec sources derive from
// it and handle their payload headers in processSpecialHeader, setting
// fCurrentPacketBeginsFrame / fCurrentPacketCompletesFrame.
// Called only on the session's loop thread.

#include <cstdint>

#include "transport/rtp/RTPSource.h"

class BufferedPacket;
class BufferedPacketFactory;
class ReorderingPacketBuffer;

class MultiFramedRTPSource : public RTPSource {
public:
  // Checked fields of one RTP header; the payload lies between payloadOffset
  // and payloadOffset + payloadSize of the packet.
  struct RTPHeader {
    uint32_t rtpHdr;
    uint32_t timestamp;
    uint32_t SSRC;
    uint16_t seqNo;
    bool markerBit;
    unsigned char payloadType;
    unsigned payloadOffset;
    unsigned payloadSize;
  };
  // Checks version, CSRC list, extension and padding against the bytes
  // there. False for a packet that has to be dropped.
  static bool parseRTPHeader(unsigned char const* packet, unsigned packetSize,
                             RTPHeader& header);

  void setPacketReorderingThresholdTime(unsigned uSeconds) override;

  // Packets dropped because their header or payload header was bad.
  unsigned numBadPacketsDropped() const { return fNumBadPacketsDropped; }
  // Packets dropped because another sender (SSRC) was held.
  uint64_t otherSenderPackets() const { return fOtherSenderPackets; }

protected:
  // Takes the packet factory (a plain one when null).
  MultiFramedRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                       unsigned rtpTimestampFrequency,
                       BufferedPacketFactory* packetFactory = nullptr);
  ~MultiFramedRTPSource() override;

  // The payload header of a packet that no frame has been taken from yet:
  // its size (skipped before the frame data), and whether the packet begins
  // and completes a frame. False drops the packet.
  virtual bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize);
  virtual bool packetIsUsableInJitterCalculation(unsigned char* packet, unsigned packetSize);

  bool fCurrentPacketBeginsFrame = true;
  bool fCurrentPacketCompletesFrame = true;
  // Set by sources whose payload marks the first and the last fragment of
  // every frame (H.264 FU-A). Their frames are units a decoder can conceal,
  // so a frame that lost a packet still goes on, marked damaged: after a
  // gap inside it, it ends before the gap (what follows a gap cannot be
  // decoded) yet still at its own last fragment; without its end it ends
  // where the next frame begins or the time stamp changes. Without its
  // start (the unit's header) nothing of it can be decoded: it is counted
  // as damaged and gives no frame. Other sources forget a frame that lost
  // a packet.
  bool fFragmentsMarkBothEnds = false;

  void doGetNextFrame() override;
  void doStopGettingFrames() override;

private:
  void reset();
  void doGetNextFrame1();
  static void networkReadHandler(void* source, int mask);
  void networkReadHandler1();
  // False when nothing was there to read.
  bool readOnePacket();
  static constexpr unsigned MAX_DATAGRAMS_PER_READ = 8;
  static void afterGettingTask(void* source);
  // Counts a packet dropped for a bad payload header and tells the
  // environment, rate-limited.
  void dropBadPacket(char const* why);
  static constexpr int64_t BAD_PACKET_REPORT_INTERVAL_US = 5000000;
  int64_t fBadPacketToldAtUs = -1;  // monotonic; -1 before the first report
  unsigned fBadPacketsUntold = 0;

  bool fAreDoingNetworkReads = false;
  bool fNeedDelivery = false;
  bool fPacketLossInFragmentedFrame = false;
  bool fPreviousFrameCompleted = true;
  // A packet was dropped for its payload header: the next one comes after a loss.
  bool fLossPending = false;
  unsigned char* fSavedTo = nullptr;
  unsigned fSavedMaxSize = 0;
  unsigned fNumBadPacketsDropped = 0;

  // The frame being gathered for the current request.
  struct Unit {
    bool inProgress = false;
    uint32_t timestamp = 0;
    bool damaged = false;
    // Its remaining packets are taken without their bytes, up to its end.
    bool skipRest = false;
    // Skipped for want of room: their bytes count as truncated.
    bool cutForRoom = false;
    unsigned truncatedBytes = 0;
  } fUnit;
  // Completes the request with the frame gathered so far, as ended by a
  // packet with `marker`; true when the caller must return at once (the
  // completion ran, and may have deleted this source).
  bool deliverUnit(bool marker);
  // Makes room for `bytes` more in the request's buffer, when the requester can.
  void growForRoom(unsigned bytes);
  void tellDamage();
  static constexpr int64_t DAMAGE_REPORT_INTERVAL_US = 1000000;
  int64_t fDamageToldAtUs = -1;
  uint64_t fDamagedUntold = 0;
  bool fHaveDamagedTimestamp = false;
  uint32_t fLastDamagedTimestamp = 0;

  // One sender's packets are taken at a time: another SSRC on the channel
  // (a relay sending the stream twice) is dropped while the one held keeps
  // sending, and taken over once the held one has been quiet that long.
  bool acceptSender(uint32_t ssrc);
  static constexpr int64_t SENDER_QUIET_US = 1000000;
  bool fHaveSender = false;
  uint32_t fSender = 0;
  int64_t fSenderSeenAtUs = 0;
  bool fOtherSenderTold = false;
  uint64_t fOtherSenderPackets = 0;

  ReorderingPacketBuffer* fReorderingBuffer;
};
