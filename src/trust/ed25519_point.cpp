#include "trust/ed25519_point.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "trust/gcrypt_library.h"

namespace vellumtide {

namespace {

// A number of libgcrypt's, released when it goes. Only the general
// arithmetic is used: its curve arithmetic is what aborts on odd points.
class Mpi {
 public:
  Mpi() : m_(gcry_mpi_new(0)) {}
  explicit Mpi(unsigned long value) : m_(gcry_mpi_set_ui(nullptr, value)) {}
  // None yet: for gcry_mpi_scan, which makes its own.
  explicit Mpi(std::nullptr_t) : m_(nullptr) {}
  ~Mpi() { gcry_mpi_release(m_); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  gcry_mpi_t get() const { return m_; }
  gcry_mpi_t* out() { return &m_; }

 private:
  gcry_mpi_t m_;
};

// The arithmetic modulo p = 2^255 - 19 that the checks need, with the
// curve's constant d and what a square root takes.
class Field {
 public:
  Field() {
    gcry_mpi_mul_2exp(p_.get(), one_.get(), 255);
    gcry_mpi_sub_ui(p_.get(), p_.get(), 19);
    // d = -121665 / 121666
    Mpi numerator(121665);
    gcry_mpi_subm(numerator.get(), p_.get(), numerator.get(), p_.get());
    Mpi denominator(121666);
    Inverse(denominator, denominator);
    Mul(d_, numerator, denominator);
    gcry_mpi_sub_ui(euler_.get(), p_.get(), 1);
    gcry_mpi_rshift(euler_.get(), euler_.get(), 1);
    gcry_mpi_add_ui(root_.get(), p_.get(), 3);
    gcry_mpi_rshift(root_.get(), root_.get(), 3);
    // 2^((p - 1) / 4)
    Mpi quarter, two(2);
    gcry_mpi_rshift(quarter.get(), euler_.get(), 1);
    Pow(rootOfMinusOne_, two, quarter);
  }
  const Mpi& p() const { return p_; }
  const Mpi& d() const { return d_; }
  const Mpi& one() const { return one_; }
  void Add(Mpi& w, const Mpi& u, const Mpi& v) const {
    gcry_mpi_addm(w.get(), u.get(), v.get(), p_.get());
  }
  void Sub(Mpi& w, const Mpi& u, const Mpi& v) const {
    gcry_mpi_subm(w.get(), u.get(), v.get(), p_.get());
  }
  void Mul(Mpi& w, const Mpi& u, const Mpi& v) const {
    gcry_mpi_mulm(w.get(), u.get(), v.get(), p_.get());
  }
  void Pow(Mpi& w, const Mpi& u, const Mpi& exponent) const {
    gcry_mpi_powm(w.get(), u.get(), exponent.get(), p_.get());
  }
  // false for 0, which has no inverse.
  bool Inverse(Mpi& w, const Mpi& u) const {
    return gcry_mpi_invm(w.get(), u.get(), p_.get()) != 0;
  }
  bool Equal(const Mpi& u, const Mpi& v) const {
    return gcry_mpi_cmp(u.get(), v.get()) == 0;
  }
  // Euler's criterion: u (not 0) is a square.
  bool IsSquare(const Mpi& u) const {
    Mpi power;
    Pow(power, u, euler_);
    return Equal(power, one_);
  }
  // A square root of the square u (RFC 8032, 5.1.3).
  void SquareRoot(Mpi& w, const Mpi& u) const {
    Pow(w, u, root_);
    Mpi check;
    Mul(check, w, w);
    if (!Equal(check, u)) Mul(w, w, rootOfMinusOne_);
  }

 private:
  Mpi one_{1};
  Mpi p_;
  Mpi d_;
  Mpi euler_;           // (p - 1) / 2
  Mpi root_;            // (p + 3) / 8
  Mpi rootOfMinusOne_;  // 2^((p - 1) / 4)
};

// (x, y) doubled on the curve -x^2 + y^2 = 1 + d x^2 y^2, whose doubling
// formulas hold for every point of it. false when a denominator is 0 (only
// off the curve).
bool Double(const Field& f, Mpi& x, Mpi& y) {
  Mpi xx, yy, num, den;
  f.Mul(xx, x, x);
  f.Mul(yy, y, y);
  // x' = 2xy / (y^2 - x^2)
  f.Mul(num, x, y);
  f.Add(num, num, num);
  f.Sub(den, yy, xx);
  if (!f.Inverse(den, den)) return false;
  Mpi newX;
  f.Mul(newX, num, den);
  // y' = (y^2 + x^2) / (2 - y^2 + x^2)
  f.Add(num, yy, xx);
  Mpi two(2);
  f.Sub(den, two, yy);
  f.Add(den, den, xx);
  if (!f.Inverse(den, den)) return false;
  f.Mul(y, num, den);
  gcry_mpi_set(x.get(), newX.get());
  return true;
}

}  // namespace

std::string Ed25519PublicKeyRefusal(const Ed25519PublicKey& key) {
  EnsureGcrypt();
  // One per thread: libgcrypt normalises the numbers it compares, even
  // those it is only reading.
  thread_local const Field f;
  // Little-endian y, its top bit the sign of x.
  std::array<std::uint8_t, kEd25519KeySize> bigEndian;
  std::reverse_copy(key.begin(), key.end(), bigEndian.begin());
  const bool negative = (bigEndian[0] & 0x80) != 0;
  bigEndian[0] &= 0x7F;
  Mpi y(nullptr);
  if (gcry_mpi_scan(y.out(), GCRYMPI_FMT_USG, bigEndian.data(),
                    bigEndian.size(), nullptr) != 0) {
    return "it cannot be read";
  }
  if (gcry_mpi_cmp(y.get(), f.p().get()) >= 0) {
    return "it is no point's canonical encoding (y is not below 2^255 - 19)";
  }
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Mpi yy, u, v, xx;
  f.Mul(yy, y, y);
  f.Sub(u, yy, f.one());
  f.Mul(v, f.d(), yy);
  f.Add(v, v, f.one());
  if (!f.Inverse(v, v)) return "it is not a point of the curve";
  f.Mul(xx, u, v);
  Mpi x;
  if (gcry_mpi_cmp_ui(xx.get(), 0) != 0) {
    if (!f.IsSquare(xx)) return "it is not a point of the curve";
    f.SquareRoot(x, xx);
    if ((gcry_mpi_test_bit(x.get(), 0) != 0) != negative) {
      f.Sub(x, f.p(), x);
    }
  } else if (negative) {
    return "it is no point's canonical encoding (x is 0 and its sign set)";
  }
  // The points of small order are those that 8 times are the neutral one.
  Mpi x8, y8;
  gcry_mpi_set(x8.get(), x.get());
  gcry_mpi_set(y8.get(), y.get());
  for (int i = 0; i < 3; ++i) {
    if (!Double(f, x8, y8)) return "it is not a point of the curve";
  }
  if (gcry_mpi_cmp_ui(x8.get(), 0) == 0 && f.Equal(y8, f.one())) {
    return "it is a point of small order, which signatures of anything "
           "could match";
  }
  // libgcrypt's curve arithmetic takes only full-length coordinates: one
  // below 2^192 stops the process. A real key has one with odds of 2^-62.
  if (gcry_mpi_get_nbits(x.get()) <= 192 ||
      gcry_mpi_get_nbits(y.get()) <= 192) {
    return "it is a point that libgcrypt cannot check signatures against";
  }
  return "";
}

}  // namespace vellumtide
