// Fuzz target: the session description reader, and a media session built
// from whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/eventloop/BasicUsageEnvironment.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"
#include "transport/session/SDPParser.h"
#include "transport/eventloop/BasicTaskScheduler.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // Made once and shared by all inputs, so the session built from each input has to be closed
  // before the next one.
  static BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
  static BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
  std::string text(reinterpret_cast<char const*>(data), size);
  SDPSessionDescription description;
  std::string error;
  SDPParser::parse(text, description, error);
  // Runs whatever the parser above answered. It gets a C string, while the parser got the full
  // length: of "v=0", a NUL and "junk", the parser is given eight bytes, but reading up to the NUL
  // gives three.
  MediaSession* session = MediaSession::createNew(*env, text.c_str());
  if (session != nullptr) {
    MediaSubsessionIterator it(*session);
    while (MediaSubsession* sub = it.next()) {
      (void)sub->fmtp_config();
      (void)sub->fmtp_sizelength();
      (void)sub->connectionEndpointAddress();
    }
    (void)session->playEndTime();
    Medium::close(session);
  }
  return 0;
}
