#pragma once
// One received RTP packet in the reorder buffer, and the frames enclosed in
// it. Codec sources derive their own packet classes to find the frames of
// their payload format (nextEnclosedFrameSize, getNextEnclosedFrameParameters).
// Called only on the session's loop thread.

#include <cstdint>
#include <sys/time.h>

class RTPInterface;

class BufferedPacket {
public:
  BufferedPacket();
  virtual ~BufferedPacket();  // deletes the packets linked after it
  virtual void reset();       // head, tail and use count to 0; forgets the noted header
  // Size of the frame that starts at framePtr; by default all the data.
  virtual unsigned nextEnclosedFrameSize(unsigned char*& framePtr, unsigned dataSize);
  // May move framePtr past a per-frame header; by default the size from
  // nextEnclosedFrameSize and a duration of 0.
  virtual void getNextEnclosedFrameParameters(unsigned char*& framePtr, unsigned dataSize,
                                              unsigned& frameSize,
                                              unsigned& frameDurationInMicroseconds);
  BufferedPacket(BufferedPacket const&) = delete;
  BufferedPacket& operator=(BufferedPacket const&) = delete;

  static constexpr unsigned PACKET_SIZE = 10000;

  bool hasUsableData() const { return fTail > fHead; }
  unsigned useCount() const { return fUseCount; }

  // Reads one packet (after a reset); false when the read fails.
  bool fillInData(RTPInterface& rtpInterface);
  void assignMiscParams(uint16_t rtpSeqNo, uint32_t rtpTimestamp,
                        struct timeval presentationTime, bool hasBeenSyncedUsingRTCP,
                        bool rtpMarkerBit, struct timeval timeReceived);
  void skip(unsigned numBytes);           // from the front, never past the end
  void removePadding(unsigned numBytes);  // from the end, never before the front
  void appendData(unsigned char const* newData, unsigned numBytes);
  // Copies the next enclosed frame into 'to' (at most toSize bytes) and moves
  // past it; hands back the packet's RTP fields for that frame.
  void use(unsigned char* to, unsigned toSize, unsigned& bytesUsed, unsigned& bytesTruncated,
           uint16_t& rtpSeqNo, uint32_t& rtpTimestamp, struct timeval& presentationTime,
           bool& hasBeenSyncedUsingRTCP, bool& rtpMarkerBit);

  BufferedPacket*& nextPacket() { return fNextPacket; }

  // What the source's payload-header handling found, kept with the packet
  // so that a packet left waiting (while the unit before it is delivered)
  // is not parsed twice: the payload header's size and whether the packet
  // begins and completes a frame. A new read clears it.
  void noteHeader(unsigned specialHeaderSize, bool beginsFrame, bool completesFrame);
  bool headerNoted() const { return fHeaderNoted; }
  unsigned specialHeaderSize() const { return fSpecialHeaderSize; }
  bool beginsFrame() const { return fBeginsFrame; }
  bool completesFrame() const { return fCompletesFrame; }

  uint16_t rtpSeqNo() const { return fRTPSeqNo; }
  uint32_t rtpTimestamp() const { return fRTPTimestamp; }
  struct timeval const& presentationTime() const { return fPresentationTime; }
  bool hasBeenSynchronizedUsingRTCP() const { return fHasBeenSyncedUsingRTCP; }
  bool rtpMarkerBit() const { return fRTPMarkerBit; }
  struct timeval const& timeReceived() const { return fTimeReceived; }

  unsigned char* data() const { return &fBuf[fHead]; }
  unsigned dataSize() const { return fTail - fHead; }
  // Bytes read into the packet so far; a payload format may still move its end.
  unsigned bytesRead() const { return fTail; }
  // What a reordering buffer counted for the packet when it stored it, so
  // that it takes back the same amount however the packet changed since.
  unsigned& storedBytes() { return fStoredBytes; }

protected:
  unsigned fPacketSize;
  unsigned char* fBuf;
  unsigned fHead = 0;
  unsigned fTail = 0;
  unsigned fStoredBytes = 0;

private:
  BufferedPacket* fNextPacket = nullptr;
  unsigned fUseCount = 0;
  uint16_t fRTPSeqNo = 0;
  uint32_t fRTPTimestamp = 0;
  struct timeval fPresentationTime = {0, 0};
  bool fHasBeenSyncedUsingRTCP = false;
  bool fRTPMarkerBit = false;
  struct timeval fTimeReceived = {0, 0};
  bool fHeaderNoted = false;
  unsigned fSpecialHeaderSize = 0;
  bool fBeginsFrame = false;
  bool fCompletesFrame = false;
};
