// json_encoder: builds the text of one JSON object from fragments appended in order.
//
// Ownership: the JsonEncoder record is the caller's storage (the callers use a local),
// prepared with ini_encoder. Its fragments belong to it: they live in heap blocks the
// encoder allocates and only clean_json_encoder releases, so a caller never frees a
// node or a node's text. A copy of the record (add_object takes one) shares the
// fragments: only the original is appended to and cleaned. The text json_encode gives
// is the caller's, released with std::free. Each thread keeps up to nine released
// blocks (17 KiB in all) for its next encoders, and releases them when it ends.
//
// Texts: keys and values are copied byte for byte, never escaped, so the caller may
// release or change its own texts right after a call. The protocol has no escapes: a
// string value carries no line feed, NUL or double quote (a quote would end the string,
// a line feed the message; the server front does not send a message holding one, and
// is_plain_text checks text relayed from a client).
//
// Failures: none is reported and no call writes a diagnostic line. When memory runs
// out, an add appends nothing (length unchanged) and json_encode gives null.
// Arguments: pointers are never null, texts are NUL-terminated.
// Threads: no shared state, no locks. An encoder is used by one thread at a time;
// separate encoders on any threads.
#pragma once

namespace qf {

// One fragment. previous and next chain the fragments in the order they were appended;
// text is the fragment's own NUL-terminated copy, inside the encoder's blocks, or null
// after delete_node.
struct JsonEncoderNode {
  JsonEncoderNode* previous;
  JsonEncoderNode* next;
  char* text;
};

// first and last are null when empty. length is the object text's size as counted:
// each fragment appended by add_value or a typed add adds its length + 2 (its share of
// the ", " separators and the braces); add_node and delete_node leave it as it is, and
// json_encode does not rely on it.
struct JsonEncoder {
  JsonEncoderNode* first;
  JsonEncoderNode* last;
  int length;
};

// Makes e empty: first and last null, length 0. Releases nothing: it is for a new
// record or one clean_json_encoder emptied (fragments still held would be lost).
void ini_encoder(JsonEncoder* e);
// Appends a copy of text as a fragment that length does not count.
void add_node(JsonEncoder* e, const char* text);
// The fragment loses its text: node->text becomes null and the fragment is written as
// an empty text (still between its separators). Nothing is released here; the memory
// goes back with the encoder's other fragments at clean_json_encoder.
void delete_node(JsonEncoderNode* node);
// Appends a copy of fragment, a ready-made member text, counted in length.
void add_value(JsonEncoder* e, const char* fragment);
// The typed adds append a counted fragment "\"key\": " followed by the value:
void add_string(JsonEncoder* e, const char* key, const char* value);  // "\"value\""
// The value narrowed to the nearest float and written by ftoa with `digits` digits after
// the point, cut and not rounded (0: no point; str.h gives the range and the forms).
void add_number(JsonEncoder* e, const char* key, int digits, double value);
void add_integer(JsonEncoder* e, const char* key, int value);  // decimal, '-' when negative
void add_boolean(JsonEncoder* e, const char* key, int flag);   // false for 0, true otherwise
// The array text as given, without quotes, so that a reader sees an array.
void add_array(JsonEncoder* e, const char* key, const char* array_text);
// The object text of `nested` as json_encode would give it now. The nested fragments
// stay with their owner, who still cleans them; later changes to nested do not reach e.
void add_object(JsonEncoder* e, const char* key, JsonEncoder nested);
// The object text: "{", the fragments from first to last joined by ", ", "}" ("{}" when
// empty), as a new heap text (std::free); null when memory runs out. The encoder is
// unchanged and may be appended to and encoded again.
char* json_encode(const JsonEncoder* e);
// Releases every fragment; e is empty again (as after ini_encoder) and may be refilled.
// The record's own storage stays the caller's.
void clean_json_encoder(JsonEncoder* e);

}  // namespace qf
