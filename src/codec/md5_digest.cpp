/*
 * Hashes bytes with MD5 and gives the digest as hex text. Md5Stream owns one State: the
 * constructor sets it through Md5Start, Add hands input to Md5Add, and FinishHex pads, compresses
 * what is left and formats the four words. Compression takes whole 64-byte blocks, and a shorter
 * rest waits in the state's block, so blockUsed stays below 64 between calls. MD5Hex runs a local
 * stream over one buffer. Finishing changes the state in place, so a stream gives its digest once.
 */
#include "codec/md5_digest.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace vellumtide {

namespace {

using Md5State = Md5Stream::State;

// Plain stores that the optimiser may drop because the object dies right
// after them; volatile writes must all happen.
void WipeMemory(void* p, std::size_t n) {
  volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
}

// memcpy reads from any alignment, so Md5Blocks can take the caller's input in place. The bytes 01
// 00 00 00 load as 1 on either byte order.
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

// The constant and the message word are added before the round function so
// that only the function's last operation waits for the previous step's b.
#define MD5_STEP_F(a, b, c, d, x, s, k) \
  a += (k) + (x);                       \
  a += (d) ^ ((b) & ((c) ^ (d)));       \
  a = std::rotl(a, s) + (b)
// (b & d) | (c & ~d) has disjoint halves, so it may be added in two parts.
#define MD5_STEP_G(a, b, c, d, x, s, k) \
  a += (k) + (x) + ((c) & ~(d));        \
  a += (b) & (d);                       \
  a = std::rotl(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, x, s, k) \
  a += (k) + (x);                       \
  a += (b) ^ (c) ^ (d);                 \
  a = std::rotl(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, x, s, k) \
  a += (k) + (x);                       \
  a += (c) ^ ((b) | ~(d));              \
  a = std::rotl(a, s) + (b)

// Runs the compression function over `blocks` consecutive 64-byte blocks.
void Md5Blocks(Md5State& st, const std::uint8_t* p, std::size_t blocks) {
  // The state stays in locals for the whole run and is stored once at the end. With no blocks it
  // goes back unchanged, so Md5Add may pass a count of zero.
  std::uint32_t a = st.a, b = st.b, c = st.c, d = st.d;
  for (; blocks > 0; --blocks, p += 64) {
    const std::uint32_t x0 = LoadLe32(p), x1 = LoadLe32(p + 4),
                        x2 = LoadLe32(p + 8), x3 = LoadLe32(p + 12),
                        x4 = LoadLe32(p + 16), x5 = LoadLe32(p + 20),
                        x6 = LoadLe32(p + 24), x7 = LoadLe32(p + 28),
                        x8 = LoadLe32(p + 32), x9 = LoadLe32(p + 36),
                        x10 = LoadLe32(p + 40), x11 = LoadLe32(p + 44),
                        x12 = LoadLe32(p + 48), x13 = LoadLe32(p + 52),
                        x14 = LoadLe32(p + 56), x15 = LoadLe32(p + 60);
    // Kept for the additions after the last round, which need the words as they were before this
    // block.
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    // Each step changes only the word named first. The names rotate from line to line in place of
    // the values, so after four steps all four words have been updated once. This round takes the
    // message words in order.
    MD5_STEP_F(a, b, c, d, x0, 7, 0xd76aa478u);
    MD5_STEP_F(d, a, b, c, x1, 12, 0xe8c7b756u);
    MD5_STEP_F(c, d, a, b, x2, 17, 0x242070dbu);
    MD5_STEP_F(b, c, d, a, x3, 22, 0xc1bdceeeu);
    MD5_STEP_F(a, b, c, d, x4, 7, 0xf57c0fafu);
    MD5_STEP_F(d, a, b, c, x5, 12, 0x4787c62au);
    MD5_STEP_F(c, d, a, b, x6, 17, 0xa8304613u);
    MD5_STEP_F(b, c, d, a, x7, 22, 0xfd469501u);
    MD5_STEP_F(a, b, c, d, x8, 7, 0x698098d8u);
    MD5_STEP_F(d, a, b, c, x9, 12, 0x8b44f7afu);
    MD5_STEP_F(c, d, a, b, x10, 17, 0xffff5bb1u);
    MD5_STEP_F(b, c, d, a, x11, 22, 0x895cd7beu);
    MD5_STEP_F(a, b, c, d, x12, 7, 0x6b901122u);
    MD5_STEP_F(d, a, b, c, x13, 12, 0xfd987193u);
    MD5_STEP_F(c, d, a, b, x14, 17, 0xa679438eu);
    MD5_STEP_F(b, c, d, a, x15, 22, 0x49b40821u);

    // The word index now goes up by 5 modulo 16, starting at 1: 1, 6, 11, 0, 5.
    MD5_STEP_G(a, b, c, d, x1, 5, 0xf61e2562u);
    MD5_STEP_G(d, a, b, c, x6, 9, 0xc040b340u);
    MD5_STEP_G(c, d, a, b, x11, 14, 0x265e5a51u);
    MD5_STEP_G(b, c, d, a, x0, 20, 0xe9b6c7aau);
    MD5_STEP_G(a, b, c, d, x5, 5, 0xd62f105du);
    MD5_STEP_G(d, a, b, c, x10, 9, 0x02441453u);
    MD5_STEP_G(c, d, a, b, x15, 14, 0xd8a1e681u);
    MD5_STEP_G(b, c, d, a, x4, 20, 0xe7d3fbc8u);
    MD5_STEP_G(a, b, c, d, x9, 5, 0x21e1cde6u);
    MD5_STEP_G(d, a, b, c, x14, 9, 0xc33707d6u);
    MD5_STEP_G(c, d, a, b, x3, 14, 0xf4d50d87u);
    MD5_STEP_G(b, c, d, a, x8, 20, 0x455a14edu);
    MD5_STEP_G(a, b, c, d, x13, 5, 0xa9e3e905u);
    MD5_STEP_G(d, a, b, c, x2, 9, 0xfcefa3f8u);
    MD5_STEP_G(c, d, a, b, x7, 14, 0x676f02d9u);
    MD5_STEP_G(b, c, d, a, x12, 20, 0x8d2a4c8au);

    // Here the index starts at 5 and goes up by 3 modulo 16: 5, 8, 11, 14, 1.
    MD5_STEP_H(a, b, c, d, x5, 4, 0xfffa3942u);
    MD5_STEP_H(d, a, b, c, x8, 11, 0x8771f681u);
    MD5_STEP_H(c, d, a, b, x11, 16, 0x6d9d6122u);
    MD5_STEP_H(b, c, d, a, x14, 23, 0xfde5380cu);
    MD5_STEP_H(a, b, c, d, x1, 4, 0xa4beea44u);
    MD5_STEP_H(d, a, b, c, x4, 11, 0x4bdecfa9u);
    MD5_STEP_H(c, d, a, b, x7, 16, 0xf6bb4b60u);
    MD5_STEP_H(b, c, d, a, x10, 23, 0xbebfbc70u);
    MD5_STEP_H(a, b, c, d, x13, 4, 0x289b7ec6u);
    MD5_STEP_H(d, a, b, c, x0, 11, 0xeaa127fau);
    MD5_STEP_H(c, d, a, b, x3, 16, 0xd4ef3085u);
    MD5_STEP_H(b, c, d, a, x6, 23, 0x04881d05u);
    MD5_STEP_H(a, b, c, d, x9, 4, 0xd9d4d039u);
    MD5_STEP_H(d, a, b, c, x12, 11, 0xe6db99e5u);
    MD5_STEP_H(c, d, a, b, x15, 16, 0x1fa27cf8u);
    MD5_STEP_H(b, c, d, a, x2, 23, 0xc4ac5665u);

    // Here the index starts at 0 and goes up by 7 modulo 16: 0, 7, 14, 5, 12.
    MD5_STEP_I(a, b, c, d, x0, 6, 0xf4292244u);
    MD5_STEP_I(d, a, b, c, x7, 10, 0x432aff97u);
    MD5_STEP_I(c, d, a, b, x14, 15, 0xab9423a7u);
    MD5_STEP_I(b, c, d, a, x5, 21, 0xfc93a039u);
    MD5_STEP_I(a, b, c, d, x12, 6, 0x655b59c3u);
    MD5_STEP_I(d, a, b, c, x3, 10, 0x8f0ccc92u);
    MD5_STEP_I(c, d, a, b, x10, 15, 0xffeff47du);
    MD5_STEP_I(b, c, d, a, x1, 21, 0x85845dd1u);
    MD5_STEP_I(a, b, c, d, x8, 6, 0x6fa87e4fu);
    MD5_STEP_I(d, a, b, c, x15, 10, 0xfe2ce6e0u);
    MD5_STEP_I(c, d, a, b, x6, 15, 0xa3014314u);
    MD5_STEP_I(b, c, d, a, x13, 21, 0x4e0811a1u);
    MD5_STEP_I(a, b, c, d, x4, 6, 0xf7537e82u);
    MD5_STEP_I(d, a, b, c, x11, 10, 0xbd3af235u);
    MD5_STEP_I(c, d, a, b, x2, 15, 0x2ad7d2bbu);
    MD5_STEP_I(b, c, d, a, x9, 21, 0xeb86d391u);

    // The sums wrap modulo 2^32 as MD5 requires, and they are the starting words of the next
    // block.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  st.a = a;
  st.b = b;
  st.c = c;
  st.d = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

void Md5Start(Md5State& st) {
  st.a = 0x67452301u;
  st.b = 0xefcdab89u;
  st.c = 0x98badcfeu;
  st.d = 0x10325476u;
  st.bytes = 0;
  std::memset(st.block, 0, sizeof st.block);
  st.blockUsed = 0;
}

// Whole blocks straight from the input (a copy would cost as much as the
// compression); a piece of one waits in the block for the next call.
void Md5Add(Md5State& st, const std::uint8_t* p, std::size_t n) {
  st.bytes += n;
  if (n == 0) return;  // data may be null then
  if (st.blockUsed > 0) {
    // With 10 bytes waiting and 100 coming, 54 fill the block, which is compressed; the other 46
    // make no whole block and wait in their turn.
    const std::size_t take = std::min(n, sizeof st.block - st.blockUsed);
    std::memcpy(st.block + st.blockUsed, p, take);
    st.blockUsed += take;
    p += take;
    n -= take;
    // Still not full: the bytes wait, and blockUsed must keep its new value for the next call.
    if (st.blockUsed < sizeof st.block) return;
    Md5Blocks(st, st.block, 1);
    st.blockUsed = 0;
  }
  Md5Blocks(st, p, n / 64);
  st.blockUsed = n % 64;
  std::memcpy(st.block, p + n / 64 * 64, st.blockUsed);
}

// Appends the 0x80 byte, zeros and the length in bits, then writes the digest. There is room for
// the 0x80 because blockUsed is below 64 here.
void Md5Finish(Md5State& st, std::uint8_t digest[16]) {
  std::memset(st.block + st.blockUsed, 0, sizeof st.block - st.blockUsed);
  st.block[st.blockUsed] = 0x80;
  // The length needs bytes 56 to 63. With 55 bytes waiting, the 0x80 lands at index 55 and one
  // block is enough; with 56 it lands at 56, so this block goes out without the length and a
  // zeroed one follows.
  if (st.blockUsed + 1 > 56) {
    Md5Blocks(st, st.block, 1);
    std::memset(st.block, 0, sizeof st.block);
  }
  // The length counts the message only, not the padding, and is stored low byte first: 3 bytes
  // give 24, so block[56] is 0x18 and the next seven are zero.
  const std::uint64_t bits = st.bytes * 8;
  for (int i = 0; i < 8; ++i) {
    st.block[56 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  Md5Blocks(st, st.block, 1);
  const std::uint32_t words[4] = {st.a, st.b, st.c, st.d};
  // Shifts write each word low byte first whatever the byte order of the machine.
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) {
      digest[4 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    }
  }
}

}  // namespace

std::string MD5Hex(const void* data, std::int32_t count) {
  // A negative count is a caller's fault; it digests nothing rather than
  // reading outside the block.
  Md5Stream md5;
  md5.Add(data, count > 0 ? static_cast<std::size_t>(count) : 0);
  return md5.FinishHex();
}

Md5Stream::Md5Stream() { Md5Start(state_); }

Md5Stream::~Md5Stream() { WipeMemory(&state_, sizeof state_); }

void Md5Stream::Add(const void* data, std::size_t size) {
  Md5Add(state_, static_cast<const std::uint8_t*>(data), size);
}

std::string Md5Stream::FinishHex() {
  std::uint8_t digest[16];
  Md5Finish(state_, digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  // The high half of a byte comes first, so 0xd4 becomes "D4".
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  WipeMemory(digest, sizeof digest);
  return text;
}

}  // namespace vellumtide
