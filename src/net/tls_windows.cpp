// TLS over a Conn with SChannel through SSPI. SChannel only transforms buffers; this file
// moves the records over the connection beneath, so that connection's deadlines bound every
// record and a read that times out keeps the half-received record for the next read.
//
// The server's certificate is checked here after the handshake, the same way on every Windows:
// SChannel under wine never checks it during the handshake, and an explicit check needs no
// registry settings to be trusted.

// For dwUrlRetrievalTimeout in CERT_CHAIN_PARA.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/tls_conn.h"

namespace kromlet {
namespace {

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
// The TLS record type of an alert, readable before decryption.
constexpr std::uint8_t kAlertRecord = 21;
// The most ciphertext held while a handshake message or a record is incomplete: a certificate
// chain in the handshake, one record after it.
constexpr std::size_t kMaxHandshakeInput = 1024 * 1024;
constexpr std::size_t kReadChunk = 32 * 1024;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(v));
  return buf;
}

// The system's words for an SSPI or certificate status, with its number.
std::string statusText(LONG status) {
  const std::uint32_t code = static_cast<std::uint32_t>(status);
  char* buf = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? hex(code) : text + " (" + hex(code) + ")";
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string policyReason(DWORD error, const std::string& serverName) {
  const std::string detail = statusText(static_cast<LONG>(error));
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "certificate is not valid for " + serverName + " (" + detail + ")";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "certificate signed by unknown authority (" + detail + ")";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "certificate has expired or is not yet valid (" + detail + ")";
    default:
      return detail;
  }
}

// Wine's SSL policy passes some broken chains (a partial one among them), so any error bit of
// the chain fails the check as well.
std::string trustReason(DWORD status) {
  const std::string bits = " (chain trust status " + hex(status) + ")";
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
    return "certificate signed by unknown authority" + bits;
  if (status & CERT_TRUST_IS_NOT_TIME_VALID)
    return "certificate has expired or is not yet valid" + bits;
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    return "certificate is not valid for server authentication" + bits;
  if (status & CERT_TRUST_IS_REVOKED) return "certificate has been revoked" + bits;
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature is invalid" + bits;
  return "certificate chain is not trusted" + bits;
}

// Context buffers that SSPI allocated for us.
struct ContextBuffer {
  SecBuffer buf{0, SECBUFFER_TOKEN, nullptr};
  ~ContextBuffer() {
    if (buf.pvBuffer != nullptr) FreeContextBuffer(buf.pvBuffer);
  }
};

class SChannelConn final : public TlsConn {
 public:
  SChannelConn(std::unique_ptr<Conn> beneath, std::string serverName)
      : TlsConn(std::move(beneath), std::move(serverName)), wideName_(widen(serverName_)) {}

  ~SChannelConn() override {
    if (hasContext_) DeleteSecurityContext(&context_);
    if (hasCredentials_) FreeCredentialsHandle(&credentials_);
  }

  SChannelConn(const SChannelConn&) = delete;
  SChannelConn& operator=(const SChannelConn&) = delete;

  Error setUp() override {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    // Only TLS 1.2: the default also allows 1.0 and 1.1, and this structure cannot ask for
    // 1.3 on the Windows versions that have it.
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    SECURITY_STATUS s = AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &cred,
        nullptr, nullptr, &credentials_, &expiry);
    if (s != SEC_E_OK) return Error::message("tls: AcquireCredentialsHandle: " + statusText(s));
    hasCredentials_ = true;
    return {};
  }

  Error handshake(Deadline handshakeEnd) override {
    SECURITY_STATUS s = SEC_I_CONTINUE_NEEDED;
    bool needInput = false;  // the first call has no input
    bool first = true;
    for (;;) {
      if (needInput) {
        if (in_.size() > kMaxHandshakeInput)
          return Error::message("tls: handshake failed: the server's messages are too long");
        if (Error err = fill(); !err.ok()) return wrap("tls handshake", err);
      }
      // Wine waits for the rest of whatever length the first bytes seem to give.
      if (!looksLikeTLS()) return Error::message("tls: handshake failed: the server does not speak TLS");
      SecBuffer inBufs[2] = {
          {static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
      ContextBuffer out;
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out.buf};
      unsigned long attrs = 0;
      s = InitializeSecurityContextW(&credentials_, first ? nullptr : &context_,
                                     wideName_.data(), kContextFlags, 0, 0,
                                     first ? nullptr : &inDesc, 0, &context_, &outDesc, &attrs,
                                     nullptr);
      if (first && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)) hasContext_ = true;
      first = false;
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        needInput = true;
        continue;
      }
      // Our messages go out, also an alert that tells the server why we gave up.
      Error sent;
      if (out.buf.pvBuffer != nullptr && out.buf.cbBuffer > 0)
        sent = send(ByteView(static_cast<const std::uint8_t*>(out.buf.pvBuffer),
                             out.buf.cbBuffer));
      if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED && s != SEC_I_INCOMPLETE_CREDENTIALS)
        return Error::message("tls: handshake failed: " + statusText(s));
      if (!sent.ok()) return wrap("tls handshake", sent);
      if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
        // The server asked for a client certificate; we go on without one.
        needInput = false;
        continue;
      }
      keepExtra(inBufs[1]);
      if (s == SEC_E_OK) break;
      needInput = in_.empty();
    }
    s = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (s != SEC_E_OK) return Error::message("tls: stream sizes: " + statusText(s));
    return verifyServer(handshakeEnd);
  }

  IoResult read(ByteBuffer buf) override {
    if (closed_) return {0, tlsClosedError()};
    if (buf.empty()) return {0, {}};
    bool needInput = in_.empty();
    while (plainPos_ == plain_.size()) {
      if (needInput) {
        if (in_.size() > maxRecord())
          return {0, Error::message("tls: record too long")};
        if (Error err = fill(); !err.ok()) return {0, err};
      }
      const std::uint8_t recordType = in_[0];
      SecBuffer bufs[4] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      const SECURITY_STATUS s = DecryptMessage(&context_, &desc, 0, nullptr);
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        needInput = true;
        continue;
      }
      if (s == SEC_I_CONTEXT_EXPIRED) return {0, errEOF()};
      if (s == SEC_I_RENEGOTIATE)
        return {0, Error::message("tls: the server asked to renegotiate, which is not supported")};
      if (s != SEC_E_OK) return {0, Error::message("tls: " + statusText(s))};
      const SecBuffer* data = nullptr;
      const SecBuffer* extra = nullptr;
      for (const SecBuffer& b : bufs) {
        if (b.BufferType == SECBUFFER_DATA) data = &b;
        if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
      }
      // The plaintext lies inside in_: take it before the extra bytes move to the front.
      plain_.clear();
      plainPos_ = 0;
      if (data != nullptr && data->cbBuffer > 0) {
        const auto* p = static_cast<const std::uint8_t*>(data->pvBuffer);
        plain_.assign(p, p + data->cbBuffer);
      }
      if (extra != nullptr && extra->cbBuffer > 0) {
        keepTail(extra->cbBuffer);
      } else {
        in_.clear();
      }
      needInput = in_.empty();
      // Wine reports the peer's close_notify as success with no data; an empty data record
      // is skipped.
      if (plain_.empty() && recordType == kAlertRecord) return {0, errEOF()};
    }
    const std::size_t n = std::min(buf.size(), plain_.size() - plainPos_);
    std::memcpy(buf.data(), plain_.data() + plainPos_, n);
    plainPos_ += n;
    return {n, {}};
  }

  IoResult write(ByteView data) override {
    if (closed_) return {0, tlsClosedError()};
    if (Error err = sendPending(); !err.ok()) return {0, err};
    std::size_t taken = 0;
    while (taken < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - taken, sizes_.cbMaximumMessage);
      std::vector<std::uint8_t> record(sizes_.cbHeader + chunk + sizes_.cbTrailer);
      std::memcpy(record.data() + sizes_.cbHeader, data.data() + taken, chunk);
      SecBuffer bufs[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      const SECURITY_STATUS s = EncryptMessage(&context_, 0, &desc, 0);
      if (s != SEC_E_OK) return {taken, Error::message("tls: " + statusText(s))};
      // The three parts lie one after the other; the trailer may have come out shorter.
      const std::size_t size = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
      pendingOut_.insert(pendingOut_.end(), record.begin(),
                         record.begin() + static_cast<std::ptrdiff_t>(size));
      taken += chunk;
      if (Error err = sendPending(); !err.ok()) return {taken, err};
    }
    return {taken, {}};
  }

  Error close() override {
    if (closed_) return tlsClosedError();
    closed_ = true;
    closeNotify();
    (void)sendPending();
    return beneath_->close();
  }

 private:
  // Queues the close_notify alert in pendingOut_.
  void closeNotify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&context_, &tokenDesc) == SEC_E_OK) {
      ContextBuffer out;
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out.buf};
      unsigned long attrs = 0;
      SECURITY_STATUS s =
          InitializeSecurityContextW(&credentials_, &context_, wideName_.data(), kContextFlags,
                                     0, 0, nullptr, 0, nullptr, &outDesc, &attrs, nullptr);
      if ((s == SEC_E_OK || s == SEC_I_CONTEXT_EXPIRED) && out.buf.pvBuffer != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(out.buf.pvBuffer);
        pendingOut_.insert(pendingOut_.end(), p, p + out.buf.cbBuffer);
      }
    }
  }

  // The system's chain check may fetch missing intermediates or root updates over the
  // network: each fetch gets what is left of the handshake's time, and once none is left
  // only what the system has cached serves.
  Error verifyServer(Deadline handshakeEnd) {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS s = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (s != SEC_E_OK || cert == nullptr)
      return tlsVerifyFailed("the server sent no certificate (" + statusText(s) + ")");
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    // Up to the fields that Windows 7 knows (the strong-signature ones came with Windows 8).
    para.cbSize = offsetof(CERT_CHAIN_PARA, pStrongSignPara);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    DWORD flags = CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    if (isSet(handshakeEnd)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(handshakeEnd - Clock::now());
      if (left.count() > 0) {
        para.dwUrlRetrievalTimeout = static_cast<DWORD>(std::min<long long>(left.count(), MAXDWORD));
      } else {
        flags |= CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
      }
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store holds the intermediates the server sent.
    BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, flags,
                                         nullptr, &chain);
    const DWORD buildError = GetLastError();
    // Browsers take a host name from the subject alternative names only; the policy check
    // may still have matched the subject's common name.
    const bool hasAltNames =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                          cert->pCertInfo->rgExtension) != nullptr;
    CertFreeCertificateContext(cert);
    if (!built || chain == nullptr)
      return tlsVerifyFailed("no chain: " + statusText(static_cast<LONG>(buildError)));

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = wideName_.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    const DWORD checkError = GetLastError();
    const DWORD trust = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    if (!checked) return tlsVerifyFailed("policy: " + statusText(static_cast<LONG>(checkError)));
    if (status.dwError != 0) return tlsVerifyFailed(policyReason(status.dwError, serverName_));
    if (trust != CERT_TRUST_NO_ERROR) return tlsVerifyFailed(trustReason(trust));
    if (!hasAltNames)
      return tlsVerifyFailed("certificate is not valid for " + serverName_ +
                             " (it names no subject alternative names)");
    return {};
  }

  // Whether in_ starts with the header of a TLS record (a known type, version 3.x).
  bool looksLikeTLS() const {
    if (in_.empty()) return true;
    if (in_[0] < 20 || in_[0] > 23) return false;
    return in_.size() < 2 || in_[1] == 3;
  }

  std::size_t maxRecord() const {
    if (sizes_.cbMaximumMessage == 0) return kMaxHandshakeInput;
    return sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer + kReadChunk;
  }

  // Keeps the input that SSPI did not use (an EXTRA buffer), dropping the rest.
  void keepExtra(const SecBuffer& b) {
    if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
      keepTail(b.cbBuffer);
    } else {
      in_.clear();
    }
  }

  void keepTail(std::size_t n) {
    n = std::min(n, in_.size());
    std::memmove(in_.data(), in_.data() + (in_.size() - n), n);
    in_.resize(n);
  }

  // One read from beneath, appended to in_.
  Error fill() {
    const std::size_t old = in_.size();
    in_.resize(old + kReadChunk);
    IoResult r = beneath_->read(ByteBuffer(in_.data() + old, kReadChunk));
    in_.resize(old + r.n);
    if (r.n == 0) return r.err.ok() ? Error::message("tls: empty read beneath") : r.err;
    return {};
  }

  Error send(ByteView data) {
    pendingOut_.insert(pendingOut_.end(), data.begin(), data.end());
    return sendPending();
  }

  std::wstring wideName_;  // SSPI takes it as a mutable pointer
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool hasCredentials_ = false;
  bool hasContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<std::uint8_t> in_;     // ciphertext not yet decrypted
  std::vector<std::uint8_t> plain_;  // decrypted, not yet returned
  std::size_t plainPos_ = 0;
};

}  // namespace

std::unique_ptr<TlsConn> newTlsConn(std::unique_ptr<Conn> beneath, std::string serverName) {
  return std::make_unique<SChannelConn>(std::move(beneath), std::move(serverName));
}

}  // namespace kromlet
