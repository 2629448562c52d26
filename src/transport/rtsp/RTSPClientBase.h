#pragma once
// What the RTSP client and the HTTP tunnel client share: the request flow
// and its persistent connection, the request lock, and the requests that
// need no session (OPTIONS, DESCRIBE, ANNOUNCE). A client derives from it,
// supplies the carrier's hooks and adds the session requests.
//
// Threads: every request takes the client's request lock, so requests of
// different threads are made one at a time.

#include <atomic>
#include <mutex>
#include <string>

#include "transport/eventloop/HeldLocks.h"
#include "transport/framework/Authenticator.h"
#include "transport/framework/Medium.h"
#include "transport/rtsp/RTSPExchange.h"

class RTSPClientBase : public Medium, protected RTSPExchange::Carrier {
 public:
  // Returned texts are owned by the caller (delete[]).
  // The value of the response's last "Public: " header, or null.
  char* sendOptions(char const* url);
  // The SDP description, or null.
  char* describeUrl(char const* url, Authenticator* authenticator = nullptr,
                    bool allowKasennaProtocol = false);
  char* describeWithCredentials(char const* url, char const* userName, char const* password);
  bool announceSdp(char const* url, char const* sdpDescription,
                   Authenticator* authenticator = nullptr);
  bool announceWithCredentials(char const* url, char const* sdpDescription,
                               char const* userName, char const* password);

  // Outcome of the last DESCRIBE: 0 none, 1 no connection, 2 other failure.
  int lastError() const { return fExchange.lastError(); }
  char const* lastSessionId() const { return fExchange.lastSessionId(); }

  // For tests: the budget of one answer's wait (16 s), so that a test of a
  // silent or hostile server is quick.
  void setReadLimitMs(int limitMs) { fExchange.setReadLimitMs(limitMs); }

 protected:
  RTSPClientBase(UsageEnvironment& environment, RTSPExchange::Manner const& manner,
                 std::atomic<unsigned>& cseqCounter, std::string userAgentHeader, bool logging);
  // Closes the connection.
  ~RTSPClientBase() override;

  void dropConnections() override { fConnection.drop(); }
  uint32_t serverAddress() const override { return fConnection.serverAddress; }

  // One request at a time on this client, whichever thread makes it; taken
  // again by a request made on the way of another. An engine lock under
  // the lock rule: the log lines of a request reach the host after it is
  // released.
  class RequestLock {
   public:
    explicit RequestLock(RTSPClientBase& client) : fLock(client.fRequestMutex) {}

   private:
    HeldLocks::Scope fHeld;  // left after the unlock below
    std::lock_guard<std::recursive_mutex> fLock;
  };

  // With a tunnel port, output is the POST side of an HTTP tunnel.
  RTSPExchange::Connection fConnection;
  RTSPExchange fExchange;

 private:
  std::recursive_mutex fRequestMutex;
};
