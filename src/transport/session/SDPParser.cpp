/*
 * Parses SDP text in one pass over its lines. Lines before the first "m=" fill the session; each
 * "m=" line of a known transport adds a media entry, and the lines after it go to that entry. A
 * malformed line or "m=" line fails the whole parse, while a bad value in other lines is ignored.
 * A last step fills in codecs for static payload types, once it is known which entries had no
 * "a=rtpmap". The helpers work on views into the caller's text and copy only what is stored.
 */
#include "transport/session/SDPParser.h"

#include "transport/framework/TextHelpers.h"
#include <cctype>
#include <cstdlib>

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  // The result is still a view into the caller's text; a carriage return is dropped only at the
  // end.
  return s;
}

using TextHelpers::lowerCase;
using TextHelpers::startsWithNoCase;
using TextHelpers::upperCase;

// Next token up to a blank; the view is advanced past it and the blanks after.
std::string_view nextWord(std::string_view& s) {
  // From "audio 0 RTP/AVP 96" the word is "audio" and the view keeps "0 RTP/AVP 96". At the end of
  // the text the word is empty, which callers must check.
  s = trim(s);
  size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
  std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  s = trim(s);
  return word;
}

// Unsigned decimal of the whole view, at most `limit`.
bool parseUnsigned(std::string_view s, unsigned long limit, unsigned long& value) {
  // Ten digits are enough for 4294967295, the largest limit used here. Longer text fails even if
  // the extra digits are leading zeros.
  if (s.empty() || s.size() > 10) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > limit) return false;
  // Written only on success, so callers keep their earlier value when parsing fails.
  value = v;
  return true;
}

// Leading unsigned decimal (digits may be followed by anything); 0 digits fails.
bool parseLeadingUnsigned(std::string_view s, unsigned long limit, unsigned long& value) {
  // Counts the digits at the front, so "128 kbit" yields 128.
  size_t n = 0;
  while (n < s.size() && n < 10 && s[n] >= '0' && s[n] <= '9') ++n;
  return parseUnsigned(s.substr(0, n), limit, value);
}

bool parseDouble(std::string_view s, double& value) {
  s = trim(s);
  if (s.empty() || s.size() > 64) return false;
  // strtod needs a terminated string, which a view does not guarantee; the length check above
  // bounds this copy.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "12.5" passes, "12.5s" does not.
  if (end == text.c_str() || *end != '\0') return false;
  value = v;
  return true;
}

// Codec names here are in upper case like those parseRtpmap stores, because the code that picks a
// source compares them exactly.
struct StaticPayloadFormat {
  uint8_t number;
  char const* codecName;
  unsigned frequency;
  unsigned numChannels;
};

// RFC 3551, section 6.
constexpr StaticPayloadFormat kStaticPayloadFormats[] = {
    {0, "PCMU", 8000, 1},     {2, "G726-32", 8000, 1},  {3, "GSM", 8000, 1},
    {4, "G723", 8000, 1},     {5, "DVI4", 8000, 1},     {6, "DVI4", 16000, 1},
    {7, "LPC", 8000, 1},      {8, "PCMA", 8000, 1},     {9, "G722", 8000, 1},
    {10, "L16", 44100, 2},    {11, "L16", 44100, 1},    {12, "QCELP", 8000, 1},
    {13, "CN", 8000, 1},      {14, "MPA", 90000, 1},    {15, "G728", 8000, 1},
    {16, "DVI4", 11025, 1},   {17, "DVI4", 22050, 1},   {18, "G729", 8000, 1},
    {25, "CELB", 90000, 1},   {26, "JPEG", 90000, 1},   {28, "NV", 90000, 1},
    {31, "H261", 90000, 1},   {32, "MPV", 90000, 1},    {33, "MP2T", 90000, 1},
    {34, "H263", 90000, 1},
};

// "c=IN IP4 <address>[/ttl[/count]]": the address.
bool parseConnectionLine(std::string_view value, std::string& address) {
  std::string_view rest = value;
  std::string_view netType = nextWord(rest);
  std::string_view addrType = nextWord(rest);
  std::string_view addr = nextWord(rest);
  if (netType != "IN" || (addrType != "IP4" && addrType != "IP6") || addr.empty()) return false;
  // Only IPv4 addresses have a TTL and count cut off: "<address>/127/3" keeps the part before the
  // first slash. Without a slash, npos keeps the whole word.
  size_t slash = addrType == "IP4" ? addr.find('/') : std::string_view::npos;
  address = std::string(addr.substr(0, slash));
  return true;
}

// "m=<media> <port>[/<count>] <proto> <fmt> ...". False for a malformed line;
// known is false for a transport this client cannot receive.
bool parseMediaLine(std::string_view value, SDPMediaDescription& media, bool& known) {
  std::string_view rest = value;
  std::string_view medium = nextWord(rest);
  std::string_view port = nextWord(rest);
  std::string_view proto = nextWord(rest);
  std::string_view format = nextWord(rest);
  // At least one format is required. Only the first is read, so further payload types on the line
  // have no effect.
  if (medium.empty() || port.empty() || proto.empty() || format.empty()) return false;
  size_t slash = port.find('/');
  unsigned long portNum = 0, count = 0, payload = 0;
  if (!parseUnsigned(port.substr(0, slash), 65535, portNum)) return false;
  // For "5004/2" the port is 5004; the count must be a valid number but is not stored.
  if (slash != std::string_view::npos && !parseUnsigned(port.substr(slash + 1), 65535, count)) return false;
  media.mediumName = std::string(medium);
  media.clientPortNum = static_cast<uint16_t>(portNum);
  known = true;
  if (proto == "UDP" || proto == "RAW/RAW/UDP") {
    media.protocolName = "UDP";
  } else if (startsWithNoCase(proto, "RTP/AVP")) {
    media.protocolName = "RTP";
  } else {
    // An unknown transport is not an error: the caller skips this section and goes on with the
    // others.
    known = false;
    return true;
  }
  // RTP payload types have 7 bits, hence the limit of 127.
  if (!parseUnsigned(format, 127, payload)) {
    // Raw UDP sections may name a MIME type instead of a number.
    if (media.protocolName == "UDP") return true;
    return false;
  }
  media.rtpPayloadFormat = static_cast<uint8_t>(payload);
  return true;
}

// "a=rtpmap:<pt> <encoding>/<clock rate>[/<channels>]"
void parseRtpmap(std::string_view value, SDPMediaDescription& media) {
  std::string_view rest = value;
  std::string_view pt = nextWord(rest);
  unsigned long payload = 0;
  // Relies on the "m=" line having set the payload type. After "m=... 96 97", a mapping for 97 is
  // ignored.
  if (!parseUnsigned(pt, 127, payload) || payload != media.rtpPayloadFormat) return;
  std::string_view encoding = nextWord(rest);
  size_t slash = encoding.find('/');
  // "mpeg4-generic/48000/2" gives codec MPEG4-GENERIC, frequency 48000 and 2 channels.
  media.codecName = upperCase(encoding.substr(0, slash));
  if (slash == std::string_view::npos) return;
  std::string_view params = encoding.substr(slash + 1);
  size_t slash2 = params.find('/');
  unsigned long frequency = 0, channels = 0;
  if (parseUnsigned(params.substr(0, slash2), 0xFFFFFFFFul, frequency))
    media.rtpTimestampFrequency = static_cast<unsigned>(frequency);
  // A missing, invalid or zero channel count leaves the entry's current value in place.
  if (slash2 != std::string_view::npos && parseUnsigned(params.substr(slash2 + 1), 255, channels) && channels > 0)
    media.numChannels = static_cast<unsigned>(channels);
}

// "a=fmtp:<pt> <name>=<value>;<name>=<value>..."
void parseFmtp(std::string_view value, SDPMediaDescription& media) {
  std::string_view rest = trim(value);
  size_t blank = rest.find_first_of(" \t");
  std::string_view pt = rest.substr(0, blank);
  unsigned long payload = 0;
  // As in parseRtpmap, parameters for a payload type other than the entry's are ignored.
  if (!parseUnsigned(pt, 127, payload) || payload != media.rtpPayloadFormat) return;
  if (blank == std::string_view::npos) return;
  rest = trim(rest.substr(blank));
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Empty items, as after a trailing semicolon, are passed over.
    if (item.empty()) continue;
    // Split at the first '=' only, so a base64 value that ends in '=' stays whole.
    size_t eq = item.find('=');
    std::string name = lowerCase(trim(item.substr(0, eq)));
    if (name.empty()) continue;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1));
    // "SizeLength=13" is stored as "sizelength" with "13". A name without '=' gets an empty value,
    // and a repeated name replaces the earlier one.
    media.formatParameters[name] = std::string(v);
  }
}

}  // namespace

bool SDPParser::lookupStaticPayloadFormat(uint8_t payloadFormat, char const*& codecName,
                                          unsigned& frequency, unsigned& numChannels) {
  // Payload types missing from the table leave the outputs untouched.
  for (const StaticPayloadFormat& f : kStaticPayloadFormats) {
    if (f.number == payloadFormat) {
      codecName = f.codecName;
      frequency = f.frequency;
      numChannels = f.numChannels;
      return true;
    }
  }
  return false;
}

bool SDPParser::parseRange(std::string_view value, double& start, double& end) {
  value = trim(value);
  if (!startsWithNoCase(value, "npt")) return false;
  value = trim(value.substr(3));
  if (value.empty() || value.front() != '=') return false;
  value = trim(value.substr(1));
  // "npt=0-30.5" gives 0 and 30.5. The start must be a number, so "npt=now-" is rejected.
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return false;
  double s = 0.0, e = 0.0;
  if (!parseDouble(value.substr(0, dash), s)) return false;
  std::string_view endText = trim(value.substr(dash + 1));
  // An open or unreadable end becomes 0, which the session's playEndTime treats as not given.
  if (!endText.empty() && !parseDouble(endText, e)) e = 0.0;
  // Both outputs are set only here, so a rejected range changes neither.
  start = s;
  end = e;
  return true;
}

bool SDPParser::parse(std::string_view sdp, SDPSessionDescription& result, std::string& errorMessage) {
  result = SDPSessionDescription();
  SDPMediaDescription* media = nullptr;
  // Set while the lines of a section with an unknown transport are being passed over.
  bool skippingMedia = false;

  while (!sdp.empty()) {
    size_t eol = sdp.find('\n');
    std::string_view line = sdp.substr(0, eol);
    // The last line may lack a newline; the remaining text then becomes empty and the loop ends.
    sdp = eol == std::string_view::npos ? std::string_view() : sdp.substr(eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    // A line must start with a letter and '=', as in "v=0"; anything else ends the parse, leaving
    // the result partly filled.
    if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0]))) {
      errorMessage = "Invalid SDP line: " + std::string(line);
      return false;
    }
    char type = line[0];
    std::string_view value = line.substr(2);

    if (type == 'm') {
      SDPMediaDescription next;
      bool known = false;
      if (!parseMediaLine(value, next, known)) {
        errorMessage = "Bad SDP \"m=\" line: " + std::string(line);
        return false;
      }
      skippingMedia = !known;
      media = nullptr;
      if (known) {
        // The session's "c=" address is the default; a "c=" line within the section replaces it.
        next.connectionEndpointName = result.connectionEndpointName;
        result.media.push_back(std::move(next));
        // Taken after push_back, which may move the vector's elements and make older pointers
        // invalid.
        media = &result.media.back();
      }
      continue;
    }
    // Tested after the "m=" branch so that the next "m=" line can end the skipping. Without it,
    // lines of a skipped section would be stored as session fields, as media is null then.
    if (skippingMedia) continue;

    switch (type) {
      case 's':
        if (media == nullptr) result.sessionName = std::string(value);
        break;
      case 'i':
        if (media == nullptr) result.sessionDescription = std::string(value);
        break;
      case 'c': {
        std::string address;
        // An unusable address line is ignored, and the address known so far stays.
        if (!parseConnectionLine(value, address)) break;
        if (media == nullptr) result.connectionEndpointName = address;
        else media->connectionEndpointName = address;
        break;
      }
      case 'b':
        // Only "AS:" bandwidth within a media section is used; "AS:128" gives 128.
        if (media != nullptr && startsWithNoCase(value, "AS:")) {
          unsigned long kbps = 0;
          if (parseLeadingUnsigned(trim(value.substr(3)), 0xFFFFFFFFul, kbps))
            media->bandwidth = static_cast<unsigned>(kbps);
        }
        break;
      case 'a': {
        size_t colon = value.find(':');
        // An attribute without a colon, such as "a=recvonly", is all name and has an empty value.
        std::string name = lowerCase(value.substr(0, colon));
        std::string_view attr = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        if (name == "control") {
          std::string path(trim(attr));
          if (media == nullptr) result.controlPath = path;
          else media->controlPath = path;
        } else if (name == "range") {
          double start = 0.0, end = 0.0;
          // Leaves the switch, so an unreadable range keeps the earlier times.
          if (!parseRange(attr, start, end)) break;
          if (media == nullptr) {
            result.playStartTime = start;
            result.playEndTime = end;
          } else {
            media->playStartTime = start;
            media->playEndTime = end;
          }
        } else if (name == "type" && media == nullptr) {
          result.mediaSessionType = std::string(trim(attr));
        } else if (name == "rtpmap" && media != nullptr) {
          parseRtpmap(attr, *media);
        } else if (name == "fmtp" && media != nullptr) {
          parseFmtp(attr, *media);
        }
        break;
      }
      default:
        break;
    }
  }

  // Static payload types name their codec without "a=rtpmap".
  for (SDPMediaDescription& m : result.media) {
    // An encoding named by "a=rtpmap" takes precedence over the table, even for a static payload
    // type.
    if (m.protocolName != "RTP" || !m.codecName.empty()) continue;
    char const* codec = nullptr;
    unsigned frequency = 0, channels = 1;
    // A payload type outside the table, such as 96, leaves the codec name empty, and the parse
    // still succeeds.
    if (lookupStaticPayloadFormat(m.rtpPayloadFormat, codec, frequency, channels)) {
      m.codecName = codec;
      m.rtpTimestampFrequency = frequency;
      m.numChannels = channels;
    }
  }
  return true;
}
