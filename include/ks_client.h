/*
 * Asynchronous client of the management server's REST interface.
 *
 * Every request returns at once with a ks_asynch_result_t that later receives
 * the request's outcome (a ks_result_t, see ks_common.h). The transfers run
 * on the kit's one reactor thread, which exists from before main() (or from
 * the library's load, for a host that opens it with dlopen) until exit (or
 * dlclose) in every process that links the kit. Results are set, and result
 * callbacks run, on that thread; a callback attached to a result that is
 * already set runs at once on the attaching thread. A callback that blocks
 * holds up every transfer of the process.
 *
 * Unloading: dlclose ends and joins the reactor thread; transfers still in
 * flight are dropped (their results are never set). Release every result
 * and client first. Nothing of the kit stays registered with ACE or libcurl.
 *
 * fork(): a child has no reactor thread (only the forking thread is
 * copied), and the parent's transfers and connections are not the child's.
 * In a child every request fails at once: its result is set, on the calling
 * thread, to 10100 (KS_RESULT_FAILURE) with "The client's event loop is not
 * running"; results and clients can be released as usual, and the child's
 * exit waits for nothing of the kit's.
 *
 * The request functions may be called from any thread and may block while
 * all 16 transfer handles of their client are out.
 */
#ifndef KS_CLIENT_H
#define KS_CLIENT_H

#include <stdbool.h>
#include <time.h>

#include "ks_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* Server configuration (140 bytes). */
typedef struct ks_client_config_t {
    char host[128]; /* host name or address, NUL-terminated */
    int port;       /* 0: the scheme's default port */
    int use_https;  /* non-zero: https:// (certificate and host name are verified) */
    int timeout_s;  /* whole-transfer time-out in seconds; 0: none */
} ks_client_config_t;

#pragma pack(pop)

/* A client: a counted reference to its context (configuration, cookie store,
 * transfer handles). Created by ks_client_context_new, released by
 * ks_client_logout; transfers in flight keep the context alive. */
typedef struct ks_client_t ks_client_t;

/* The future outcome of one request. */
typedef struct ks_asynch_result_t ks_asynch_result_t;

typedef void (*ks_asynch_result_callback_t)(ks_asynch_result_t* result, void* user_data);

/* ---- asynchronous results ---- */

ks_asynch_result_t* ks_asynch_result_new(void);

/* Calls callback(result, user_data) once when the outcome arrives, on the
 * reactor thread; at once on this thread when it is already there. A second
 * call replaces the first callback. */
void ks_asynch_result_set_callback(ks_asynch_result_t* result, ks_asynch_result_callback_t callback,
                                   void* user_data);

/* Non-zero once the outcome has arrived. */
int ks_asynch_result_ready(ks_asynch_result_t* result);

/* The outcome, or NULL when it has not arrived within milliseconds (a later
 * wait may still get it). The record belongs to the result: read it, copy
 * what you keep, never free it; it is valid until ks_asynch_result_free. */
ks_result_t* ks_asynch_result_wait(ks_asynch_result_t* result, int milliseconds);

/* Releases the result; returns at once, also while its request is in
 * flight: the request is then given up (its transfer ends, the outcome is
 * dropped unseen). Call exactly once. */
void ks_asynch_result_free(ks_asynch_result_t* result);

/* ---- clients ---- */

ks_client_t* ks_client_context_new(const ks_client_config_t* config);

/* Process-wide session cookies sent with every request: "PHPSESSID" and
 * "token"; an empty text (or NULL) sends no such cookie. A text holding a
 * control character (CR, LF, tab, ...), ";" or "," is refused, since it would
 * add header lines or cookies of its own: the call then returns 10100
 * (KS_RESULT_FAILURE) and keeps the texts set before. 0 when both are set. */
int ks_client_set_session(const char* session_id, const char* token);

/* ---- requests ----
 *
 * Each takes the client first and returns a new result for the caller to
 * release with ks_asynch_result_free. Texts are NUL-terminated; optional ones
 * may be NULL and then leave their part of the request out. Caller texts
 * that enter a path or query are escaped. A NULL client gives NULL. The
 * outcome's data (a ks_kv_t list, or NULL) is described with each request.
 */

/* Two steps: the server's login key, then SHA-512 credentials. data:
 * {"DEFAULT_ROLE", role id or NULL}. The result must stay unreleased until it
 * is set. */
ks_asynch_result_t* ks_client_login(ks_client_t* client, const char* user, const char* password);

/* Sends the logout request and deletes the handle; the context goes when its
 * last transfer has ended. */
void ks_client_logout(ks_client_t* client);

/* data: {role id, name} per role. */
ks_asynch_result_t* ks_client_get_roles(ks_client_t* client);

/* data: {set id, name} per set (of the role when given). */
ks_asynch_result_t* ks_client_get_sets(ks_client_t* client, const char* role_id);

/* No data. */
ks_asynch_result_t* ks_client_get_users(ks_client_t* client);

/* data: {role id, {"name", ...}, {"description", ...}} per role; the current
 * role's entry adds {"sets", {set id, {"name", ...}, {"objects", {object name,
 * object id}...}}...} and {"objects", {object id, object list}...}, where an
 * object list holds the object's attributes and then "otype", "subtype",
 * "protected", "permission" and "credentials" (NULL when missing). */
ks_asynch_result_t* ks_client_get_resource_tree(ks_client_t* client, const char* role_id);

/* data: {object id, object list} per object (fixed keys "" when missing).
 * With busy given: when all transfer handles are out, *busy is set to 1 and
 * NULL is returned without a request; else *busy is 0. */
ks_asynch_result_t* ks_client_get_set_objects(ks_client_t* client, const char* set_id, char* busy);

/* data: {object id, "STAT_GEO_POSITION" value} in object-id order: of the
 * listed objects that have a position or, with count 0, of every object
 * whose "CAM_GEO_CALIBRATION" is "dynamic". The result must stay unreleased
 * until it is set. */
ks_asynch_result_t* ks_client_get_geo_positions(ks_client_t* client, const char** object_ids,
                                                unsigned count);

/* data: {name, value} per member of the server's information section. */
ks_asynch_result_t* ks_client_get_server_info(ks_client_t* client);

/* data: {NULL, URL}. start and end (UTC) enter the request only when both
 * are non-zero. reserved_text, reserved_a, reserved_b and reserved_value do
 * not enter the request. */
ks_asynch_result_t* ks_client_get_media_url(ks_client_t* client, const char* camera_id,
                                            const char* reserved_text, time_t start, time_t end,
                                            const char* reserved_a, const char* reserved_b,
                                            int reserved_value, bool local);

/* data: {4-byte int length, block of exactly that many bytes}. time 0 asks
 * for the current picture. */
ks_asynch_result_t* ks_client_get_snapshot(ks_client_t* client, const char* object_id, long time,
                                           int full_size, int metadata);

/* Sends "mode" and the parameters, a query fragment such as "pan=1&tilt=2"
 * (no spaces, control characters or "#": such parameters fail with 10100
 * without a request). Sent without the session token. No data. */
ks_asynch_result_t* ks_client_ptz(ks_client_t* client, const char* camera_id, const char* mode,
                                  const char* parameters);

/* data: {4-byte int event id, {"eventId", "message", "note", "bgColor",
 * "from", "when", "to" (local "%Y-%m-%d %H:%M:%S"), "source", "priority",
 * "lastModified", "objId", "length" ("%H:%M:%S"), "tagList" ("3,7,12")}}
 * per event. */
ks_asynch_result_t* ks_client_get_events(ks_client_t* client, const char* role_id, const char* filter);

/* Posts body (sent as given) to the event's action. No data. */
ks_asynch_result_t* ks_client_event_action(ks_client_t* client, int event_id, const char* action,
                                           const char* role_id, const char* body);

/* Creates a camera with the attributes. data: {"objid", 4-byte int} when the
 * server names the new object. */
ks_asynch_result_t* ks_client_add_object(ks_client_t* client, ks_kv_t** attributes);

/* No data. */
ks_asynch_result_t* ks_client_set_attributes(ks_client_t* client, const char* object_id,
                                             ks_kv_t** attributes);

/* Creates a camera of model "Lumacam" at 30 frames per second. data as for
 * ks_client_add_object. */
ks_asynch_result_t* ks_client_register_camera(ks_client_t* client, const char* hardware_id,
                                              const char* name, const char* telephone_number,
                                              const char* media_format);

#ifdef __cplusplus
}
#endif

#endif /* KS_CLIENT_H */
