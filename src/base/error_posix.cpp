/*
 * Native error numbers on POSIX are errno values, so errnoError serves.
 */
#include "base/error.h"

namespace kromlet {

Error sysError(int code) { return errnoError(code); }

}  // namespace kromlet
