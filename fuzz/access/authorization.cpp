// The client-credential path: raw upgrade request -> its credentials (Authorization
// header, bearer subprotocol offers, access_token parameter) -> bearer and JWT
// validation, plus JWTs whose fuzzed header and claims carry a valid signature (RS256
// and ES256).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/auth.hpp"
#include "access/headers.hpp"
#include "access/json_fields.hpp"
#include "access/jwt.hpp"
#include "access/upgrade_credentials.hpp"
#include "test_keys.hpp"

namespace {

using namespace kelvane::access;

constexpr std::int64_t kNow = 1'800'000'000;

const AuthMode& bearer_mode() {
  static const AuthMode mode{AuthMode::Bearer{{{"s3cret", AuthSubject::named("svc")}}}};
  return mode;
}

const AuthMode& jwt_mode() {
  static const AuthMode mode{
      AuthMode::Jwt{{JwtPublicKey::from_der(testing::signing_key().spki_der()).value(),
                     JwtPublicKey::from_der(testing::ec_signing_key().spki_der()).value()},
                    std::string("idp"),
                    std::string("bridge"),
                    30}};
  return mode;
}

// The text's lines as offered subprotocols; the first line is also the request target.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < 8) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void consume(const std::expected<AuthSubject, AuthError>& result) {
  // Touch the result so every field is read (and checked by the sanitizers).
  volatile std::size_t sink =
      result ? result->name.size() + result->groups.size() : result.error().to_string().size();
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::vector<std::string> lines = lines_of(text);
      const auto credentials = upgrade_credentials(
          text, lines, lines.empty() ? std::string_view() : std::string_view(lines.front()));
      (void)select_protocol(lines);
      if (!lines.empty()) (void)target_without_token(lines.front());
      if (!credentials) break;
      const AuthInput input{credentials->authorization, {}, nullptr, credentials->bearer_token};
      consume(bearer_mode().validate(input, kNow));
      consume(jwt_mode().validate(input, kNow));
      break;
    }
    case 1: {
      // header NUL claims, signed for real.
      const std::size_t nul = text.find('\0');
      const std::string_view header =
          nul == std::string_view::npos ? R"({"alg":"RS256"})" : text.substr(0, nul);
      const std::string_view claims = nul == std::string_view::npos ? text : text.substr(nul + 1);
      const auto& key = (claims.size() % 2 == 0) ? testing::signing_key() : testing::ec_signing_key();
      const std::string token = testing::make_jwt(header, claims, key);
      consume(jwt_mode().validate(AuthInput{{}, {}, nullptr, token}, kNow));
      break;
    }
    default: {
      volatile bool eq = json_field_eq(text, "alg", "RS256");
      (void)eq;
      (void)json_field(text, "exp");
      (void)json_array(text, "groups");
      break;
    }
  }
  return 0;
}
