#pragma once
// A buffer in which outgoing packets are built: bytes are enqueued at the
// current packet's end and may be inserted or read back at offsets within the
// packet. Writes beyond the buffer are cut to what fits. One thread at a time.

#include <cstdint>

class OutPacketBuffer {
 public:
  // The largest buffer any OutPacketBuffer allocates; a caller may lower it
  // around a construction (and restore it).
  static unsigned maxSize;

  // maxBufferSize 0: the buffer is maxSize bytes, rounded up to whole packets.
  OutPacketBuffer(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned maxBufferSize = 0);
  ~OutPacketBuffer();
  OutPacketBuffer(OutPacketBuffer const&) = delete;
  OutPacketBuffer& operator=(OutPacketBuffer const&) = delete;

  unsigned char* curPtr() const { return &fBuf[fPacketStart + fCurOffset]; }
  unsigned totalBytesAvailable() const { return fLimit - (fPacketStart + fCurOffset); }
  unsigned totalBufferSize() const { return fLimit; }
  unsigned char* packet() const { return &fBuf[fPacketStart]; }
  unsigned curPacketSize() const { return fCurOffset; }

  void increment(unsigned numBytes);

  void enqueue(unsigned char const* from, unsigned numBytes);
  void enqueueWord(uint32_t word);  // big-endian
  void insert(unsigned char const* from, unsigned numBytes, unsigned toPosition);
  void insertWord(uint32_t word, unsigned toPosition);
  void extract(unsigned char* to, unsigned numBytes, unsigned fromPosition) const;
  uint32_t extractWord(unsigned fromPosition) const;
  void skipBytes(unsigned numBytes);

  bool isPreferredSize() const { return fCurOffset >= fPreferred; }
  bool wouldOverflow(unsigned numBytes) const { return fCurOffset + numBytes > fMax; }
  unsigned numOverflowBytes(unsigned numBytes) const { return fCurOffset + numBytes - fMax; }
  bool isTooBigForAPacket(unsigned numBytes) const { return numBytes > fMax; }

  // Moves the packet start forward (e.g. past a sent packet) or back to 0.
  void adjustPacketStart(unsigned numBytes);
  void resetPacketStart();
  void resetOffset() { fCurOffset = 0; }

 private:
  unsigned fPacketStart;
  unsigned fCurOffset;
  unsigned fPreferred;
  unsigned fMax;
  unsigned fLimit;
  unsigned char* fBuf;
};
