#pragma once
// The records of a JSON-lines log that a fake server writes (one object per
// line; a line that does not parse, such as one still being written, is
// skipped).

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrova::peers {

inline std::vector<Json::Value> readJsonLines(const std::string& path) {
  std::vector<Json::Value> records;
  std::ifstream log(path);
  std::string line;
  while (std::getline(log, line)) {
    Json::Value record;
    std::istringstream in(line);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (Json::parseFromStream(builder, in, &record, &errors)) records.push_back(record);
  }
  return records;
}

}  // namespace kestrova::peers
