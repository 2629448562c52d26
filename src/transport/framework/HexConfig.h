#pragma once
// The hexadecimal "config" parameter of an SDP format line (e.g. "1188").
// Any thread.

// Decodes pairs of hex digits (either case) into a new array (delete[]).
// Returns null (configSize 0) for a null or empty text, an odd number of
// digits or any other character.
unsigned char* parseGeneralConfigStr(char const* configStr, unsigned& configSize);
