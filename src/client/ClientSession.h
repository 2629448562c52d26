#pragma once
// The process's one client session: a blocking facade over the asynchronous
// REST client of the management server, with the session's catalogue of
// roles, sets and objects and the older XML interface's PTZ command. Each
// operation issues one request, waits for its result with the session's
// time-out and reports through an OperationResult.
//
// Threads: instance() may be called from any thread. The session itself has
// no lock: the host calls it from one thread at a time; the REST work runs
// on the client's reactor thread. httpGet reads the session's port and
// cookie through instance().

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "client/ClientSessionRecords.h"
#include "client/ClientSessionState.h"

namespace kestrova {
namespace client {

class ClientSession {
public:
    // The one session, made on first use and never destroyed.
    static ClientSession* instance();

    ClientSession();
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Starts a new REST client for the server and logs in (an empty user
    // creates the client only and leaves result as it was).
    void login(OperationResult& result, const std::string& server, int port,
               const std::string& user, const std::string& password, bool useHttps,
               int timeoutSeconds);
    // The process-wide session cookies of the REST client; no request.
    void setSession(const std::string& sessionId, const std::string& token);
    std::string getRole() const;

    void getMediaUrl(OperationResult& result, std::string& url, const std::string& cameraId,
                     bool local, time_t start, time_t end);
    void getSnapshot(OperationResult& result, const std::string& objectId, int64_t timestamp,
                     int fullSize, int metadata, std::vector<uint8_t>& image);
    void sendPtzCommand(OperationResult& result, const std::string& cameraId,
                        const std::string& mode, const std::string& parameters);
    // Entries are added; a key already there takes the new value.
    void getServerInfo(OperationResult& result, std::map<std::string, std::string>& info);
    // Events are added; an id already there keeps its record.
    void getEvents(OperationResult& result, std::map<int, EventInfo>& events,
                   const std::string& roleId, const std::string& filter);
    // On the process-wide session.
    static void registerCamera(OperationResult& result, std::string& objectId,
                               const std::string& hardwareId, const std::string& name,
                               const std::string& mediaFormat);

    // The catalogue. None of these empties the caller's maps.
    void getRoles(OperationResult& result, std::map<std::string, RoleInfo>& roles);
    void getSets(OperationResult& result, std::map<std::string, SetInfo>& sets);
    void selectRole(OperationResult& result, const std::string& roleId);
    void getResourceTree(OperationResult& result, std::map<std::string, RoleInfo>& roles,
                         std::map<std::string, SetInfo>& sets,
                         std::map<std::string, ObjectInfo>& objects);

    // The older interface's PTZ command, on the process-wide session.
    static void sendLegacyPtzCommand(OperationResult& result, ObjectInfo& camera,
                                     const std::string& mode, const std::string& parameters);

    ClientSessionState& state() { return *state_; }

private:
    ClientSessionState* state_;
};

}  // namespace client
}  // namespace kestrova
