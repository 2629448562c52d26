#pragma once
// Where httpGet finds the server port and the session cookie when its
// caller gives none: the process's client session installs itself here once
// it exists. Without one the port stays as given and no cookie is sent.
// install() and installed() may be called from any thread; the cookie text
// is read and written by httpGet without a lock, as the session allows.

#include <string>

namespace kestrova {
namespace media {

class HttpSessionDefaults {
public:
    // The management server's port.
    virtual int port() = 0;
    // The session's cookie text, read and written in place.
    virtual std::string* cookie() = 0;

    // nullptr removes the installed one. The object must outlive every
    // httpGet that may still read it.
    static void install(HttpSessionDefaults* defaults);
    static HttpSessionDefaults* installed();

protected:
    ~HttpSessionDefaults() = default;
};

}  // namespace media
}  // namespace kestrova
