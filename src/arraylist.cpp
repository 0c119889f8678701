// arraylist: the handler table, a doubly linked list walked from the head.
//
// Tables are short (one entry per resource a server offers), so a linear walk with a
// whole-key comparison is all a lookup needs.
#include "arraylist.h"

#include <cstdlib>
#include <cstring>

#include "internal/seams.h"

namespace qf {

namespace {

bool key_matches(const ArrayListNode* node, const char* key) {
  return std::strcmp(node->key, key) == 0;
}

// Detaches node from the chain, mending head and tail, and releases it.
void unlink_and_release(ArrayList* t, ArrayListNode* node) {
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    t->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    t->tail = node->previous;
  }
  std::free(node->key);
  std::free(node);
  --t->count;
}

}  // namespace

void arraylist_ini(ArrayList* t) {
  t->head = nullptr;
  t->tail = nullptr;
  t->count = 0;
}

ArrayListNode* arraylist_add(ArrayList* t, const char* key, HandlerFn fn) {
  if (key == nullptr) return nullptr;
  // The new entry is made before the old one goes: key may be the old entry's own copy,
  // and running out of memory then leaves the table as it was.
  auto* node = static_cast<ArrayListNode*>(seams::alloc(sizeof(ArrayListNode)));
  if (node == nullptr) return nullptr;
  std::size_t size = std::strlen(key) + 1;
  node->key = static_cast<char*>(seams::alloc(size));
  if (node->key == nullptr) {
    std::free(node);
    return nullptr;
  }
  std::memcpy(node->key, key, size);
  if (ArrayListNode* old = arraylist_search(t, node->key)) unlink_and_release(t, old);

  node->handler = fn;
  node->next = nullptr;
  node->previous = t->tail;
  if (t->tail != nullptr) {
    t->tail->next = node;
  } else {
    t->head = node;
  }
  t->tail = node;
  ++t->count;
  return node;
}

ArrayListNode* arraylist_search(ArrayList* t, const char* key) {
  if (key == nullptr) return nullptr;
  for (ArrayListNode* node = t->head; node != nullptr; node = node->next) {
    if (key_matches(node, key)) return node;
  }
  return nullptr;
}

int arraylist_call(ArrayList* t, const char* key, int client_id, JsonParser* body) {
  ArrayListNode* node = arraylist_search(t, key);
  // An entry registered without a function serves nothing, like a missing entry.
  if (node == nullptr || node->handler == nullptr) return -1;
  return node->handler(client_id, body);
}

void arraylist_delete(ArrayList* t, ArrayListNode* node) {
  if (t->count == 0 || t->head == nullptr || node == nullptr) return;
  unlink_and_release(t, node);
}

int arraylist_remove(ArrayList* t, const char* key) {
  ArrayListNode* node = arraylist_search(t, key);
  if (node == nullptr) return 0;
  unlink_and_release(t, node);
  return 1;
}

void arraylist_clean(ArrayList* t) {
  if (t->head == nullptr) return;
  while (t->head != nullptr) unlink_and_release(t, t->head);
  arraylist_ini(t);
}

}  // namespace qf
