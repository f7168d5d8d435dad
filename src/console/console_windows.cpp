#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "console/console.h"

namespace kromlet {

namespace {

constexpr DWORD kInputCleared =
    ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE;
constexpr DWORD kInputSet = ENABLE_EXTENDED_FLAGS | ENABLE_VIRTUAL_TERMINAL_INPUT;
constexpr DWORD kOutputSet = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
static_assert(kInputCleared == 0x47 && kInputSet == 0x280 && kOutputSet == 5);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// A procedure found by name, as the type it really has.
template <class F>
F procedure(HMODULE module, const char* name) {
  FARPROC p = GetProcAddress(module, name);
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

struct Library {
  HMODULE h;
  explicit Library(const wchar_t* name)
      : h(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  ~Library() {
    if (h != nullptr) FreeLibrary(h);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

// Whether the console's read hands over a character for this event: a key
// pressed that carries one, or the release of Alt that ends an Alt+numpad
// code. Without VT input the console drops the Escape key and line feeds.
// Focus, mouse, menu and window-size events, other key releases and keys
// such as Shift give none. With VT input, cursor keys arrive as key events
// carrying the characters of their escape sequences, so they count.
bool givesCharacter(const INPUT_RECORD& r, DWORD mode) {
  if (r.EventType != KEY_EVENT) return false;
  const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
  if (k.uChar.UnicodeChar == 0) return false;
  if (!k.bKeyDown) return k.wVirtualKeyCode == VK_MENU;
  return (mode & ENABLE_VIRTUAL_TERMINAL_INPUT) != 0 ||
         (k.wVirtualKeyCode != VK_ESCAPE && k.uChar.UnicodeChar != L'\n');
}

// Such events signal the input handle, but a read would block on them until a
// character comes. Takes them off the front of the console input and tells
// whether a character is at hand.
Result<bool> characterAtHand(HANDLE in, DWORD mode) {
  INPUT_RECORD events[64];
  DWORD n = 0;
  if (!PeekConsoleInputW(in, events, std::size(events), &n)) {
    return {false, sysError(static_cast<int>(GetLastError()))};
  }
  DWORD skip = 0;
  while (skip < n && !givesCharacter(events[skip], mode)) ++skip;
  DWORD got = 0;
  if (skip > 0 && !ReadConsoleInputW(in, events, skip, &got)) {
    return {false, sysError(static_cast<int>(GetLastError()))};
  }
  return {skip < n, {}};
}

IoResult readFile(HANDLE in, ByteBuffer buf) {
  DWORD n = 0;
  DWORD size = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
  if (!ReadFile(in, buf.data(), size, &n, nullptr)) {
    DWORD e = GetLastError();
    // The writer of a pipe has gone: the end of the stream.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {0, errEOF()};
    return {0, sysError(static_cast<int>(e))};
  }
  if (n == 0) return {0, errEOF()};
  return {n, {}};
}

IoResult writeFile(HANDLE out, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, MAXDWORD));
    DWORD n = 0;
    if (!WriteFile(out, data.data() + done, size, &n, nullptr)) {
      return {done, sysError(static_cast<int>(GetLastError()))};
    }
    if (n == 0) return {done, sysError(ERROR_WRITE_FAULT)};
    done += n;
  }
  return {done, {}};
}

// WriteConsoleW in bounded pieces that never split a surrogate pair.
Error writeConsole(HANDLE out, std::u16string_view text) {
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    std::size_t size = std::min(text.size(), kPiece);
    if (size < text.size() && text[size - 1] >= 0xD800 && text[size - 1] <= 0xDBFF) --size;
    DWORD n = 0;
    if (!WriteConsoleW(out, reinterpret_cast<const wchar_t*>(text.data()), static_cast<DWORD>(size),
                       &n, nullptr)) {
      return sysError(static_cast<int>(GetLastError()));
    }
    if (n == 0) return sysError(ERROR_WRITE_FAULT);
    text.remove_prefix(n);
  }
  return {};
}

}  // namespace

IoResult ConsoleConn::read(ByteBuffer buf) {
  if (buf.empty()) return {0, {}};
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = GetConsoleMode(in, &mode) != 0;
  for (;;) {
    DWORD limit = INFINITE;
    if (std::optional<std::int64_t> ms = readWaitMillis(rdl_, Clock::now())) {
      // Less than a millisecond left: no wait, but what has arrived is taken.
      limit = static_cast<DWORD>(std::clamp<std::int64_t>(*ms, 0, INFINITE - 1));
    }
    // What an earlier read got beyond its buffer comes without a wait.
    if (typed_.ready()) return typed_.take(buf);
    DWORD w = WaitForSingleObject(in, limit);
    if (w == WAIT_FAILED) return {0, sysError(static_cast<int>(GetLastError()))};
    if (w == WAIT_TIMEOUT) return {0, errDeadline()};
    if (!console) return readFile(in, buf);
    // Only events without a character: wait again for what is left.
    Result<bool> at = characterAtHand(in, mode);
    if (!at.err.ok()) return {0, at.err};
    if (!at.value) continue;
    // The console's code page plays no part: read UTF-16, deliver UTF-8.
    // No more units than bytes asked for; bytes that do not fit wait in typed_.
    wchar_t units[1024];
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(buf.size(), std::size(units)));
    if (!ReadConsoleW(in, units, want, &n, nullptr)) {
      return {0, sysError(static_cast<int>(GetLastError()))};
    }
    typed_.add(std::u16string_view(reinterpret_cast<const char16_t*>(units), n));
    // A lone high surrogate brings nothing yet: its other half follows.
    if (typed_.ready()) return typed_.take(buf);
  }
}

IoResult writeStdout(ByteView data, ConsoleOutput& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return writeFile(out, data);
  // The console's code page plays no part: the bytes are shown as UTF-8 text.
  // On a failure it is not known how much was shown: none of it is counted.
  if (Error err = writeConsole(out, text.convert(data)); !err.ok()) return {0, err};
  return {data.size(), {}};
}

std::function<void()> enableConsoleVT() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD inMode = 0;
  DWORD outMode = 0;
  if (!GetConsoleMode(in, &inMode)) inMode = 0;
  if (!GetConsoleMode(out, &outMode)) outMode = 0;
  (void)SetConsoleMode(in, (inMode & ~kInputCleared) | kInputSet);
  (void)SetConsoleMode(out, outMode | kOutputSet);
  return [in, inMode, out, outMode] {
    (void)SetConsoleMode(in, inMode);
    (void)SetConsoleMode(out, outMode);
  };
}

void hideConsole() {
  // Looked up anew each time, from the system directory only.
  Library kernel32(L"kernel32.dll");
  Library user32(L"user32.dll");
  if (kernel32.h == nullptr || user32.h == nullptr) return;
  auto getConsoleWindow = procedure<HWND(WINAPI*)()>(kernel32.h, "GetConsoleWindow");
  auto showWindow = procedure<BOOL(WINAPI*)(HWND, int)>(user32.h, "ShowWindow");
  if (getConsoleWindow == nullptr || showWindow == nullptr) return;
  HWND w = getConsoleWindow();
  if (w != nullptr) (void)showWindow(w, SW_HIDE);
}

}  // namespace kromlet
