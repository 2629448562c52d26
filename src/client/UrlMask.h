#pragma once
// The one way the client shows a URL in a log line or a message: the user information (a
// password or a token before "@") becomes "****", and query values become "***": every one
// (media URLs carry their authorisation in parameters of any name), or only the session
// token's (REST requests, whose other parameters say what was asked). A plain function,
// callable from any thread.
#include <string>
#include <string_view>

namespace kestrova {
namespace client {

enum class QueryValues { All, TokenOnly };

std::string maskedUrl(std::string_view url, QueryValues masked = QueryValues::All);

}  // namespace client
}  // namespace kestrova
