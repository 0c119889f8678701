// Handler tables: the list operations, whole-key matching, re-registration, and the
// registration calls of the server front.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arraylist.h"
#include "quillfeathers_server.h"

namespace qf {
namespace {

// Handlers that record their calls.
struct Call {
  // The number is the handler's own mark and is separate from what it returns: 1 for handler_a, 2
  // for handler_b, 3 for handler_fail.
  int which;
  int client_id;
  // Kept as the bare pointer received. The tests compare its address and do not read through it.
  JsonParser* body;
};
// Shared by both fixtures, but only Table clears it, in SetUp. Under Registration it may still
// hold calls from earlier tests.
std::vector<Call> calls;
int handler_a(int client_id, JsonParser* body) {
  calls.push_back({1, client_id, body});
  return 0;
}
// Returns 7 so that a result passed through from the handler can be told from handler_a's 0 and
// from the -1 of a call that runs nothing.
int handler_b(int client_id, JsonParser* body) {
  calls.push_back({2, client_id, body});
  return 7;
}
// Returns the same -1 as a call that finds no entry, so only the record in calls shows that it
// ran.
int handler_fail(int client_id, JsonParser* body) {
  calls.push_back({3, client_id, body});
  return -1;
}

// Which handler a call of key in table t runs (1 for handler_a, 2 for handler_b), 0
// when none runs.
int which_runs(ArrayList* t, const char* key) {
  // The size is compared before and after because calls may already hold entries. Looking at
  // back() alone could report an older call.
  std::size_t before = calls.size();
  arraylist_call(t, key, 0, nullptr);
  return calls.size() > before ? calls.back().which : 0;
}

class Table : public ::testing::Test {
 protected:
  // Clearing calls here lets the tests below count calls from zero.
  void SetUp() override {
    arraylist_ini(&t);
    calls.clear();
  }
  // Also runs after tests that have emptied the table themselves, so cleaning an empty table has
  // to be harmless.
  void TearDown() override { arraylist_clean(&t); }

  // The keys from head to tail, checking the back links and the count on the way.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    // Starting from null makes the first pass require that the head has no back link. After the
    // loop it holds the last node, or null for an empty table, which is what tail must equal.
    ArrayListNode* previous = nullptr;
    for (ArrayListNode* n = t.head; n != nullptr; n = n->next) {
      // The checks here are EXPECT, since gtest's ASSERT macros return without a value and cannot
      // be used in a function that returns one.
      EXPECT_EQ(n->previous, previous);
      out.emplace_back(n->key);
      previous = n;
    }
    EXPECT_EQ(t.tail, previous);
    EXPECT_EQ(t.count, static_cast<int>(out.size()));
    return out;
  }

  ArrayList t{};
};

using Keys = std::vector<std::string>;

TEST_F(Table, InitialisedTableIsEmpty) {
  EXPECT_EQ(t.head, nullptr);
  EXPECT_EQ(t.tail, nullptr);
  EXPECT_EQ(t.count, 0);
}

TEST_F(Table, AddAppendsOwnKeyCopiesInOrder) {
  char key[] = "first";
  ArrayListNode* first = arraylist_add(&t, key, handler_a);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->key, key);  // the entry's own copy
  // Changing the caller's buffer after the add shows that the stored key does not depend on it.
  key[0] = 'X';
  EXPECT_STREQ(first->key, "first");
  EXPECT_EQ(which_runs(&t, "first"), 1);
  EXPECT_EQ(t.head, first);
  EXPECT_EQ(t.tail, first);
  arraylist_add(&t, "second", handler_b);
  arraylist_add(&t, "third", handler_a);
  EXPECT_EQ(keys(), (Keys{"first", "second", "third"}));
}

TEST_F(Table, ReRegistrationMovesTheEntryToTheEndWithTheNewHandler) {
  struct Case {
    const char* key;
    // With true, the key passed in points into the entry being replaced. An add that released the
    // old entry before copying the key would read freed memory.
    bool own_key;  // registered again under the old entry's own key copy
    Keys after;
  };
  const Case cases[] = {
      {"a", false, {"b", "c", "a"}},  // head
      {"b", false, {"a", "c", "b"}},  // middle
      {"c", false, {"a", "b", "c"}},  // tail
      {"a", true, {"b", "c", "a"}},  {"b", true, {"a", "c", "b"}}, {"c", true, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.own_key ? " (own key)" : ""));
    // SetUp runs once per test, not once per case, so each case empties the table itself and
    // starts again from a, b, c.
    arraylist_clean(&t);
    arraylist_add(&t, "a", handler_a);
    arraylist_add(&t, "b", handler_a);
    arraylist_add(&t, "c", handler_a);
    const char* key = c.own_key ? arraylist_search(&t, c.key)->key : c.key;
    ArrayListNode* moved = arraylist_add(&t, key, handler_b);
    ASSERT_NE(moved, nullptr);
    EXPECT_STREQ(moved->key, c.key);
    EXPECT_EQ(keys(), c.after);
    EXPECT_EQ(t.tail, moved);
    // All three entries began with handler_a, so a 2 can only come from the new registration.
    EXPECT_EQ(which_runs(&t, c.key), 2);
  }
}

TEST_F(Table, ReRegisteringTheOnlyEntryKeepsOneEntry) {
  arraylist_add(&t, "only", handler_a);
  ArrayListNode* again = arraylist_add(&t, "only", handler_b);
  EXPECT_EQ(keys(), (Keys{"only"}));
  // The sole entry is head and tail at once, so replacing it has to renew both ends. keys() has
  // already checked the tail.
  EXPECT_EQ(t.head, again);
  EXPECT_EQ(which_runs(&t, "only"), 2);
}

TEST_F(Table, KeysMatchWholeAndByteForByte) {
  arraylist_add(&t, "test", handler_a);
  struct Case {
    const char* query;
    bool found;
  };
  const Case cases[] = {
      {"test", true},  {"tes", false},    {"tests", false}, {"Test", false},
      {"TEST", false}, {"test\r", false}, {"", false},      {" test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ArrayListNode* n = arraylist_search(&t, c.query);
    EXPECT_EQ(n != nullptr, c.found);
    // handler_a returns 0, so a match gives 0 and a miss gives -1.
    EXPECT_EQ(arraylist_call(&t, c.query, 1, nullptr), c.found ? 0 : -1);
  }
  // Of the eight queries only "test" matches, so one call is recorded.
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Table, SearchOnEmptyTableFindsNothing) {
  EXPECT_EQ(arraylist_search(&t, "x"), nullptr);
}

TEST_F(Table, EmptyKeyIsAKeyLikeAnyOther) {
  arraylist_add(&t, "", handler_b);
  EXPECT_NE(arraylist_search(&t, ""), nullptr);
  // An empty key must not act as a prefix or wildcard that matches other queries.
  EXPECT_EQ(arraylist_search(&t, "x"), nullptr);
}

TEST_F(Table, NullKeyIsRefusedEverywhereAndChangesNothing) {
  arraylist_add(&t, "a", handler_a);
  EXPECT_EQ(arraylist_add(&t, nullptr, handler_b), nullptr);
  EXPECT_EQ(arraylist_search(&t, nullptr), nullptr);
  EXPECT_EQ(arraylist_call(&t, nullptr, 1, nullptr), -1);
  EXPECT_EQ(arraylist_remove(&t, nullptr), 0);
  // Takes an entry rather than a key, so this null stands for "no entry", as a failed search would
  // give.
  arraylist_delete(&t, nullptr);
  EXPECT_EQ(keys(), (Keys{"a"}));
  // Has to come before which_runs, which itself records a call.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(which_runs(&t, "a"), 1);
}

TEST_F(Table, CallGivesTheHandlersResultOrMinusOne) {
  EXPECT_EQ(arraylist_call(&t, "a", 1, nullptr), -1);  // empty table
  EXPECT_TRUE(calls.empty());

  JsonParser body{};
  arraylist_add(&t, "zero", handler_a);
  arraylist_add(&t, "seven", handler_b);
  arraylist_add(&t, "fail", handler_fail);
  EXPECT_EQ(arraylist_call(&t, "zero", 4, &body), 0);
  EXPECT_EQ(arraylist_call(&t, "seven", 5, nullptr), 7);
  EXPECT_EQ(arraylist_call(&t, "fail", 6, &body), -1);
  EXPECT_EQ(arraylist_call(&t, "missing", 7, &body), -1);
  // "fail" and "missing" both gave -1. Three records for four calls show that the handler ran for
  // the first and none ran for the second. Stopping here on a mismatch also protects the indexing
  // below.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].which, 1);
  EXPECT_EQ(calls[0].client_id, 4);
  EXPECT_EQ(calls[0].body, &body);
  EXPECT_EQ(calls[1].which, 2);
  EXPECT_EQ(calls[1].client_id, 5);
  EXPECT_EQ(calls[1].body, nullptr);
  EXPECT_EQ(calls[2].which, 3);
  EXPECT_EQ(calls[2].client_id, 6);
}

TEST_F(Table, CallOfAnEntryWithoutFunctionGivesMinusOne) {
  // The result of the add is not checked, so the test settles only what the call gives.
  arraylist_add(&t, "none", nullptr);
  EXPECT_EQ(arraylist_call(&t, "none", 1, nullptr), -1);
}

TEST_F(Table, DeleteUnlinksAnyPosition) {
  struct Case {
    const char* key;
    Keys after;
  };
  const Case cases[] = {
      {"a", {"b", "c"}},
      {"b", {"a", "c"}},
      {"c", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    arraylist_clean(&t);
    arraylist_add(&t, "a", handler_a);
    arraylist_add(&t, "b", handler_a);
    arraylist_add(&t, "c", handler_a);
    // Deletion works on the entry itself, so it is looked up by key first.
    arraylist_delete(&t, arraylist_search(&t, c.key));
    EXPECT_EQ(keys(), c.after);
  }
}

TEST_F(Table, DeleteOnEmptyTableChangesNothing) {
  ArrayList other{};
  arraylist_ini(&other);
  arraylist_add(&other, "x", handler_a);
  // The entry passed in belongs to the other table, which must keep it: its count stays 1.
  arraylist_delete(&t, other.head);  // t is empty: nothing happens
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.head, nullptr);
  EXPECT_EQ(other.count, 1);
  // TearDown cleans only t, so this local table is cleaned by hand.
  arraylist_clean(&other);
}

TEST_F(Table, RemoveByKey) {
  arraylist_add(&t, "a", handler_a);
  arraylist_add(&t, "b", handler_a);
  EXPECT_EQ(arraylist_remove(&t, "missing"), 0);
  // Removal follows the same case-sensitive matching as search, so "A" leaves "a" in place.
  EXPECT_EQ(arraylist_remove(&t, "A"), 0);
  EXPECT_EQ(keys(), (Keys{"a", "b"}));
  EXPECT_EQ(arraylist_remove(&t, "a"), 1);
  EXPECT_EQ(keys(), (Keys{"b"}));
  // The result tells whether an entry went: 1 the first time, 0 once the key is gone.
  EXPECT_EQ(arraylist_remove(&t, "a"), 0);
  EXPECT_EQ(arraylist_remove(&t, "b"), 1);
  EXPECT_EQ(t.head, nullptr);
  EXPECT_EQ(t.tail, nullptr);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(arraylist_remove(&t, "b"), 0);  // empty table
}

TEST_F(Table, CleanEmptiesWithoutCallingHandlers) {
  arraylist_clean(&t);  // empty: nothing happens
  EXPECT_EQ(t.count, 0);
  arraylist_add(&t, "a", handler_a);
  arraylist_add(&t, "b", handler_b);
  arraylist_clean(&t);
  EXPECT_EQ(t.head, nullptr);
  EXPECT_EQ(t.tail, nullptr);
  EXPECT_EQ(t.count, 0);
  EXPECT_TRUE(calls.empty());
  arraylist_add(&t, "again", handler_a);  // usable afterwards
  EXPECT_EQ(keys(), (Keys{"again"}));
}

// ---- Registration through the server front ----

class Registration : public ::testing::Test {
 protected:
  // The post and get tables live outside the fixture, so they are emptied before and after each
  // test to keep registrations from leaking into the next.
  void SetUp() override { ini_server(); }
  void TearDown() override { ini_server(); }
};

TEST_F(Registration, IniServerEmptiesBothTables) {
  add_handler("POST", "a", handler_a);
  add_get_handler("b", handler_b);
  // Without entries in both tables beforehand, the zero counts after ini_server would prove
  // nothing.
  ASSERT_EQ(post.count, 1);
  ASSERT_EQ(get.count, 1);
  ini_server();
  EXPECT_EQ(post.count, 0);
  EXPECT_EQ(post.head, nullptr);
  EXPECT_EQ(get.count, 0);
  EXPECT_EQ(get.head, nullptr);
}

TEST_F(Registration, OnlyExactlyPostRegisters) {
  // Near misses in case, surrounding spaces and length, plus other method names and the empty
  // string.
  const char* methods[] = {"post", "POST ", "POSTS", "POS", "GET", "PUT", "", " POST", "Post"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    add_handler(method, "r", handler_a);
    EXPECT_EQ(post.count, 0);
    EXPECT_EQ(get.count, 0);
  }
  add_handler(nullptr, "r", handler_a);
  EXPECT_EQ(post.count, 0);
  // The same key and handler now register, so the refusals above were due to the method alone.
  add_handler("POST", "r", handler_a);
  ASSERT_EQ(post.count, 1);
  EXPECT_STREQ(post.head->key, "r");
  EXPECT_EQ(which_runs(&post, "r"), 1);
  EXPECT_EQ(get.count, 0);
}

TEST_F(Registration, PostReRegistrationReplacesTheHandler) {
  add_handler("POST", "r", handler_a);
  add_handler("POST", "s", handler_a);
  add_handler("POST", "r", handler_b);
  EXPECT_EQ(post.count, 2);
  // Replacement moves the entry behind "s", giving the order s, r with the count still 2.
  EXPECT_STREQ(post.tail->key, "r");
  EXPECT_EQ(which_runs(&post, "r"), 2);
}

TEST_F(Registration, GetHandlersFillOnlyTheGetTable) {
  add_get_handler("status", handler_a);
  add_get_handler("status", handler_b);
  EXPECT_EQ(post.count, 0);
  ASSERT_EQ(get.count, 1);
  EXPECT_STREQ(get.head->key, "status");
  EXPECT_EQ(which_runs(&get, "status"), 2);
}

}  // namespace
}  // namespace qf
