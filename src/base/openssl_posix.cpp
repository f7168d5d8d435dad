/*
 * Opens OpenSSL's shared libraries at run time and fills a table of function pointers for each.
 * load() opens a library and hands it to its binder, which looks up the listed names in order and
 * returns at the first that fails. Each table and its error live in a function-local static, so
 * the first call's outcome, good or bad, is kept for the run.
 */
#include "base/openssl_posix.h"

#include <dlfcn.h>

namespace kromlet {

namespace {

// What the loader said about its last failure, or fallback when it said nothing.
std::string loaderReason(const std::string& fallback) {
  // dlerror() clears the message it returns, so it is asked only once.
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : fallback;
}

template <class Table>
Result<Table> load(const char* name, Error (*bindAll)(const SharedLibrary&, Table&)) {
  Result<Table> r;
  Result<SharedLibrary> lib = SharedLibrary::open(name);
  r.err = lib.err.ok() ? bindAll(lib.value, r.value) : lib.err;
  return r;
}

#define KROMLET_OPENSSL_FIND(name) \
  if (Error err = lib.find(#name, t.name); !err.ok()) return err;

Error bindCrypto(const SharedLibrary& lib, LibCrypto& t) {
  KROMLET_LIBCRYPTO_FUNCTIONS(KROMLET_OPENSSL_FIND)
  return {};
}

Error bindSSL(const SharedLibrary& lib, LibSSL& t) {
  KROMLET_LIBSSL_FUNCTIONS(KROMLET_OPENSSL_FIND)
  return {};
}

#undef KROMLET_OPENSSL_FIND

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* name) {
  Result<SharedLibrary> r;
  // RTLD_NOW makes unresolved symbols fail here, not at a later call.
  r.value.handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  // The loader names the file when it is missing or broken.
  if (r.value.handle_ == nullptr) {
    std::string reason = loaderReason("cannot be loaded");
    r.err = Error::message(reason.find(name) != std::string::npos ? reason
                                                                  : std::string(name) + ": " + reason);
  }
  return r;
}

Error SharedLibrary::findAddress(const char* name, void*& address) const {
  ::dlerror();  // only a reason given for this look-up counts
  address = ::dlsym(handle_, name);
  if (address == nullptr) return Error::message(loaderReason(std::string(name) + " is null"));
  return {};
}

Result<const LibCrypto*> libCrypto() {
  static const Result<LibCrypto> kLoaded = load("libcrypto.so.3", bindCrypto);
  // The pointer is set even when loading failed, with some members perhaps null: callers must
  // check err first.
  return {&kLoaded.value, kLoaded.err};
}

Result<const LibSSL*> libSSL() {
  static const Result<LibSSL> kLoaded = load("libssl.so.3", bindSSL);
  return {&kLoaded.value, kLoaded.err};
}

}  // namespace kromlet
