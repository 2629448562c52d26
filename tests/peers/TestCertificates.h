#pragma once
// Certificates made with the openssl CLI for HTTPS tests, in a temporary folder removed with
// this object: a test CA, a server certificate for 127.0.0.1 and localhost signed by it, and a
// self-signed certificate for the same names that no CA vouches for.
#include <string>

namespace kestrova::peers {

class TestCertificates {
public:
    TestCertificates() = default;
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // False and the tool's output on failure.
    bool make(std::string* error);

    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string serverCert() const { return dir_ + "/server.pem"; }
    std::string serverKey() const { return dir_ + "/server.key"; }
    std::string selfSignedCert() const { return dir_ + "/self.pem"; }
    std::string selfSignedKey() const { return dir_ + "/self.key"; }

private:
    std::string dir_;
};

}  // namespace kestrova::peers
