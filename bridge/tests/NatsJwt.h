// Test support for a nats-server in operator mode, made here because Debian
// ships no tool that makes NATS JWTs: Ed25519 identities (libcrypto) in their
// NKey text form, JWTs signed with the "ed25519-nkey" algorithm, users'
// credentials files, and a server configuration that trusts an operator and
// preloads its accounts. Tests only; needs a build with OpenSSL.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "NKey.h"

namespace tamberline::testing {

// An operator's, account's or user's key pair, fresh and random. Owns its keys;
// not thread-safe.
class NatsIdentity {
  public:
    // Throws std::runtime_error when libcrypto cannot make or read the pair.
    explicit NatsIdentity(nats_wire::NKeyRole role);

    const std::string& publicKey() const { return publicText; }  // "O...", "A...", "U..."
    std::string seed() const;                                    // "SO...", "SA...", "SU..."

    // A JWT of `claims` with "iat", "jti" and, unless they name another issuer,
    // "iss" (this identity's public key) added, signed by this identity. Throws std::runtime_error
    // when signing fails.
    std::string sign(nlohmann::json claims) const;

  private:
    nats_wire::NKeyRole role;
    nats_wire::NKeyBytes seedBytes{};
    std::string publicText;
};

// The claims of an operator (self-signed), an account signed by an operator, and a
// user signed by an account, with no limits, as signed JWTs.
std::string operatorJwt(const NatsIdentity& self);
std::string accountJwt(const NatsIdentity& account, const NatsIdentity& signer);
// `issuer` is the account the claims name; `signer` signs them (the same identity
// unless the test forges a JWT).
std::string userJwt(const NatsIdentity& user, const std::string& issuer,
                    const NatsIdentity& signer);

// The text of a user's credentials file: its JWT and its seed between the
// armour lines the NATS clients look for.
std::string credentialsText(const std::string& userJwt, const NatsIdentity& user);

// A server configuration in operator mode: the operator's JWT file, the memory
// resolver and the given accounts (public key, JWT) preloaded.
std::string operatorModeConfig(const std::string& operatorJwtFile,
                               const std::vector<std::pair<std::string, std::string>>& accounts);

// The part of a JWT after its last '.': the signature, base64url.
std::string jwtSignature(const std::string& jwt);

}  // namespace tamberline::testing
