#pragma once
// Test helper: a REST result list as one line of text, nested lists in braces:
// {key=value, key={...}}; a null key or value shows as "~", an integer block
// as "#" and its value.
#include <cstdint>
#include <cstring>
#include <string>

#include "ks_common.h"
#include "client/ks_blocks.h"

namespace kestrova::clienttest {

inline bool isList(const void* block) { return ks_block_is_kv_list(block); }

inline std::string blockText(const char* block) {
    if (block == nullptr) return "~";
    if (!ks_block_is_int(block)) return block;
    int32_t value = 0;
    std::memcpy(&value, block, sizeof value);
    return "#" + std::to_string(value);
}

inline std::string kvText(const ks_kv_t* const* list) {
    if (list == nullptr) return "~";
    std::string text = "{";
    for (const ks_kv_t* const* pair = list; *pair != nullptr; ++pair) {
        if (pair != list) text += ", ";
        text += blockText((*pair)->key);
        text += "=";
        const char* value = (*pair)->value;
        if (value == nullptr)
            text += "~";
        else if (isList(value))
            text += kvText(reinterpret_cast<const ks_kv_t* const*>(value));
        else
            text += blockText(value);
    }
    return text + "}";
}

}  // namespace kestrova::clienttest
