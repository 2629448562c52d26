#pragma once
// One TCP connection that carries interleaved RTP/RTCP channels: reads the
// framing and hands each frame's body to the RTPInterface registered for
// its channel. Kept per environment in the framework's socket table, from
// the first registered channel until the last one is removed.
//
// The read never waits for bytes that have not come: the scan for '$', the
// header and the body keep their state here, and each call takes what is
// waiting and returns to the loop. Bytes that are no frame (RTSP answers
// left unread) are passed over. Only a started frame has a time limit: one
// not complete 16 seconds after its '$' counts as a failed connection.
// Called only on the session's loop thread.

#include <cstdint>
#include <sys/types.h>

#include "transport/eventloop/TaskScheduler.h"

class RTPInterface;
class UsageEnvironment;

class SocketDescriptor {
public:
  // The descriptor of a connection in the environment's table (created
  // when asked and absent); null when absent and not to be created.
  static SocketDescriptor* lookup(UsageEnvironment& env, int sockNum, bool createIfNotFound);

  int socketNum() const { return fOurSocketNum; }
  unsigned numChannels() const { return fNumChannels; }
  RTPInterface* lookupRTPInterface(unsigned char streamChannelId) const;

  // The first channel turns on reading of the connection.
  void registerRTPInterface(unsigned char streamChannelId, RTPInterface* rtpInterface);
  // Removing the last channel turns reading off, takes the descriptor out
  // of the table and deletes it.
  void deregisterRTPInterface(unsigned char streamChannelId);

  // The frame being handed over (during its interface's read handler).
  uint8_t const* frameBody() const { return fBody; }
  unsigned frameSize() const { return fBodySize; }

  // Where the connection's bytes come from: recv() on the socket, unless
  // replaced by a function that hands them over itself (a layer the bytes
  // pass through first, or a test that serves them). It never waits and
  // answers as recv() does: the count, 0 when the peer closed, -1 with
  // errno set (EAGAIN: nothing waits). With peek the bytes stay, and the
  // next read must find them. A null function goes back to the socket.
  typedef ssize_t InputFunc(void* clientData, uint8_t* to, unsigned size, bool peek);
  void setInput(InputFunc* inputFunc, void* clientData) {
    fInputFunc = inputFunc;
    fInputClientData = clientData;
  }

  // One step of the connection's read handler (the event loop calls it when
  // the connection is readable): takes the bytes waiting and hands over a
  // frame once it is whole. Public so tests can drive it without a loop.
  void handleIncomingData();

  // A frame must be whole this long after its '$'.
  static constexpr int64_t FRAME_TIMEOUT_MICROSECONDS = 16 * 1000000LL;

private:
  SocketDescriptor(UsageEnvironment& env, int sockNum);
  ~SocketDescriptor();
  SocketDescriptor(SocketDescriptor const&) = delete;
  SocketDescriptor& operator=(SocketDescriptor const&) = delete;

  enum class State { scanning, header, body };

  static void tcpReadHandler(void* clientData, int mask);
  static void frameTimedOut(void* clientData);
  // One read of the connection's input (see setInput).
  ssize_t receive(uint8_t* to, unsigned size, bool peek);
  // Reads what is waiting, up to size bytes: the count, 0 when nothing
  // waits, -1 when the peer closed or the read failed.
  int readWaiting(uint8_t* to, unsigned size);
  // Passes over bytes up to the next '$'; true when one was found.
  bool scan(bool& failed);
  void startFrame();
  void deliverFrame();
  void removeFromTable();
  void connectionFailed();

  UsageEnvironment& fEnv;
  int fOurSocketNum;
  RTPInterface* fSubChannels[256] = {};
  unsigned fNumChannels = 0;
  InputFunc* fInputFunc = nullptr;
  void* fInputClientData = nullptr;

  State fState = State::scanning;
  uint8_t fHeader[3] = {};  // channel id, 16-bit big-endian length
  unsigned fHeaderGot = 0;
  uint8_t fBody[65535];
  unsigned fBodySize = 0;
  unsigned fBodyGot = 0;
  TaskToken fFrameTimer = nullptr;

  bool fInHandler = false;
  bool fDeletePending = false;  // emptied while one of its handlers ran
};
