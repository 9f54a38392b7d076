// The encrypted stream of a connection facing an OpenSSL client over a socket pair: what
// the connection writes as many small frames leaves as a few full records, and all of it
// arrives in order, also when the socket takes it only bit by bit; a read takes all the
// records that came, not one.
#include "bridge/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "access/pem_files.hpp"
#include "access/test_certs.hpp"

namespace kelvane::bridge {
namespace {

constexpr int kPollMs = 20;
constexpr auto kGiveUpAfter = std::chrono::seconds(10);
// A notify of 1 KiB with its frame header, and a flush's worth of them.
constexpr std::size_t kFrameBytes = 1100;
constexpr std::size_t kFrames = 64;
constexpr int kApplicationData = 23;

access::SharedTlsConfig server_config() {
  static const access::testing::Credential ca = access::testing::make_ca("ca");
  static const access::testing::Credential server = access::testing::make_leaf(ca, "localhost");
  const std::string pem = server.key_pkcs8_pem();
  const auto key = access::parse_private_key(
      std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()), "key");
  if (!key) return nullptr;
  const std::vector<access::CertificateDer> chain{server.cert_der()};
  auto config = access::make_server_config(chain, *key);
  return config ? *config : nullptr;
}

// Application-data records the client received, told apart from the session tickets
// that travel in records of the same outer type.
void count_records(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 &&
      *static_cast<const std::uint8_t*>(buf) == kApplicationData) {
    ++*static_cast<int*>(arg);
  }
}

class TlsStreamPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    client_fd_.reset(fds[1]);
    const auto config = server_config();
    ASSERT_TRUE(config);
    auto stream = TlsStream::accept(*config, UniqueFd(fds[0]));
    ASSERT_TRUE(stream) << stream.error();
    server_ = std::move(*stream);
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    client_.reset(SSL_new(client_ctx_.get()));
    SSL_set_fd(client_.get(), client_fd_.get());
    SSL_set_connect_state(client_.get());
    SSL_set_msg_callback(client_.get(), count_records);
    SSL_set_msg_callback_arg(client_.get(), &records_);

    const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
    bool server_done = false;
    bool client_done = false;
    while (!(server_done && client_done) && std::chrono::steady_clock::now() < give_up) {
      if (!server_done) {
        const access::TlsIo step = server_->handshake();
        ASSERT_NE(step.status, access::TlsIo::Status::Failed) << step.error;
        server_done = step.status == access::TlsIo::Status::Done;
      }
      if (!client_done) client_done = SSL_do_handshake(client_.get()) == 1;
      pollfd fds_ready[2] = {{server_->fd(), POLLIN, 0}, {client_fd_.get(), POLLIN, 0}};
      ::poll(fds_ready, 2, kPollMs);
    }
    ASSERT_TRUE(server_done && client_done);
  }

  // Writes the pieces through the stream as a connection does (what was written leaves
  // the front; the rest is offered again) while the client reads; what the client read.
  std::vector<std::uint8_t> send_through(const std::vector<std::vector<std::uint8_t>>& frames,
                                         std::size_t total) {
    std::vector<std::uint8_t> received;
    std::size_t frame = 0;
    std::size_t offset = 0;  // into frames[frame]
    std::uint8_t buffer[4096];
    const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
    while (received.size() < total && std::chrono::steady_clock::now() < give_up) {
      if (frame < frames.size()) {
        std::vector<iovec> pieces;
        for (std::size_t i = frame; i < frames.size(); ++i) {
          const std::size_t skip = i == frame ? offset : 0;
          pieces.push_back(
              iovec{const_cast<std::uint8_t*>(frames[i].data()) + skip, frames[i].size() - skip});
        }
        const io::IoResult written = server_->write(pieces);
        EXPECT_NE(written.status, io::IoResult::Status::Failed);
        if (written.status == io::IoResult::Status::Failed) break;
        for (std::size_t left = written.status == io::IoResult::Status::Done ? written.bytes : 0; left > 0;) {
          const std::size_t take = std::min(left, frames[frame].size() - offset);
          left -= take;
          offset += take;
          if (offset == frames[frame].size()) {
            ++frame;
            offset = 0;
          }
        }
      }
      const int n = SSL_read(client_.get(), buffer, sizeof buffer);
      if (n > 0) {
        received.insert(received.end(), buffer, buffer + n);
        continue;
      }
      pollfd fds_ready[2] = {{server_->fd(), POLLOUT, 0}, {client_fd_.get(), POLLIN, 0}};
      ::poll(fds_ready, 2, kPollMs);
    }
    return received;
  }

  // What the client reads until it has `count` bytes (fewer when nothing more comes).
  std::vector<std::uint8_t> receive(std::size_t count) {
    std::vector<std::uint8_t> received;
    std::uint8_t buffer[4096];
    const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
    while (received.size() < count && std::chrono::steady_clock::now() < give_up) {
      const int n = SSL_read(client_.get(), buffer, sizeof buffer);
      if (n > 0) {
        received.insert(received.end(), buffer, buffer + n);
        continue;
      }
      pollfd readable{client_fd_.get(), POLLIN, 0};
      ::poll(&readable, 1, kPollMs);
    }
    return received;
  }

  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  UniqueFd client_fd_;
  std::unique_ptr<TlsStream> server_;
  std::unique_ptr<SSL_CTX, CtxFree> client_ctx_;
  std::unique_ptr<SSL, SslFree> client_;
  int records_ = 0;
};

std::vector<std::vector<std::uint8_t>> numbered_frames(std::size_t count, std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> frames(count, std::vector<std::uint8_t>(bytes));
  for (std::size_t i = 0; i < count; ++i) {
    std::iota(frames[i].begin(), frames[i].end(), static_cast<std::uint8_t>(i));
  }
  return frames;
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<std::uint8_t> all;
  for (const auto& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

TEST_F(TlsStreamPair, SmallFramesLeaveAsFullRecords) {
  const auto frames = numbered_frames(kFrames, kFrameBytes);
  const auto all = joined(frames);
  EXPECT_EQ(send_through(frames, all.size()), all);
  // 70 400 bytes fill five records of at most 16 KiB, where a record per frame made 64.
  EXPECT_LE(records_, 6);
  EXPECT_GE(records_, 5);
}

TEST_F(TlsStreamPair, OneWriteTakesFourRecordsOrABatchAtMostOneRecordLonger) {
  constexpr std::size_t kFourRecords = std::size_t{64} << 10;
  constexpr std::size_t kFiveRecords = std::size_t{80} << 10;
  struct Case {
    std::size_t frames;
    std::size_t frame_bytes;
    std::size_t taken;
  };
  const Case cases[] = {
      {kFrames, kFrameBytes, kFrames * kFrameBytes},  // 70 400: whole, no small last record alone
      {1, kFiveRecords, kFiveRecords},
      {1, kFiveRecords + 1, kFourRecords},
      {kFrames, 2000, kFourRecords},  // 128 000
      {3, 1000, 3000},
  };
  // Room for every case at once: what a write took is on the socket when it returns.
  const int large = 1 << 20;
  ASSERT_EQ(::setsockopt(server_->fd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames of " << c.frame_bytes << " bytes");
    const auto frames = numbered_frames(c.frames, c.frame_bytes);
    std::vector<iovec> pieces;
    for (const auto& frame : frames)
      pieces.push_back(iovec{const_cast<std::uint8_t*>(frame.data()), frame.size()});
    const io::IoResult written = server_->write(pieces);
    ASSERT_EQ(written.status, io::IoResult::Status::Done);
    EXPECT_EQ(written.bytes, c.taken);
    const auto all = joined(frames);
    EXPECT_EQ(receive(written.bytes), std::vector<std::uint8_t>(all.begin(), all.begin() + written.bytes));
  }
}

TEST_F(TlsStreamPair, WritesTheSocketTakesBitByBitArriveWhole) {
  // A small send buffer: most writes leave records behind for the next call.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(server_->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const auto frames = numbered_frames(4 * kFrames, kFrameBytes);
  const auto all = joined(frames);
  EXPECT_EQ(send_through(frames, all.size()), all);
}

TEST_F(TlsStreamPair, OneReadTakesEveryRecordThatCame) {
  // A client's small frames, each in a record of its own.
  constexpr int kRecords = 8;
  constexpr std::size_t kRecordBytes = 500;
  const auto frames = numbered_frames(kRecords, kRecordBytes);
  for (const auto& frame : frames) {
    ASSERT_EQ(SSL_write(client_.get(), frame.data(), static_cast<int>(frame.size())),
              static_cast<int>(kRecordBytes));
  }
  pollfd readable{server_->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  std::vector<std::uint8_t> buffer(kRecords * kRecordBytes + 100);
  const io::IoResult read = server_->read(buffer);
  ASSERT_EQ(read.status, io::IoResult::Status::Done);
  ASSERT_EQ(read.bytes, kRecords * kRecordBytes);
  buffer.resize(read.bytes);
  EXPECT_EQ(buffer, joined(frames));
  EXPECT_EQ(server_->read(buffer).status, io::IoResult::Status::WouldBlock);
}

}  // namespace
}  // namespace kelvane::bridge
