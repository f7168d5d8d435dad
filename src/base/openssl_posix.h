// OpenSSL, loaded when a run first needs it (TLS for wss, SHA-1 for a WebSocket handshake):
// a run on a plain telnet line maps neither library, and a run that needs them takes the
// system's shared libssl3, with its security updates. Each function is typed by the
// headers' own prototype, so a call is checked as a linked one would be.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/error.h"

namespace kromlet {

// A shared library opened by its name (the loader's search), never closed: what is taken
// from it stays valid for the whole run.
class SharedLibrary {
 public:
  // Fails with "NAME: <the loader's reason>".
  static Result<SharedLibrary> open(const char* name);

  // The function called name, as the type of fn; fails with the loader's reason, which
  // names the function.
  template <class Fn>
  Error find(const char* name, Fn*& fn) const {
    void* address = nullptr;
    if (Error err = findAddress(name, address); !err.ok()) return err;
    fn = reinterpret_cast<Fn*>(address);  // POSIX: a function's address fits a void*
    return {};
  }

 private:
  Error findAddress(const char* name, void*& address) const;
  void* handle_ = nullptr;
};

// The functions kromlet takes from each library, named as OpenSSL names them.
#define KROMLET_LIBCRYPTO_FUNCTIONS(F)                                                      \
  F(ERR_get_error)                                                                          \
  F(ERR_peek_error)                                                                         \
  F(ERR_clear_error)                                                                        \
  F(ERR_error_string_n)                                                                     \
  F(ERR_reason_error_string)                                                                \
  F(EVP_Digest)                                                                             \
  F(EVP_sha1)                                                                               \
  F(BIO_new_bio_pair)                                                                       \
  F(BIO_free)                                                                               \
  F(BIO_read)                                                                               \
  F(BIO_write)                                                                              \
  F(BIO_ctrl_pending)                                                                       \
  F(X509_verify_cert_error_string)                                                          \
  F(X509_VERIFY_PARAM_set_hostflags)                                                        \
  F(X509_VERIFY_PARAM_set1_host)                                                            \
  F(X509_VERIFY_PARAM_set1_ip_asc)

#define KROMLET_LIBSSL_FUNCTIONS(F)                                                         \
  F(TLS_client_method)                                                                      \
  F(SSL_CTX_new)                                                                            \
  F(SSL_CTX_free)                                                                           \
  F(SSL_CTX_ctrl)                                                                           \
  F(SSL_CTX_set_options)                                                                    \
  F(SSL_CTX_set_verify)                                                                     \
  F(SSL_CTX_set_default_verify_paths)                                                       \
  F(SSL_new)                                                                                \
  F(SSL_free)                                                                               \
  F(SSL_ctrl)                                                                               \
  F(SSL_set_bio)                                                                            \
  F(SSL_get0_param)                                                                         \
  F(SSL_set_connect_state)                                                                  \
  F(SSL_do_handshake)                                                                       \
  F(SSL_get_error)                                                                          \
  F(SSL_get_verify_result)                                                                  \
  F(SSL_read)                                                                               \
  F(SSL_write)                                                                              \
  F(SSL_shutdown)

// NOLINTBEGIN(readability-identifier-naming,bugprone-macro-parentheses): the members carry
// OpenSSL's names, which are no expressions.
#define KROMLET_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
struct LibCrypto {
  KROMLET_LIBCRYPTO_FUNCTIONS(KROMLET_OPENSSL_MEMBER)
};
struct LibSSL {
  KROMLET_LIBSSL_FUNCTIONS(KROMLET_OPENSSL_MEMBER)
};
#undef KROMLET_OPENSSL_MEMBER
// NOLINTEND(readability-identifier-naming,bugprone-macro-parentheses)

// libcrypto.so.3's functions, loaded by the first call; later calls return the same table,
// or the same error ("libcrypto.so.3: <reason>").
Result<const LibCrypto*> libCrypto();
// libssl.so.3's functions, likewise; libcrypto's come with libCrypto().
Result<const LibSSL*> libSSL();

}  // namespace kromlet
