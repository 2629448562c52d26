#pragma once
// Blocking reads and writes on the TCP connection that carries both RTSP
// messages and interleaved RTP/RTCP frames. Writes from any thread go out
// whole under the connection's write lock, so an interleaved frame and an
// RTSP request written from another thread never mix on the wire; a write
// that the peer does not take within its time-out fails.
// Reads: called on the session's loop thread. Writes: any thread.

#include <cstdint>
#include <mutex>

class StreamSocketIO {
public:
  // Reads exactly 'size' bytes within timeoutMicroseconds for the whole read.
  // False when the peer closed, the read failed or the time ran out.
  static bool readExactly(int socketNum, uint8_t* buffer, unsigned size,
                          int64_t timeoutMicroseconds);
  // Reads and throws away exactly 'size' bytes (same rules as readExactly).
  static bool skipExactly(int socketNum, unsigned size, int64_t timeoutMicroseconds);

  // The lock every writer of this connection holds while it writes: one per
  // socket number, so writers of different connections never wait on each
  // other.
  static std::mutex& writeLock(int socketNum);

  // Writes the whole buffer under the connection's write lock, looping on
  // short writes. False when the connection failed, took nothing for
  // timeoutMicroseconds, or cancelFd (when not negative) became readable
  // while it waited for room (errno ECANCELED).
  static bool sendAll(int socketNum, void const* data, unsigned size,
                      int64_t timeoutMicroseconds = TIMEOUT_MICROSECONDS, int cancelFd = -1);
  // The descriptor whose readability ends the waits of interleaved frame
  // writes on this connection (the RTSP client's cancellation), or -1. Set
  // once the connection is open and cleared before it is closed; clearing
  // waits for a write in progress.
  static void setCancelFd(int socketNum, int cancelFd);

  // Writes '$', the channel id, the 16-bit big-endian size and the packet
  // as one piece under the write lock, waiting for room until the time-out
  // or the connection's cancellation (setCancelFd). Packets over 65535
  // bytes are refused.
  static bool sendInterleavedFrame(int socketNum, uint8_t channelId, uint8_t const* packet,
                                   unsigned packetSize,
                                   int64_t timeoutMicroseconds = TIMEOUT_MICROSECONDS);

  // Reads and writes wait at most this long (16 seconds).
  static constexpr int64_t TIMEOUT_MICROSECONDS = 16 * 1000000LL;
};
