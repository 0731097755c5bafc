// SHA-256 over FIPS 180-2 vectors, fed in pieces of every awkward size; the vectors other tests
// name digests by are checked here.
#include "src/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sha256_vectors.h"

namespace pellark {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first (0xA5 gives "a5"), so digests
// compare directly with the lowercase vector strings.
std::string hex(const Sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

TEST(Sha256, KnownAnswersInAnyPieces) {
  struct Row {
    std::string message;
    const char* digest;
  } rows[] = {
      {"", testing::kSha256Empty},
      {"abc", testing::kSha256Abc},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), testing::kSha256MillionA},
  };
  for (const auto& row : rows) {
    // Sizes 63, 64 and 65 put a piece end just before, on and just after the 64-byte block
    // boundary; 1 and 7 split blocks; 65536 feeds short messages whole.
    for (size_t piece : {1, 7, 63, 64, 65, 65536}) {
      // One-byte pieces are skipped for the million-byte message, which would take a million
      // update calls.
      if (piece == 1 && row.message.size() > 1000) continue;
      SCOPED_TRACE(row.message.substr(0, 20) + " in pieces of " + std::to_string(piece));
      auto hash = Sha256::start();
      ASSERT_TRUE(hash);
      const auto* bytes = reinterpret_cast<const unsigned char*>(row.message.data());
      // min clips the last piece: a million bytes in pieces of 65536 end with 16960. The empty
      // message makes no update call, so finish alone must yield its digest.
      for (size_t at = 0; at < row.message.size(); at += piece)
        ASSERT_TRUE(hash->update(bytes + at, std::min(piece, row.message.size() - at)));
      auto digest = hash->finish();
      ASSERT_TRUE(digest);
      EXPECT_EQ(hex(*digest), row.digest);
    }
  }
}

}  // namespace
}  // namespace pellark
