// json_parser: reads flat JSON object text into spans, and the typed lookups on them.
//
// Ownership: the JsonParser record is the caller's storage (a local, or a heap block the
// caller releases). A successful json_parse gives it one heap block holding the copy
// `json` and the five tables (and, for many members, the key prefixes the key search
// reads), which may have room for more than key_count members;
// clean_json_parser releases that block and nothing else. For a text of n characters
// the block takes at most 8 * n + 300 bytes. Each thread keeps at most one released
// block of at most 4 KiB for its next parse, and releases it when it ends.
// Every text a lookup gives is a new heap text, released with std::free; the record
// get_object gives is released with clean_json_parser, then std::free. What a lookup
// gives lives on after the record it came from is cleaned.
//
// Diagnostics: none. No call of this module writes a line; failures show in results.
// Arguments: pointers are never null, texts are NUL-terminated.
// Threads: no shared state, no locks; every call is reentrant. A record is parsed and
// cleaned by one thread at a time; the lookups only read it, so any number of threads
// may look up one record at once while nobody parses or cleans it.
#pragma once

namespace qf {

enum : int { JSON_STRING = 1, JSON_NUMBER = 2, JSON_BOOLEAN = 3, JSON_ARRAY = 4, JSON_OBJECT = 5 };

// A parsed object: member i is entry i of the five tables, in the order of the text.
// keys[i] and values[i] point into `json`, at the key's first character (after its
// double quote) and at the value's span: a string without its double quotes, any other
// value as written (brackets and braces included); neither is terminated there, the
// lengths bound them. types[i] is one of the codes above.
struct JsonParser {
  char* json;
  int key_count;
  const char** keys;
  const char** values;
  int* key_lengths;
  int* value_lengths;
  int* types;
};

// Parses text into p, whose storage holds no block (new, or emptied by
// clean_json_parser; a parsed record parsed again keeps its former block allocated).
// 0: parsed; p owns its block, key_count is the number of members the scan stored
// (0 for an empty text, "{}", or any text whose first '}' or end comes before a member)
// and every entry below it is set. text may be released or changed as soon as the
// call returns.
// -1: refused, with nothing left allocated; p's fields are then meaningless, and p is
// neither looked up nor cleaned. A text is refused when it ends inside a key or a
// string value; when a ':' comes with no key waiting for it; when the first character
// after a ':' and its spaces begins no value ('"', '-', a digit, 't', 'f', '[', '{');
// when a number reaches the end of the text with no space, ',' or '}' after it; when
// the object ends while a key waits for its value; when it is longer than INT_MAX - 2
// bytes; and when memory runs out.
int json_parse(JsonParser* p, const char* text);
// Releases the block of a record that json_parse parsed (gave 0), once; p's own
// storage stays the caller's, and p is empty again.
void clean_json_parser(JsonParser* p);

// Steps of json_parse, callable on their own; none allocates.
// The counting pre-pass: the members counted at the start and after each ',' met,
// nested objects and arrays after a key jumped over; 0 when text begins with '}' or is
// empty. It knows nothing of quoted text and can miscount; json_parse does not use it.
int key_counter(const char* text);
// text stands at a '{': the offset of the '}' that closes it (nested braces balanced),
// or of the end of the text when none does; at least 1.
int skip_object(const char* text);
// text stands at a '[': the offset of the first ']' after it, or of the end of the
// text; at least 1.
int skip_array(const char* text);
// text stands at a key's opening double quote; p is a parsed record. Stores, as entry
// index, the key's start (text + 1, a position in text, not in p->json) and length, and
// gives the length + 1 (the offset of the closing double quote). -1, storing nothing,
// when the text ends first or index is not below p->key_count (or is negative).
int parse_key(JsonParser* p, int index, const char* text);
// text stands at a value's first character; p is a parsed record. Stores, as entry
// index, the span's start (a position in text), its length and its type, and gives the
// span length + 1. -1, storing nothing, when no value form begins there (the end of the
// text included), a string or a number is not closed before the end, or index is out
// of the tables as for parse_key.
int parse_val(JsonParser* p, int index, const char* text);
// Releases a parsed record's block, as clean_json_parser does, and gives -1.
int parse_error(JsonParser* p);

// Lookups, on a record that json_parse parsed and that is not cleaned yet. None changes
// the record. A key query matches every member whose key begins with it (the empty
// query matches member 0); the first match in the order of the text is the member
// found, even when its type is not the one the lookup wants.

// Member index's key, or its value's span, as a new text; null when index is negative
// or not below key_count, or when memory runs out.
char* key_index(const JsonParser* p, int index);
char* get_index(const JsonParser* p, int index);
// The index of the member found; -1 when none matches. The two are the same call.
int get_pos(const JsonParser* p, const char* key);
int search_index(const JsonParser* p, const char* key);
// The type code (1 to 5) of the member found; -1 when none matches.
int get_type(const JsonParser* p, const char* key);
// The value's span of the member found, as a new text; null when none matches or
// memory runs out.
char* get_value(const JsonParser* p, const char* key);
// A JSON_NUMBER member's span converted as strtod converts it (white space skipped, the
// longest number at the front taken, 0.0 when none). -1.0 when no member matches, when
// the member found is of another type, or when memory for converting an unusual span
// runs out. A stored -1 also gives -1.0: get_type tells a number from the rest.
double get_number(const JsonParser* p, const char* key);
// A JSON_NUMBER member's span converted as strtol converts it in base 10 (0 when no
// digit is at its front), narrowed to its low 32 bits. -1 when no member matches and
// when the member found is of another type; a stored -1 gives -1 too. To tell them
// apart, ask find_integer, or get_type for JSON_NUMBER first.
int get_integer(const JsonParser* p, const char* key);
// get_integer that tells a number from its absence: 1, with *value set to what
// get_integer gives, when the member found is a JSON_NUMBER; 0, *value unchanged, when
// no member matches or the member found is of another type (get_integer then gives -1).
int find_integer(const JsonParser* p, const char* key, int* value);
// 1 when the member found is a JSON_BOOLEAN whose span begins with 't'; 0 for false,
// for a member of another type and when none matches: get_type tells them apart.
int get_boolean(const JsonParser* p, const char* key);
// A JSON_ARRAY member's span, brackets included, as a new text; null when none matches,
// the member found is of another type, or memory runs out.
char* get_array(const JsonParser* p, const char* key);
// A JSON_OBJECT member's span parsed into a new record (clean_json_parser, then
// std::free); null, leaving nothing allocated, when none matches, the member found is
// of another type, its text is refused by json_parse, or memory runs out.
JsonParser* get_object(const JsonParser* p, const char* key);

}  // namespace qf
