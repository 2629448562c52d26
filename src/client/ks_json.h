#pragma once
// The JSON accessors the REST answer parser reads through: thin forwards to cJSON. Member look-up
// ignores letter case (the first match wins). Types are numbered 0 false, 1 true, 2 null,
// 3 number, 4 string, 5 array, 6 object (7 anything else). Every accessor takes a null node and
// then gives null, 0 or the "not a node" type -1. Any thread; a tree is used by one at a time.
#include <cstddef>

struct cJSON;
typedef cJSON ks_json_t;

enum {
    KS_JSON_FALSE = 0,
    KS_JSON_TRUE = 1,
    KS_JSON_NULL = 2,
    KS_JSON_NUMBER = 3,
    KS_JSON_STRING = 4,
    KS_JSON_ARRAY = 5,
    KS_JSON_OBJECT = 6,
    KS_JSON_OTHER = 7
};

// Parses length bytes (no terminating NUL needed); null when they are not one JSON value.
ks_json_t* ks_json_parse(const char* text, size_t length);
// Unformatted text of a node (free with ks_json_free_text); null on failure.
char* ks_json_print(const ks_json_t* node);
void ks_json_free_text(char* text);
void ks_json_delete(ks_json_t* tree);
int ks_json_get_type(const ks_json_t* node);
int ks_json_get_array_size(const ks_json_t* node);  // children of an array or object
ks_json_t* ks_json_get_array_item(const ks_json_t* node, int index);
ks_json_t* ks_json_get_object_item(const ks_json_t* node, const char* name);
ks_json_t* ks_json_get_next(const ks_json_t* node);
ks_json_t* ks_json_get_prev(const ks_json_t* node);
ks_json_t* ks_json_get_child(const ks_json_t* node);
const char* ks_json_get_name(const ks_json_t* node);
const char* ks_json_get_string(const ks_json_t* node);  // null unless a string
int ks_json_get_int(const ks_json_t* node);              // 0 unless a number
double ks_json_get_double(const ks_json_t* node);        // 0 unless a number
