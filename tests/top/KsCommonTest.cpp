/*
 * Checks the C memory helpers and the two structures built on them: zeroed blocks that may carry a
 * destructor, null-terminated lists of key-value pairs, and results that own a message and data.
 * Ownership runs downwards, so freeing a result or a list also frees what hangs below it, through
 * the destructors stored with the blocks. A counter shared by the tests shows how often such a
 * destructor ran; a test that reads it resets it first.
 */
#include "ks_common.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Members of the packed records are read by value: gtest binds references,
// which must not point at members packed below their natural alignment.
template <typename T>
T value(T member) {
    return member;
}

int destructorCalls = 0;

// A block with a destructor takes two ks_free calls: the owner's call runs this function, and the
// call in here gives the memory back.
void countingDestructor(void* block) {
    ++destructorCalls;
    ks_free(block);  // the header is clear now: this releases the memory
}

TEST(KsMalloc, BlocksAreZeroFilled) {
    const size_t size = 4096;
    unsigned char* block = static_cast<unsigned char*>(ks_malloc(size, nullptr));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << i;
    ks_free(block);
}

TEST(KsMalloc, FreeRunsTheDestructorOnceThenReleases) {
    destructorCalls = 0;
    void* block = ks_malloc(16, countingDestructor);
    ASSERT_NE(block, nullptr);
    ks_free(block);
    EXPECT_EQ(destructorCalls, 1);
}

TEST(KsMalloc, FreeIgnoresNullAndImpossibleSizesFail) {
    ks_free(nullptr);
    // Adding the block's header to this size would wrap round: 8 bytes more would give 3. The
    // request has to fail instead of returning a tiny block.
    EXPECT_EQ(ks_malloc(SIZE_MAX - 4, nullptr), nullptr);
}

// A list of no pairs is a real block and not null, so code that walks to the terminator needs no
// special case.
TEST(KsKvArray, EmptyListHoldsOnlyTheTerminator) {
    ks_kv_t** list = ks_kv_array_new(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    ks_kv_array_free(list);
}

// List entries are freed along with their list, so the text has to come from ks_malloc; the extra
// byte holds the terminating zero.
char* copyText(const char* text) {
    char* copy = static_cast<char*>(ks_malloc(strlen(text) + 1, nullptr));
    strcpy(copy, text);
    return copy;
}

// Three pairs take four slots, the last being the null that ends the list.
TEST(KsKvArray, NewListHasZeroedPairs) {
    ks_kv_t** list = ks_kv_array_new(3);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(list[i], nullptr);
        EXPECT_EQ(list[i]->key, nullptr);
        EXPECT_EQ(list[i]->value, nullptr);
    }
    EXPECT_EQ(list[3], nullptr);
    // Pairs may be left partly empty; freeing must cope.
    list[1]->key = copyText("only-key");
    ks_kv_array_free(list);
}

// Leaks or double frees here are reported by the address-sanitizer build.
TEST(KsKvArray, FreeingTheOuterListFreesNestedListsAndBlocksWithDestructors) {
    destructorCalls = 0;
    ks_kv_t** inner = ks_kv_array_new(2);
    inner[0]->key = copyText("id");
    inner[0]->value = copyText("42");
    inner[1]->key = copyText("blob");
    // A value need not be text. Any block from ks_malloc may stand there, and its destructor runs
    // when the list is freed.
    inner[1]->value = static_cast<char*>(ks_malloc(8, countingDestructor));

    ks_kv_t** outer = ks_kv_array_new(2);
    outer[0]->key = copyText("object");
    // A nested list is stored as a plain value. It is released correctly because its block carries
    // the list destructor, not because the outer list knows its type.
    outer[0]->value = reinterpret_cast<char*>(inner);
    outer[1]->key = copyText("name");
    outer[1]->value = copyText("front door");

    ks_kv_array_free(outer);
    // The blob lies two levels down and is still destroyed exactly once.
    EXPECT_EQ(destructorCalls, 1);
}

// The destructor releases the list block too, as countingDestructor does, so no ks_kv_array_free
// may follow.
TEST(KsKvArray, DestructCalledDirectlyReleasesEverythingOnce) {
    ks_kv_t** list = ks_kv_array_new(1);
    list[0]->key = copyText("k");
    list[0]->value = copyText("v");
    ks_kv_array_destruct(list);
}

TEST(KsResult, NewCopiesTheMessageAndNeverLeavesItNull) {
    ks_result_t* empty = ks_result_new(5, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->code, 5);
    ASSERT_NE(value(empty->message), nullptr);
    EXPECT_STREQ(empty->message, "");
    EXPECT_EQ(value(empty->data), nullptr);
    ks_result_free(empty);

    char text[] = "No route to host";
    ks_result_t* result = ks_result_new(0, text);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(value(result->message), text);
    // Changing the caller's buffer after the call would show up in the message if the result had
    // kept the pointer.
    text[0] = 'X';
    EXPECT_STREQ(result->message, "No route to host");
    ks_result_free(result);
    ks_result_free(nullptr);
}

TEST(KsResult, FreeReleasesDataThroughItsDestructor) {
    ks_result_t* result = ks_result_new(0, "ok");
    ks_kv_t** list = ks_kv_array_new(1);
    list[0]->key = copyText("objid");
    list[0]->value = copyText("17");
    // The result takes over the list. It does not know the type and depends on the destructor in
    // the block, so data has to come from ks_malloc.
    result->data = list;
    ks_result_free(result);
}

TEST(KsResult, SetErrorFormatsMessagesOfAnyLength) {
    // The prefix E7: adds three characters, so 1017, 1018 and 1023 give messages of 1020, 1021 and
    // 1026, on both sides of 1024. The returned length leaves out the terminating zero.
    const struct {
        size_t repeat;  // length of the %s argument
    } cases[] = {{0}, {10}, {1017}, {1018}, {1023}, {3000}};
    for (const auto& c : cases) {
        ks_result_t* result = ks_result_new(0, "previous");
        const std::string body(c.repeat, 'x');
        const int length = ks_result_set_error(result, 10100, "E%d:%s", 7, body.c_str());
        const std::string expected = "E7:" + body;
        EXPECT_EQ(length, static_cast<int>(expected.size())) << c.repeat;
        EXPECT_EQ(result->code, 10100);
        EXPECT_EQ(std::string(result->message), expected) << c.repeat;
        ks_result_free(result);
    }
}

TEST(KsResult, SetErrorThatCannotFormatGivesUpWithFixedText) {
    ks_result_t* result = ks_result_new(0, nullptr);
    // A wide character the C locale cannot convert makes every attempt fail.
    const int length = ks_result_set_error(result, 3, "bad %ls", L"\u00e9");
    EXPECT_EQ(result->code, 3);
    ASSERT_NE(value(result->message), nullptr);
    EXPECT_GT(strlen(result->message), 0u);
    // The returned length belongs to the fixed text, so it can be relied on even when formatting
    // failed.
    EXPECT_EQ(length, static_cast<int>(strlen(result->message)));
    EXPECT_EQ(strstr(result->message, "bad"), nullptr);
    ks_result_free(result);
}

}  // namespace
