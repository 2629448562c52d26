#pragma once
// Base of every RTP payload source of a receiving session: owns the RTP
// interface that reads the packets and the per-SSRC reception statistics
// that map RTP timestamps to presentation times.
// Called only on the session's loop thread.

#include <cstdint>

#include "transport/framework/FramedSource.h"
#include "transport/rtp/RTPInterface.h"
#include "transport/rtp/RTPReceptionStatsDB.h"

class Groupsock;

class RTPSource : public FramedSource {
public:
  static bool lookupByName(UsageEnvironment& env, char const* sourceName,
                           RTPSource*& resultSource);

  // The marker bit of the packet that gave the frame just delivered, given
  // with the packet's last frame only.
  bool curPacketMarkerBit() const { return fCurPacketMarkerBit; }
  // The RTP timestamp of the packet that gave the frame just delivered.
  uint32_t curPacketRTPTimestamp() const { return fCurPacketRTPTimestamp; }
  unsigned char rtpPayloadFormat() const { return fRTPPayloadFormat; }
  unsigned timestampFrequency() const { return fTimestampFrequency; }
  uint32_t SSRC() const { return fSSRC; }
  uint32_t lastReceivedSSRC() const { return fLastReceivedSSRC; }
  RTPReceptionStatsDB& receptionStatsDB() const { return *fReceptionStatsDB; }
  // The frame just delivered is not whole (a packet of it was lost, or it
  // was cut to the buffer): it goes on as it is, for the decoder to conceal.
  bool curFrameIsDamaged() const { return fCurFrameIsDamaged; }
  // Since the start: packets found missing from the numbering, units that
  // lost some of their bytes (delivered damaged, or not at all when their
  // start was lost), and the pictures (RTP timestamps) they belong to.
  uint64_t packetsLost() const { return fPacketsLost; }
  uint64_t damagedFrames() const { return fDamagedFrames; }
  uint64_t damagedPictures() const { return fDamagedPictures; }

  void getAttributes() const override;
  bool isRTPSource() const override;
  // Whether the frame just delivered has a time corrected by an RTCP
  // sender report.
  virtual bool hasBeenSynchronizedUsingRTCP();
  virtual void setPacketReorderingThresholdTime(unsigned uSeconds) = 0;

  // Moves the source onto an interleaved channel of the RTSP connection.
  void setStreamSocket(int sockNum, unsigned char streamChannelId) {
    fRTPInterface.setStreamSocket(sockNum, streamChannelId);
  }
  void setAuxilliaryReadHandler(AuxHandlerFunc* handlerFunc, void* handlerClientData) {
    fRTPInterface.setAuxilliaryReadHandler(handlerFunc, handlerClientData);
  }

  Groupsock* RTPgs() const { return fRTPInterface.gs(); }
  RTPInterface& rtpInterface() { return fRTPInterface; }

protected:
  RTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
            uint32_t rtpTimestampFrequency);
  ~RTPSource() override;

  RTPInterface fRTPInterface;
  bool fCurPacketHasBeenSynchronizedUsingRTCP = false;
  uint32_t fLastReceivedSSRC = 0;
  bool fCurPacketMarkerBit = false;
  uint32_t fCurPacketRTPTimestamp = 0;
  bool fCurFrameIsDamaged = false;
  uint64_t fPacketsLost = 0;
  uint64_t fDamagedFrames = 0;
  uint64_t fDamagedPictures = 0;

private:
  unsigned char fRTPPayloadFormat;
  unsigned fTimestampFrequency;
  uint32_t fSSRC;
  RTPReceptionStatsDB* fReceptionStatsDB;
};
