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
  // every frame (H.264 FU-A): a fragment with no frame begun is dropped up
  // to the next frame's start, and a frame that begins while another lacks
  // its end replaces it.
  bool fFragmentsMarkBothEnds = false;

  void doGetNextFrame() override;
  void doStopGettingFrames() override;

private:
  void reset();
  void doGetNextFrame1();
  void completeFrame();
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
  bool fDropRestOfTruncatedFrame = false;
  unsigned char* fSavedTo = nullptr;
  unsigned fSavedMaxSize = 0;
  unsigned fNumBadPacketsDropped = 0;
  ReorderingPacketBuffer* fReorderingBuffer;
};
