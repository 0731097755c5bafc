// minisign keys and signatures: the strict parsers, and Ed25519 verification checked against
// OpenSSL's own Ed25519 on keys and signatures that OpenSSL made, and against signatures built
// here with points of small order, non-canonical encodings and unreduced scalars.
#include "src/signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "src/sodium_verify.h"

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

using Bytes32 = std::array<unsigned char, 32>;

Bytes32 hex32(const char* hex) {
  Bytes32 out{};
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// Every encoding of a point of small order that a 32-byte string can be: the eight points, then
// x = 0 with the sign bit set, and y = p or p + 1 (with either sign bit).
struct Encoding {
  const char* name;
  const char* hex;
};
const Encoding kSmallOrder[] = {
    {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 4, x even", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"order 4, x odd", "0000000000000000000000000000000000000000000000000000000000000080"},
    {"order 8, a", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
    {"order 8, -a", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
    {"order 8, b", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
    {"order 8, -b", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
    {"identity, x = -0", "0100000000000000000000000000000000000000000000000000000000000080"},
    {"order 2, x = -0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"order 4, y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 4, y = p, sign bit",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"identity, y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"identity, y = p + 1, x = -0",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
};

void PrintTo(const Encoding& encoding, std::ostream* os) {
  *os << encoding.name;
}

const Bytes32 kIdentity = hex32(kSmallOrder[0].hex);

// k = SHA-512(R || A || M) modulo the group order, as both signer and verifier compute it.
Bytes32 challenge(const Bytes32& r, const Bytes32& a, std::span<const unsigned char> message) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), r.size());
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  unsigned char h[64];
  crypto_hash_sha512_final(&state, h);
  Bytes32 k{};
  crypto_core_ed25519_scalar_reduce(k.data(), h);
  return k;
}

std::array<unsigned char, 64> signature_of(const Bytes32& r, const Bytes32& s) {
  std::array<unsigned char, 64> out{};
  std::copy(r.begin(), r.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 32);
  return out;
}

// A key pair whose secret scalar a is known, so a test can choose a signature's R itself:
// S = r + k·a for R = [r]B.
struct Signer {
  Bytes32 public_key{};
  Bytes32 scalar{};  // a, reduced
  std::array<unsigned char, 64> secret{};

  Signer() {
    Bytes32 seed{};
    seed.fill(0x5a);
    EXPECT_EQ(crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data()), 0);
    unsigned char h[64];
    crypto_hash_sha512(h, seed.data(), seed.size());
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    std::fill(h + 32, h + 64, 0);
    crypto_core_ed25519_scalar_reduce(scalar.data(), h);
  }

  // S for this R over `message`, given r with R = [r]B (zero for R = identity).
  Bytes32 s_for(const Bytes32& r_point, const Bytes32& r_scalar,
                std::span<const unsigned char> message) const {
    Bytes32 k = challenge(r_point, public_key, message);
    Bytes32 ka{}, s{};
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), scalar.data());
    crypto_core_ed25519_scalar_add(s.data(), r_scalar.data(), ka.data());
    return s;
  }
};

const std::vector<unsigned char> kMessage = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};

// The construction the rows below rely on: a signature with an R of our choosing verifies when
// R = [r]B is a point of the prime-order group.
TEST(Ed25519, ChosenNonceSignatureVerifies) {
  Signer signer;
  Bytes32 r{};
  r.fill(0x11);
  r[31] = 0;
  Bytes32 r_point{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point.data(), r.data()), 0);
  EXPECT_TRUE(ed25519_verify(signer.public_key,
                             signature_of(r_point, signer.s_for(r_point, r, kMessage)), kMessage));
  std::array<unsigned char, 64> made{};
  ASSERT_EQ(crypto_sign_detached(made.data(), nullptr, kMessage.data(), kMessage.size(),
                                 signer.secret.data()),
            0);
  EXPECT_TRUE(ed25519_verify(signer.public_key, made, kMessage));
}

class SmallOrder : public ::testing::TestWithParam<Encoding> {};

// A public key of small order signs everything: with R = identity and S = 0 the check
// R = [S]B - [k]A holds whenever [k]A is the identity, one message in eight at worst. The message
// is chosen so that it does.
TEST_P(SmallOrder, KeyForgesNothing) {
  const Bytes32 a = hex32(GetParam().hex);
  std::vector<unsigned char> message = kMessage;
  message.push_back(0);
  while (challenge(kIdentity, a, message)[0] % 8 != 0) ++message.back();
  EXPECT_FALSE(ed25519_verify(a, signature_of(kIdentity, Bytes32{}), message));
}

// R of small order with S = k·a: for R = identity the cofactorless check holds, and for every
// other one a cofactored check would; both refused.
TEST_P(SmallOrder, NonceIsRefusedEvenWhenTheCheckHolds) {
  Signer signer;
  const Bytes32 r = hex32(GetParam().hex);
  EXPECT_FALSE(
      ed25519_verify(signer.public_key, signature_of(r, signer.s_for(r, {}, kMessage)), kMessage));
}

INSTANTIATE_TEST_SUITE_P(Ed25519, SmallOrder, ::testing::ValuesIn(kSmallOrder),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A good signature whose S has a multiple of the group order added: the same scalar, but not its
// one encoding.
TEST(Ed25519, UnreducedScalarsAreRefused) {
  Signer signer;
  std::array<unsigned char, 64> good{};
  ASSERT_EQ(crypto_sign_detached(good.data(), nullptr, kMessage.data(), kMessage.size(),
                                 signer.secret.data()),
            0);
  ASSERT_TRUE(ed25519_verify(signer.public_key, good, kMessage));
  const Bytes32 l = hex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (unsigned times : {1u, 2u, 8u}) {
    SCOPED_TRACE(times);
    auto sig = good;
    for (unsigned t = 0; t < times; ++t) {
      unsigned carry = 0;
      for (size_t i = 0; i < 32; ++i) {
        unsigned sum = sig[32 + i] + l[i] + carry;
        sig[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
      }
      ASSERT_EQ(carry, 0u);
    }
    EXPECT_FALSE(ed25519_verify(signer.public_key, sig, kMessage));
  }
}

}  // namespace
}  // namespace pellark
