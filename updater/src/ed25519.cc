// Ed25519 verification on OpenSSL's big numbers: points in extended twisted Edwards coordinates
// (RFC 8032, 5.1.4), one addition formula for sums and doublings.
#include "ed25519.h"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "provider_digest.h"

namespace pellark {

namespace {

// Deleter for Bn, so every intermediate value in the arithmetic below is released with BN_free
// when it leaves scope.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Only exhausted memory makes these operations fail.
void need(int result) {
  // OpenSSL returns 1 on success; any other result ends the process through internal_fault, so
  // callers never see a half-computed value.
  if (result != 1) internal_fault("big number arithmetic failed");
}

Bn fresh() {
  Bn n(BN_new());
  if (!n) internal_fault("big number allocation failed");
  return n;
}

// Reads the bytes little-endian, as Ed25519 encodes integers; nothing is reduced here, so callers
// compare against p or l themselves.
Bn from_le(std::span<const unsigned char> bytes) {
  Bn n(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!n) internal_fault("big number allocation failed");
  return n;
}

Bn from_word(BN_ULONG word) {
  Bn n = fresh();
  need(BN_set_word(n.get(), word));
  return n;
}

// Extended coordinates: the affine point is (x/z, y/z) with t = x*y/z.
struct Point {
  Bn x, y, z, t;
};

class Curve {
 public:
  Curve() : ctx_(BN_CTX_new()) {
    if (!ctx_) internal_fault("big number allocation failed");
    // p = 2^255 - 19; l = 2^252 + 27742317777372353535851937790883648493.
    p_ = fresh();
    need(BN_set_bit(p_.get(), 255));
    need(BN_sub_word(p_.get(), 19));
    // BN_dec2bn allocates into a null pointer. Setting bit 252 afterwards adds 2^252 without
    // carry, because the decimal tail is far below it.
    BIGNUM* tail = nullptr;
    if (BN_dec2bn(&tail, "27742317777372353535851937790883648493") == 0)
      internal_fault("big number allocation failed");
    l_.reset(tail);
    need(BN_set_bit(l_.get(), 252));
    // d = -121665 / 121666, 2d, and a square root of -1: 2^((p - 1) / 4).
    Bn inverse = fresh();
    if (BN_mod_inverse(inverse.get(), from_word(121666).get(), p_.get(), ctx_.get()) == nullptr)
      internal_fault("big number arithmetic failed");
    // d is formed as 0 minus the product because the quick modular subtraction needs both operands
    // already in [0, p).
    d_ = sub(zero().get(), mul(from_word(121665).get(), inverse.get()).get());
    d2_ = add(d_.get(), d_.get());
    Bn quarter = fresh();
    // p - 1 = 2^255 - 20 is divisible by 4, so the right shift by two drops no bits.
    need(BN_sub(quarter.get(), p_.get(), BN_value_one()));
    need(BN_rshift(quarter.get(), quarter.get(), 2));
    sqrt_m1_ = pow(from_word(2).get(), quarter.get());
  }

  const BIGNUM* l() const { return l_.get(); }

  // The base point: y = 4/5, x even.
  Point base() {
    Bn inverse = fresh();
    if (BN_mod_inverse(inverse.get(), from_word(5).get(), p_.get(), ctx_.get()) == nullptr)
      internal_fault("big number arithmetic failed");
    std::array<unsigned char, 32> bytes{};
    need(BN_bn2lebinpad(mul(from_word(4).get(), inverse.get()).get(), bytes.data(), 32) == 32);
    auto point = decode(bytes);
    if (!point) internal_fault("no base point");
    return std::move(*point);
  }

  // Solves x^2 = u/v with u = y^2 - 1 and v = d*y^2 + 1, taking the candidate
  // u*v^3*(u*v^7)^((p-5)/8).
  std::optional<Point> decode(std::span<const unsigned char, 32> bytes) {
    std::array<unsigned char, 32> y_bytes;
    std::copy(bytes.begin(), bytes.end(), y_bytes.begin());
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    Bn y = from_le(y_bytes);
    // A y at or above p is a non-canonical encoding and is refused.
    if (BN_cmp(y.get(), p_.get()) >= 0) return std::nullopt;
    Bn y2 = mul(y.get(), y.get());
    Bn u = sub(y2.get(), BN_value_one());
    Bn v = add(mul(d_.get(), y2.get()).get(), BN_value_one());
    Bn v3 = mul(mul(v.get(), v.get()).get(), v.get());
    Bn v7 = mul(mul(v3.get(), v3.get()).get(), v.get());
    Bn exponent = fresh();  // (p - 5) / 8
    need(BN_sub(exponent.get(), p_.get(), from_word(5).get()));
    need(BN_rshift(exponent.get(), exponent.get(), 3));
    Bn x =
        mul(mul(u.get(), v3.get()).get(), pow(mul(u.get(), v7.get()).get(), exponent.get()).get());
    Bn vx2 = mul(v.get(), mul(x.get(), x.get()).get());
    // If v*x^2 equals -u, the candidate is off by a square root of -1. If it equals neither u nor
    // -u, y is on no curve point.
    if (BN_cmp(vx2.get(), u.get()) != 0) {
      if (BN_cmp(vx2.get(), sub(zero().get(), u.get()).get()) != 0) return std::nullopt;
      x = mul(x.get(), sqrt_m1_.get());
    }
    // x = 0 has no odd root, so that encoding is refused.
    if (BN_is_zero(x.get()) && x_odd) return std::nullopt;
    // Picks the root whose parity matches the encoded sign bit.
    if ((BN_is_odd(x.get()) != 0) != x_odd) x = sub(zero().get(), x.get());
    Bn t = mul(x.get(), y.get());
    return Point{std::move(x), std::move(y), from_word(1), std::move(t)};
  }

  // Divides by z with one inversion, writes y in 32 bytes and stores x's parity in the top bit,
  // which is free because y < p < 2^255.
  std::array<unsigned char, 32> encode(const Point& point) {
    Bn inverse = fresh();
    if (BN_mod_inverse(inverse.get(), point.z.get(), p_.get(), ctx_.get()) == nullptr)
      internal_fault("big number arithmetic failed");
    Bn x = mul(point.x.get(), inverse.get());
    Bn y = mul(point.y.get(), inverse.get());
    std::array<unsigned char, 32> bytes{};
    need(BN_bn2lebinpad(y.get(), bytes.data(), 32) == 32);
    if (BN_is_odd(x.get())) bytes[31] |= 0x80;
    return bytes;
  }

  // On this curve -(x, y) is (-x, y), so only x and t change sign.
  Point negate(const Point& point) {
    return Point{sub(zero().get(), point.x.get()), copy(point.y.get()), copy(point.z.get()),
                 sub(zero().get(), point.t.get())};
  }

  // The unified formula with a = -1 and c using 2d. It is also valid for p == q, which times
  // relies on for doubling.
  Point sum(const Point& p, const Point& q) {
    Bn a = mul(sub(p.y.get(), p.x.get()).get(), sub(q.y.get(), q.x.get()).get());
    Bn b = mul(add(p.y.get(), p.x.get()).get(), add(q.y.get(), q.x.get()).get());
    Bn c = mul(mul(p.t.get(), d2_.get()).get(), q.t.get());
    Bn d = mul(add(p.z.get(), p.z.get()).get(), q.z.get());
    Bn e = sub(b.get(), a.get());
    Bn f = sub(d.get(), c.get());
    Bn g = add(d.get(), c.get());
    Bn h = add(b.get(), a.get());
    return Point{mul(e.get(), f.get()), mul(g.get(), h.get()), mul(f.get(), g.get()),
                 mul(e.get(), h.get())};
  }

  // [k]point, by doubling and adding from the top bit down.
  Point times(const BIGNUM* k, const Point& point) {
    // Starts at the neutral point (0, 1, 1, 0), so k = 0 returns it unchanged.
    Point result{zero(), from_word(1), from_word(1), zero()};
    // For k = 5 (binary 101) the result goes O, P, 2P, 4P, then 5P.
    for (int bit = BN_num_bits(k) - 1; bit >= 0; --bit) {
      result = sum(result, result);
      if (BN_is_bit_set(k, bit)) result = sum(result, point);
    }
    return result;
  }

 private:
  Bn zero() { return from_word(0); }
  Bn copy(const BIGNUM* a) {
    Bn r(BN_dup(a));
    if (!r) internal_fault("big number allocation failed");
    return r;
  }
  // Every helper reduces mod p, so each value it returns stays in [0, p) as the quick add and sub
  // require.
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = fresh();
    need(BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get()));
    return r;
  }
  Bn add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = fresh();
    need(BN_mod_add_quick(r.get(), a, b, p_.get()));
    return r;
  }
  Bn sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = fresh();
    need(BN_mod_sub_quick(r.get(), a, b, p_.get()));
    return r;
  }
  Bn pow(const BIGNUM* a, const BIGNUM* e) {
    Bn r = fresh();
    need(BN_mod_exp(r.get(), a, e, p_.get(), ctx_.get()));
    return r;
  }

  // Scratch space for the modular multiply, power and inverse calls.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_, l_, d_, d2_, sqrt_m1_;
};

}  // namespace

Status ed25519_verify(std::span<const unsigned char, 32> public_key,
                      std::span<const unsigned char, 64> signature,
                      std::span<const unsigned char> message) {
  // Each call builds its own Curve and recomputes the constants.
  Curve curve;
  auto a = curve.decode(public_key);
  if (!a) return Error::failure("public key is not a curve point");
  auto r_bytes = signature.first<32>();
  Bn s = from_le(signature.last<32>());
  // Requiring s < l makes each valid signature have a single scalar.
  if (BN_cmp(s.get(), curve.l()) >= 0) return Error::failure("signature scalar not reduced");

  // k is SHA-512 of R, then A, then the message, in that order.
  PELLARK_TRY_ASSIGN(ProviderDigest hash, ProviderDigest::start("SHA2-512", 64));
  PELLARK_TRY(hash.update(r_bytes.data(), r_bytes.size()));
  PELLARK_TRY(hash.update(public_key.data(), public_key.size()));
  PELLARK_TRY(hash.update(message.data(), message.size()));
  std::array<unsigned char, 64> h{};
  PELLARK_TRY(hash.finish(h));
  Bn k = from_le(h);
  {
    // A separate context is used because the Curve's context is private; BN_nnmod reduces the
    // 512-bit hash into [0, l).
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) internal_fault("big number allocation failed");
    need(BN_nnmod(k.get(), k.get(), curve.l(), ctx.get()));
  }

  // R must be [s]B - [k]A, compared by its encoding.
  Point check =
      curve.sum(curve.times(s.get(), curve.base()), curve.times(k.get(), curve.negate(*a)));
  auto encoded = curve.encode(check);
  // The encoding is canonical with y < p, so an R with y at or above p never matches.
  if (!std::equal(encoded.begin(), encoded.end(), r_bytes.begin()))
    return Error::failure("signature does not verify");
  return ok();
}

}  // namespace pellark
