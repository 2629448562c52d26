/*
 * Allocates memory blocks that carry their own destructor in a small header before the address
 * callers see, and builds text copies, integer blocks, key/value lists and result records on them.
 * Releasing goes through ks_free, which reads the header: a null destructor means a plain free,
 * anything else is called and finishes by calling ks_free again. The destructor's address doubles
 * as a type tag, so code holding an untyped block can tell an integer or a list from text. Memory
 * starts zeroed, and the text terminators and list ends rely on that.
 */
#include "ks_common.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/ks_blocks.h"
#include "ks_common_internal.h"

namespace {

// The block header holds the destructor pointer.
constexpr size_t kHeaderSize = 8;
// Blocks start 8 bytes past calloc's result, so they are sure of 8-byte alignment only; a type
// that needs 16 must not be placed in one.
static_assert(sizeof(ks_destructor_t) == kHeaderSize, "destructor header is 8 bytes");

char* rawOf(void* block) { return static_cast<char*>(block) - kHeaderSize; }

ks_destructor_t destructorOf(void* block) {
    ks_destructor_t destructor;
    memcpy(&destructor, rawOf(block), sizeof destructor);
    return destructor;
}

void setDestructor(void* block, ks_destructor_t destructor) {
    memcpy(rawOf(block), &destructor, sizeof destructor);
}

void kvArrayDestructor(void* block) { ks_kv_array_destruct(static_cast<ks_kv_t**>(block)); }

// Marks a block that holds one 32-bit integer; releasing it is a plain free.
void intBlockDestructor(void* block) { ks_free(block); }

ks_destructor_t destructorOf(const void* block) { return destructorOf(const_cast<void*>(block)); }

// A format that fails on every attempt (an unconvertible character, for
// instance) must not keep the caller looping.
constexpr int kMaxFormatAttempts = 4;
constexpr size_t kFirstFormatSize = 1024;
const char kFormatFailedText[] = "Error message could not be formatted";

}  // namespace

void* ks_malloc(size_t size, ks_destructor_t destructor) {
    // The header is added to size below, so a size within 8 bytes of SIZE_MAX would wrap to a tiny
    // allocation; it is refused instead.
    if (size > SIZE_MAX - kHeaderSize) return nullptr;
    void* raw = calloc(1, size + kHeaderSize);
    if (raw == nullptr) return nullptr;
    void* block = static_cast<char*>(raw) + kHeaderSize;
    setDestructor(block, destructor);
    return block;
}

void ks_free(void* block) {
    if (block == nullptr) return;
    ks_destructor_t destructor = destructorOf(block);
    if (destructor == nullptr) {
        free(rawOf(block));
        return;
    }
    // Cleared first: the destructor ends with ks_free(block), which must then
    // release the memory instead of calling it again.
    setDestructor(block, nullptr);
    destructor(block);
}

char* ks_text_copy(const char* text, size_t length) {
    if (text == nullptr) length = 0;
    char* copy = static_cast<char*>(ks_malloc(length + 1, nullptr));
    // The terminator is the extra byte of length + 1, which ks_malloc left zero.
    if (copy != nullptr && length > 0) memcpy(copy, text, length);
    return copy;
}

char* ks_int_block(int32_t value) {
    char* block = static_cast<char*>(ks_malloc(sizeof value, intBlockDestructor));
    if (block != nullptr) memcpy(block, &value, sizeof value);
    return block;
}

bool ks_block_is_int(const void* block) {
    // Reads the 8 bytes before block, so the pointer must come from ks_malloc. Once ks_free has
    // cleared the header, the tag is gone and this gives false.
    return block != nullptr && destructorOf(block) == intBlockDestructor;
}

bool ks_block_is_kv_list(const void* block) {
    return block != nullptr && destructorOf(block) == kvArrayDestructor;
}

char* ks_text_copy(const char* text) { return ks_text_copy(text, text ? strlen(text) : 0); }

ks_kv_t** ks_kv_array_new(unsigned n) {
    ks_kv_t** list = static_cast<ks_kv_t**>(
        ks_malloc((static_cast<size_t>(n) + 1) * sizeof(ks_kv_t*), kvArrayDestructor));
    if (list == nullptr) return nullptr;
    for (unsigned i = 0; i < n; ++i) {
        list[i] = static_cast<ks_kv_t*>(ks_malloc(sizeof(ks_kv_t), nullptr));
        if (list[i] == nullptr) {
            // The slots not yet filled are still null, so the destructor's walk stops there: with
            // n = 3 and a failure at i = 1, it frees list[0] and then the list.
            ks_kv_array_free(list);
            return nullptr;
        }
    }
    return list;
}

void ks_kv_array_destruct(ks_kv_t** list) {
    if (list == nullptr) return;
    // The first null slot ends the walk, so a slot cleared in the middle would hide the pairs
    // after it.
    for (ks_kv_t** pair = list; *pair != nullptr; ++pair) {
        if ((*pair)->key != nullptr) ks_free((*pair)->key);
        if ((*pair)->value != nullptr) ks_free((*pair)->value);
        ks_free(*pair);
    }
    // Called directly (not through ks_free) the list still names this
    // function as its destructor; clear it so the block is released once.
    setDestructor(list, nullptr);
    ks_free(list);
}

void ks_kv_array_free(ks_kv_t** list) { ks_free(list); }

ks_result_t* ks_result_new(int code, const char* message) {
    ks_result_t* result = static_cast<ks_result_t*>(ks_malloc(sizeof(ks_result_t), nullptr));
    if (result == nullptr) return nullptr;
    result->code = code;
    result->message = ks_text_copy(message);
    result->data = nullptr;
    if (result->message == nullptr) {
        ks_free(result);
        return nullptr;
    }
    return result;
}

void ks_result_free(ks_result_t* result) {
    if (result == nullptr) return;
    if (result->message != nullptr) ks_free(result->message);
    // Goes by the header of data, so a key/value list releases its pairs too.
    if (result->data != nullptr) ks_free(result->data);
    ks_free(result);
}

int ks_result_set_error(ks_result_t* result, int code, const char* format, ...) {
    if (result == nullptr) return -1;
    result->code = code;
    if (result->message != nullptr) {
        // The old message goes before the new one is formatted, so no argument may point into it.
        ks_free(result->message);
        result->message = nullptr;
    }
    if (format == nullptr) {
        result->message = ks_text_copy("");
        return 0;
    }
    size_t size = kFirstFormatSize;
    for (int attempt = 0; attempt < kMaxFormatAttempts; ++attempt) {
        char* buffer = static_cast<char*>(ks_malloc(size, nullptr));
        if (buffer == nullptr) break;
        va_list args;
        // vsnprintf uses up the argument list, so each attempt starts it afresh.
        va_start(args, format);
        int length = vsnprintf(buffer, size, format, args);
        va_end(args);
        if (length >= 0 && static_cast<size_t>(length) < size) {
            result->message = buffer;
            return length;
        }
        ks_free(buffer);
        // A length of 1500 does not fit 1024 bytes, so the next attempt gets 1501 and succeeds. A
        // negative length gives no size to aim for, so the buffer doubles: 1024, 2048, 4096, 8192,
        // then the fixed text is used.
        size = length < 0 ? size * 2 : static_cast<size_t>(length) + 1;
    }
    result->message = ks_text_copy(kFormatFailedText);
    return static_cast<int>(sizeof kFormatFailedText - 1);
}
