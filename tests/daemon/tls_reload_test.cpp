/*
 * Tests the thread that reloads a rotating TLS configuration when a shared reload flag is raised,
 * and that logs each outcome to standard error. Files makes a temporary directory with two
 * certificate pairs produced by openssl, and picks which pair cert.pem and key.pem hold.
 * StderrCapture points descriptor 2 at a file so the thread's log lines can be compared word for
 * word. The first test swaps the pair and raises the flag, expecting a success line and a new
 * current configuration. It then empties the key and expects a failure line while the old
 * configuration stays. The second test raises shutdown first and expects no reload to be taken.
 */
#include "daemon/tls_reload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kelvane::daemon {
namespace {

// A directory of two self-signed certificates and keys made with the openssl command line,
// and the cert.pem / key.pem the configuration reads, starting as the first pair.
class Files {
 public:
  // mkdtemp fills in the trailing XXXXXX in place, so the pattern string becomes the created
  // directory's name. A null return throws, which fails the test before any file exists.
  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-reload-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Each pass writes name-key.pem and name-cert.pem. -nodes leaves the P-256 key unencrypted, so
    // loading it needs no passphrase.
    for (const char* name : {"first", "second"}) {
      const std::string command =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
          "-subj /CN=localhost -keyout " +
          path(std::string(name) + "-key.pem") + " -out " + path(std::string(name) + "-cert.pem") +
          " 2>/dev/null";
      // openssl's own error output goes to /dev/null, so a missing or failing openssl shows up
      // only as this exception.
      if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    }
    // The configuration always reads cert.pem and key.pem, so the tests switch certificates by
    // copying a pair over those two files, never by changing paths.
    use("first");
  }
  ~Files() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void use(const std::string& pair) const {
    // overwrite_existing is needed because after the constructor's first call both target files
    // already exist.
    std::filesystem::copy_file(path(pair + "-cert.pem"), path("cert.pem"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(path(pair + "-key.pem"), path("key.pem"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void write(const std::string& name, const std::string& contents) const {
    // Truncating means writing an empty string leaves a zero-length file.
    std::ofstream(path(name), std::ios::trunc) << contents;
  }
  [[nodiscard]] access::TlsFiles tls_files() const {
    // Only the certificate and key paths are set; the third member stays empty.
    return {path("cert.pem"), path("key.pem"), std::nullopt};
  }

 private:
  std::string dir_;
};

// Standard error goes to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    // The saved duplicate of the original descriptor 2 lets the destructor put standard error
    // back. After dup2, the opened descriptor can be closed, because 2 now refers to the same
    // file.
    saved_ = ::dup(2);
    // O_TRUNC starts every capture empty, so the line counts cover this test only.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  [[nodiscard]] std::string text() const {
    // The file is opened afresh on each call, so each read sees whatever the reload thread has
    // written since the last one.
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (at most a few seconds, against a hung test) until `count` lines were written.
  [[nodiscard]] std::string wait_for_lines(std::size_t count) const {
    // The loop polls every 20 ms. On timeout it returns what is there, so the assertion reports
    // the partial text instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string t = text();
    while (static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) < count &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      t = text();
    }
    return t;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(TlsReloadThread, ReloadsOnTheFlagAndLogsTheOutcome) {
  const Files files;
  auto tls = access::RotatingTlsConfig::load(files.tls_files());
  ASSERT_TRUE(tls);
  // Kept so later current() results show whether a reload replaced the configuration.
  const auto initial = (*tls)->current();
  const SharedFlag shutdown = make_flag(false);
  const SharedFlag reload = make_flag(false);
  StderrCapture log(files.path("stderr"));
  auto thread = TlsReloadThread::start(*tls, shutdown, reload);
  ASSERT_TRUE(thread);

  files.use("second");
  reload->store(true);
  EXPECT_EQ(log.wait_for_lines(1), "[kelvane-ws-bridged] SIGHUP TLS-cert reloaded\n");
  // The thread lowers the flag once it has taken the reload request.
  EXPECT_FALSE(reload->load());
  const auto reloaded = (*tls)->current();
  EXPECT_NE(reloaded, initial);

  // An empty key makes the next reload fail. The expected message shows that the second pair's
  // configuration is kept.
  files.write("key.pem", "");
  reload->store(true);
  EXPECT_EQ(log.wait_for_lines(2),
            "[kelvane-ws-bridged] SIGHUP TLS-cert reloaded\n"
            "[kelvane-ws-bridged] SIGHUP TLS-cert reload FAILED: PEM had no PKCS#8 / RSA / EC private key "
            "(keeping old cert)\n");
  EXPECT_EQ((*tls)->current(), reloaded);

  // Stopping does not wait for the period to run out, and nothing more was logged.
  thread->stop();
  // Calling stop a second time must be harmless.
  thread->stop();
  const std::string text = log.text();
  // Exactly two lines means nothing was logged after the failed reload, including during stop.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(TlsReloadThread, EndsWhenTheShutdownFlagIsRaised) {
  const Files files;
  auto tls = access::RotatingTlsConfig::load(files.tls_files());
  ASSERT_TRUE(tls);
  const SharedFlag shutdown = make_flag(false);
  const SharedFlag reload = make_flag(false);
  StderrCapture log(files.path("stderr"));
  auto thread = TlsReloadThread::start(*tls, shutdown, reload);
  ASSERT_TRUE(thread);
  raise_flag(shutdown);
  // Long enough for the thread to have seen the flag; it must then take no more reloads.
  std::this_thread::sleep_for(3 * kTlsReloadPeriod);
  reload->store(true);
  std::this_thread::sleep_for(3 * kTlsReloadPeriod);
  // The flag stays raised because no thread consumes it after shutdown.
  EXPECT_TRUE(reload->load());
  thread->stop();
  // Not even a success or failure line may appear once shutdown was seen.
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace kelvane::daemon
