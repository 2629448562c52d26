/*
 * Splits a file URL into a single path, or into an archive root and its query pairs, and checks
 * that an object id can be one directory name. Parsing does not apply that check itself.
 */
#include "impl/producer/FileUrl.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "impl/net/NetUtils.h"

namespace kestrova {
namespace media {

FileUrl FileUrl::parse(const std::string& url) {
  FileUrl r;
  std::vector<std::string> parts;
  tokenize(url, "?", parts);
  if (parts.size() == 1) {
    r.path = parts[0].size() > 7 ? parts[0].substr(7) : std::string();
    return r;
  }
  if (parts.size() != 2) return r;
  r.root = parts[0].size() > 7 ? parts[0].substr(7) : std::string();
  std::vector<std::string> pieces;
  tokenize(parts[1], "&", pieces);
  for (const std::string& piece : pieces) {
    std::vector<std::string> kv;
    tokenize(piece, "=", kv);
    std::string key = kv.empty() ? std::string() : kv[0];
    std::string value = kv.size() > 1 ? kv[1] : std::string();
    if (piece.compare(0, 1, "=") == 0) {
      // "=value": no key.
      value = key;
      key.clear();
    }
    printf("Inserting '%s' => '%s'\n", key.c_str(), value.c_str());
    // insert keeps the first value of a repeated key.
    r.query.insert({key, value});
  }
  fflush(stdout);
  // operator[] adds an empty entry for a missing key, so an absent time becomes 0.
  r.objectId = r.query["objid"];
  r.startTime = strtoll(r.query["s_time"].c_str(), nullptr, 10);
  r.endTime = strtoll(r.query["e_time"].c_str(), nullptr, 10);
  auto direction = r.query.find("direction");
  r.backward = direction != r.query.end() && direction->second == "0";
  return r;
}

bool FileUrl::validObjectId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL byte in the set.
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace media
}  // namespace kestrova
