#include "access/tls_session.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "access/openssl_errors.hpp"
#include "common/os_error.hpp"

namespace kelvane::access {

namespace {

constexpr const char* kHandshakeEofText = "tls handshake eof";
constexpr const char* kRenegotiationText = "tls renegotiation refused";

}  // namespace

struct TlsSession::State {
  SSL* ssl = nullptr;
  int fd = -1;
  int socket_error = 0;             // errno of the last failed socket call
  bool renegotiation_seen = false;  // the peer asked for a second handshake
  std::optional<std::string> failure;
  std::vector<std::uint8_t> outgoing;  // records made and not yet (all) on the socket
  std::size_t outgoing_sent = 0;       // bytes of outgoing the socket took
  std::size_t unconfirmed = 0;         // bytes of the last write() whose records wait in outgoing
  bool read_waits = false;             // the last read needs the socket: what is held is no record yet

  ~State() { SSL_free(ssl); }
};

namespace {

using State = TlsSession::State;

// A socket BIO of our own. Reads are one recv each, the errno of a failure kept for the
// error text, a read that would block marked for a retry. Records written are collected
// and sent by flush(): all the records of one call leave in one send, as a plain
// connection's gathered write does, instead of one system call (and, with Nagle's
// algorithm, one wait for an acknowledgement) per record.
int socket_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  while (true) {
    const ssize_t n = ::recv(state->fd, data, static_cast<std::size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      state->socket_error = errno;
    } else {
      BIO_set_retry_read(bio);
    }
    return -1;
  }
}

// The storage of the last buffer this thread emptied, for the next write of any session
// on it: a loop thread reuses one buffer instead of allocating one per write, and an idle
// session holds none.
thread_local std::vector<std::uint8_t> spare_outgoing;

int socket_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state->outgoing.capacity() == 0) state->outgoing.swap(spare_outgoing);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  state->outgoing.insert(state->outgoing.end(), bytes, bytes + length);
  return length;
}

enum class Flush { Done, Blocked, Failed };

// Sends what the socket takes of the collected records, with MSG_NOSIGNAL (a peer gone
// away must not raise SIGPIPE in a daemon). The buffer is given up once empty.
Flush flush(State& state) {
  while (state.outgoing_sent < state.outgoing.size()) {
    const ssize_t n = ::send(state.fd, state.outgoing.data() + state.outgoing_sent,
                             state.outgoing.size() - state.outgoing_sent, MSG_NOSIGNAL);
    if (n > 0) {
      state.outgoing_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::Blocked;
    state.socket_error = n < 0 ? errno : EPIPE;
    return Flush::Failed;
  }
  state.outgoing.clear();
  if (state.outgoing.capacity() > spare_outgoing.capacity()) spare_outgoing.swap(state.outgoing);
  std::vector<std::uint8_t>().swap(state.outgoing);
  state.outgoing_sent = 0;
  return Flush::Done;
}

long socket_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvane socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, socket_write);
      BIO_meth_set_read(m, socket_read);
      BIO_meth_set_ctrl(m, socket_ctrl);
      BIO_meth_set_create(m, socket_create);
    }
    return m;
  }();
  return method;
}

// Renegotiation is refused with a no_renegotiation alert, after which the library would
// carry on; a client that asks is ended instead.
void watch_alerts(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (write_p == 1 && content_type == SSL3_RT_ALERT && len >= 2 && bytes[1] == SSL_AD_NO_RENEGOTIATION) {
    static_cast<State*>(arg)->renegotiation_seen = true;
  }
}

TlsIo failed(std::string text) { return TlsIo{TlsIo::Status::Failed, 0, std::move(text)}; }

bool is_unexpected_eof(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

int clamp_length(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

std::string tls_handshake_timeout_text() { return os_error_text(EAGAIN); }

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

std::expected<TlsSession, std::string> TlsSession::accept(const TlsServerConfig& config, int fd) {
  ERR_clear_error();
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->ssl = SSL_new(config.native_handle());
  const BIO_METHOD* method = socket_method();
  BIO* bio = state->ssl != nullptr && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return std::unexpected(take_openssl_errors());
  BIO_set_data(bio, state.get());
  SSL_set_bio(state->ssl, bio, bio);
  SSL_set_msg_callback(state->ssl, watch_alerts);
  SSL_set_msg_callback_arg(state->ssl, state.get());
  SSL_set_accept_state(state->ssl);
  // Records are read from the socket as many as have come, not header and body apart.
  SSL_set_read_ahead(state->ssl, 1);
  return TlsSession(std::move(state));
}

TlsIo TlsSession::outcome(int result, bool in_handshake) {
  State& s = *state_;
  if (s.renegotiation_seen) s.failure = kRenegotiationText;
  if (s.failure) return failed(*s.failure);
  if (result > 0) return TlsIo{TlsIo::Status::Done, in_handshake ? 0 : static_cast<std::size_t>(result), {}};
  const auto end_of_stream = [&] {
    if (!in_handshake) return TlsIo{TlsIo::Status::Closed, 0, {}};
    s.failure = kHandshakeEofText;
    return failed(*s.failure);
  };
  switch (SSL_get_error(s.ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return TlsIo{TlsIo::Status::WantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return TlsIo{TlsIo::Status::WantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return end_of_stream();
    case SSL_ERROR_SYSCALL:
      if (s.socket_error == 0 && ERR_peek_error() == 0) return end_of_stream();
      s.failure = s.socket_error != 0 ? os_error_text(s.socket_error) : take_openssl_errors();
      return failed(*s.failure);
    default:
      if (is_unexpected_eof(ERR_peek_last_error())) {
        ERR_clear_error();
        return end_of_stream();
      }
      s.failure = take_openssl_errors();
      return failed(*s.failure);
  }
}

namespace {

// Before every call: SSL_get_error reads the thread's error queue and our socket errno.
void prepare(State& state) {
  ERR_clear_error();
  state.socket_error = 0;
}

TlsIo socket_failure(State& state) {
  state.failure = os_error_text(state.socket_error);
  return failed(*state.failure);
}

// After a library call its records go out (an alert of a failure too, best effort).
// Records the socket cannot take yet turn a wait for reading into a wait for writing:
// the peer answers only what it has received.
TlsIo send_records(State& state, TlsIo step) {
  switch (flush(state)) {
    case Flush::Done:
      return step;
    case Flush::Blocked:
      return step.status == TlsIo::Status::WantRead ? TlsIo{TlsIo::Status::WantWrite, 0, {}} : step;
    case Flush::Failed:
      break;
  }
  return step.status == TlsIo::Status::Failed ? step : socket_failure(state);
}

}  // namespace

TlsIo TlsSession::handshake() {
  if (state_->failure) return failed(*state_->failure);
  if (handshake_done()) return TlsIo{};
  prepare(*state_);
  return send_records(*state_, outcome(SSL_do_handshake(state_->ssl), true));
}

TlsIo TlsSession::read(std::span<std::uint8_t> buffer) {
  if (state_->failure) return failed(*state_->failure);
  if (buffer.empty()) return TlsIo{};
  prepare(*state_);
  const TlsIo step = outcome(SSL_read(state_->ssl, buffer.data(), clamp_length(buffer.size())), false);
  state_->read_waits = step.status == TlsIo::Status::WantRead;
  return send_records(*state_, step);
}

TlsIo TlsSession::write(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (s.failure) return failed(*s.failure);
  if (bytes.empty()) return TlsIo{};
  prepare(s);
  // Records made earlier go first; the bytes of an earlier write count once they left.
  switch (flush(s)) {
    case Flush::Done:
      break;
    case Flush::Blocked:
      return TlsIo{TlsIo::Status::WantWrite, 0, {}};
    case Flush::Failed:
      return socket_failure(s);
  }
  if (s.unconfirmed > 0) return TlsIo{TlsIo::Status::Done, std::exchange(s.unconfirmed, 0), {}};
  // Partial writes hand back one record per library call; all of them are made first.
  std::size_t made = 0;
  while (made < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(made);
    const TlsIo step = outcome(SSL_write(s.ssl, rest.data(), clamp_length(rest.size())), false);
    if (step.status != TlsIo::Status::Done) {
      if (made == 0) return send_records(s, step);
      break;  // what was made goes out; the next call meets the failure again
    }
    made += step.bytes;
  }
  switch (flush(s)) {
    case Flush::Done:
      return TlsIo{TlsIo::Status::Done, made, {}};
    case Flush::Blocked:
      s.unconfirmed = made;
      return TlsIo{TlsIo::Status::WantWrite, 0, {}};
    case Flush::Failed:
      break;
  }
  return socket_failure(s);
}

TlsIo TlsSession::shutdown() {
  if (state_->failure) return failed(*state_->failure);
  if (!handshake_done()) return TlsIo{};  // nothing was ever said
  prepare(*state_);
  const int result = SSL_shutdown(state_->ssl);
  // 0: our close_notify is made and the peer's not seen yet; 1: both seen.
  return send_records(*state_, result >= 0 ? TlsIo{} : outcome(result, false));
}

bool TlsSession::pending() const { return !state_->read_waits && SSL_has_pending(state_->ssl) == 1; }

bool TlsSession::handshake_done() const { return SSL_is_init_finished(state_->ssl) == 1; }

std::optional<std::string> TlsSession::refusal() const {
  if (!state_->renegotiation_seen) return std::nullopt;
  return kRenegotiationText;
}

std::vector<CertificateDer> TlsSession::peer_certificates() const {
  std::vector<CertificateDer> certs;
  const auto append = [&certs](X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return;
    CertificateDer der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(cert, &cursor);
    certs.push_back(std::move(der));
  };
  X509* leaf = SSL_get0_peer_certificate(state_->ssl);
  if (leaf == nullptr) return certs;
  append(leaf);
  // Whether the library's chain repeats the end-entity certificate depends on the
  // version and the side; it is listed once.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(state_->ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      if (i > 0 || X509_cmp(cert, leaf) != 0) append(cert);
    }
  }
  ERR_clear_error();
  return certs;
}

}  // namespace kelvane::access
