/*
 * Turns a native Windows error number into a system Error, with the text from Windows, else the
 * Winsock name, else the bare number.
 */
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kromlet {

Error sysError(int code) {
  char* buf = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&buf), 0,
      nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text.assign(buf, n);
    // System messages end in a line break, which would split a wrapped text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
  } else if (std::string_view name = winsockErrorName(code); !name.empty()) {
    text = std::string(name) + " (" + std::to_string(code) + ")";
  } else {
    text = "system error " + std::to_string(code);
  }
  // FormatMessageA allocated buf itself, so it is freed with LocalFree, after the copy.
  if (buf != nullptr) LocalFree(buf);
  return Error::system(code, std::move(text));
}

}  // namespace kromlet
