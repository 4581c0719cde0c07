/*
 * Turns the check cache into bytes and back. Writing appends the fields to one string and ends
 * with a checksum over them. Parsing tests the magic and version first, then reads the fields in
 * the same order through a bounds-checked reader, and compares the checksum last. Field order and
 * widths must stay in step on both sides, and a new layout needs a new version number, or older
 * files would be misread.
 */
#include "cache/check_cache_format.h"

#include <utility>

namespace vellumtide {

namespace {

// sizeof also counts the terminating zero, which is not stored: 17 - 1 = 16.
constexpr std::size_t kMagicSize = sizeof(kCheckCacheMagic) - 1;

class Writer {
 public:
  void Put(std::uint64_t value, int bytes) {
    // Low byte first, whatever the machine's own order: Put(0x0102, 4) appends 02 01 00 00.
    for (int i = 0; i < bytes; ++i) {
      out_.push_back(static_cast<char>(value >> (8 * i)));
    }
  }
  void PutI64(std::int64_t value) { Put(static_cast<std::uint64_t>(value), 8); }
  void PutText(std::string_view text) {
    Put(text.size(), 4);
    out_.append(text);
  }
  void PutRaw(std::string_view bytes) { out_.append(bytes); }
  // The hash is taken before Put appends it, so the checksum does not cover itself. The string is
  // moved out, which makes this the last call on a Writer.
  std::string Finish() {
    Put(Fnv1a64(out_), 8);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Reads the checksummed body; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Get(int bytes, std::uint64_t* value) {
    // pos_ never passes the end, so the subtraction cannot wrap. Comparing with what is left also
    // avoids the overflow that adding a large size to pos_ could cause.
    if (bytes_.size() - pos_ < static_cast<std::size_t>(bytes)) return false;
    *value = 0;
    for (int i = 0; i < bytes; ++i) {
      *value |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])}
                << (8 * i);
    }
    pos_ += static_cast<std::size_t>(bytes);
    return true;
  }
  bool GetI64(std::int64_t* value) {
    std::uint64_t raw = 0;
    if (!Get(8, &raw)) return false;
    *value = static_cast<std::int64_t>(raw);
    return true;
  }
  bool GetRaw(std::size_t size, std::string_view* out) {
    if (bytes_.size() - pos_ < size) return false;
    *out = bytes_.substr(pos_, size);
    pos_ += size;
    return true;
  }
  // A length of 1 to maxSize, then that many bytes. A length out of range
  // sets *damaged.
  bool GetText(std::size_t maxSize, std::string_view* out, bool* damaged) {
    std::uint64_t size = 0;
    if (!Get(4, &size)) return false;
    if (size == 0 || size > maxSize) {
      *damaged = true;
      return false;
    }
    return GetRaw(static_cast<std::size_t>(size), out);
  }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Running out of bytes returns false and leaves *damaged alone; a negative size or malformed hash
// sets it. The caller picks its message by that flag.
bool GetRecord(Reader& in, CheckRecord* record, bool* damaged) {
  FileIdentity& id = record->identity;
  std::string_view hash;
  if (!in.GetI64(&id.size) || !in.GetI64(&id.modified) ||
      !in.GetI64(&id.changed) || !in.Get(8, &id.fileIdLow) ||
      !in.Get(8, &id.fileIdHigh) || !in.Get(8, &id.device) ||
      !in.GetRaw(kListHashLength, &hash)) {
    return false;
  }
  if (id.size < 0 || !IsListHash(hash)) {
    *damaged = true;
    return false;
  }
  // The view points into the bytes being parsed; the copy lets the record outlive them.
  record->hash = std::string(hash);
  return true;
}

CheckCacheParse Refuse(const std::string& why) { return {std::nullopt, why}; }

}  // namespace

std::string EncodeCheckCache(const CheckCacheData& data) {
  Writer out;
  out.PutRaw(std::string_view(kCheckCacheMagic, kMagicSize));
  out.Put(kCheckCacheVersion, 4);
  out.PutI64(data.lastFullCheck);
  out.Put(data.runs, 4);
  out.PutText(data.gameFolder);
  out.Put(data.records.size(), 4);
  for (const auto& [name, record] : data.records) {
    const FileIdentity& id = record.identity;
    out.PutText(name);
    out.PutI64(id.size);
    out.PutI64(id.modified);
    out.PutI64(id.changed);
    out.Put(id.fileIdLow, 8);
    out.Put(id.fileIdHigh, 8);
    out.Put(id.device, 8);
    out.PutRaw(record.hash);
  }
  return out.Finish();
}

CheckCacheParse ParseCheckCache(std::string_view bytes) {
  if (bytes.size() < kMagicSize ||
      bytes.substr(0, kMagicSize) != std::string_view(kCheckCacheMagic)) {
    return Refuse("it is no check cache");
  }
  Reader in(bytes.substr(kMagicSize));
  std::uint64_t version = 0;
  if (!in.Get(4, &version)) return Refuse("it is truncated");
  // Tested before any later field is read, so a file with another layout is reported by its
  // version and not as damaged.
  if (version != kCheckCacheVersion) {
    return Refuse("it has format version " + std::to_string(version));
  }
  // A complete file ends in the checksum of everything before it; a file
  // cut short anywhere fails the reads below first.
  constexpr std::size_t kChecksumSize = 8;
  // Below 16 + 4 + 8 = 28 bytes there is no room for a checksum. The body is then the whole input,
  // and the first eight-byte read fails as truncated.
  const bool sumFits = bytes.size() >= kMagicSize + 4 + kChecksumSize;
  const std::string_view body =
      sumFits ? bytes.substr(0, bytes.size() - kChecksumSize) : bytes;
  Reader fields(body.substr(kMagicSize + 4));

  CheckCacheData data;
  bool damaged = false;
  std::string_view folder;
  std::uint64_t count = 0;
  std::uint64_t runs = 0;
  if (!fields.GetI64(&data.lastFullCheck) || !fields.Get(4, &runs) ||
      !fields.GetText(kMaxCachedFolderSize, &folder, &damaged) ||
      !fields.Get(4, &count)) {
    return Refuse(damaged ? "it is damaged" : "it is truncated");
  }
  // Refused before the loop, so a damaged count cannot ask for more records than a list may have.
  if (count > static_cast<std::uint64_t>(kMaxListEntries)) {
    return Refuse("it is damaged");
  }
  data.runs = static_cast<std::uint32_t>(runs);
  data.gameFolder = std::string(folder);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view name;
    CheckRecord record;
    if (!fields.GetText(kMaxListLineBytes, &name, &damaged) ||
        !GetRecord(fields, &record, &damaged)) {
      return Refuse(damaged ? "it is damaged" : "it is truncated");
    }
    // emplace reports a name that is already there; a repeated name refuses the file instead of
    // letting the first record win.
    if (!data.records.emplace(std::string(name), std::move(record)).second) {
      return Refuse("it is damaged");
    }
  }
  if (!sumFits) return Refuse("it is truncated");
  if (fields.left() != 0) return Refuse("it is damaged");
  // The body ends where the checksum starts, so exactly eight bytes remain and this read cannot
  // fail.
  Reader sum(bytes.substr(body.size()));
  std::uint64_t stored = 0;
  sum.Get(8, &stored);
  if (stored != Fnv1a64(body)) return Refuse("it is damaged");
  return {std::move(data), ""};
}

std::uint64_t Fnv1a64(std::string_view bytes) {
  // The standard 64-bit FNV-1a start value; the multiplier below is its prime. Other constants
  // would change cache file names, checksums and the choice of samples.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and give
    // another hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// Lower-case digits are refused, so a hash has a single spelling and plain string comparison is
// enough.
bool IsListHash(std::string_view hash) {
  if (hash.size() != kListHashLength) return false;
  for (const char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace vellumtide
