#pragma once
// RTP source for MPEG-1 and MPEG-2 video (RFC 2250): strips the video-specific
// header (and the MPEG-2 extension) and hands over one picture per frame,
// with the sequence and GOP headers in front of it. Payloaders differ in
// how they mark pictures: some put several pictures in one packet, some
// set the marker bit only at the end of such a group, some not at all. So
// a picture ends where the next one begins (a sequence, GOP or picture
// start code after the picture's own), or with a packet that has the
// marker bit; a frame that only the next packet shows complete ends with
// a zero byte (stuffing). Pictures that share a time stamp follow one
// another by the picture duration of the sequence header. A start code
// split between two packets is put together again.
// Session loop thread only.

#include <cstdint>

#include "transport/rtp/MultiFramedRTPSource.h"

class MPEG1or2VideoRTPSource : public MultiFramedRTPSource {
 public:
  static MPEG1or2VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                           unsigned char rtpPayloadFormat = 32,
                                           unsigned rtpTimestampFrequency = 90000);

 protected:
  MPEG1or2VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                         unsigned rtpTimestampFrequency);
  ~MPEG1or2VideoRTPSource() override;

  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

 private:
  friend class MPEG1or2VideoBufferedPacket;
  // Size of the next piece of the current packet that belongs to one
  // picture, from data on; sets the frame flags for it (and for the piece
  // after it) and the picture duration to advance the time by.
  unsigned nextPiece(unsigned char const* data, unsigned size, unsigned& durationInMicroseconds);

  bool fPictureInFrame = false;     // the frame being assembled holds a picture header
  bool fCloseFrameFirst = false;    // the current packet begins the next picture
  bool fHaveScanned = false;
  uint16_t fLastScannedSeqNo = 0;   // packet the frame state above belongs to
  uint16_t fCurSeqNo = 0;
  bool fCurMarker = false;
  unsigned fPictureDuration = 0;    // microseconds, from the last sequence header
  uint32_t fGroupTimestamp = 0;     // RTP time stamp of the packets in hand
  int64_t fPictureTimeUs = -1;      // presentation time of the picture being assembled
  int64_t fNewGroupTimeUs = -1;     // the current packet's own time, when it closes an older frame
  uint8_t fCarry[3] = {0, 0, 0};    // end of the last packet that may begin a start code
  unsigned fCarrySize = 0;
  bool fCarryPending = false;       // the held-back bytes are still in the current packet
};
