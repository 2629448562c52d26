/*
 * Makes a throwaway set of keys and certificates by running the openssl tool in a fresh folder
 * under /tmp. make() creates the folder, writes an extension file and runs four commands in order,
 * stopping at the first that fails. The folder's path is the only state, set before any command
 * runs, so the destructor also clears up after a make() that stopped halfway.
 */
#include "peers/TestCertificates.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "peers/Subprocess.h"

namespace kestrova::peers {

TestCertificates::~TestCertificates() {
    if (dir_.empty()) return;
    // With an error code remove_all reports a failed deletion instead of throwing, which in a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool TestCertificates::make(std::string* error) {
    char dirTemplate[] = "/tmp/ks_test_certs_XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        if (error) *error = "mkdtemp failed";
        return false;
    }
    dir_ = dirTemplate;
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_ + "/san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "basicConstraints=CA:FALSE\n";
    const std::string names = "subjectAltName=IP:127.0.0.1,DNS:localhost";
    // The order matters: the third command signs server.csr from the second with ca.key and ca.pem
    // from the first.
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=Kestrova Test CA", "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.pem"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         dir_ + "/server.key", "-out", dir_ + "/server.csr"},
        {"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey",
         dir_ + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/san.ext", "-out",
         dir_ + "/server.pem"},
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-addext", names, "-keyout", dir_ + "/self.key", "-out", dir_ + "/self.pem"},
    };
    for (const auto& step : steps) {
        std::string output;
        if (runCommand(step, std::chrono::seconds(30), &output) != 0) {
            if (error) *error = step[1] + " failed: " + output;
            return false;
        }
    }
    return true;
}

}  // namespace kestrova::peers
