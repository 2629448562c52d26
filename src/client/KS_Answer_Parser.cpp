/*
 * Checks one server answer and turns its JSON tree into nested key/value lists. Control runs in a
 * fixed order: content type, JSON parse, the server's own error, the HTTP status, and only then
 * the one builder that fits the requested shape. A builder sets its output only on success and
 * frees what it has begun before it returns false, so a failed answer leaves no half-built data.
 * Texts are copied into blocks of their own because the tree is deleted at the end. A nested list
 * travels in the value slot cast to char*, so whoever reads the data must know the shape to cast
 * it back.
 */
#include "client/KS_Answer_Parser.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "client/UrlMask.h"
#include "client/ks_json.h"
#include "client/ks_blocks.h"
#include "ks_player.h"

namespace {

constexpr int kFailure = KS_RESULT_FAILURE;

// The most of an answer's own text that a result message quotes.
constexpr size_t kExcerptBytes = 512;

// A text of the answer as a result message quotes it: whole when short, else its first
// kExcerptBytes (not cutting a UTF-8 character) and its length.
std::string excerpt(std::string_view text) {
    // A text of exactly 512 bytes is still quoted whole, with no length after it.
    if (text.size() <= kExcerptBytes) return std::string(text);
    // text[cut] is the first byte left out; it exists because the text is longer than the limit.
    // While it is a continuation byte (binary 10xxxxxx) the cut moves back to the character's lead
    // byte, which is then left out too. With a two-byte character at 511 and 512, cut goes from
    // 512 to 511 and 511 bytes are quoted.
    size_t cut = kExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// ---- blocks of the result lists ----

char* textBlock(const char* text, size_t length) {
    // The extra byte is for the terminator. It is not written here, so a reader that takes the
    // block as text depends on ks_malloc handing it out zeroed. When allocation fails the null is
    // passed on.
    char* block = static_cast<char*>(ks_malloc(length + 1, nullptr));
    if (block != nullptr && length > 0) std::memcpy(block, text, length);
    return block;
}

// Null stays null, while "" becomes a block of one byte: the lists use this to tell a missing text
// from an empty one.
char* textBlock(const char* text) { return text ? textBlock(text, std::strlen(text)) : nullptr; }

// The block holds an int, not digits, although its pointer has the type of a text. Event ids, the
// snapshot's size and the new object's id are stored this way.
char* intBlock(int value) { return ks_int_block(value); }

// Stores the pointers themselves without copying, so pass a fresh block, a nested list or null,
// and do not use one block in two pairs. There is no bounds check: index must be below the count
// the list was made with.
void setPair(ks_kv_t** list, int index, char* key, char* value) {
    list[index]->key = key;
    list[index]->value = value;
}

// ---- reading members ----

const ks_json_t* member(const ks_json_t* node, const char* name) { return ks_json_get_object_item(node, name); }

// Null means either that the member is missing or that it is not a text; callers do not tell the
// two apart.
const char* memberText(const ks_json_t* node, const char* name) { return ks_json_get_string(member(node, name)); }

// Doubles as the presence check: callers pass what member() returned without testing it for null
// first.
bool isObject(const ks_json_t* node) { return ks_json_get_type(node) == KS_JSON_OBJECT; }
bool isArray(const ks_json_t* node) { return ks_json_get_type(node) == KS_JSON_ARRAY; }

// A number of milliseconds (64 bits: cJSON's int saturates at INT_MAX).
bool millisecondsOf(const ks_json_t* node, long long* milliseconds) {
    if (ks_json_get_type(node) != KS_JSON_NUMBER) return false;
    double value = ks_json_get_double(node);
    // The limits lie just inside the 64-bit range (about 9.22e18), so the cast below is defined.
    // Written as a negated "inside" test so that NaN, which fails both comparisons, is refused
    // too. A fraction is dropped by the cast.
    if (!(value > -9.2e18 && value < 9.2e18)) return false;
    *milliseconds = static_cast<long long>(value);
    return true;
}

// An int given as a number or as a text holding a decimal number (servers send both): the
// whole text must be the number. False for anything else and for a value out of int's range.
bool decimalOf(const ks_json_t* node, int* value) {
    // A text is settled entirely in this branch; one that is no number does not fall through to
    // the number test. On each false return *value keeps what the caller put there.
    if (const char* text = ks_json_get_string(node)) {
        char* end = nullptr;
        // strtoll sets errno only on an error and never clears it, so an old ERANGE would
        // otherwise refuse a good number.
        errno = 0;
        long long number = std::strtoll(text, &end, 10);
        // The tests refuse, in order, a text without digits ("" or "abc"), one with something
        // after them ("12x"), one beyond 64 bits, and one that fits 64 bits but not an int
        // ("3000000000"). Leading blanks pass, since strtoll skips them.
        if (end == text || *end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
        *value = static_cast<int>(number);
        return true;
    }
    if (ks_json_get_type(node) != KS_JSON_NUMBER) return false;
    double number = ks_json_get_double(node);
    // The range is tested before the cast, because casting a double outside int's range is
    // undefined; NaN fails here as well. The round trip then refuses fractions: 200.5 becomes 200,
    // which differs.
    if (!(number >= INT_MIN && number <= INT_MAX) || number != static_cast<double>(static_cast<int>(number)))
        return false;
    *value = static_cast<int>(number);
    return true;
}

// The server's error object: a "code" that is neither 0 nor 200 (or that cannot be read)
// and/or a non-empty "error".
bool failedOnServer(const ks_json_t* root, ks_result_t* result) {
    // An answer whose root is an array, as the Events shape needs, cannot carry an error object
    // and goes on to the later checks.
    if (!isObject(root)) return false;
    const ks_json_t* codeMember = member(root, "code");
    int code = 0;
    // A missing code counts as readable and stays 0, so {"error":"busy"} is judged by its text
    // alone.
    bool readable = codeMember == nullptr || decimalOf(codeMember, &code);
    const char* errorText = memberText(root, "error");
    std::string error = excerpt(errorText != nullptr ? errorText : "");
    // A code such as "abc" or 1.5 is a failure even without an error text: it cannot be shown to
    // mean success.
    if (!readable) {
        if (!error.empty())
            ks_result_set_error(result, kFailure, "Error with an unreadable code occured: %s", error.c_str());
        else
            ks_result_set_error(result, kFailure, "Error with an unreadable code occured");
        return true;
    }
    // {"code":403} ends here with "Error with code=403 occured"; {"code":"200"} passes, because
    // decimalOf reads texts too.
    if (code != 0 && code != 200) {
        if (!error.empty())
            ks_result_set_error(result, kFailure, "Error with code=%d occured: %s", code, error.c_str());
        else
            ks_result_set_error(result, kFailure, "Error with code=%d occured", code);
        return true;
    }
    // A text fails the answer even beside code 0 or 200. It goes in as an argument of "%s", so a
    // percent sign sent by the server is not read as a format.
    if (!error.empty()) {
        ks_result_set_error(result, kFailure, "%s", error.c_str());
        return true;
    }
    return false;
}

// How many children of parent have a key (keyOf gives null for one that has none): an entry
// whose key is not a text is left out of its list, which holds no pair without a key.
template <class KeyOf>
int keyedCount(const ks_json_t* parent, KeyOf keyOf) {
    // Builders make their list with this count, so the loop that fills it must skip entries by the
    // same key test. A differing test would write past the end or leave pairs unfilled.
    int count = 0;
    for (const ks_json_t* c = ks_json_get_child(parent); c != nullptr; c = ks_json_get_next(c))
        if (keyOf(c) != nullptr) ++count;
    return count;
}

const char* objKey(const ks_json_t* node) { return memberText(node, "obj"); }

// ---- shapes: each returns false for an answer that lacks what it needs ----

const char* const kFixedKeys[] = {"otype", "subtype", "protected", "permission", "credentials"};

// The attributes of one object, then its five fixed members ("" or null when missing).
bool objectList(const ks_json_t* object, bool emptyWhenMissing, ks_kv_t*** out) {
    // Missing attributes are allowed and add no pairs; attributes of another type fail the object.
    // That is the only false return and it comes before the list is made, so callers have nothing
    // to free after it.
    const ks_json_t* attributes = member(object, "attributes");
    if (attributes != nullptr && !isObject(attributes)) return false;
    int count = ks_json_get_array_size(attributes);
    // The 5 is the number of entries in kFixedKeys; change both together. With 3 attributes, they
    // take pairs 0 to 2 and the fixed members 3 to 7.
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count) + 5);
    int index = 0;
    // An attribute whose value is not a text keeps its pair with a null value; emptyWhenMissing
    // concerns only the fixed members.
    for (const ks_json_t* a = ks_json_get_child(attributes); a != nullptr && index < count; a = ks_json_get_next(a))
        setPair(list, index++, textBlock(ks_json_get_name(a)), textBlock(ks_json_get_string(a)));
    for (const char* key : kFixedKeys) {
        const char* text = memberText(object, key);
        setPair(list, index++, textBlock(key), text ? textBlock(text) : emptyWhenMissing ? textBlock("") : nullptr);
    }
    *out = list;
    return true;
}

// Builds object id -> list of that object's attributes and fixed members from the "list" array.
bool objectsWithAttributes(const ks_json_t* root, ks_kv_t*** out) {
    const ks_json_t* items = member(root, "list");
    if (!isArray(items)) return false;
    int count = keyedCount(items, objKey);
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count));
    int index = 0;
    // Every element is checked; count is the number of those with a key.
    for (const ks_json_t* e = ks_json_get_child(items); e != nullptr; e = ks_json_get_next(e)) {
        ks_kv_t** objects = nullptr;
        // Runs before the key test, so one malformed element fails the whole answer even if it has
        // no key and would have been left out.
        if (!isObject(e) || !objectList(e, true, &objects)) {
            ks_kv_array_free(list);
            return false;
        }
        if (objKey(e) == nullptr) {
            // This list was built only to check the element and was never stored in the outer one,
            // so it has to be freed separately.
            ks_kv_array_free(objects);
            continue;
        }
        setPair(list, index++, textBlock(objKey(e)), reinterpret_cast<char*>(objects));
    }
    *out = list;
    return true;
}

// Builds id -> name. Unlike objectsWithAttributes it does not fail on an odd element: one without
// a text "obj" is left out, and one without a text "name" stays with a null value.
bool setsOrRoles(const ks_json_t* root, ks_kv_t*** out) {
    const ks_json_t* items = member(root, "list");
    if (!isArray(items)) return false;
    int count = keyedCount(items, objKey);
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count));
    int index = 0;
    for (const ks_json_t* e = ks_json_get_child(items); e != nullptr && index < count; e = ks_json_get_next(e))
        if (objKey(e) != nullptr) setPair(list, index++, textBlock(objKey(e)), textBlock(memberText(e, "name")));
    *out = list;
    return true;
}

// For the log lines only: passing null to "%s" is undefined.
const char* shown(const char* text) { return text ? text : "(null)"; }

// Builds set id -> { "name", "objects" }, where "objects" is itself a list of object name ->
// object id. Ids are resolved through the root's "objects" member, so both members must be
// present.
bool setsList(const ks_json_t* root, ks_kv_t*** out) {
    const ks_json_t* sets = member(root, "sets");
    const ks_json_t* objects = member(root, "objects");
    if (!isObject(sets) || !isObject(objects)) return false;
    int count = keyedCount(sets, objKey);
    std::fprintf(stderr, "sets size=%d\n", ks_json_get_array_size(sets));
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count));
    int index = 0;
    for (const ks_json_t* s = ks_json_get_child(sets); s != nullptr; s = ks_json_get_next(s)) {
        const ks_json_t* ids = member(s, "objects");
        // Checked before the key, so a set without an "objects" array fails the answer even when
        // it has no id. Sets already stored go with the list.
        if (!isArray(ids)) {
            ks_kv_array_free(list);
            return false;
        }
        if (objKey(s) == nullptr) continue;
        std::fprintf(stderr, "[%d] set name=%s, id=%s\n", index, shown(memberText(s, "name")), objKey(s));
        // A member's key is its object's name: an identifier that is no text or names no object
        // with a text name is left out.
        auto nameOf = [objects](const ks_json_t* id) -> const char* {
            const char* identifier = ks_json_get_string(id);
            return identifier ? memberText(member(objects, identifier), "name") : nullptr;
        };
        // With ids ["17","99"] and objects {"17":{"name":"Gate"}}, nameOf finds a name for 17
        // only: memberCount is 1 and the list holds Gate -> 17. Two objects sharing a name give
        // two pairs with the same key; nothing is merged.
        int memberCount = keyedCount(ids, nameOf);
        ks_kv_t** members = ks_kv_array_new(static_cast<unsigned>(memberCount));
        int m = 0;
        for (const ks_json_t* id = ks_json_get_child(ids); id != nullptr && m < memberCount; id = ks_json_get_next(id)) {
            const char* identifier = ks_json_get_string(id);
            const char* name = nameOf(id);
            std::fprintf(stderr, "OBJ[%s]=%s\n", shown(identifier), shown(name));
            if (name != nullptr) setPair(members, m++, textBlock(name), textBlock(identifier));
        }
        ks_kv_t** set = ks_kv_array_new(2);
        setPair(set, 0, textBlock("name"), textBlock(memberText(s, "name")));
        setPair(set, 1, textBlock("objects"), reinterpret_cast<char*>(members));
        setPair(list, index++, textBlock(memberText(s, "obj")), reinterpret_cast<char*>(set));
    }
    *out = list;
    return true;
}

// Differs from objectsWithAttributes in its source, an object instead of an array, and in leaving
// missing fixed members null instead of "".
bool allObjects(const ks_json_t* root, ks_kv_t*** out) {
    const ks_json_t* objects = member(root, "objects");
    if (!isObject(objects)) return false;
    // The key is the entry's own "obj" text, not the name it has inside "objects"; setsList looks
    // entries up by that name.
    int count = keyedCount(objects, objKey);
    std::fprintf(stderr, "objects size=%d\n", ks_json_get_array_size(objects));
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count));
    int index = 0;
    for (const ks_json_t* o = ks_json_get_child(objects); o != nullptr; o = ks_json_get_next(o)) {
        ks_kv_t** attributes = nullptr;
        if (!isObject(o) || !objectList(o, false, &attributes)) {
            ks_kv_array_free(list);
            return false;
        }
        if (objKey(o) == nullptr) {
            ks_kv_array_free(attributes);
            continue;
        }
        setPair(list, index++, textBlock(objKey(o)), reinterpret_cast<char*>(attributes));
    }
    *out = list;
    return true;
}

// Builds role id -> { "name", "description" }, and adds "sets" and "objects" to the role whose id
// equals that of the root's "role".
bool resourceTree(const ks_json_t* root, ks_kv_t*** out) {
    const ks_json_t* role = member(root, "role");
    const ks_json_t* roles = member(root, "roles");
    if (!isObject(role) || !isObject(roles)) return false;
    // May be null; then no role counts as current, no entry gets sets or objects, and those
    // members are not checked at all.
    const char* current = memberText(role, "obj");
    int count = keyedCount(roles, objKey);
    std::fprintf(stderr, "roles size=%d\n", ks_json_get_array_size(roles));
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count));
    int index = 0;
    for (const ks_json_t* r = ks_json_get_child(roles); r != nullptr && index < count; r = ks_json_get_next(r)) {
        const char* id = objKey(r);
        if (id == nullptr) continue;
        bool isCurrent = id != nullptr && current != nullptr && std::strcmp(id, current) == 0;
        ks_kv_t** sets = nullptr;
        ks_kv_t** objects = nullptr;
        // Both lists are built before the entry that will hold them. If setsList fails, sets is
        // still null; if allObjects fails, sets is complete but belongs to nothing yet and must be
        // freed here.
        if (isCurrent && (!setsList(root, &sets) || !allObjects(root, &objects))) {
            if (sets != nullptr) ks_kv_array_free(sets);
            ks_kv_array_free(list);
            return false;
        }
        // The size must match the pairs set below: two for an ordinary role, four for the current
        // one.
        ks_kv_t** entry = ks_kv_array_new(isCurrent ? 4 : 2);
        setPair(entry, 0, textBlock("name"), textBlock(memberText(r, "name")));
        setPair(entry, 1, textBlock("description"), textBlock(memberText(r, "description")));
        if (isCurrent) {
            setPair(entry, 2, textBlock("sets"), reinterpret_cast<char*>(sets));
            setPair(entry, 3, textBlock("objects"), reinterpret_cast<char*>(objects));
        }
        setPair(list, index++, textBlock(id), reinterpret_cast<char*>(entry));
    }
    *out = list;
    return true;
}

// Local time of a millisecond member, "" when absent or too long for 19 characters.
char* localTimeText(const ks_json_t* event, const char* name) {
    long long milliseconds = 0;
    if (!millisecondsOf(member(event, name), &milliseconds)) return textBlock("");
    // Milliseconds are cut off, not rounded: 1999 gives second 1.
    time_t seconds = static_cast<time_t>(milliseconds / 1000);
    tm local{};
    // Room for 19 characters and the terminator. A year of five digits does not fit; strftime then
    // returns 0 and leaves the array's contents unspecified, which is why the text is reset to "".
    char text[20] = "";
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        text[0] = '\0';
    return textBlock(text);
}

// Gives a number as whole digits (2.9 becomes "2") and a text unchanged. Anything else, including
// a number outside millisecondsOf's limits, becomes "".
char* numberOrText(const ks_json_t* node) {
    long long value = 0;
    if (millisecondsOf(node, &value)) {
        char text[24];
        std::snprintf(text, sizeof text, "%lld", value);
        return textBlock(text);
    }
    const char* text = ks_json_get_string(node);
    return textBlock(text ? text : "");
}

// Unlike numberOrText, this turns a number into "": only a JSON text is kept.
char* textOrEmpty(const ks_json_t* node) {
    const char* text = ks_json_get_string(node);
    return textBlock(text ? text : "");
}

// "%H:%M:%S" of the time from "from" to "to"; "" when it needs more than 8 characters.
char* lengthText(const ks_json_t* event) {
    // A missing end gives "00:00:00", whereas a span that cannot be shown gives "".
    long long from = 0, to = 0;
    if (!millisecondsOf(member(event, "from"), &from) || !millisecondsOf(member(event, "to"), &to))
        return textBlock("00:00:00");
    long long span = 0;
    // Each end fits 64 bits, but a large negative "from" and a large positive "to" can differ by
    // more than that, and signed overflow is undefined.
    if (__builtin_sub_overflow(to, from, &span)) return textBlock("");
    // Division truncates towards zero, so an end 500 ms before its start still counts as 0 seconds
    // and shows "00:00:00"; 1500 ms before gives -1 and "".
    long long seconds = span / 1000;
    if (seconds < 0) return textBlock("");
    char text[32];
    // For 3725000 ms: 3725 seconds, so 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, giving
    // "01:02:05".
    int length = std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                               seconds % 60);
    // 99:59:59 is the longest span shown; 360000 seconds would print as "100:00:00", nine
    // characters.
    return textBlock(length > 8 ? "" : text);
}

char* tagListText(const ks_json_t* event) {
    const ks_json_t* tags = member(event, "tagList");
    std::string text;
    if (isArray(tags)) {
        // Empty before the first tag and a comma from then on, so [3,7] gives "3,7" and an empty
        // or missing list gives "".
        const char* separator = "";
        for (const ks_json_t* t = ks_json_get_child(tags); t != nullptr; t = ks_json_get_next(t)) {
            char item[24];
            std::snprintf(item, sizeof item, "%s%d", separator, ks_json_get_int(t));
            text += item;
            separator = ",";
        }
    }
    return textBlock(text.c_str());
}

// The root itself must be the array. No event is left out: one that cannot be read fails the whole
// answer.
bool events(const ks_json_t* root, ks_kv_t*** out) {
    if (!isArray(root)) return false;
    int count = ks_json_get_array_size(root);
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count));
    int index = 0;
    for (const ks_json_t* e = ks_json_get_child(root); e != nullptr && index < count; e = ks_json_get_next(e)) {
        if (!isObject(e)) {
            ks_kv_array_free(list);
            return false;
        }
        // Four texts, three times, three numbers, then objId, length and tagList make 13; adding a
        // field below means raising this.
        ks_kv_t** fields = ks_kv_array_new(13);
        const char* textKeys[] = {"eventId", "message", "note", "bgColor"};
        int f = 0;
        for (const char* key : textKeys) setPair(fields, f++, textBlock(key), textOrEmpty(member(e, key)));
        for (const char* key : {"from", "when", "to"}) setPair(fields, f++, textBlock(key), localTimeText(e, key));
        for (const char* key : {"source", "priority", "lastModified"})
            setPair(fields, f++, textBlock(key), numberOrText(member(e, key)));
        setPair(fields, f++, textBlock("objId"), textOrEmpty(member(member(e, "object"), "objId")));
        setPair(fields, f++, textBlock("length"), lengthText(e));
        setPair(fields, f++, textBlock("tagList"), tagListText(e));
        // An event without an id is event 0; one whose id is no int is not read.
        const ks_json_t* id = member(e, "eventid");
        int eventId = 0;
        // fields is not in the list yet at this point, so both are freed.
        if (id != nullptr && !decimalOf(id, &eventId)) {
            ks_kv_array_free(fields);
            ks_kv_array_free(list);
            return false;
        }
        setPair(list, index++, intBlock(eventId), reinterpret_cast<char*>(fields));
    }
    *out = list;
    return true;
}

// Copies the members of section.info as name -> text; a value that is not a text becomes "".
bool serverInfo(const ks_json_t* root, ks_kv_t*** out) {
    const ks_json_t* info = member(member(root, "section"), "info");
    if (!isObject(info)) return false;
    int count = ks_json_get_array_size(info);
    ks_kv_t** list = ks_kv_array_new(static_cast<unsigned>(count));
    int index = 0;
    for (const ks_json_t* m = ks_json_get_child(info); m != nullptr && index < count; m = ks_json_get_next(m))
        setPair(list, index++, textBlock(ks_json_get_name(m)), textOrEmpty(m));
    std::fprintf(stderr, "info size=%d\n", count);
    *out = list;
    return true;
}

using Shape = KS_Answer_Shape;

// The shape of an answer that passed the checks; false when it lacks what the shape needs.
bool buildShape(Shape shape, const ks_json_t* root, std::string_view answer, ks_kv_t*** data) {
    // A true return may leave *data null, for shapes without data. On a false return it has not
    // been set, so the caller has nothing to free.
    switch (shape) {
        case Shape::None: return true;
        case Shape::LoginInfo: {
            const char* key = memberText(member(root, "loginInfo"), "encryptionKey");
            if (key == nullptr) return false;
            *data = ks_kv_array_new(1);
            setPair(*data, 0, textBlock("encryptionKey"), textBlock(key));
            return true;
        }
        case Shape::Login: {
            // "DEFAULT_ROLE" is read only when info.role.obj is absent; an obj that is not a text
            // gives a null role without that fallback. A missing role does not fail the login,
            // unlike a missing key in LoginInfo.
            const ks_json_t* obj = member(member(member(root, "info"), "role"), "obj");
            const char* role = obj ? ks_json_get_string(obj) : memberText(root, "DEFAULT_ROLE");
            *data = ks_kv_array_new(1);
            setPair(*data, 0, textBlock("DEFAULT_ROLE"), textBlock(role));
            return true;
        }
        case Shape::ResourceTree: return resourceTree(root, data);
        case Shape::ObjectsWithAttributes: return objectsWithAttributes(root, data);
        case Shape::SetsOrRoles: return setsOrRoles(root, data);
        case Shape::Events: return events(root, data);
        case Shape::MediaUrl: {
            const char* url = memberText(root, "url");
            if (url == nullptr) return false;
            *data = ks_kv_array_new(1);
            // The pair has no key; the URL is found by its position, as the value of pair 0.
            setPair(*data, 0, nullptr, textBlock(url));
            return true;
        }
        case Shape::Snapshot: {
            // The picture's bytes, then a zero byte the size does not count, so that a host that
            // reads the value as text stops inside the block.
            char* copy = static_cast<char*>(ks_malloc(answer.size() + 1, nullptr));
            if (!answer.empty()) std::memcpy(copy, answer.data(), answer.size());
            *data = ks_kv_array_new(1);
            setPair(*data, 0, intBlock(static_cast<int>(answer.size())), copy);
            return true;
        }
        case Shape::AddObject: {
            // An answer without "obj" is a success with no data; one whose "obj" is not an int is
            // malformed.
            const ks_json_t* obj = member(root, "obj");
            if (obj == nullptr) return true;
            int id = 0;
            if (!decimalOf(obj, &id)) return false;
            *data = ks_kv_array_new(1);
            setPair(*data, 0, textBlock("objid"), intBlock(id));
            return true;
        }
        // The answers of these may carry secrets: their lines give the length only.
        case Shape::Ptz: std::fprintf(stderr, "PTZ data: %zu bytes\n", answer.size()); return true;
        case Shape::EventAction: std::fprintf(stderr, "event do-action: %zu bytes\n", answer.size()); return true;
        case Shape::Users: std::fprintf(stderr, "Users info: %zu bytes\n", answer.size()); return true;
        case Shape::ServerInfo:
            // The view need not end in a zero byte, so the precision, which printf takes as an
            // int, bounds what is printed.
            std::fprintf(stderr, "Server info: %.*s\n", static_cast<int>(answer.size()), answer.data());
            return serverInfo(root, data);
    }
    // Each enumerator returns inside its case, so only a value that is none of them gets here.
    return true;
}

}  // namespace

void KS_Answer_Parser::parse(KS_Answer_Shape shape, const char* url, const char* contentType, long status,
                             const char* statusLine, std::string_view answer, ks_result_t* result) {
    // Returns with result untouched: neither an error nor data is set.
    if (url == nullptr || *url == '\0') {
        std::fprintf(stderr, "URL is empty\n");
        return;
    }
    // The log line and the messages below use this masked form; url itself should not be printed.
    std::string shownUrl = kestrova::client::maskedUrl(url, kestrova::client::QueryValues::TokenOnly);
    std::fprintf(stderr, "KS_Client_Result_Handler::parse(): %s (%s), data=%zu bytes\n", shownUrl.c_str(),
                 contentType ? contentType : "null", answer.size());
    if (contentType == nullptr) {
        std::fprintf(stderr, "content_type is null\n");
        ks_result_set_error(result, kFailure, "Content-Type is null in response to the request '%s'",
                            shownUrl.c_str());
        return;
    }
    // A case-sensitive substring test, so "application/json; charset=utf-8" and
    // "application/problem+json" both pass.
    if (std::strstr(contentType, "json") == nullptr) {
        ks_result_set_error(result, kFailure, "The response to the request '%s' is not JSON: %s",
                            shownUrl.c_str(), excerpt(answer).c_str());
        return;
    }
    ks_json_t* root = ks_json_parse(answer.data(), answer.size());
    if (root == nullptr) {
        ks_result_set_error(result, kFailure, "JSON parse failed: %s", excerpt(answer).c_str());
        return;
    }
    // Comes before the status test so that the server's own message wins: a 500 with an "error"
    // text reports that text, not the status line.
    if (!failedOnServer(root, result)) {
        ks_kv_t** data = nullptr;
        // Without a status line the message is built here, such as "HTTP status 404"; that
        // temporary string lives until the call has ended, as its pointer requires.
        if (status >= 300) {
            // A redirect (never followed) or an error status whose body names no error is a
            // failure all the same: the answer is not the one the request asked for.
            ks_result_set_error(result, kFailure, "%s",
                                statusLine != nullptr && *statusLine != '\0' ? statusLine
                                                                             : ("HTTP status " + std::to_string(status)).c_str());
        } else if (buildShape(shape, root, answer, &data)) {
            // From here on the lists belong to the result.
            result->data = data;
        } else {
            ks_result_set_error(result, kFailure, "Malformed answer to the request '%s'", shownUrl.c_str());
        }
    }
    // Reached on success and failure alike once parsing worked. Nothing in the result points into
    // the tree, because the builders copied their texts.
    ks_json_delete(root);
}
