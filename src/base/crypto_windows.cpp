// SHA-1 and random bytes from BCrypt (bcrypt.dll, Windows Vista and later).
#include <windows.h>
// windows.h first.
#include <bcrypt.h>

#include <climits>
#include <cstdio>

#include "base/crypto.h"

namespace kromlet {

namespace {

// An NTSTATUS failure as a system error carrying the status number.
Error ntError(const char* what, NTSTATUS status) {
  // The text takes 19 characters and the ending zero. The unsigned cast below prints a negative
  // status as its eight hex digits.
  char text[32];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
  return wrap(what, Error::system(static_cast<int>(status), text));
}

}  // namespace

Result<SHA1Digest> sha1(ByteView data) {
  Result<SHA1Digest> r;
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) {
    r.err = ntError("SHA-1", st);
    return r;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  st = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  while (BCRYPT_SUCCESS(st) && !data.empty()) {
    // BCrypt takes lengths as a 32-bit ULONG, so longer data goes in pieces; a plain cast would
    // drop the high bits. Empty data skips the loop and still gets its digest from
    // BCryptFinishHash.
    const std::size_t n = data.size() < ULONG_MAX ? data.size() : ULONG_MAX;
    st = BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
    data = data.subspan(n);
  }
  if (BCRYPT_SUCCESS(st))
    st = BCryptFinishHash(hash, r.value.data(), static_cast<ULONG>(r.value.size()), 0);
  // Reached on success and failure alike. hash is still null when its creation failed, and st
  // keeps the first failure for the check after the clean-up.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(st)) r.err = ntError("SHA-1", st);
  return r;
}

Error randomBytes(ByteBuffer out) {
  while (!out.empty()) {
    const std::size_t n = out.size() < ULONG_MAX ? out.size() : ULONG_MAX;
    // The system-preferred generator is chosen by the flag, which requires a null algorithm
    // handle.
    NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return ntError("random bytes", st);
    out = out.subspan(n);
  }
  return {};
}

}  // namespace kromlet
