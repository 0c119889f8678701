// json_encoder: builds the text of one JSON object from fragments appended in order.
//
// The JsonEncoder record belongs to its caller; its fragments belong to it until
// clean_json_encoder. Keys and values are copied byte for byte, never escaped, and the
// protocol has no escapes: a string value carries no line feed, NUL or double quote (a
// quote would end the string, a line feed the message; the server front does not send
// a message holding one, and is_plain_text checks text relayed from a client).
#pragma once

namespace qf {

struct JsonEncoderNode {
  JsonEncoderNode* previous;
  JsonEncoderNode* next;
  char* text;
};

struct JsonEncoder {
  JsonEncoderNode* first;
  JsonEncoderNode* last;
  int length;  // size of the object text: each counted fragment adds its length + 2
};

void ini_encoder(JsonEncoder* e);
void add_node(JsonEncoder* e, const char* text);  // appends, length unchanged
void delete_node(JsonEncoderNode* node);          // releases the node's text only
void add_value(JsonEncoder* e, const char* fragment);
void add_string(JsonEncoder* e, const char* key, const char* value);
void add_number(JsonEncoder* e, const char* key, int digits, double value);
void add_integer(JsonEncoder* e, const char* key, int value);
void add_boolean(JsonEncoder* e, const char* key, int flag);
void add_array(JsonEncoder* e, const char* key, const char* array_text);
void add_object(JsonEncoder* e, const char* key, JsonEncoder nested);
// The object text, a new heap text (std::free); the encoder is unchanged.
char* json_encode(const JsonEncoder* e);
void clean_json_encoder(JsonEncoder* e);

}  // namespace qf
