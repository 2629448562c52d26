// Answers of the older XML interface through the start-element handler and
// the judging of their STATUS, into one session state over several inputs
// (the first byte picks whether the values of the one before are kept).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/ClientSessionState.h"
#include "client/ClientSessionXml.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  static kestrova::client::ClientSessionState* state = new kestrova::client::ClientSessionState();
  if (state->xmlValues.size() > 4096) state->xmlValues.clear();
  std::string_view body(reinterpret_cast<char const*>(data + 1), size - 1);
  (void)kestrova::client::parseXmlAnswer(*state, body, (data[0] & 1) != 0);
  return 0;
}
