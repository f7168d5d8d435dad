// SHA-1 from OpenSSL's libcrypto (loaded when first asked for), random bytes from the kernel.
#include <sys/random.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/openssl_posix.h"

namespace kromlet {

namespace {

// The text of OpenSSL's latest queued error, or the fallback; clears the queue.
Error opensslError(const LibCrypto& c, const char* what) {
  unsigned long code = c.ERR_get_error();
  c.ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    c.ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error::message(std::move(text));
}

}  // namespace

Result<SHA1Digest> sha1(ByteView data) {
  Result<SHA1Digest> r;
  Result<const LibCrypto*> c = libCrypto();
  if (!c.err.ok()) {
    r.err = wrap("SHA-1", c.err);
    return r;
  }
  unsigned int len = 0;
  if (c.value->EVP_Digest(data.data(), data.size(), r.value.data(), &len, c.value->EVP_sha1(),
                          nullptr) != 1 ||
      len != r.value.size())
    r.err = opensslError(*c.value, "SHA-1");
  return r;
}

// The kernel's generator itself: one system call for a block of any size up
// to 32 MiB (a signal may cut a large one short; the rest is asked again).
Error randomBytes(ByteBuffer out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wrap("random bytes", sysError(errno));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kromlet
