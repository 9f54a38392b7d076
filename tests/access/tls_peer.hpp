#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "access/tls_session.hpp"
#include "common/unique_fd.hpp"
#include "test_certs.hpp"

// An OpenSSL client in the test process, facing a TlsSession over a non-blocking socket
// pair; both ends are driven by poll.
namespace kelvane::access::testing {

struct ClientOptions {
  const Credential* trusted_ca = nullptr;   // verify the server against it (and "localhost")
  const Credential* certificate = nullptr;  // present it when asked
  int max_version = 0;                      // 0: the library's highest
};

class TlsPeer {
 public:
  explicit TlsPeer(const ClientOptions& options);
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;
  ~TlsPeer();

  [[nodiscard]] int server_fd() const { return server_.get(); }
  [[nodiscard]] int client_fd() const { return client_.get(); }
  [[nodiscard]] SSL* client() const { return ssl_; }
  void close_client() { client_.reset(); }

  // Runs both handshakes until the server's ends (or 10 s pass); the server's outcome.
  TlsIo handshake(TlsSession& server);

  // Sends `bytes` from one side and reads them on the other, both sides driven until
  // everything arrived; what arrived.
  std::vector<std::uint8_t> server_to_client(TlsSession& server, const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> client_to_server(TlsSession& server, const std::vector<std::uint8_t>& bytes);

  // The certificate the server presented, DER.
  [[nodiscard]] std::vector<std::uint8_t> server_certificate() const;

 private:
  UniqueFd server_;
  UniqueFd client_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Waits up to `ms` for `events` on `fd`; true when they came.
bool wait_for(int fd, short events, int ms);

}  // namespace kelvane::access::testing
