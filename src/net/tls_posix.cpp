// TLS over a Conn with OpenSSL. The engine talks to a memory BIO pair; this file moves the
// records between the pair and the connection beneath, so that connection's deadlines bound
// every record and a read that times out leaves the half-received record inside the engine.
// OpenSSL is loaded by the first TLS link of a run.
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "base/openssl_posix.h"
#include "net/tls_conn.h"

namespace kromlet {
namespace {

// Room in each direction of the BIO pair: more than one whole record.
constexpr std::size_t kBioSize = 64 * 1024;
// Plaintext per SSL_write call: one record.
constexpr std::size_t kRecordPlain = 16 * 1024;

// The reason OpenSSL queued for the failure, or what to say when it queued none.
std::string queuedReason(const LibCrypto& c, const char* fallback) {
  std::string reason;
  while (unsigned long e = c.ERR_get_error()) {
    if (reason.empty()) {
      const char* r = c.ERR_reason_error_string(e);
      reason = r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
    }
  }
  return reason.empty() ? fallback : reason;
}

std::string verifyReason(const LibCrypto& c, long result, const std::string& serverName) {
  std::string detail = c.X509_verify_cert_error_string(result);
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

class OpenSslConn final : public TlsConn {
 public:
  using TlsConn::TlsConn;

  ~OpenSslConn() override {
    if (s_ == nullptr) return;  // OpenSSL could not be loaded: nothing was made
    s_->SSL_free(ssl_);  // frees the inner half of the pair too
    c_->BIO_free(outer_);
    s_->SSL_CTX_free(ctx_);
  }

  OpenSslConn(const OpenSslConn&) = delete;
  OpenSslConn& operator=(const OpenSslConn&) = delete;

  Error setUp() override {
    Result<const LibCrypto*> crypto = libCrypto();
    if (!crypto.err.ok()) return wrap("tls", crypto.err);
    Result<const LibSSL*> ssl = libSSL();
    if (!ssl.err.ok()) return wrap("tls", ssl.err);
    c_ = crypto.value;
    s_ = ssl.value;
    ctx_ = s_->SSL_CTX_new(s_->TLS_client_method());
    if (ctx_ == nullptr) return Error::message("tls: " + queuedReason(*c_, "cannot make a context"));
    s_->SSL_CTX_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    s_->SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
    s_->SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (s_->SSL_CTX_set_default_verify_paths(ctx_) != 1)
      return Error::message("tls: trusted certificates: " + queuedReason(*c_, "cannot be loaded"));
    ssl_ = s_->SSL_new(ctx_);
    BIO* inner = nullptr;
    if (ssl_ == nullptr || c_->BIO_new_bio_pair(&inner, kBioSize, &outer_, kBioSize) != 1)
      return Error::message("tls: " + queuedReason(*c_, "out of memory"));
    s_->SSL_set_bio(ssl_, inner, inner);

    X509_VERIFY_PARAM* param = s_->SSL_get0_param(ssl_);
    // The name must be among the subject alternative names, as browsers require: a
    // certificate without them does not pass on its common name.
    c_->X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (isIPLiteral(serverName_)) {
      // No SNI for an address: the extension carries host names only.
      if (c_->X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str()) != 1)
        return Error::message("tls: bad server address " + serverName_);
    } else {
      if (c_->X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), serverName_.size()) != 1 ||
          s_->SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(serverName_.c_str())) != 1)
        return Error::message("tls: bad server name " + serverName_);
    }
    s_->SSL_set_connect_state(ssl_);
    return {};
  }

  // OpenSSL checks the chain against local files only: the deadline beneath bounds it all.
  Error handshake(Deadline /*handshakeEnd*/) override {
    for (;;) {
      clearErrors();
      const int rc = s_->SSL_do_handshake(ssl_);
      const int code = s_->SSL_get_error(ssl_, rc);
      const std::string reason = rc != 1 ? queuedReason(*c_, "the peer ended the handshake") : "";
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
      long verify = s_->SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) return tlsVerifyFailed(verifyReason(*c_, verify, serverName_));
      return Error::message("tls: handshake failed: " + reason);
    }
  }

  IoResult read(ByteBuffer buf) override {
    if (closed_) return {0, tlsClosedError()};
    if (buf.empty()) return {0, {}};
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    for (;;) {
      // An engine that has asked for more gets it before it is asked again: a read
      // that times out waits on the socket alone.
      if (starved_) {
        if (Error err = fill(); !err.ok()) return {0, err};
        starved_ = false;
      }
      clearErrors();
      const int rc = s_->SSL_read(ssl_, buf.data(), want);
      const int code = s_->SSL_get_error(ssl_, rc);
      const bool failed = code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ &&
                          code != SSL_ERROR_ZERO_RETURN;
      const std::string reason = failed ? queuedReason(*c_, "the connection failed") : "";
      // Answers the engine made while reading (a TLS 1.3 key update) go out now; if that
      // fails, the next write reports it.
      if (c_->BIO_ctrl_pending(outer_) > 0) (void)flush();
      if (rc > 0) return {static_cast<std::size_t>(rc), {}};
      switch (code) {
        case SSL_ERROR_ZERO_RETURN:
          return {0, errEOF()};
        case SSL_ERROR_WANT_READ:
          starved_ = true;
          continue;
        default:
          return {0, Error::message("tls: " + reason)};
      }
    }
  }

  IoResult write(ByteView data) override {
    if (closed_) return {0, tlsClosedError()};
    // Every call leaves the pair empty: only bytes a slow connection left behind wait.
    if (Error err = sendPending(); !err.ok()) return {0, err};
    std::size_t taken = 0;
    while (taken < data.size()) {
      const int chunk = static_cast<int>(std::min(data.size() - taken, kRecordPlain));
      clearErrors();
      const int rc = s_->SSL_write(ssl_, data.data() + taken, chunk);
      if (rc > 0) {
        taken += static_cast<std::size_t>(rc);
      } else if (s_->SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_WRITE) {
        return {taken, Error::message("tls: " + queuedReason(*c_, "the connection failed"))};
      }
      if (Error err = flush(); !err.ok()) return {taken, err};
    }
    return {taken, {}};
  }

  Error close() override {
    if (closed_) return tlsClosedError();
    closed_ = true;
    c_->ERR_clear_error();
    s_->SSL_shutdown(ssl_);
    c_->ERR_clear_error();
    (void)flush();
    return beneath_->close();
  }

 private:
  // One read from beneath into the engine. The pair is empty whenever the engine asks for
  // more, so a whole read always fits.
  Error fill() {
    in_.resize(kBioSize);
    IoResult r = beneath_->read(ByteBuffer(in_));
    if (r.n == 0) return r.err.ok() ? Error::message("tls: empty read beneath") : r.err;
    if (c_->BIO_write(outer_, in_.data(), static_cast<int>(r.n)) != static_cast<int>(r.n))
      return Error::message("tls: engine input buffer full");
    return {};
  }

  // Takes the engine's records into pendingOut_ and writes them beneath.
  Error flush() {
    if (std::size_t ready = c_->BIO_ctrl_pending(outer_); ready > 0) {
      const std::size_t old = pendingOut_.size();
      pendingOut_.resize(old + ready);
      const int got = c_->BIO_read(outer_, pendingOut_.data() + old, static_cast<int>(ready));
      pendingOut_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    }
    return sendPending();
  }

  // SSL_get_error needs an empty error queue before each call; emptying one that is
  // already empty costs more than looking.
  void clearErrors() const {
    if (c_->ERR_peek_error() != 0) c_->ERR_clear_error();
  }

  const LibCrypto* c_ = nullptr;  // the loaded libraries' functions, from setUp on
  const LibSSL* s_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool starved_ = false;  // the engine's last read wanted bytes it has not been given
  BIO* outer_ = nullptr;  // our end of the pair: records to send, records received
  std::vector<std::uint8_t> in_;
};

}  // namespace

std::unique_ptr<TlsConn> newTlsConn(std::unique_ptr<Conn> beneath, std::string serverName) {
  return std::make_unique<OpenSslConn>(std::move(beneath), std::move(serverName));
}

}  // namespace kromlet
