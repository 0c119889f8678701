// arraylist: an ordered, doubly linked table of request handlers keyed by resource.
//
// Keys match whole (byte for byte, terminator included); lookups walk from the head.
// Ownership: the table owns its entries and each entry's key, a copy made by
// arraylist_add and released with the entry; the caller's key is never kept. Handlers
// are never owned or released. An entry pointer stays valid until that entry is
// replaced, deleted, removed or cleaned.
// Threads: the table takes no lock. One thread at a time per table, or under the
// caller's lock (the server front guards `get` and `post` with its own).
// No call writes a diagnostic line.
#pragma once

#include "json_parser.h"

namespace qf {

// -1 means the request failed. body is null for a request without one (GET); it belongs
// to the caller and is gone once the handler returns.
using HandlerFn = int (*)(int client_id, JsonParser* body);

struct ArrayListNode {
  char* key;  // the entry's own copy, released with the entry
  HandlerFn handler;
  ArrayListNode* previous;
  ArrayListNode* next;
};

struct ArrayList {
  ArrayListNode* head;
  ArrayListNode* tail;
  int count;
};

// Makes t empty without looking at what it held (entries it held are leaked: use
// arraylist_clean on a table in use).
void arraylist_ini(ArrayList* t);

// Appends an entry for key with its own copy of key, replacing (and releasing) an entry
// of the same key; key may be that entry's own copy. fn may be null. Gives the new
// entry, owned by t. Null for a null key or when memory runs out; t is then unchanged.
ArrayListNode* arraylist_add(ArrayList* t, const char* key, HandlerFn fn);

// The entry matching key (owned by t), or null when none does or key is null.
ArrayListNode* arraylist_search(ArrayList* t, const char* key);

// Calls the handler of key's entry with client_id and body and gives exactly what it
// returns; -1 without calling anything when no entry matches, key is null or the
// entry has no handler.
int arraylist_call(ArrayList* t, const char* key, int client_id, JsonParser* body);

// Unlinks and releases node, which must be an entry of t; nothing on an empty table or
// a null node. node is invalid afterwards.
void arraylist_delete(ArrayList* t, ArrayListNode* node);

// 1 when key's entry was unlinked and released, 0 when none matched (t unchanged).
int arraylist_remove(ArrayList* t, const char* key);

// Releases every entry (never a handler); t is empty afterwards.
void arraylist_clean(ArrayList* t);

}  // namespace qf
