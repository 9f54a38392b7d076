/*
 * Sends one HTTP/1.1 POST over plain TCP or TLS and reads back a bounded response. Every step is
 * held to a single deadline taken from the limits, and an optional stop descriptor can abandon it.
 * http_post resolves the host (numeric addresses inline, names on a detached thread), tries each
 * address with a non-blocking connect, and wraps the socket in a Stream. It then optionally runs
 * the TLS handshake, writes the head and the body, and reads until the announced length, the size
 * limit or the peer's close. All waits pass through wait_for, so timeout and stop yield the same
 * error kinds everywhere.
 */
#include "observability/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace kelvane::observability {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Step of 16384 bytes for growing the response buffer, and the size of the stack buffers that move
// TLS bytes between the memory BIOs and the socket.
constexpr std::size_t kChunk = 16 * 1024;

HttpError error(HttpError::Kind kind, std::string text) { return HttpError{kind, std::move(text)}; }

enum class Wait { Ready, Timeout, Stopped, Failed };

// Waits for events on fd until the deadline; a readable stop_fd (when >= 0) wins.
Wait wait_for(int fd, short events, Deadline deadline, int stop_fd) {
  // The remaining time is derived again on each pass, so an EINTR restart or a poll that returns
  // with nothing ready never stretches the deadline.
  for (;;) {
    // Rounding up means 0.3 ms left polls for 1 ms rather than 0, so a timeout is not reported
    // before the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::Timeout;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    // Clamped because poll takes an int millisecond timeout; a far deadline then waits at most
    // INT_MAX ms per pass before looping.
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    // When stop_fd is negative the second entry is still built, but poll is given a count of 1 and
    // never examines it.
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    // Stop is checked before readiness, so a stop request wins even when the watched descriptor
    // became ready in the same poll.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return Wait::Stopped;
    if (ready > 0) return Wait::Ready;
  }
}

// The default case reads errno, so this must be called right after a Failed wait, before any other
// call can change errno.
HttpError wait_error(Wait wait, std::string_view what) {
  switch (wait) {
    case Wait::Timeout:
      return error(HttpError::Kind::Timeout, "timed out " + std::string(what));
    case Wait::Stopped:
      return error(HttpError::Kind::Stopped, "stopped " + std::string(what));
    default:
      return error(HttpError::Kind::Io, os_error_text(errno));
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A name lookup on a thread of its own, so that a resolver that does not answer holds
// neither the deadline nor the stop signal; the thread finishes on its own time.
struct Lookup {
  std::mutex mutex;
  AddrInfoList result;  // guarded by mutex
  int status = 0;       // guarded by mutex
  // Written by the lookup thread once status and result are stored; non-blocking, so the poll in
  // resolve is the only wait.
  UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

std::expected<AddrInfoList, HttpError> resolve(const HttpTarget& target, Deadline deadline, int stop_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(target.port);
  // AI_NUMERICHOST makes getaddrinfo fail at once for a name instead of asking a resolver, which
  // is why this first attempt can run inline.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &numeric) == 0) return AddrInfoList(numeric);

  // Shared with the thread: if the wait below times out or is stopped, the thread still holds the
  // Lookup until it has stored its result and written the eventfd.
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done.valid()) return std::unexpected(error(HttpError::Kind::Resolve, os_error_text(errno)));
  // AI_ADDRCONFIG limits results to address families with a configured local address.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  try {
    // host and port are copied into the lambda because target and the local string may be gone
    // before the detached thread finishes.
    std::thread([lookup, host = target.host, port, hints] {
      addrinfo* list = nullptr;
      const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      {
        const std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->result.reset(list);
      }
      const std::uint64_t one = 1;
      (void)::write(lookup->done.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when no thread can be started; that is reported as a
    // resolve error.
    return std::unexpected(error(HttpError::Kind::Resolve, e.what()));
  }
  const Wait wait = wait_for(lookup->done.get(), POLLIN, deadline, stop_fd);
  if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "resolving " + target.host));
  const std::lock_guard lock(lookup->mutex);
  // A zero status with an empty list is still a failure, reported as no address.
  if (lookup->status != 0 || !lookup->result) {
    return std::unexpected(
        error(HttpError::Kind::Resolve,
              target.host + ": " + (lookup->status != 0 ? ::gai_strerror(lookup->status) : "no address")));
  }
  return std::move(lookup->result);
}

// Tries addresses in resolver order and returns the first socket whose connect completes. Each
// failure replaces last, so the reported error comes from the final address tried.
std::expected<UniqueFd, HttpError> connect_any(const addrinfo* list, const HttpLimits& limits,
                                               Deadline deadline, int stop_fd) {
  HttpError last = error(HttpError::Kind::Connect, "no address");
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last = error(HttpError::Kind::Connect, os_error_text(errno));
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = error(HttpError::Kind::Connect, os_error_text(errno));
      continue;
    }
    // Each address gets at most connect_timeout, capped by the overall deadline: with 2 s per
    // connect and 10 s in all, a silent first address costs 2 s and leaves 8 s for the rest.
    const Wait wait =
        wait_for(fd.get(), POLLOUT, std::min(deadline, Clock::now() + limits.connect_timeout), stop_fd);
    // A stop ends the whole attempt at once. A per-address timeout or poll failure moves on to the
    // next address unless the overall deadline has passed.
    if (wait == Wait::Stopped) return std::unexpected(wait_error(wait, "connecting"));
    if (wait != Wait::Ready) {
      last = wait_error(wait, "connecting");
      if (Clock::now() >= deadline) break;
      continue;
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    // Once POLLOUT is signalled, SO_ERROR holds the connect's outcome, so a refused connection
    // shows up here and not in poll; if getsockopt itself fails, its errno stands in.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
    if (so_error == 0) return fd;
    last = error(HttpError::Kind::Connect, os_error_text(so_error));
  }
  return std::unexpected(std::move(last));
}

// Takes the oldest queued OpenSSL error and clears the rest, so later operations start with an
// empty queue; with nothing queued, the caller's fallback text is used.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ::ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The byte stream of one post: plain TCP, or TLS through memory buffers so that every
// socket operation stays ours (non-blocking, MSG_NOSIGNAL, bounded by the deadline).
class Stream {
 public:
  Stream(UniqueFd fd, Deadline deadline, int stop_fd)
      : fd_(std::move(fd)), deadline_(deadline), stop_fd_(stop_fd) {}

  // Creates the SSL object on two memory BIOs and sets the name or address the certificate must
  // match. For names only, it also sets the SNI host name, then runs the handshake through drive.
  std::expected<void, HttpError> start_tls(SSL_CTX* ctx, const std::string& host) {
    ssl_.reset(::SSL_new(ctx));
    BIO* in = ::BIO_new(::BIO_s_mem());
    BIO* out = ::BIO_new(::BIO_s_mem());
    if (!ssl_ || in == nullptr || out == nullptr) {
      ::BIO_free(in);
      ::BIO_free(out);
      return std::unexpected(error(HttpError::Kind::Tls, openssl_error_text("out of memory")));
    }
    ::SSL_set_bio(ssl_.get(), in, out);
    // SSL_set_bio gave both BIOs to ssl_, so they are freed with it and these pointers only borrow
    // them.
    in_ = in;
    out_ = out;
    in6_addr ip6{};
    in_addr ip4{};
    // An IP literal is checked against the certificate's IP entries and gets no SNI, since SNI
    // carries host names only; a name is checked against the DNS names.
    const bool is_ip =
        ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl_.get());
    const int checked = is_ip ? ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : ::X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (checked != 1 ||
        (!is_ip && ::SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(host.c_str())) != 1)) {
      return std::unexpected(error(HttpError::Kind::Tls, openssl_error_text("cannot set the peer name")));
    }
    ::SSL_set_connect_state(ssl_.get());
    auto done = drive("TLS handshake", [this] { return ::SSL_do_handshake(ssl_.get()); });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // Loops until every byte is accepted, through SSL_write or send_some. Lengths are capped at
  // INT_MAX because SSL_write takes an int.
  std::expected<void, HttpError> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
      if (ssl_) {
        auto written = drive("sending", [&] { return ::SSL_write(ssl_.get(), bytes.data(), chunk); });
        if (!written) return std::unexpected(written.error());
        bytes.remove_prefix(static_cast<std::size_t>(*written));
        continue;
      }
      auto sent = send_some(bytes);
      if (!sent) return std::unexpected(sent.error());
      bytes.remove_prefix(*sent);
    }
    return {};
  }

  // Reads up to `limit` bytes more; 0 at the end of the stream.
  std::expected<std::size_t, HttpError> read_some(char* into, std::size_t limit) {
    if (ssl_) {
      const int chunk = static_cast<int>(std::min<std::size_t>(limit, INT_MAX));
      auto read = drive("reading", [&] { return ::SSL_read(ssl_.get(), into, chunk); });
      if (!read) return std::unexpected(read.error());
      return static_cast<std::size_t>(*read);
    }
    for (;;) {
      // recv returning 0 is the peer's orderly close and is passed up as the end of the stream.
      const ssize_t n = ::recv(fd_.get(), into, limit, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(error(HttpError::Kind::Io, os_error_text(errno)));
      const Wait wait = wait_for(fd_.get(), POLLIN, deadline_, stop_fd_);
      if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "reading"));
    }
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
  };

  std::expected<std::size_t, HttpError> send_some(std::string_view bytes) {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(error(HttpError::Kind::Io, os_error_text(errno)));
      const Wait wait = wait_for(fd_.get(), POLLOUT, deadline_, stop_fd_);
      if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "sending"));
    }
  }

  // Sends what TLS has queued for the peer.
  std::expected<void, HttpError> flush_tls() {
    // Drains the outgoing BIO piece by piece until BIO_read finds it empty, pushing each piece
    // fully to the socket before taking the next.
    char buffer[kChunk];
    for (;;) {
      const int pending = ::BIO_read(out_, buffer, sizeof buffer);
      if (pending <= 0) return {};
      std::string_view bytes(buffer, static_cast<std::size_t>(pending));
      while (!bytes.empty()) {
        auto sent = send_some(bytes);
        if (!sent) return std::unexpected(sent.error());
        bytes.remove_prefix(*sent);
      }
    }
  }

  // Feeds TLS what the peer sent; at the end of the stream TLS is told so.
  std::expected<void, HttpError> fill_tls() {
    char buffer[kChunk];
    for (;;) {
      // Returns after the first non-empty recv, so drive retries the TLS operation with whatever
      // has arrived.
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        ::BIO_write(in_, buffer, static_cast<int>(n));
        return {};
      }
      if (n == 0) {
        // An empty memory BIO normally asks for a retry; an eof return of 0 makes OpenSSL see end
        // of input, and peer_closed_ stops drive from asking for more.
        BIO_set_mem_eof_return(in_, 0);
        peer_closed_ = true;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(error(HttpError::Kind::Io, os_error_text(errno)));
      const Wait wait = wait_for(fd_.get(), POLLIN, deadline_, stop_fd_);
      if (wait != Wait::Ready) return std::unexpected(wait_error(wait, "reading"));
    }
  }

  // Runs a TLS operation until it completes, moving bytes between TLS and the socket.
  // When reading, the peer's close (with or without close_notify) ends the stream.
  template <typename Operation>
  std::expected<int, HttpError> drive(std::string_view what, Operation&& operation) {
    // Recognised by the label text alone, so read_some must pass exactly reading for a close to
    // end the stream rather than raise an error.
    const bool reading = what == "reading";
    for (;;) {
      ::ERR_clear_error();
      const int result = operation();
      const int code = ::SSL_get_error(ssl_.get(), result);
      // Flushing after every attempt, whatever its result, sends the handshake messages, records
      // and alerts the operation queued.
      if (auto flushed = flush_tls(); !flushed) return std::unexpected(flushed.error());
      if (result > 0) return result;
      if (code == SSL_ERROR_ZERO_RETURN) return 0;
      if (code == SSL_ERROR_WANT_WRITE) continue;
      // Once the peer has closed, no more input can come, so WANT_READ falls through to the
      // end-of-stream or error handling instead of looping.
      if (code == SSL_ERROR_WANT_READ && !peer_closed_) {
        if (auto filled = fill_tls(); !filled) return std::unexpected(filled.error());
        continue;
      }
      // While reading, a close without close_notify also ends the stream instead of raising an
      // error.
      if (reading && peer_closed_) {
        ::ERR_clear_error();
        return 0;
      }
      std::string text = std::string(what) + ": " + openssl_error_text("connection closed");
      // A failed certificate check adds its reason to the OpenSSL text, so an unknown issuer, for
      // example, is named in the error.
      if (const long verify = ::SSL_get_verify_result(ssl_.get()); verify != X509_V_OK) {
        text += " (" + std::string(::X509_verify_cert_error_string(verify)) + ")";
      }
      return std::unexpected(error(HttpError::Kind::Tls, std::move(text)));
    }
  }

  UniqueFd fd_;
  Deadline deadline_;
  int stop_fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool peer_closed_ = false;
};

// Builds a head with Host, User-Agent, Content-Type, Content-Length, the caller's headers and
// Connection: close; the last asks the server to close after responding, which http_post treats as
// one way the read ends.
std::string request_head(const HttpTarget& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view content_type, std::size_t length) {
  // A colon in the host marks an IPv6 literal, which Host must carry in brackets: ::1 on port 8080
  // gives [::1]:8080.
  const bool ipv6 = target.host.find(':') != std::string::npos;
  std::string head = "POST " + target.path + " HTTP/1.1\r\nHost: ";
  head += ipv6 ? "[" + target.host + "]" : target.host;
  // The port is left out only when it is the scheme default, 443 for TLS and 80 otherwise.
  const bool default_port = target.port == (target.tls ? 443 : 80);
  if (!default_port) head += ":" + std::to_string(target.port);
  head += "\r\nUser-Agent: kelvane-otlp/0.1\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(length);
  for (const auto& [name, value] : headers) head += "\r\n" + name + ": " + value;
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

// The length of the head (through the blank line) and the Content-Length it announces.
struct Head {
  std::size_t length = 0;
  std::optional<std::size_t> content_length;
};

// Returns nothing until the blank line has arrived. It then scans each head line for a
// case-insensitive content-length name, and a later valid value replaces an earlier one.
std::optional<Head> find_head(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // length counts the blank line's four bytes, so it is the offset of the first body byte.
  Head head{end + 4, std::nullopt};
  std::string_view lines = raw.substr(0, end);
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view{} : lines.substr(eol + 2);
    constexpr std::string_view kName = "content-length:";
    // A line no longer than the name cannot hold a value; the status line also passes through here
    // and fails the name match.
    if (line.size() <= kName.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) {
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    }
    if (!match) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Only spaces are stripped, and from_chars stops at the first non-digit, so a value of 12abc
    // is taken as 12.
    std::size_t length = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc{}) head.content_length = length;
  }
  return head;
}

}  // namespace

// Builds a client context that requires TLS 1.2 or later and verifies the server against the given
// CA file, or the system default paths when ca_file is empty. A client certificate is optional but
// must come with its key, and the key is checked against it.
std::expected<SharedSslCtx, std::string> make_tls_client_context(const std::string& ca_file,
                                                                 const std::string& cert_file,
                                                                 const std::string& key_file) {
  SharedSslCtx ctx(::SSL_CTX_new(::TLS_client_method()), ::SSL_CTX_free);
  if (!ctx) return std::unexpected(openssl_error_text("cannot create a TLS context"));
  ::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int trusted = ca_file.empty() ? ::SSL_CTX_set_default_verify_paths(ctx.get())
                                      : ::SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  if (trusted != 1)
    return std::unexpected("certificate " + ca_file + ": " + openssl_error_text("unreadable"));
  if (cert_file.empty() != key_file.empty())
    return std::unexpected(std::string("a client certificate needs its key and the key its certificate"));
  if (!cert_file.empty()) {
    if (::SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1)
      return std::unexpected("client certificate " + cert_file + ": " + openssl_error_text("unreadable"));
    if (::SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        ::SSL_CTX_check_private_key(ctx.get()) != 1)
      return std::unexpected("client key " + key_file + ": " + openssl_error_text("unusable"));
  }
  return ctx;
}

// Takes the status from the first line's second token: HTTP/1.1 503 Service Unavailable gives 503.
// A token that is not all digits or does not fit 16 bits sets no status. The body is everything
// after the blank line, decoded lossily as UTF-8.
HttpResponse parse_http_response(std::string_view raw) {
  HttpResponse response;
  const std::string_view first = raw.substr(0, raw.find("\r\n"));
  std::size_t at = first.find_first_not_of(" \t");
  // at becomes the end of the first token; on an empty or all-blank line it is the line's end, so
  // no begin is found and no status is read.
  at = at == std::string_view::npos ? first.size() : first.find_first_of(" \t", at);
  if (at != std::string_view::npos) {
    const std::size_t begin = first.find_first_not_of(" \t", at);
    if (begin != std::string_view::npos) {
      const std::size_t end = std::min(first.find_first_of(" \t", begin), first.size());
      std::uint16_t status = 0;
      const auto [ptr, ec] = std::from_chars(first.data() + begin, first.data() + end, status);
      if (ec == std::errc{} && ptr == first.data() + end) response.status = status;
    }
  }
  const std::size_t body = raw.find("\r\n\r\n");
  if (body != std::string_view::npos) {
    const std::string_view bytes = raw.substr(body + 4);
    response.body = utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  return response;
}

// One deadline taken from limits.timeout bounds every phase; an https target needs a TLS context.
std::expected<HttpResponse, HttpError> http_post(
    const HttpTarget& target, const SharedSslCtx& tls,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view content_type,
    std::string_view body, const HttpLimits& limits, int stop_fd) {
  const Deadline deadline = Clock::now() + limits.timeout;
  if (target.tls && !tls)
    return std::unexpected(error(HttpError::Kind::Tls, "no TLS context for an https target"));
  auto addresses = resolve(target, deadline, stop_fd);
  if (!addresses) return std::unexpected(addresses.error());
  auto fd = connect_any(addresses->get(), limits, deadline, stop_fd);
  if (!fd) return std::unexpected(fd.error());
  Stream stream(std::move(*fd), deadline, stop_fd);
  if (target.tls) {
    if (auto started = stream.start_tls(tls.get(), target.host); !started)
      return std::unexpected(started.error());
  }
  if (auto sent = stream.write_all(request_head(target, headers, content_type, body.size())); !sent)
    return std::unexpected(sent.error());
  if (auto sent = stream.write_all(body); !sent) return std::unexpected(sent.error());

  // Until the server closes, the announced body is complete or the limit is reached;
  // a deadline after the head still leaves a status to report.
  std::string raw;
  for (;;) {
    const auto head = find_head(raw);
    // Stops once the head and its announced body are in, without waiting for the server to close.
    if (head && head->content_length && raw.size() >= head->length + *head->content_length) break;
    if (raw.size() >= limits.max_response_bytes) break;
    const std::size_t before = raw.size();
    // Grows the buffer by at most kChunk but never past max_response_bytes; the resize after the
    // read trims it to what actually arrived.
    raw.resize(std::min(before + kChunk, limits.max_response_bytes));
    auto read = stream.read_some(raw.data() + before, raw.size() - before);
    raw.resize(before + (read ? *read : 0));
    if (!read) {
      // A stop always fails the post, as does any read error before a full head has arrived;
      // otherwise the bytes read so far are parsed.
      if (read.error().kind == HttpError::Kind::Stopped || !head) return std::unexpected(read.error());
      break;
    }
    if (*read == 0) break;
  }
  // Only an empty reply is an error here; bytes without a complete head still go to the parser,
  // which reads whatever status line they hold.
  if (!find_head(raw) && raw.empty())
    return std::unexpected(error(HttpError::Kind::Io, "closed without a response"));
  return parse_http_response(raw);
}

}  // namespace kelvane::observability
