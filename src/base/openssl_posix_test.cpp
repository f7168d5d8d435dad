/*
 * Tests the loader on the running system's own libraries: libc for opening and look-up, then both
 * OpenSSL tables. libcrypto.so.3 and libssl.so.3 must be installed, or the second test fails.
 */
#include "base/openssl_posix.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kromlet {
namespace {

TEST(SharedLibrary, OpenAndFind) {
  Result<SharedLibrary> absent = SharedLibrary::open("libkromlet-absent.so.0");
  ASSERT_FALSE(absent.err.ok());
  EXPECT_TRUE(absent.err.text().starts_with("libkromlet-absent.so.0: ")) << absent.err.text();
  EXPECT_NE(absent.err.text().find("No such file"), std::string::npos) << absent.err.text();

  Result<SharedLibrary> libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc.err.ok()) << libc.err.text();
  // The pointer's type tells find() which function type to cast to.
  decltype(&std::strlen) found = nullptr;
  ASSERT_TRUE(libc.value.find("strlen", found).ok());
  EXPECT_EQ(found("kromlet"), 7u);

  decltype(&std::strlen) missing = nullptr;
  Error err = libc.value.find("kromlet_no_such_function", missing);
  EXPECT_NE(err.text().find("kromlet_no_such_function"), std::string::npos) << err.text();
  // A failed look-up returns before fn is assigned, so the pointer keeps its old value.
  EXPECT_EQ(missing, nullptr);
}

// Both tables are whole, and loaded once: the second call hands out the first table.
TEST(OpenSSLLibraries, LoadedOnceAndWhole) {
  Result<const LibCrypto*> crypto = libCrypto();
  ASSERT_TRUE(crypto.err.ok()) << crypto.err.text();
  EXPECT_EQ(libCrypto().value, crypto.value);
  EXPECT_NE(crypto.value->EVP_sha1, nullptr);
  // This is the last name in its list, as SSL_shutdown is below: binding goes in list order and
  // stops at the first failure.
  EXPECT_NE(crypto.value->X509_VERIFY_PARAM_set1_ip_asc, nullptr);
  Result<const LibSSL*> ssl = libSSL();
  ASSERT_TRUE(ssl.err.ok()) << ssl.err.text();
  EXPECT_EQ(libSSL().value, ssl.value);
  EXPECT_NE(ssl.value->TLS_client_method, nullptr);
  EXPECT_NE(ssl.value->SSL_shutdown, nullptr);
}

}  // namespace
}  // namespace kromlet
