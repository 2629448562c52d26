#pragma once
// Tests only: the CA file that the REST client's HTTPS transfers trust instead of the system's
// bundle ("" for the system's). Peer and host-name verification stay on. The shipped library
// has no setter: it asks a test program for this file through a hook that only this test-only
// code defines.
namespace kestrova::peers {

void setTestCaFile(const char* path);

}  // namespace kestrova::peers
