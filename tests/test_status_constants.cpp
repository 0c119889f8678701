// The named status codes and error-reply indexes: each constant is the number the wire
// and the log know it by, and names its message.
#include <gtest/gtest.h>

#include <cstddef>

#include "quillfeathers_server.h"
#include "server_tcp.h"
#include "server_udp.h"

namespace {

// One table row: the named constant under test beside the literal number and text it must match,
// so renumbering a code or moving a message fails here.
struct StatusCase {
  int constant;
  int number;
  const char* message;
};

TEST(StatusConstants, EachEndpointCodeIsItsNumberAndNamesItsMessage) {
  const StatusCase cases[] = {
      {qf::SERR_OK, 0, "Reussite"},
      {qf::SERR_CREATE, 1, "Erreur lors de la creation de la socket"},
      {qf::SERR_BIND, 2, "Erreur lors du bind de la socket"},
      {qf::SERR_ACCEPT, 3, "Erreur lors l'acceptation d'une connexion TCP"},
      {qf::SERR_RECEIVE, 4, "Erreur lors de la reception des données"},
      {qf::SERR_SEND, 5, "Erreur lors de l'envoi des données"},
      {qf::SERR_CLOSE, 6, "Erreur lors de la fermeture de la socket"},
      {qf::SERR_TYPE, 7, "Erreur mauvais type de socket"},
  };
  ASSERT_EQ(qf::SERR_COUNT, 8);
  // Dividing the array's size by one element's gives its length. This is an ASSERT because the
  // loop below indexes the table with each constant, and a shorter table would be read past its
  // end.
  ASSERT_EQ(sizeof qf::serrlib / sizeof qf::serrlib[0], std::size_t{8});
  for (const StatusCase& c : cases) {
    EXPECT_EQ(c.constant, c.number) << c.message;
    EXPECT_STREQ(qf::serrlib[c.constant], c.message) << c.number;
  }
}

// One constant indexes two parallel arrays, so a row carries both texts: index 1 must give "400"
// in error_code and "Bad Request" in error_message.
struct ReplyCase {
  int constant;
  int number;
  const char* code;
  const char* message;
};

TEST(StatusConstants, EachErrorReplyIndexIsItsNumberAndNamesItsTexts) {
  const ReplyCase cases[] = {
      {qf::ERROR_REPLY_UNKNOWN, 0, "520", "Unknown error"},
      {qf::ERROR_REPLY_BAD_REQUEST, 1, "400", "Bad Request"},
  };
  ASSERT_EQ(qf::ERROR_REPLY_COUNT, 2);
  ASSERT_EQ(sizeof qf::error_code / sizeof qf::error_code[0], std::size_t{2});
  ASSERT_EQ(sizeof qf::error_message / sizeof qf::error_message[0], std::size_t{2});
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text says which row
  // failed.
  for (const ReplyCase& c : cases) {
    EXPECT_EQ(c.constant, c.number) << c.code;
    EXPECT_STREQ(qf::error_code[c.constant], c.code) << c.number;
    EXPECT_STREQ(qf::error_message[c.constant], c.message) << c.number;
  }
}

}  // namespace
