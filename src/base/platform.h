// The processor and OS words of this build, as the session log names them.
#pragma once

namespace kromlet {

#if defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kArch = "386";
#elif defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#else
#error "unsupported processor"
#endif

#ifdef _WIN32
inline constexpr const char* kOS = "windows";
// "/x" is a switch on the command line, never a path.
inline constexpr bool kSlashStartsPaths = false;
#else
inline constexpr const char* kOS = "linux";
// Absolute paths begin with "/": one with a second "/" is a path, not a switch.
inline constexpr bool kSlashStartsPaths = true;
#endif

}  // namespace kromlet
