#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/error.h"

namespace kromlet {
namespace {

// Whether Windows has a text of its own for the number.
bool systemHasText(int code) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  if (buf != nullptr) LocalFree(buf);
  return n != 0;
}

// A Winsock number without a system text is named, never "system error N";
// wine has no text for most of them.
TEST(SysError, WinsockNumbersWithoutSystemTextAreNamed) {
  for (int code : {10004, 10035, 10038, 10053, 10054, 10057, 10060, 10061, 11001}) {
    const Error err = sysError(code);
    EXPECT_EQ(err.code(), code);
    if (systemHasText(code)) {
      EXPECT_EQ(err.text().find("system error"), std::string::npos) << err.text();
    } else {
      EXPECT_EQ(err.text(),
                std::string(winsockErrorName(code)) + " (" + std::to_string(code) + ")");
    }
  }
  if (!systemHasText(10059)) {
    EXPECT_EQ(sysError(10059).text(), "system error 10059");
  }
}

}  // namespace
}  // namespace kromlet
