/*
 * Holds the secret helpers and the role names to fixed expectations; the tests share no state.
 * Password hashes are handed back to VerifyPassword, since a random salt rules out comparing them
 * with a known text. Digests are compared with known values, and random text by length, alphabet
 * and absence of repeats.
 */
#include <gtest/gtest.h>

#include <set>

#include "AuthTestFolder.h"
#include "service/auth/Role.h"
#include "service/auth/Secrets.h"

namespace q418::service::auth {
namespace {

using test::CheapCost;

TEST(Secrets, HashVerifiesItsPasswordOnly) {
  const std::string hash = HashPassword("correct horse", CheapCost());
  // rfind from position 0 can match only at the start, so this pins the variant and version and
  // leaves cost, salt and hash free.
  EXPECT_EQ(hash.rfind("$argon2id$v=19$", 0), 0u) << hash;
  EXPECT_TRUE(VerifyPassword(hash, "correct horse"));
  EXPECT_FALSE(VerifyPassword(hash, "correct hors"));
  EXPECT_FALSE(VerifyPassword(hash, "correct horse "));
  EXPECT_FALSE(VerifyPassword(hash, ""));
  // A fresh salt each time: the same password never gives the same text.
  EXPECT_NE(HashPassword("correct horse", CheapCost()), hash);
}

TEST(Secrets, MalformedStoredHashIsRefused) {
  const std::string good = HashPassword("password", CheapCost());
  std::string flipped = good;
  flipped[good.rfind('$') + 3] ^= 1;  // the hash part, still base64
  const std::string cases[] = {
      "",
      "$argon2id$v=19$m=8,t=1,p=1$nonsense",
      good + std::string(200, 'A'),
      flipped,
  };
  // Refusal must be a plain false: an exception from a damaged record would fail the test as well.
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(VerifyPassword(stored, "password"));
  }
}

TEST(Secrets, RandomTextIsUrlSafeAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string text = RandomText(32);
    EXPECT_EQ(text.size(), 43u);  // 32 bytes, base64 without padding
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << text;
    seen.insert(text);
  }
  // The set drops duplicates, so a size of 50 means that no two draws were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Secrets, Sha256HexAndSameText) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Row {
    std::string a, b;
    bool same;
  };
  // The last row gives its length of 3 explicitly to keep the NUL. A comparison that stopped there
  // would see "a" twice and call the texts the same.
  for (const Row& r : std::vector<Row>{{"", "", true},
                                       {"abc", "abc", true},
                                       {"abc", "abd", false},
                                       {"abc", "ab", false},
                                       {"", "a", false},
                                       {std::string("a\0b", 3), std::string("a\0c", 3), false}}) {
    SCOPED_TRACE(r.a + " / " + r.b);
    EXPECT_EQ(SameText(r.a, r.b), r.same);
  }
}

TEST(Role, NamesRoundTripAndOrder) {
  for (Role r : {Role::Viewer, Role::Operator, Role::Supervisor})
    EXPECT_EQ(ParseRole(RoleName(r)), r);
  // Parsing is exact: an unknown name and a wrong capital both give nullopt, not a default role.
  EXPECT_EQ(ParseRole("admin"), std::nullopt);
  EXPECT_EQ(ParseRole("Viewer"), std::nullopt);
  EXPECT_TRUE(Allows(Role::Supervisor, Role::Operator));
  EXPECT_FALSE(Allows(Role::Viewer, Role::Operator));
}

}  // namespace
}  // namespace q418::service::auth
