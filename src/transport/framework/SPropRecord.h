#pragma once
// The H.264 parameter sets of an SDP "sprop-parameter-sets" value: Base64
// texts separated by commas. Any thread.

class SPropRecord {
 public:
  SPropRecord() : sPropLength(0), sPropBytes(nullptr) {}
  ~SPropRecord() { delete[] sPropBytes; }
  SPropRecord(SPropRecord const&) = delete;
  SPropRecord& operator=(SPropRecord const&) = delete;

  unsigned sPropLength;
  unsigned char* sPropBytes;  // owned
};

// One record per comma-separated set, in order (a set that does not decode,
// or is empty, gives a record of length 0). Returns a new array (delete[]),
// null with numSPropRecords 0 for a null text.
SPropRecord* parseSPropParameterSets(char const* sPropParameterSetsStr, unsigned& numSPropRecords);
