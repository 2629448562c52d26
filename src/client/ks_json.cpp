/*
 * Answers null nodes before they reach cJSON and maps its bit-valued types to consecutive numbers.
 * Nodes, names and strings handed out point into the tree and last only as long as it does, while
 * printed text is an allocation of its own.
 */
#include "client/ks_json.h"

#include <cjson/cJSON.h>

ks_json_t* ks_json_parse(const char* text, size_t length) {
    return text == nullptr ? nullptr : cJSON_ParseWithLength(text, length);
}

char* ks_json_print(const ks_json_t* node) { return node ? cJSON_PrintUnformatted(node) : nullptr; }

void ks_json_free_text(char* text) { cJSON_free(text); }

void ks_json_delete(ks_json_t* tree) { cJSON_Delete(tree); }

int ks_json_get_type(const ks_json_t* node) {
    if (node == nullptr) return -1;
    // The low byte holds the kind and higher bits hold flags: a string under a constant key has
    // type 16 + 512 = 528, and 528 & 0xFF is 16, cJSON_String.
    switch (node->type & 0xFF) {
        case cJSON_False: return KS_JSON_FALSE;
        case cJSON_True: return KS_JSON_TRUE;
        case cJSON_NULL: return KS_JSON_NULL;
        case cJSON_Number: return KS_JSON_NUMBER;
        case cJSON_String: return KS_JSON_STRING;
        case cJSON_Array: return KS_JSON_ARRAY;
        case cJSON_Object: return KS_JSON_OBJECT;
        default: return KS_JSON_OTHER;
    }
}

int ks_json_get_array_size(const ks_json_t* node) { return node ? cJSON_GetArraySize(node) : 0; }

// Walks the list from its first child on each call, so long loops are cheaper with child and next.
ks_json_t* ks_json_get_array_item(const ks_json_t* node, int index) {
    return node ? cJSON_GetArrayItem(node, index) : nullptr;
}

ks_json_t* ks_json_get_object_item(const ks_json_t* node, const char* name) {
    return node && name ? cJSON_GetObjectItem(node, name) : nullptr;
}

ks_json_t* ks_json_get_next(const ks_json_t* node) { return node ? node->next : nullptr; }

ks_json_t* ks_json_get_prev(const ks_json_t* node) { return node ? node->prev : nullptr; }

ks_json_t* ks_json_get_child(const ks_json_t* node) { return node ? node->child : nullptr; }

const char* ks_json_get_name(const ks_json_t* node) { return node ? node->string : nullptr; }

const char* ks_json_get_string(const ks_json_t* node) {
    return node && cJSON_IsString(node) ? node->valuestring : nullptr;
}

// valueint is the number cut to int: 2.9 gives 2, and 3000000000 is held at 2147483647.
int ks_json_get_int(const ks_json_t* node) { return node && cJSON_IsNumber(node) ? node->valueint : 0; }

double ks_json_get_double(const ks_json_t* node) {
    return node && cJSON_IsNumber(node) ? node->valuedouble : 0;
}
