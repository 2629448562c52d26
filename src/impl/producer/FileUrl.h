#pragma once
// What a "file://" URL asks for: one ".mov" file ("file://" + path), or an
// archive ("file://" + root + "?objid=..&s_time=..[&e_time=..][&direction=0]").
// Parsing prints each query pair to standard output. Any thread.
#include <cstdint>
#include <map>
#include <string>

namespace kestrova {
namespace media {

struct FileUrl {
  std::string path;  // single file; empty for an archive
  std::string root;  // archive root; empty for a single file
  std::string objectId;
  int64_t startTime = 0;
  int64_t endTime = 0;
  bool backward = false;
  std::map<std::string, std::string> query;

  static FileUrl parse(const std::string& url);
  // The object id names one directory inside the root.
  static bool validObjectId(const std::string& id);
};

}  // namespace media
}  // namespace kestrova
