// json_parser: reads flat JSON object text into spans, and the typed lookups on them.
//
// A parsed JsonParser owns one heap block holding the copy `json` and the five tables,
// which may have room for more than key_count members; clean_json_parser releases it and
// the record's own storage stays the caller's. Memory: for a text of n characters the
// block takes at most 8 * n + 300 bytes. Each thread keeps at most one released block
// of at most 4 KiB for its next parse, and releases it when it ends.
// Lookups that give texts give new heap texts (std::free).
#pragma once

namespace qf {

enum : int { JSON_STRING = 1, JSON_NUMBER = 2, JSON_BOOLEAN = 3, JSON_ARRAY = 4, JSON_OBJECT = 5 };

struct JsonParser {
  char* json;
  int key_count;
  const char** keys;
  const char** values;
  int* key_lengths;
  int* value_lengths;
  int* types;
};

// 0 parsed; -1 refused, with nothing left allocated.
int json_parse(JsonParser* p, const char* text);
void clean_json_parser(JsonParser* p);

// Steps of json_parse.
int key_counter(const char* text);
int skip_object(const char* text);
int skip_array(const char* text);
int parse_key(JsonParser* p, int index, const char* text);
int parse_val(JsonParser* p, int index, const char* text);
int parse_error(JsonParser* p);  // releases a parsed record's block, gives -1

// Lookups. A key query matches every member whose key begins with it; the first wins.
char* key_index(const JsonParser* p, int index);
char* get_index(const JsonParser* p, int index);
int get_pos(const JsonParser* p, const char* key);
int search_index(const JsonParser* p, const char* key);
int get_type(const JsonParser* p, const char* key);
char* get_value(const JsonParser* p, const char* key);
double get_number(const JsonParser* p, const char* key);
int get_integer(const JsonParser* p, const char* key);
int get_boolean(const JsonParser* p, const char* key);
char* get_array(const JsonParser* p, const char* key);
// A new record: clean_json_parser, then std::free.
JsonParser* get_object(const JsonParser* p, const char* key);

}  // namespace qf
