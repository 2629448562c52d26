/*
 * Splits the text at commas, then decodes each piece into the record with the same index. The
 * array is sized from the pieces, so a failed decode does not shift later records.
 */
#include "transport/framework/SPropRecord.h"

#include <string>
#include <vector>

#include "transport/framework/Base64.h"

SPropRecord* parseSPropParameterSets(char const* sPropParameterSetsStr, unsigned& numSPropRecords) {
  numSPropRecords = 0;
  if (sPropParameterSetsStr == nullptr) return nullptr;
  // Starts with one set, so an empty text gives one record and "a,,b" gives three.
  std::vector<std::string> sets(1);
  for (char const* p = sPropParameterSetsStr; *p != '\0'; ++p) {
    if (*p == ',') {
      sets.emplace_back();
    } else {
      sets.back().push_back(*p);
    }
  }
  SPropRecord* records = new SPropRecord[sets.size()];
  for (size_t i = 0; i < sets.size(); ++i) {
    unsigned size = 0;
    unsigned char* bytes = base64Decode(sets[i].c_str(), static_cast<unsigned>(sets[i].size()), size, false);
    records[i].sPropBytes = bytes;
    records[i].sPropLength = bytes == nullptr ? 0 : size;
  }
  numSPropRecords = static_cast<unsigned>(sets.size());
  return records;
}
