#include <cerrno>

#include "base/error.h"

namespace kromlet {

Error sysError(int code) { return errnoError(code); }

bool isTimeout(const Error& err) {
  if (err.kind() == Error::Kind::kDeadline) return true;
  return err.kind() == Error::Kind::kSystem &&
         (err.code() == ETIMEDOUT || err.code() == EAGAIN);
}

}  // namespace kromlet
