/*
 * Tests TlsSession handshakes, record I/O, close handling and refusals against a real OpenSSL
 * client from TlsPeer. It also follows the mTLS path from a client certificate to authentication
 * and access checks. Most tests share one Pki made on first use. They build a server configuration
 * from a certificate's DER and its parsed PKCS#8 key, optionally with a client CA that turns on
 * client-certificate checks. Some tests bypass TlsPeer and write raw bytes to the socket, or read
 * the client directly, to set up partial records, stalled hellos or garbage. Payloads come from a
 * seeded generator, so every run sends the same bytes.
 */
#include "access/tls_session.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include "access/mtls_subject.hpp"
#include "access/security_ctx.hpp"
#include "test_certs.hpp"
#include "tls_peer.hpp"

namespace kelvane::access {
namespace {

using testing::ClientOptions;
using testing::Credential;
using testing::KeyType;
using testing::TlsPeer;
using Status = TlsIo::Status;

// A seeded mt19937 gives the same bytes for a seed on every run; each value is cut to its low
// byte.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// A CA, a server certificate and two clients (one from another CA), made once.
struct Pki {
  Credential ca = testing::make_ca("test ca");
  Credential server = testing::make_leaf(ca, "localhost");
  Credential client = testing::make_leaf(ca, "client");
  Credential other_ca = testing::make_ca("other ca");
  Credential stranger = testing::make_leaf(other_ca, "stranger");
};

const Pki& pki() {
  static const Pki p;
  return p;
}

// The chain holds only the server certificate, which the tests' client can verify directly against
// its CA.
SharedTlsConfig server_config(const Credential& server, const Credential* client_ca = nullptr) {
  const std::vector<CertificateDer> chain{server.cert_der()};
  const auto key =
      parse_private_key(std::span(reinterpret_cast<const std::uint8_t*>(server.key_pkcs8_pem().data()),
                                  server.key_pkcs8_pem().size()),
                        "key");
  EXPECT_TRUE(key);
  std::vector<CertificateDer> cas;
  if (client_ca != nullptr) cas.push_back(client_ca->cert_der());
  // Passing a CA list turns on client verification; nullptr leaves it off.
  auto config = make_server_config(chain, *key, client_ca != nullptr ? &cas : nullptr);
  EXPECT_TRUE(config) << (config ? "" : config.error().to_string());
  // On failure the EXPECTs above have already reported it, and a null config is returned.
  return config ? *config : nullptr;
}

TlsSession session_for(const SharedTlsConfig& config, const TlsPeer& peer) {
  auto session = TlsSession::accept(*config, peer.server_fd());
  // A failed accept throws its error text, which gtest reports as an exception in the test.
  if (!session) throw std::runtime_error(session.error());
  return std::move(*session);
}

class TlsSessionKeys : public ::testing::TestWithParam<KeyType> {};

TEST_P(TlsSessionKeys, HandshakeAndRecordsBeyond16KiBBothWays) {
  // The CA and server both use the parameter's key type, so one instance covers EC end to end and
  // the other RSA.
  const Credential ca = testing::make_ca("ca", GetParam());
  const Credential server = testing::make_leaf(ca, "localhost", GetParam());
  TlsPeer peer(ClientOptions{&ca});
  TlsSession session = session_for(server_config(server), peer);
  ASSERT_FALSE(session.handshake_done());

  const TlsIo handshake = peer.handshake(session);
  ASSERT_EQ(handshake.status, Status::Done) << handshake.error;
  EXPECT_TRUE(session.handshake_done());
  EXPECT_EQ(SSL_get_verify_result(peer.client()), X509_V_OK);
  EXPECT_EQ(peer.server_certificate(), server.cert_der());
  // With no max_version, client and server settle on TLS 1.3.
  EXPECT_EQ(SSL_version(peer.client()), TLS1_3_VERSION);
  // No client CA was configured, so no client certificate was sent and there is no mTLS subject.
  EXPECT_TRUE(session.peer_certificates().empty());
  EXPECT_FALSE(extract_mtls_subject(session));

  // 100 KiB plus 7 is 102407 bytes: six full 16 KiB records (98304) and a partial one of 4103.
  // Both splitting and reassembly across records are exercised; the upload of 70003 likewise ends
  // in a partial record.
  const auto down = random_bytes(100 * 1024 + 7, 1);
  EXPECT_EQ(peer.server_to_client(session, down), down);
  const auto up = random_bytes(70 * 1000 + 3, 2);
  EXPECT_EQ(peer.client_to_server(session, up), up);
}

INSTANTIATE_TEST_SUITE_P(EcdsaAndRsa, TlsSessionKeys, ::testing::Values(KeyType::EcP256, KeyType::Rsa2048));

// Every AES-GCM suite of both versions carries records both ways: the server's contexts
// may seal and open them with another implementation of AES-GCM than the client's.
TEST(TlsSession, RecordsOfEveryAesGcmSuite) {
  struct Suite {
    int version;
    const char* name;
  };
  // TLS 1.3 suites are forced with SSL_set_ciphersuites and TLS 1.2 ones with SSL_set_cipher_list.
  // The 1.2 names use ECDSA because the shared server key is P-256.
  for (const Suite& suite :
       {Suite{TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"}, Suite{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"},
        Suite{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        Suite{TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"}}) {
    SCOPED_TRACE(suite.name);
    // max_version caps the client at the suite's version, so the 1.2 cases do negotiate 1.2.
    TlsPeer peer(ClientOptions{&pki().ca, nullptr, suite.version});
    ASSERT_EQ(suite.version == TLS1_3_VERSION ? SSL_set_ciphersuites(peer.client(), suite.name)
                                              : SSL_set_cipher_list(peer.client(), suite.name),
              1);
    TlsSession session = session_for(server_config(pki().server), peer);
    const TlsIo handshake = peer.handshake(session);
    ASSERT_EQ(handshake.status, Status::Done) << handshake.error;
    // Confirms the negotiated suite is exactly the one forced.
    EXPECT_STREQ(SSL_get_cipher_name(peer.client()), suite.name);

    const auto down = random_bytes(40 * 1024 + 5, 3);
    EXPECT_EQ(peer.server_to_client(session, down), down);
    const auto up = random_bytes(20 * 1000 + 9, 4);
    EXPECT_EQ(peer.client_to_server(session, up), up);
  }
}

TEST(TlsSession, PendingReportsBytesHeldInsideTheSession) {
  TlsPeer peer(ClientOptions{&pki().ca});
  TlsSession session = session_for(server_config(pki().server), peer);
  ASSERT_EQ(peer.handshake(session).status, Status::Done);
  const auto record = random_bytes(8000, 3);
  // 8000 bytes fit in one TLS record, so a single socket read brings the whole record to the
  // server.
  ASSERT_EQ(SSL_write(peer.client(), record.data(), static_cast<int>(record.size())), 8000);

  std::vector<std::uint8_t> received;
  std::uint8_t small[1000];
  ASSERT_TRUE(testing::wait_for(peer.server_fd(), POLLIN, 5000));
  // The 1000-byte buffer takes only part of the decrypted record; the rest stays inside the
  // session.
  TlsIo r = session.read(small);
  ASSERT_EQ(r.status, Status::Done);
  received.insert(received.end(), small, small + r.bytes);
  // The rest of the record is already decrypted: nothing more comes from the socket,
  // so a loop must not wait for readability here.
  EXPECT_TRUE(session.pending());
  // The first read already drained the socket, so a loop that polled here would stall.
  EXPECT_FALSE(testing::wait_for(peer.server_fd(), POLLIN, 0));
  while (session.pending()) {
    r = session.read(small);
    ASSERT_EQ(r.status, Status::Done);
    received.insert(received.end(), small, small + r.bytes);
  }
  EXPECT_EQ(received, record);
  // Once everything is read, the next read wants more from the socket.
  EXPECT_EQ(session.read(small).status, Status::WantRead);
}

TEST(TlsSession, RecordsTheSocketCannotTakeYetAreKeptAndCountedOnceSent) {
  TlsPeer peer(ClientOptions{&pki().ca});
  TlsSession session = session_for(server_config(pki().server), peer);
  ASSERT_EQ(peer.handshake(session).status, Status::Done);
  const int small = 4096;
  // A small send buffer makes the 64 KiB write fill the socket and return WantWrite part way
  // through.
  ASSERT_EQ(::setsockopt(peer.server_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  const auto bytes = random_bytes(64 * 1024, 4);
  ASSERT_EQ(session.write(bytes).status, Status::WantWrite);
  // Offered again with more behind them: the call that sends the last of their records
  // counts exactly them, and nothing is encrypted twice.
  auto offered = bytes;
  // 100 extra bytes of 0xAB follow the original data; the Done result must count only the first
  // write's bytes.
  offered.resize(bytes.size() + 100, 0xAB);
  std::vector<std::uint8_t> received(bytes.size());
  std::size_t have = 0;
  TlsIo w;
  // Each retry drains what the client can read, making room in the socket; the loop bound keeps a
  // failure from spinning forever.
  for (int i = 0; i < 10000 && (w = session.write(offered)).status == Status::WantWrite; ++i) {
    const int n = SSL_read(peer.client(), received.data() + have, static_cast<int>(received.size() - have));
    if (n > 0) have += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(w.status, Status::Done);
  // The count is 65536, the size of the first offer, not the 65636 offered now.
  EXPECT_EQ(w.bytes, bytes.size());
  // Collects the rest of the data still in flight after the final write.
  while (have < received.size() && testing::wait_for(peer.client_fd(), POLLIN, 5000)) {
    const int n = SSL_read(peer.client(), received.data() + have, static_cast<int>(received.size() - have));
    if (n > 0) have += static_cast<std::size_t>(n);
  }
  // Equality shows the data arrived once and in order.
  EXPECT_EQ(received, bytes);
}

TEST(TlsSession, PartOfARecordIsNotPending) {
  TlsPeer peer(ClientOptions{&pki().ca});
  TlsSession session = session_for(server_config(pki().server), peer);
  ASSERT_EQ(peer.handshake(session).status, Status::Done);
  const auto record = random_bytes(8000, 5);
  ASSERT_EQ(SSL_write(peer.client(), record.data(), static_cast<int>(record.size())), 8000);
  // The record's bytes are taken off the server's socket and given back in two halves.
  std::vector<std::uint8_t> wire(16 * 1024);
  ASSERT_TRUE(testing::wait_for(peer.server_fd(), POLLIN, 5000));
  // recv takes the record off the socket before the session sees it; more than 8000 bytes means
  // the whole record with its TLS overhead.
  const ssize_t n = ::recv(peer.server_fd(), wire.data(), wire.size(), 0);
  ASSERT_GT(n, 8000);
  wire.resize(static_cast<std::size_t>(n));
  const std::size_t half = wire.size() / 2;
  // Sending the first half through the client socket leaves half a record on the server's socket.
  ASSERT_EQ(::send(peer.client_fd(), wire.data(), half, 0), static_cast<ssize_t>(half));
  ASSERT_TRUE(testing::wait_for(peer.server_fd(), POLLIN, 5000));

  std::vector<std::uint8_t> received(record.size());
  // Half a record decrypts to nothing, so the read wants more from the socket.
  EXPECT_EQ(session.read(received).status, Status::WantRead);
  // Held bytes that make no record yet: the socket must be waited for, not read again.
  EXPECT_FALSE(session.pending());

  ASSERT_EQ(::send(peer.client_fd(), wire.data() + half, wire.size() - half, 0),
            static_cast<ssize_t>(wire.size() - half));
  ASSERT_TRUE(testing::wait_for(peer.server_fd(), POLLIN, 5000));
  const TlsIo r = session.read(received);
  ASSERT_EQ(r.status, Status::Done);
  // The completed record yields all 8000 bytes in one read.
  EXPECT_EQ(r.bytes, record.size());
  EXPECT_EQ(received, record);
}

TEST(TlsSession, CloseNotifyBothWays) {
  TlsPeer peer(ClientOptions{&pki().ca});
  TlsSession session = session_for(server_config(pki().server), peer);
  ASSERT_EQ(peer.handshake(session).status, Status::Done);

  // The server's close_notify goes out at once; Done here doesn't wait for the client's reply.
  EXPECT_EQ(session.shutdown().status, Status::Done);
  std::uint8_t byte = 0;
  ASSERT_TRUE(testing::wait_for(peer.client_fd(), POLLIN, 5000));
  // SSL_read returns 0 with SSL_ERROR_ZERO_RETURN: the client saw a clean close.
  EXPECT_EQ(SSL_read(peer.client(), &byte, 1), 0);
  EXPECT_EQ(SSL_get_error(peer.client(), 0), SSL_ERROR_ZERO_RETURN);

  SSL_shutdown(peer.client());
  ASSERT_TRUE(testing::wait_for(peer.server_fd(), POLLIN, 5000));
  // The client's close_notify makes the server's read report Closed.
  EXPECT_EQ(session.read(std::span(&byte, 1)).status, Status::Closed);
}

TEST(TlsSession, PeerGoneWithoutCloseNotifyIsEndOfStream) {
  TlsPeer peer(ClientOptions{&pki().ca});
  TlsSession session = session_for(server_config(pki().server), peer);
  ASSERT_EQ(peer.handshake(session).status, Status::Done);
  ::shutdown(peer.client_fd(), SHUT_WR);
  std::uint8_t byte = 0;
  ASSERT_TRUE(testing::wait_for(peer.server_fd(), POLLIN, 5000));
  // A plain EOF with no close_notify is also reported as Closed, not Failed.
  EXPECT_EQ(session.read(std::span(&byte, 1)).status, Status::Closed);
}

TEST(TlsSession, ClientGoneBeforeAnyHelloIsHandshakeEof) {
  // Covers both a fully closed client socket and one that has only stopped writing.
  for (const bool half_close : {false, true}) {
    TlsPeer peer(ClientOptions{});
    TlsSession session = session_for(server_config(pki().server), peer);
    // Nothing has been sent yet, so the server waits for the hello.
    EXPECT_EQ(session.handshake().status, Status::WantRead);
    if (half_close) {
      ::shutdown(peer.client_fd(), SHUT_WR);
    } else {
      peer.close_client();
    }
    const TlsIo result = session.handshake();
    EXPECT_EQ(result.status, Status::Failed);
    EXPECT_EQ(result.error, "tls handshake eof");
    // A failed session stays failed; the peer ended it, not the server.
    EXPECT_EQ(session.handshake().error, "tls handshake eof");
    // refusal stays empty; it is set only when the server itself ends the session, as in the
    // renegotiation test below.
    EXPECT_EQ(session.refusal(), std::nullopt);
  }
}

TEST(TlsSession, GarbageInsteadOfClientHelloFails) {
  // Four inputs that are not a valid ClientHello: HTTP text, two short byte sequences and 64 zero
  // bytes. Each must fail with a real error rather than the EOF text.
  const std::vector<std::string> garbage = {
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      std::string("\x16\x03\x01\xff\xff", 5) + std::string(200, 'A'),
      std::string("\x15\x03\x03\x00\x02\x02\x28", 7),
      std::string(64, '\0'),
  };
  for (const std::string& bytes : garbage) {
    TlsPeer peer(ClientOptions{});
    TlsSession session = session_for(server_config(pki().server), peer);
    ASSERT_EQ(::send(peer.client_fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const TlsIo result = session.handshake();
    EXPECT_EQ(result.status, Status::Failed) << bytes;
    EXPECT_FALSE(result.error.empty());
    EXPECT_NE(result.error, "tls handshake eof") << result.error;
  }
}

TEST(TlsSession, StalledHandshakeKeepsWaitingForTheSocket) {
  // The client's hello, of which only a part is ever sent.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(ctx);
  // Memory BIOs let the client produce its hello without a socket; SSL_do_handshake returns
  // negative because it then waits for a reply.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_set_connect_state(client);
  ASSERT_LT(SSL_do_handshake(client), 0);
  char* hello = nullptr;
  const long hello_length = BIO_get_mem_data(out, &hello);
  ASSERT_GT(hello_length, 100);

  TlsPeer peer(ClientOptions{});
  TlsSession session = session_for(server_config(pki().server), peer);
  // Only 60 bytes of a hello longer than 100 are sent, so the server can never complete it.
  ASSERT_EQ(::send(peer.client_fd(), hello, 60, 0), 60);
  EXPECT_EQ(session.handshake().status, Status::WantRead);
  // Nothing more arrives within 100 ms, and a second handshake call still wants to read rather
  // than failing.
  EXPECT_FALSE(testing::wait_for(peer.server_fd(), POLLIN, 100));
  EXPECT_EQ(session.handshake().status, Status::WantRead);
  EXPECT_FALSE(session.handshake_done());
  SSL_free(client);
  SSL_CTX_free(ctx);
}

TEST(TlsSession, RenegotiationEndsTheSession) {
  // Capped at TLS 1.2, since TLS 1.3 has no renegotiation.
  TlsPeer peer(ClientOptions{&pki().ca, nullptr, TLS1_2_VERSION});
  TlsSession session = session_for(server_config(pki().server), peer);
  ASSERT_EQ(peer.handshake(session).status, Status::Done);
  ASSERT_EQ(SSL_version(peer.client()), TLS1_2_VERSION);
  EXPECT_EQ(session.refusal(), std::nullopt);
  // SSL_renegotiate only schedules the renegotiation; the next SSL_do_handshake sends the hello.
  ASSERT_EQ(SSL_renegotiate(peer.client()), 1);
  SSL_do_handshake(peer.client());  // sends the new hello

  ASSERT_TRUE(testing::wait_for(peer.server_fd(), POLLIN, 5000));
  std::uint8_t buffer[64];
  const TlsIo result = session.read(buffer);
  EXPECT_EQ(result.status, Status::Failed);
  EXPECT_EQ(result.error, "tls renegotiation refused");
  EXPECT_EQ(session.refusal(), "tls renegotiation refused");
  // After the refusal, writes fail too, so the session is unusable in both directions.
  EXPECT_EQ(session.write(std::span<const std::uint8_t>(buffer, 1)).status, Status::Failed);
}

TEST(TlsSession, OlderProtocolsAreRefused) {
  // TLS 1.1 is refused, so the server's handshake fails with OpenSSL's protocol error.
  TlsPeer peer(ClientOptions{&pki().ca, nullptr, TLS1_1_VERSION});
  TlsSession session = session_for(server_config(pki().server), peer);
  const TlsIo result = peer.handshake(session);
  EXPECT_EQ(result.status, Status::Failed);
  EXPECT_EQ(result.error, "SSL routines: unsupported protocol");
}

TEST(TlsSessionMtls, ClientCertificateGivesItsSubject) {
  TlsPeer peer(ClientOptions{&pki().ca, &pki().client});
  // The server asks for client certificates and verifies them against the same CA that issued
  // client.
  TlsSession session = session_for(server_config(pki().server, &pki().ca), peer);
  const TlsIo result = peer.handshake(session);
  ASSERT_EQ(result.status, Status::Done) << result.error;

  const auto certificates = session.peer_certificates();
  // The client's library sends its certificate with the CA it found in its own store.
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0], pki().client.cert_der());
  EXPECT_EQ(certificates[1], pki().ca.cert_der());
  const auto subject = extract_mtls_subject(session);
  ASSERT_TRUE(subject);
  EXPECT_EQ(subject->name, mtls_subject_of(pki().client.cert_der())->name);
  // Length 69, that is 5 plus 64, matching the name mtls_subject_of derives from the client's DER.
  EXPECT_EQ(subject->name.size(), 5u + 64u);
  EXPECT_TRUE(subject->groups.empty());
  const auto data = random_bytes(20000, 4);
  EXPECT_EQ(peer.client_to_server(session, data), data);

  // The mtls mode admits the certificate's subject, and access lists name it exactly.
  SecurityConfig security;
  // In mtls mode, authentication takes its identity from the subject passed in.
  security.auth_mode = "mtls";
  // Chat's entry lists the subject in its first set and leaves the second empty; the checks below
  // show this grants Read but not Write.
  security.topic_acls.emplace("Chat", AclEntry{{subject->name}, {}});
  const auto ctx = build_ctx(security);
  ASSERT_TRUE(ctx);
  const auto admitted = authenticate_ws(*ctx, {}, &*subject, 0);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->name, subject->name);
  EXPECT_TRUE(ctx->acl->check(*admitted, Operation::Read, "Chat"));
  EXPECT_FALSE(ctx->acl->check(*admitted, Operation::Write, "Chat"));
  // Without a subject, the same context rejects the connection.
  EXPECT_EQ(authenticate_ws(*ctx, {}, nullptr, 0).error().to_string(),
            "credentials rejected: mTLS expected client cert");
}

TEST(TlsSessionMtls, WithoutATrustedCertificateTheHandshakeFails) {
  struct Case {
    const char* label;
    const Credential* certificate;
    std::string expected;
  };
  // Both cases fail on the server during the handshake, one for a missing certificate and one for
  // an untrusted issuer, and neither leaves a subject.
  const std::vector<Case> cases = {
      {"no certificate", nullptr, "SSL routines: peer did not return a certificate"},
      {"another CA's certificate", &pki().stranger, "SSL routines: certificate verify failed"},
  };
  for (const Case& c : cases) {
    TlsPeer peer(ClientOptions{&pki().ca, c.certificate});
    TlsSession session = session_for(server_config(pki().server, &pki().ca), peer);
    const TlsIo result = peer.handshake(session);
    EXPECT_EQ(result.status, Status::Failed) << c.label;
    EXPECT_EQ(result.error, c.expected) << c.label;
    EXPECT_FALSE(extract_mtls_subject(session)) << c.label;
  }
}

TEST(TlsSession, HandshakeTimeoutTextIsTheSocketTimeout) {
  // The expected text is the OS message for EAGAIN, error 11 on Linux, which a socket read timeout
  // produces.
  EXPECT_EQ(tls_handshake_timeout_text(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(kTlsHandshakeLimit, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelvane::access
