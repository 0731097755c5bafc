// minisign keys and signatures: the strict parsers, and Ed25519 verification checked against
// OpenSSL's own Ed25519 on keys and signatures that OpenSSL made.
#include "src/signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "src/ed25519.h"

namespace pellark {
namespace {

// Made with minisign 0.11: `minisign -G -W`, then `minisign -S -t 'id Pellark version 1.1.0'`
// of a file holding "hello\n".
constexpr const char kPublicKey[] =
    "untrusted comment: minisign public key A977E32FCCD8A7CC\n"
    "RWTMp9jML+N3qbMUGs+oRPK//wuMJJ6R/PpvkTR4CIl8ACn212PiwMzv\n";
constexpr const char kSignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUTMp9jML+N3qanoLWLiY2Pxs+WDmHBbYuLmNvvnuRfWcLBj7yT0pC4zG2T6Cl2z6IPy2nssmHcUp3tx+t5mj2+"
    "r3FZSZV9"
    "k2ws=\n"
    "trusted comment: id Pellark version 1.1.0\n"
    "L/mKyOD2rDl8EV0HvP6ylC5ZNAPd7vpbjIvBTA0WnvznSYzE+RjTN6GUC2rhZ6B5TbFBMrLDi4ERTIqARFABDg==\n";
// The same file signed with -l: the legacy, not prehashed form.
constexpr const char kLegacySignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWTMp9jML+N3qe8KDAOhR8kCXrm3MHe8P12sFjFQSj5n7MiJCKA99PfigGzpzS1YAsLk01U3E23y6okfUocMR3DOAsy0ch"
    "oNwA8=\n"
    "trusted comment: timestamp:1797083109\tfile:f\n"
    "1757SlkjVAHvoDZeqaohYK3j576bEFNK9jMFDMWwcvCh66guWirpdWYwadX0kXEBIJSDlSNeaKBKPEPS7VoVBw==\n";

Blake2b512Digest blake2b(const std::string& data) {
  auto digest = start_blake2b512();
  EXPECT_TRUE(digest);
  EXPECT_TRUE(digest->update(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
  Blake2b512Digest out{};
  EXPECT_TRUE(digest->finish(out));
  return out;
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(ReleaseSignature, MinisignSignatureVerifiesAndEveryChangeFails) {
  auto keys = parse_release_keys(kPublicKey);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(key_id_text((*keys)[0].id), "A977E32FCCD8A7CC");
  // As minisign prints it: without leading zeros.
  EXPECT_EQ(key_id_text(KeyId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0x0e}), "ECDAB8967452301");
  EXPECT_EQ(key_id_text(KeyId{}), "0");
  EXPECT_EQ((*keys)[0].comment, "minisign public key A977E32FCCD8A7CC");

  auto signature = parse_package_signature(kSignature);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->key_id, (*keys)[0].id);
  EXPECT_EQ(signature->trusted_comment, "id Pellark version 1.1.0");
  EXPECT_TRUE(verify_package_signature((*keys)[0], *signature, blake2b("hello\n")));
  EXPECT_FALSE(verify_package_signature((*keys)[0], *signature, blake2b("hello")));
  PackageSignature changed = *signature;
  changed.trusted_comment = "id Pellark version 9.9.9";
  EXPECT_FALSE(verify_package_signature((*keys)[0], changed, blake2b("hello\n")));
  changed = *signature;
  changed.global_signature[10] ^= 1;
  EXPECT_FALSE(verify_package_signature((*keys)[0], changed, blake2b("hello\n")));
}

TEST(ReleaseSignature, SignatureShapes) {
  const std::string good = kSignature;
  const std::string crlf = replace(
      replace(replace(replace(good, "key\n", "key\r\n"), "=\n", "=\r\n"), "1.1.0\n", "1.1.0\r\n"),
      "==\n", "==\r\n");
  struct Row {
    const char* name;
    std::string text;
    bool parses;
  } rows[] = {
      {"as minisign writes it", good, true},
      {"no final line feed", good.substr(0, good.size() - 1), true},
      {"CR LF line ends", crlf, true},
      {"legacy Ed signature", kLegacySignature, false},
      {"empty", "", false},
      {"no global signature", good.substr(0, good.find("L/mK")), false},
      {"a fifth line", good + "more\n", false},
      {"an empty fifth line", good + "\n", false},
      {"no untrusted comment prefix", replace(good, "untrusted comment: ", "comment: "), false},
      {"no trusted comment prefix", replace(good, "trusted comment: id", "trusted: id"), false},
      {"signature line cut short", replace(good, "2ws=\n", "2w=\n"), false},
      {"signature line with a space", replace(good, "RUTMp9", "RUTM p9"), false},
      {"non-canonical padding bits", replace(good, "k2ws=", "k2wt="), false},
      {"unknown algorithm", replace(good, "RUTMp9", "RVTMp9"), false},
      {"global signature not base64", replace(good, "L/mK", "L/m!"), false},
      {"global signature without padding", replace(good, "Dg==", "Dg"), false},
      {"NUL in the trusted comment", replace(good, "Pellark", std::string("Pel\0ark", 7)), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_package_signature(row.text).has_value(), row.parses);
  }
}

TEST(ReleaseSignature, KeysFileShapes) {
  const std::string key = kPublicKey;
  const std::string line = key.substr(key.find('\n') + 1);
  // A second key: the same bytes with another id (a changed first base64 group after "RWT").
  const std::string other = "RWRKKKKKL+N3qbMUGs+oRPK//wuMJJ6R/PpvkTR4CIl8ACn212PiwMzv\n";
  struct Row {
    const char* name;
    std::string text;
    size_t keys;  // 0: refused
  } rows[] = {
      {"as minisign writes it", key, 1},
      {"without comment", line, 1},
      {"two keys", key + "untrusted comment: next\n" + other, 2},
      {"two keys, blank lines between", key + "\n\n" + other, 2},
      {"no final line feed", key.substr(0, key.size() - 1), 1},
      {"empty", "", 0},
      {"only blank lines", "\n\n", 0},
      {"only a comment", "untrusted comment: nothing\n", 0},
      {"comment then blank line", "untrusted comment: x\n\n" + line, 0},
      {"two comments", "untrusted comment: x\n" + key, 0},
      {"a stray line", key + "hello\n", 0},
      {"same key twice", key + key, 0},
      {"a secret key", "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
       0},
      {"signature algorithm as key", replace(line, "RWT", "RUT"), 0},
      {"leading space", " " + line, 0},
      {"trailing space", replace(line, "\n", " \n"), 0},
      {"CR LF line ends", "untrusted comment: x\r\n" + replace(line, "\n", "\r\n"), 1},
      {"a carriage return left in the comment", "untrusted comment: x\r\r\n" + line, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto keys = parse_release_keys(row.text);
    EXPECT_EQ(keys ? keys->size() : 0, row.keys);
  }
}

TEST(ReleaseSignature, KeyIdTextReadsOnlyMinisignsForm) {
  struct Row {
    const char* text;
    bool parses;
  } rows[] = {
      {"A977E32FCCD8A7CC", true},
      {"ECDAB8967452301", true},
      {"0", true},
      {"", false},
      {"0A977E32FCCD8A7C", false},
      {"a977e32fccd8a7cc", false},
      {"00", false},
      {"A977E32FCCD8A7CC0", false},
      {"A977E32FCCD8A7CG", false},
      {" A977E32FCCD8A7CC", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<KeyId> id = parse_key_id_text(row.text);
    ASSERT_EQ(id.has_value(), row.parses);
    if (id) {
      EXPECT_EQ(key_id_text(*id), row.text);
    }
  }
}

// What the signed comment says about the release's keys, and what a keyed installation makes of
// it. The installation here lists A and B; C is a key it does not list.
TEST(ReleaseSignature, ReleaseKeysClaimAgainstTheInstalledKeys) {
  auto installed = parse_release_keys(
      "RWQAAAAAAAAACrMUGs+oRPK//wuMJJ6R/PpvkTR4CIl8ACn212PiwMzv\n"
      "RWQAAAAAAAAAC7MUGs+oRPK//wuMJJ6R/PpvkTR4CIl8ACn212PiwMzv\n");
  ASSERT_TRUE(installed);
  const std::string a = key_id_text((*installed)[0].id), b = key_id_text((*installed)[1].id);
  ASSERT_EQ(a, "A00000000000000");
  ASSERT_EQ(b, "B00000000000000");
  const std::string c = "C0";
  struct Row {
    const char* name;
    std::string comment;
    const char* reason;  // null: the installation takes the release
  } rows[] = {
      {"keeps both keys", "id:P\tversion:1.1.0\tkeys:" + a + "," + b, nullptr},
      {"keeps both and adds one", "keys:" + c + "," + b + "," + a, nullptr},
      {"members in any order", "keys:" + b + "," + a + "\tid:P\tfile:x\thashed", nullptr},
      {"drops a key on purpose", "keys:" + b + "\tdrop-keys:yes", nullptr},
      {"replaces every key on purpose", "drop-keys:yes\tkeys:" + c, nullptr},
      {"older tools: no keys member", "id:P\tversion:1.1.0", kClaimMissing},
      {"minisign's own comment", "timestamp:1797083109\tfile:f\thashed", kClaimMissing},
      {"an empty comment", "", kClaimMissing},
      {"carries no keys", "id:P\tversion:1.1.0\tkeys:", kClaimNoKeys},
      {"carries no keys, on purpose", "keys:\tdrop-keys:yes", kClaimNoKeys},
      {"drops a key", "keys:" + a, kClaimDropsKeys},
      {"lists none of the installed keys", "keys:" + c, kClaimDropsKeys},
      {"keys member twice", "keys:" + a + "," + b + "\tkeys:" + a + "," + b, kClaimMalformed},
      {"key id in lower case", "keys:" + a + ",b00000000000000", kClaimMalformed},
      {"key id with a leading zero", "keys:" + a + ",0" + b, kClaimMalformed},
      {"key id listed twice", "keys:" + a + "," + b + "," + a, kClaimMalformed},
      {"trailing comma", "keys:" + a + "," + b + ",", kClaimMalformed},
      {"space after the comma", "keys:" + a + ", " + b, kClaimMalformed},
      {"drop-keys other than yes", "keys:" + b + "\tdrop-keys:no", kClaimMalformed},
      {"drop-keys without keys", "drop-keys:yes", kClaimMalformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto claim = parse_release_keys_claim(row.comment);
    Status verdict = claim ? check_release_keys_claim(*installed, *claim) : Status(claim.error());
    if (row.reason == nullptr) {
      EXPECT_TRUE(verdict) << verdict.error().reason;
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_STREQ(verdict.error().reason, row.reason);
    }
  }
  auto claim = parse_release_keys_claim("keys:" + c + "," + a + "\tdrop-keys:yes");
  ASSERT_TRUE(claim && *claim);
  EXPECT_TRUE((*claim)->drops_keys);
  ASSERT_EQ((*claim)->keys.size(), 2u);
  EXPECT_EQ(key_id_text((*claim)->keys[0]), c);
  EXPECT_EQ((*claim)->keys[1], (*installed)[0].id);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Keys and signatures from OpenSSL's Ed25519 (in this test process, not in the library): every
// good one verifies, and a flipped bit anywhere in signature, message or key fails.
TEST(Ed25519, AgreesWithOpenSsl) {
  for (int round = 0; round < 6; ++round) {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &raw), 1);
    EVP_PKEY_CTX_free(kctx);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    std::array<unsigned char, 32> pub{};
    size_t pub_size = pub.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_size), 1);

    std::vector<unsigned char> message(static_cast<size_t>(round * 37));
    if (!message.empty()) {
      ASSERT_EQ(RAND_bytes(message.data(), static_cast<int>(message.size())), 1);
    }
    std::array<unsigned char, 64> sig{};
    size_t sig_size = sig.size();
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, key.get()), 1);
    ASSERT_EQ(EVP_DigestSign(mctx, sig.data(), &sig_size, message.data(), message.size()), 1);
    EVP_MD_CTX_free(mctx);

    SCOPED_TRACE(round);
    EXPECT_TRUE(ed25519_verify(pub, sig, message));
    for (size_t bit : {0, 100, 255, 256, 300, 500, 511}) {
      auto bad = sig;
      bad[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      EXPECT_FALSE(ed25519_verify(pub, bad, message)) << "signature bit " << bit;
    }
    if (!message.empty()) {
      auto bad = message;
      bad[message.size() / 2] ^= 0x10;
      EXPECT_FALSE(ed25519_verify(pub, sig, bad));
    }
    for (size_t bit : {0, 77, 254}) {
      auto bad = pub;
      bad[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      EXPECT_FALSE(ed25519_verify(bad, sig, message)) << "key bit " << bit;
    }
  }
}

TEST(Ed25519, Rfc8032TestOneAndUnreducedScalar) {
  auto bytes = [](const char* hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
      out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
  };
  auto pub = bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = bytes(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  std::span<const unsigned char, 32> p(pub.data(), 32);
  EXPECT_TRUE(ed25519_verify(p, std::span<const unsigned char, 64>(sig.data(), 64), {}));
  // s + l is the same scalar modulo l, but not the one encoding RFC 8032 accepts.
  auto l = bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify(p, std::span<const unsigned char, 64>(sig.data(), 64), {}));
}

}  // namespace
}  // namespace pellark
