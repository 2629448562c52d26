#pragma once
// Test helper: a REST result list as one line of text, nested lists in braces:
// {key=value, key={...}}; a null key or value shows as "~".
#include <cstring>
#include <string>

#include "ks_common.h"

namespace kestrova::clienttest {

// Whether a kit block is a key/value list (its header names the list destructor).
inline bool isList(const void* block) {
    ks_destructor_t destructor;
    std::memcpy(&destructor, static_cast<const char*>(block) - 8, sizeof destructor);
    return destructor != nullptr;
}

inline std::string kvText(const ks_kv_t* const* list) {
    if (list == nullptr) return "~";
    std::string text = "{";
    for (const ks_kv_t* const* pair = list; *pair != nullptr; ++pair) {
        if (pair != list) text += ", ";
        text += (*pair)->key ? (*pair)->key : "~";
        text += "=";
        const char* value = (*pair)->value;
        if (value == nullptr)
            text += "~";
        else if (isList(value))
            text += kvText(reinterpret_cast<const ks_kv_t* const*>(value));
        else
            text += value;
    }
    return text + "}";
}

}  // namespace kestrova::clienttest
