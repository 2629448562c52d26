// The client session's catalogue: the user's roles, the current role's sets
// and its resource tree, and the choice of the current role.

#include <cstdio>
#include <cstring>

#include "client/ClientSession.h"
#include "client/ClientSessionRequest.h"

namespace kestrova {
namespace client {

namespace {

// True means stop, with the reason already in result; on false, result is untouched. Callers ask
// before they clear the cached catalogue, so a refused call leaves it as it was.
bool noRole(const ClientSessionState& state, OperationResult& result) {
    if (state.client == nullptr) {
        result = OperationResult{KS_RESULT_FAILURE, "User is not authenticated"};
        return true;
    }
    if (!state.role.empty()) return false;
    result = OperationResult{KS_RESULT_FAILURE, "No role defined"};
    return true;
}

void printPair(const std::string& key, const std::string& value) {
    std::fprintf(stderr, "\t\"%s\" ==> \"%s\"\n", key.c_str(), value.c_str());
}

// A pair without a key matches nothing.
bool is(const ks_kv_t& pair, const char* key) {
    return pair.key != nullptr && std::strcmp(pair.key, key) == 0;
}

}  // namespace

void ClientSession::getRoles(OperationResult& result, std::map<std::string, RoleInfo>& roles) {
    ClientSessionState& s = *state_;
    // Without a client the cached roles stay. With one they go before the request, so after a
    // time-out the cache is empty and selectRole refuses every id.
    if (s.client != nullptr) s.roles.clear();
    runRequest(
        s, result, [](ks_client_t* client) { return ks_client_get_roles(client); },
        [&](void* data) {
            forEachPair(data, [&](const ks_kv_t& pair) {
                // This list gives only id and name; getResourceTree is what fills in descriptions.
                RoleInfo role{text(pair.key), text(pair.value), ""};
                roles[role.id] = role;
                s.roles[role.id] = role;
                printPair(role.id, role.name);
            });
        });
}

void ClientSession::getSets(OperationResult& result, std::map<std::string, SetInfo>& sets) {
    ClientSessionState& s = *state_;
    // Must precede the clear and the request, which sends the current role's id.
    if (noRole(s, result)) return;
    s.sets.clear();
    runRequest(
        s, result, [&](ks_client_t* client) { return ks_client_get_sets(client, s.role.c_str()); },
        [&](void* data) {
            forEachPair(data, [&](const ks_kv_t& pair) {
                // The object ids stay empty here, and the assignments below replace a whole
                // record, so a set filled earlier by getResourceTree loses its ids in the caller's
                // map too.
                SetInfo set{text(pair.key), text(pair.value), {}};
                sets[set.id] = set;
                s.sets[set.id] = set;
                printPair(set.id, set.name);
            });
        });
}

void ClientSession::selectRole(OperationResult& result, const std::string& roleId) {
    ClientSessionState& s = *state_;
    if (s.client == nullptr) {
        result = OperationResult{KS_RESULT_FAILURE, "User is not authenticated"};
        return;
    }
    result.code = 0;
    // Checked against the cached roles without a request, so getRoles or getResourceTree must have
    // run since login. If login set the default role "5", selecting "5" still fails until one of
    // them has filled the cache.
    if (s.roles.count(roleId) != 0)
        s.role = roleId;
    else
        result = OperationResult{KS_RESULT_FAILURE, "No such role"};
}

void ClientSession::getResourceTree(OperationResult& result,
                                    std::map<std::string, RoleInfo>& roles,
                                    std::map<std::string, SetInfo>& sets,
                                    std::map<std::string, ObjectInfo>& objects) {
    ClientSessionState& s = *state_;
    if (noRole(s, result)) return;
    s.nodes.clear();
    s.roles.clear();
    s.sets.clear();
    // Reads one role's sets: each key is a set id, each value a nested list with the set's name
    // and objects.
    auto readSets = [&](void* list, const std::string& roleName) {
        std::fprintf(stderr, "iterate over sets...\n");
        int counter = 0;
        forEachPair(list, [&](const ks_kv_t& entry) {
            SetInfo set{text(entry.key), "", {}};
            // Tells a missing name from an empty one: a set whose name is present but empty is
            // kept.
            bool named = false;
            forEachPair(entry.value, [&](const ks_kv_t& pair) {
                if (is(pair, "name")) {
                    set.name = text(pair.value);
                    named = true;
                } else if (is(pair, "objects")) {
                    forEachPair(pair.value, [&](const ks_kv_t& object) {
                        // The object id is the pair's value, not its key; an id listed twice is
                        // held once.
                        set.objects.insert(text(object.value));
                        std::fprintf(stderr, "[%s] ", text(object.value).c_str());
                    });
                    std::fprintf(stderr, "\n");
                }
            });
            if (!named || entry.key == nullptr) return;  // a set without a name is skipped
            std::fprintf(stderr, "[%d] role=%s, set_name=%s, set_id=%s, objs.size=%zu\n", counter,
                         roleName.c_str(), set.name.c_str(), set.id.c_str(), set.objects.size());
            // Counts only the sets kept, for the log: of three sets whose second has no name, the
            // others print as [0] and [1].
            ++counter;
            sets[set.id] = set;
            s.sets[set.id] = set;
            printPair(set.id, set.name);
        });
    };
    auto readObjects = [&](void* list) {
        forEachPair(list, [&](const ks_kv_t& entry) {
            ObjectInfo object{text(entry.key), {}};
            forEachPair(entry.value, [&](const ks_kv_t& attribute) {
                object.attributes[text(attribute.key)] = text(attribute.value);
            });
            // The first record of an id stays, so an object listed under several roles, or already
            // in the caller's map, is not overwritten; roles and sets take the latest record
            // instead. Objects are not cached in the session.
            objects.emplace(object.id, object);
            std::fprintf(stderr, "%s, ", object.id.c_str());
        });
        std::fprintf(stderr, "\n");
    };
    runRequest(
        s, result,
        [&](ks_client_t* client) { return ks_client_get_resource_tree(client, s.role.c_str()); },
        [&](void* data) {
            forEachPair(data, [&](const ks_kv_t& entry) {
                RoleInfo role{text(entry.key), "", ""};
                forEachPair(entry.value, [&](const ks_kv_t& attribute) {
                    if (is(attribute, "name")) {
                        role.name = text(attribute.value);
                        std::fprintf(stderr, "r_name=%s\n", role.name.c_str());
                    } else if (is(attribute, "description")) {
                        role.description = text(attribute.value);
                    } else if (is(attribute, "sets")) {
                        // The role name serves the log only, and it is still empty if the answer
                        // puts "sets" before "name"; what is stored does not depend on that order.
                        readSets(attribute.value, role.name);
                    } else if (is(attribute, "objects")) {
                        readObjects(attribute.value);
                    }
                });
                // Stored after all attributes were read, so their order does not matter. Unlike a
                // set, a role without a name is kept.
                roles[role.id] = role;
                s.roles[role.id] = role;
                printPair(role.id, role.name);
            });
        });
}

}  // namespace client
}  // namespace kestrova
