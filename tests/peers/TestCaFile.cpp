#include "peers/TestCaFile.h"

#include <mutex>
#include <string>

namespace {

std::mutex gMutex;
std::string gCaFile;
thread_local std::string tCopy;  // what the hook's caller reads

}  // namespace

namespace kestrova::peers {

void setTestCaFile(const char* path) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCaFile = path != nullptr ? path : "";
}

}  // namespace kestrova::peers

// Called by the REST client on the submitting thread for each transfer.
extern "C" const char* ks_client_test_ca_file(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    tCopy = gCaFile;
    return tCopy.c_str();
}
