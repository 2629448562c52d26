#pragma once
// The records of the client session's catalogue: roles, sets, objects and
// alert-log events, as the session's operations return them.

#include <map>
#include <set>
#include <string>

namespace kestrova {
namespace client {

struct RoleInfo {
    std::string id;
    std::string name;
    std::string description;
};

struct SetInfo {
    std::string id;
    std::string name;
    std::set<std::string> objects;  // object ids
};

struct ObjectInfo {
    std::string id;
    std::map<std::string, std::string> attributes;
};

struct EventInfo {
    int id = 0;
    std::map<std::string, std::string> attributes;
};

}  // namespace client
}  // namespace kestrova
