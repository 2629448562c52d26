#pragma once
// One TCP connection that carries interleaved RTP/RTCP channels: reads the
// framing and hands each frame's body to the RTPInterface registered for
// its channel. Kept per environment in the framework's socket table, from
// the first registered channel until the last one is removed.
// Called only on the session's loop thread.

#include <cstdint>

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

  // The interface's read of the current frame body is over.
  void noteFrameBodyConsumed() { fFrameBytesLeft = 0; }

  // One step of the connection's read handler (the event loop calls it when
  // the connection is readable): scan to '$', read channel and length, hand
  // the body over. Public so tests can drive it without an event loop.
  void handleIncomingData();

private:
  SocketDescriptor(UsageEnvironment& env, int sockNum);
  ~SocketDescriptor();
  SocketDescriptor(SocketDescriptor const&) = delete;
  SocketDescriptor& operator=(SocketDescriptor const&) = delete;

  static void tcpReadHandler(void* clientData, int mask);
  void removeFromTable();
  void connectionFailed();

  UsageEnvironment& fEnv;
  int fOurSocketNum;
  RTPInterface* fSubChannels[256] = {};
  unsigned fNumChannels = 0;
  unsigned fFrameBytesLeft = 0;  // body bytes of the frame in hand not yet read
  bool fInReadHandler = false;
  bool fDeletePending = false;  // emptied while its read handler ran
};
