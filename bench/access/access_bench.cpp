// Per-connection authentication cost and the per-sample ACL check of the sender threads.
#include <benchmark/benchmark.h>

#include <string>

#include "access/acl.hpp"
#include "access/auth.hpp"
#include "access/headers.hpp"
#include "test_keys.hpp"

namespace {

using namespace kelvane::access;

// A fixed Unix-seconds "now" handed to every validate call; the JWT below expires at 1900000000,
// which is after it, so its expiry check passes on every iteration.
constexpr std::int64_t kNow = 1'800'000'000;

// The benchmark argument sets the bearer table's size, 1 or 16 tokens, while the header always
// names token 0, so the two runs differ only in table size.
void BM_BearerValidate(benchmark::State& state) {
  AuthMode::Bearer bearer;
  for (int i = 0; i < state.range(0); ++i) {
    bearer.tokens.emplace("token-" + std::to_string(i) + "-0123456789abcdef", AuthSubject::named("svc"));
  }
  const AuthMode mode{bearer};
  const std::string header = "Bearer token-0-0123456789abcdef";
  for (auto _ : state) {
    // Only the Authorization value is filled in; the other AuthInput fields stay empty or null,
    // and the whole check runs again on every iteration.
    auto result = mode.validate(AuthInput{std::string_view(header), {}, nullptr, {}}, kNow);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BearerValidate)->Arg(1)->Arg(16);

void BM_JwtValidate(benchmark::State& state) {
  // The argument, 2048 or 4096, goes to TestKey, so the two runs differ only in the key that signs
  // and verifies.
  const kelvane::access::testing::TestKey key(static_cast<int>(state.range(0)));
  // The key is decoded from its DER SubjectPublicKeyInfo once, outside the timing; the mode
  // expects issuer "idp", which is the "iss" claim of the token signed below.
  const AuthMode mode{
      AuthMode::Jwt{{JwtPublicKey::from_der(key.spki_der()).value()}, std::string("idp"), std::nullopt, 0}};
  const std::string header =
      "Bearer " + kelvane::access::testing::make_jwt(
                      R"({"alg":"RS256","typ":"JWT"})",
                      R"({"sub":"alice","iss":"idp","groups":["ops","dev"],"exp":1900000000}")", key);
  for (auto _ : state) {
    auto result = mode.validate(AuthInput{std::string_view(header), {}, nullptr, {}}, kNow);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_JwtValidate)->Arg(2048)->Arg(4096);

void BM_ExtractAuthorization(benchmark::State& state) {
  // Authorization is the last header of a complete WebSocket upgrade request.
  const std::string request =
      "GET /topics/sensors HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Authorization: Bearer abcdef\r\n\r\n";
  for (auto _ : state) {
    auto value = extract_authorization_header(request);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ExtractAuthorization);

void BM_AclCheck(benchmark::State& state) {
  Acl acl;
  // Builds 100 entries, Topic0 to Topic99, all with the same lists.
  for (int i = 0; i < 100; ++i) {
    acl.entries.emplace("Topic" + std::to_string(i), AclEntry{{"alice", "bob", "*group:ops*"}, {"alice"}});
  }
  // carol is in neither list by name, so any grant to her can only come through the "*group:ops*"
  // entry and her groups.
  const AuthSubject subject{"carol", {"dev", "ops"}, {}};
  for (auto _ : state) {
    // Topic42 is one of the 100 entries, so the lookup finds an entry and the time covers both the
    // lookup and the evaluation of its lists.
    benchmark::DoNotOptimize(acl.check(subject, Operation::Read, "Topic42"));
  }
}
BENCHMARK(BM_AclCheck);

}  // namespace
