// arraylist: an ordered, doubly linked table of request handlers keyed by resource.
//
// Keys match whole (byte for byte, terminator included). The table owns its entries
// and their key copies, never the handlers. The table itself takes no lock; the server
// front guards `get` and `post`.
#pragma once

#include "json_parser.h"

namespace qf {

// -1 means the request failed. body is null for a request without one (GET).
using HandlerFn = int (*)(int client_id, JsonParser* body);

struct ArrayListNode {
  char* key;
  HandlerFn handler;
  ArrayListNode* previous;
  ArrayListNode* next;
};

struct ArrayList {
  ArrayListNode* head;
  ArrayListNode* tail;
  int count;
};

void arraylist_ini(ArrayList* t);
// Replaces an entry of the same key; the new entry goes to the end.
ArrayListNode* arraylist_add(ArrayList* t, const char* key, HandlerFn fn);
ArrayListNode* arraylist_search(ArrayList* t, const char* key);
// The handler's result, or -1 when no entry matches.
int arraylist_call(ArrayList* t, const char* key, int client_id, JsonParser* body);
void arraylist_delete(ArrayList* t, ArrayListNode* node);
int arraylist_remove(ArrayList* t, const char* key);
void arraylist_clean(ArrayList* t);

}  // namespace qf
