/*
 * Derives the limits of single requests from a stored limit set, replacing only the body bound so
 * that the time and trickle rules carry over.
 */
#include "engine/request_limits.h"

#include "trust/signature_file.h"

namespace vellumtide {

TTransferLimits TUpdateLimits::PackedFileFor(std::int32_t packedSize) const {
  TTransferLimits limits = packedFile;
  // A negative length counts as 0, so -5 gives maxBody 0.
  limits.maxBody = packedSize < 0 ? 0 : packedSize;
  return limits;
}

TTransferLimits TUpdateLimits::SignatureFile() const {
  TTransferLimits limits = fileList;
  limits.maxBody = static_cast<std::int64_t>(kMaxSignatureFileSize);
  return limits;
}

TTransferLimits TUpdateLimits::PatchList() const {
  TTransferLimits limits = fileList;
  limits.maxBody = kMaxPatchListBytes;
  return limits;
}

}  // namespace vellumtide
