/*
 * Wraps the requests that need no session, so that each holds the request lock for its whole
 * exchange, the wait for the answer included, and then hands back the exchange's result unchanged.
 */
#include "transport/rtsp/RTSPClientBase.h"

#include <utility>

// The exchange receives this object as its carrier while the derived client is not yet built, so
// the hooks must not be called during construction.
RTSPClientBase::RTSPClientBase(UsageEnvironment& environment,
                               RTSPExchange::Manner const& manner,
                               std::atomic<unsigned>& cseqCounter, std::string userAgentHeader,
                               bool logging)
    : Medium(environment),
      fExchange(environment, *this, manner, cseqCounter, std::move(userAgentHeader), logging) {}

// The derived part is already destroyed here, so the reset may rely only on hooks implemented in
// this class, such as dropConnections.
RTSPClientBase::~RTSPClientBase() { fExchange.reset(); }

char* RTSPClientBase::sendOptions(char const* url) {
  RequestLock requests(*this);
  return fExchange.options(url);
}

char* RTSPClientBase::describeUrl(char const* url, Authenticator* authenticator,
                                  bool allowKasennaProtocol) {
  RequestLock requests(*this);
  return fExchange.describe(url, authenticator, allowKasennaProtocol);
}

char* RTSPClientBase::describeWithCredentials(char const* url, char const* userName,
                                              char const* password) {
  RequestLock requests(*this);
  return fExchange.describeWithCredentials(url, userName, password);
}

bool RTSPClientBase::announceSdp(char const* url, char const* sdpDescription,
                                 Authenticator* authenticator) {
  RequestLock requests(*this);
  return fExchange.announce(url, sdpDescription, authenticator);
}

bool RTSPClientBase::announceWithCredentials(char const* url, char const* sdpDescription,
                                             char const* userName, char const* password) {
  RequestLock requests(*this);
  return fExchange.announceWithCredentials(url, sdpDescription, userName, password);
}
