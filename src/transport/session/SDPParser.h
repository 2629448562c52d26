#pragma once
// Session description (RFC 4566) reader: turns the text a server returns to
// DESCRIBE into plain records that MediaSession and MediaSubsession are built
// from. No sockets, no environment: a function over a byte range.
// Called from any thread; it keeps no state between calls.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One "m=" section.
struct SDPMediaDescription {
  std::string mediumName;          // "video", "audio", "application", ...
  uint16_t clientPortNum = 0;      // the port of the "m=" line (usually 0 in answers to DESCRIBE)
  std::string protocolName;        // "RTP" or "UDP"
  uint8_t rtpPayloadFormat = 0;    // the first format of the "m=" line
  std::string codecName;           // upper case, from "a=rtpmap" or the static payload table
  unsigned rtpTimestampFrequency = 0;  // 0 when neither names one
  unsigned numChannels = 1;
  std::string controlPath;         // "a=control:"
  std::string connectionEndpointName;  // "c=" of this section, else the session's
  unsigned bandwidth = 0;          // "b=AS:" in kbit/s
  double playStartTime = 0.0;      // "a=range:npt="
  double playEndTime = 0.0;
  // "a=fmtp:" parameters of the payload format, keys in lower case.
  std::map<std::string, std::string> formatParameters;
};

struct SDPSessionDescription {
  std::string sessionName;         // "s="
  std::string sessionDescription;  // "i="
  std::string connectionEndpointName;  // "c=" at session level
  std::string controlPath;         // "a=control:" at session level
  std::string mediaSessionType;    // "a=type:"
  double playStartTime = 0.0;
  double playEndTime = 0.0;
  std::vector<SDPMediaDescription> media;
};

class SDPParser {
 public:
  // False with a reason in errorMessage when the text is not a session
  // description. Unknown lines and "m=" sections of unknown transports are
  // skipped, as servers add their own.
  static bool parse(std::string_view sdp, SDPSessionDescription& result, std::string& errorMessage);

  // Codec name, clock rate and channel count of a static RTP payload type
  // (RFC 3551). False for dynamic or unassigned types.
  static bool lookupStaticPayloadFormat(uint8_t payloadFormat, char const*& codecName,
                                        unsigned& frequency, unsigned& numChannels);

  // "npt=<start>-[<end>]": false when the start is not a number (e.g. "now").
  static bool parseRange(std::string_view value, double& start, double& end);
};
