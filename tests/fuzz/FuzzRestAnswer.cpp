// REST answers: the first byte picks the request (and so the answer's
// shape), the rest is the answer body, parsed as JSON of every content type
// the transport may report.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/KS_Answer_Parser.h"
#include "client/UrlMask.h"
#include "ks_common.h"

namespace {

// The position of an entry is its selector. The seed corpus stores these positions, so inserting a
// URL in the middle makes existing seeds reach other requests, and kShapes has to change in the
// same place.
char const* const kUrls[] = {
    "http://127.0.0.1:1/api/call/getLoginInfo",
    "http://127.0.0.1:1/api/call/login?token=t",
    "http://127.0.0.1:1/api/call/getResourceTree",
    "http://127.0.0.1:1/api/call/getObjectList?withAttributes=true",
    "http://127.0.0.1:1/api/call/getObjectList?type=set",
    "http://127.0.0.1:1/api/call/getObjectList?type=role",
    "http://127.0.0.1:1/elog-restful/api/v2/alertlog/eventList",
    "http://127.0.0.1:1/api/call/getMobileMediaURL",
    "http://127.0.0.1:1/api/snapshot",
    "http://127.0.0.1:1/api/call/addObject",
    "http://127.0.0.1:1/api/ptz",
    "http://127.0.0.1:1/elog-restful/api/v2/alertlog/event",
    "http://127.0.0.1:1/api/call/getObjectList?type=user",
    "http://127.0.0.1:1/api/call/getVersionControlInformation?section=info",
    "http://127.0.0.1:1/api/call/logout",
};
// The shape each of those requests asks for.
KS_Answer_Shape const kShapes[] = {
    KS_Answer_Shape::LoginInfo,   KS_Answer_Shape::Login,       KS_Answer_Shape::ResourceTree,
    KS_Answer_Shape::ObjectsWithAttributes, KS_Answer_Shape::SetsOrRoles, KS_Answer_Shape::SetsOrRoles,
    KS_Answer_Shape::Events,      KS_Answer_Shape::MediaUrl,    KS_Answer_Shape::Snapshot,
    KS_Answer_Shape::AddObject,   KS_Answer_Shape::Ptz,         KS_Answer_Shape::EventAction,
    KS_Answer_Shape::Users,       KS_Answer_Shape::ServerInfo,  KS_Answer_Shape::None,
};
// Compares only the lengths of the two lists; their order has to be kept by hand.
static_assert(sizeof kShapes / sizeof kShapes[0] == sizeof kUrls / sizeof kUrls[0], "one shape per URL");
// The null entry stands for an answer whose content type was not given.
char const* const kContentTypes[] = {"application/json", "text/html", nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  size_t request = data[0] % (sizeof kUrls / sizeof kUrls[0]);
  char const* url = kUrls[request];
  // The high four bits choose the content type, independently of the bounds of the URL list. 2, 5,
  // 8, 11 and 14 give none, 7 and 15 give text/html, the rest JSON. So 0x20 is request 32 % 15 = 2
  // without a type, and 0x70 is request 112 % 15 = 7 as HTML.
  char const* type = kContentTypes[(data[0] >> 4) % 3 == 2 ? 2 : ((data[0] >> 4) % 8 == 7 ? 1 : 0)];
  std::string_view answer(reinterpret_cast<char const*>(data + 1), size - 1);
  ks_result_t* result = ks_result_new(0, "No error");
  // The status stays at 200, so only the body, shape and content type vary. The body is a view
  // into the input with no terminating NUL.
  KS_Answer_Parser::parse(kShapes[request], url, type, 200, "HTTP/1.1 200 OK", answer, result);
  ks_result_free(result);
  (void)kestrova::client::maskedUrl(answer);
  return 0;
}
