// TLS over a Conn with OpenSSL. The engine talks to a memory BIO pair; this file moves the
// records between the pair and the connection beneath, so that connection's deadlines bound
// every record and a read that times out leaves the half-received record inside the engine.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/tls.h"

namespace kromlet {
namespace {

// Room in each direction of the BIO pair: more than one whole record.
constexpr std::size_t kBioSize = 64 * 1024;
// Plaintext per SSL_write call: one record.
constexpr std::size_t kRecordPlain = 16 * 1024;

// The reason OpenSSL queued for the failure, or what to say when it queued none.
std::string queuedReason(const char* fallback) {
  std::string reason;
  while (unsigned long e = ERR_get_error()) {
    if (reason.empty()) {
      const char* r = ERR_reason_error_string(e);
      reason = r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
    }
  }
  return reason.empty() ? fallback : reason;
}

std::string verifyReason(long result, const std::string& serverName) {
  std::string detail = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate is not valid for " + serverName + " (" + detail + ")";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "certificate signed by unknown authority (" + detail + ")";
    default:
      return detail;
  }
}

bool isIPLiteral(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Error closedError() { return Error::message("tls: use of closed connection"); }

class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> beneath, std::string serverName)
      : beneath_(std::move(beneath)), serverName_(std::move(serverName)) {}

  ~TlsConn() override {
    SSL_free(ssl_);  // frees the inner half of the pair too
    BIO_free(outer_);
    SSL_CTX_free(ctx_);
  }

  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Error setUp() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Error::message("tls: " + queuedReason("cannot make a context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1)
      return Error::message("tls: trusted certificates: " + queuedReason("cannot be loaded"));
    ssl_ = SSL_new(ctx_);
    BIO* inner = nullptr;
    if (ssl_ == nullptr || BIO_new_bio_pair(&inner, kBioSize, &outer_, kBioSize) != 1)
      return Error::message("tls: " + queuedReason("out of memory"));
    SSL_set_bio(ssl_, inner, inner);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIPLiteral(serverName_)) {
      // No SNI for an address: the extension carries host names only.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str()) != 1)
        return Error::message("tls: bad server address " + serverName_);
    } else {
      if (X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), serverName_.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl_, serverName_.c_str()) != 1)
        return Error::message("tls: bad server name " + serverName_);
    }
    SSL_set_connect_state(ssl_);
    return {};
  }

  Error handshake() {
    for (;;) {
      int rc;
      int code;
      std::string reason;
      {
        std::lock_guard<std::mutex> lock(engineMu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        code = SSL_get_error(ssl_, rc);
        if (rc != 1) reason = queuedReason("the peer ended the handshake");
      }
      // Our records go out first, also the alert that tells the server why we give up.
      Error sent = flush();
      if (rc == 1 || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (!sent.ok()) return wrap("tls handshake", sent);
        if (rc == 1) return {};
        if (code == SSL_ERROR_WANT_READ) {
          if (Error err = fill(); !err.ok()) return wrap("tls handshake", err);
        }
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return Error::message("tls: certificate verify failed: " +
                              verifyReason(verify, serverName_));
      return Error::message("tls: handshake failed: " + reason);
    }
  }

  IoResult read(ByteBuffer buf) override {
    std::lock_guard<std::mutex> readLock(readMu_);
    if (closed_) return {0, closedError()};
    if (buf.empty()) return {0, {}};
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    for (;;) {
      int rc;
      int code;
      bool output;
      std::string reason;
      {
        std::lock_guard<std::mutex> lock(engineMu_);
        ERR_clear_error();
        rc = SSL_read(ssl_, buf.data(), want);
        code = SSL_get_error(ssl_, rc);
        if (rc <= 0) reason = queuedReason("the connection failed");
        output = BIO_ctrl_pending(outer_) > 0;
      }
      // Answers the engine made while reading (a TLS 1.3 key update) go out with the next
      // write when a writer is busy now.
      if (output) {
        std::unique_lock<std::mutex> writeLock(writeMu_, std::try_to_lock);
        if (writeLock.owns_lock()) (void)flushLocked();
      }
      if (rc > 0) return {static_cast<std::size_t>(rc), {}};
      switch (code) {
        case SSL_ERROR_ZERO_RETURN:
          return {0, errEOF()};
        case SSL_ERROR_WANT_READ:
          if (Error err = fill(); !err.ok()) return {0, err};
          continue;
        default:
          return {0, Error::message("tls: " + reason)};
      }
    }
  }

  IoResult write(ByteView data) override {
    std::lock_guard<std::mutex> writeLock(writeMu_);
    if (closed_) return {0, closedError()};
    if (Error err = flushLocked(); !err.ok()) return {0, err};
    std::size_t taken = 0;
    while (taken < data.size()) {
      const int chunk = static_cast<int>(std::min(data.size() - taken, kRecordPlain));
      int rc;
      int code;
      std::string reason;
      {
        std::lock_guard<std::mutex> lock(engineMu_);
        ERR_clear_error();
        rc = SSL_write(ssl_, data.data() + taken, chunk);
        code = SSL_get_error(ssl_, rc);
        if (rc <= 0) reason = queuedReason("the connection failed");
      }
      if (rc > 0) taken += static_cast<std::size_t>(rc);
      if (rc <= 0 && code != SSL_ERROR_WANT_WRITE)
        return {taken, Error::message("tls: " + reason)};
      if (Error err = flushLocked(); !err.ok()) return {taken, err};
    }
    return {taken, {}};
  }

  Error close() override {
    std::lock_guard<std::mutex> writeLock(writeMu_);
    if (closed_.exchange(true)) return closedError();
    {
      std::lock_guard<std::mutex> lock(engineMu_);
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    (void)flushLocked();
    return beneath_->close();
  }

  // For a connection whose handshake failed: it was handed to us, so we close it.
  Error closeBeneath() {
    closed_ = true;
    return beneath_->close();
  }

  Addr localAddr() const override { return beneath_->localAddr(); }
  Addr remoteAddr() const override { return beneath_->remoteAddr(); }
  Error setDeadline(Deadline d) override { return beneath_->setDeadline(d); }
  Error setReadDeadline(Deadline d) override { return beneath_->setReadDeadline(d); }
  Error setWriteDeadline(Deadline d) override { return beneath_->setWriteDeadline(d); }

 private:
  // One read from beneath into the engine. The pair is empty whenever the engine asks for
  // more, so a whole read always fits.
  Error fill() {
    in_.resize(kBioSize);
    IoResult r = beneath_->read(ByteBuffer(in_));
    if (r.n == 0) return r.err.ok() ? Error::message("tls: empty read beneath") : r.err;
    std::lock_guard<std::mutex> lock(engineMu_);
    if (BIO_write(outer_, in_.data(), static_cast<int>(r.n)) != static_cast<int>(r.n))
      return Error::message("tls: engine input buffer full");
    return {};
  }

  Error flush() {
    std::lock_guard<std::mutex> writeLock(writeMu_);
    return flushLocked();
  }

  // Takes the engine's records into pendingOut_ and writes them beneath. What beneath did not
  // take stays in pendingOut_, first in line. The caller holds writeMu_.
  Error flushLocked() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(engineMu_);
        std::size_t ready = BIO_ctrl_pending(outer_);
        if (ready > 0) {
          std::size_t old = pendingOut_.size();
          pendingOut_.resize(old + ready);
          int got = BIO_read(outer_, pendingOut_.data() + old, static_cast<int>(ready));
          pendingOut_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
        }
      }
      if (pendingOut_.empty()) return {};
      IoResult r = beneath_->write(ByteView(pendingOut_));
      pendingOut_.erase(pendingOut_.begin(),
                        pendingOut_.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (!r.err.ok()) return r.err;
    }
  }

  std::unique_ptr<Conn> beneath_;
  const std::string serverName_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* outer_ = nullptr;  // our end of the pair: records to send, records received
  // Lock order: readMu_, then writeMu_, then engineMu_. Only engineMu_ guards the OpenSSL
  // objects and it is never held across I/O beneath, so one reader and one writer can wait
  // on beneath at the same time.
  std::mutex readMu_;    // one reader; reads beneath happen only under it
  std::mutex writeMu_;   // one writer; keeps records in order on beneath
  std::mutex engineMu_;  // ctx_, ssl_, outer_
  std::vector<std::uint8_t> in_;           // under readMu_ (the handshake runs alone)
  std::vector<std::uint8_t> pendingOut_;   // under writeMu_
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> beneath,
                                        const std::string& serverName) {
  std::string name = serverName;
  // A bracketed IPv6 host as a URL writes it.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (name.empty()) {
    (void)beneath->close();
    return {nullptr, Error::message("tls: no server name")};
  }
  auto conn = std::make_unique<TlsConn>(std::move(beneath), name);
  Error err = conn->setUp();
  if (err.ok()) err = conn->handshake();
  if (!err.ok()) {
    (void)conn->closeBeneath();
    return {nullptr, err};
  }
  return {std::move(conn), {}};
}

}  // namespace kromlet
