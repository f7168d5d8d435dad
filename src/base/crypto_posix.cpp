// SHA-1 and random bytes from OpenSSL's libcrypto.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "base/crypto.h"

namespace kromlet {

namespace {

// The text of OpenSSL's latest queued error, or the fallback; clears the queue.
Error opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error::message(std::move(text));
}

}  // namespace

Result<SHA1Digest> sha1(ByteView data) {
  Result<SHA1Digest> r;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), r.value.data(), &len, EVP_sha1(), nullptr) != 1 ||
      len != r.value.size())
    r.err = opensslError("SHA-1");
  return r;
}

Error randomBytes(ByteBuffer out) {
  while (!out.empty()) {
    const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return opensslError("random bytes");
    out = out.subspan(n);
  }
  return {};
}

}  // namespace kromlet
