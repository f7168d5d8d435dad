// Makes the current user trust the TLS tests' throwaway CA: adds the certificate in a PEM
// file to the user's "Root" store. Run under wine it changes only the wine prefix; earlier
// copies of the same CA (same subject, other key) are removed first.
// Usage: trust_test_ca CA.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca CA.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "trust_test_ca: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "trust_test_ca: %s holds no certificate\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (cert == nullptr) {
    std::fprintf(stderr, "trust_test_ca: bad certificate (%lu)\n", GetLastError());
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_test_ca: cannot open the Root store (%lu)\n", GetLastError());
    return 1;
  }
  // Certificates are remade when they run out: drop the older CAs of the same name.
  std::vector<PCCERT_CONTEXT> stale;
  PCCERT_CONTEXT found = nullptr;
  while ((found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                             &cert->pCertInfo->Subject, found)) != nullptr) {
    if (!CertCompareCertificate(X509_ASN_ENCODING, found->pCertInfo, cert->pCertInfo))
      stale.push_back(CertDuplicateCertificateContext(found));
  }
  for (PCCERT_CONTEXT old : stale) CertDeleteCertificateFromStore(old);  // frees old
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD err = GetLastError();
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust_test_ca: cannot add the certificate (%lu)\n", err);
    return 1;
  }
  return 0;
}
