#pragma once
// What the REST client's C units share but the host does not see: the request path that every
// endpoint goes through, the process-wide session texts and the test-only CA file.
#include <string>

#include "ks_client.h"

// Builds one transfer (path with its query, form body or empty, whether the session token is
// sent) and hands it to the reactor thread; its outcome goes to result. May block while all 16
// handles of the client are out, except on the reactor thread, where a full pool (or a handle
// that cannot be made) fails the request at once with 10100 through its result.
void ks_client_submit(ks_asynch_result_t* result, ks_client_t* client, const std::string& path,
                      const std::string& body, bool use_token);

// Whether all 16 transfer handles of the client are out.
bool ks_client_pool_full(ks_client_t* client);

// libcurl's write callback: appends the bytes to the transfer's answer.
size_t ks_client_write_callback(char* data, size_t size, size_t count, void* handler);

// The value of the first "token" cookie of one line of libcurl's cookie list (tab-separated
// Netscape fields: domain, tail match, path, secure, expiry, name, value).
bool ks_client_token_from_cookie_line(const char* line, std::string* token);

// The session texts (copies, taken under their lock).
void ks_client_session(std::string* session_id, std::string* token);

// Tests only: the CA file that HTTPS transfers trust instead of the system's bundle ("" for the
// system's). Peer and host-name verification stay on whatever is set here.
void ks_client_set_test_ca_file(const char* path);
std::string ks_client_test_ca_file();
