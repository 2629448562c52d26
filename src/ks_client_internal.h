#pragma once
// What the REST client's C units share but the host does not see: the request path that every
// endpoint goes through and the process-wide session texts.
#include <string>

#include "client/KS_Answer_Parser.h"
#include "client/KS_Asynch_Result.h"
#include "ks_client.h"

// Builds one transfer (path with its query, form body or empty, whether the session token is
// sent, the shape its answer is read into) and hands it to the reactor thread; its outcome goes
// to result. While all 16 handles of the client are out it waits up to the context's pool-wait
// limit, then fails with 10100; on the reactor thread, where handles come back, it fails at once.
void ks_client_submit(ks_asynch_result_t* result, ks_client_t* client, const std::string& path,
                      const std::string& body, bool use_token, KS_Answer_Shape shape = KS_Answer_Shape::None);

// The same for a request made on another's behalf (a login's or geo query's first step): the
// outcome goes to result, and the transfer is given up once watched (null: result) has been
// released unset; an empty watched reference lets it run to its end in any case.
void ks_client_submit_for(const KS_Asynch_Result_Ref& result, const KS_Asynch_Result_Ref* watched,
                          ks_client_t* client, const std::string& path, const std::string& body, bool use_token,
                          KS_Answer_Shape shape);

// A value as it goes into a query, a path segment or a form body: everything but letters,
// digits and "-._~" percent-encoded, so that no "&", "+", "#" or "?" in it changes what the
// server reads.
std::string ks_client_escape(const std::string& text);

// Whether all 16 transfer handles of the client are out.
bool ks_client_pool_full(ks_client_t* client);

// libcurl's write callback: appends the bytes to the transfer's answer (0 past the answer cap,
// which fails the transfer).
size_t ks_client_write_callback(char* data, size_t size, size_t count, void* handler);

// The value of the first "token" cookie of one line of libcurl's cookie list (tab-separated
// Netscape fields: domain, tail match, path, secure, expiry, name, value).
bool ks_client_token_from_cookie_line(const char* line, std::string* token);

// The session texts (copies, taken under their lock).
void ks_client_session(std::string* session_id, std::string* token);

// The CA file that HTTPS transfers trust instead of the system's bundle ("" or null: the
// system's); peer and host-name verification stay on. For test programs, which link the kit's
// objects: the shipped library does not show it, so a host always trusts the system's bundle.
void ks_client_set_test_ca_file(const char* path);
