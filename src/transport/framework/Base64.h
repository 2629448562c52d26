#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.
// Any thread. Results are new arrays, released with delete[].

// The encoding of origLength bytes, NUL-terminated.
char* base64Encode(char const* orig, unsigned origLength);

// Decodes the text up to its first "=" or its end; white space is skipped.
// Returns null (resultSize 0) when the text holds any other character
// outside the alphabet, or a lone trailing character that holds no whole
// byte. With trimTrailingZeros, zero bytes at the end are dropped.
unsigned char* base64Decode(char const* in, unsigned& resultSize, bool trimTrailingZeros = true);
unsigned char* base64Decode(char const* in, unsigned inSize, unsigned& resultSize, bool trimTrailingZeros = true);
