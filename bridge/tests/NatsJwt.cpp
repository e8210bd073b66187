#include "NatsJwt.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace tamberline::testing {
namespace {

using nlohmann::json;
using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// base64url without padding, as JWTs are written.
std::string base64Url(const unsigned char* bytes, size_t size) {
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                       static_cast<int>(size));
    text.resize(static_cast<size_t>(length));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& ch : text) {
        ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    }
    return text;
}

std::string base64Url(const std::string& text) {
    return base64Url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

KeyPointer privateKey(const nats_wire::NKeyBytes& seed) {
    KeyPointer key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
        EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("libcrypto refused an Ed25519 seed");
    }
    return key;
}

// The claims' "jti": a hash of them, so that no two JWTs share one.
std::string claimsId(const std::string& claims) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(claims.data(), claims.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("libcrypto cannot hash");
    }
    return base64Url(digest, size);
}

json noLimits() {
    return {{"subs", -1}, {"data", -1}, {"payload", -1}};
}

}  // namespace

NatsIdentity::NatsIdentity(nats_wire::NKeyRole role) : role(role) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &made) != 1) {
        throw std::runtime_error("libcrypto cannot make an Ed25519 pair");
    }
    const KeyPointer key(made, EVP_PKEY_free);
    nats_wire::NKeyBytes publicBytes{};
    size_t seedSize = seedBytes.size();
    size_t publicSize = publicBytes.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seedBytes.data(), &seedSize) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), publicBytes.data(), &publicSize) != 1) {
        throw std::runtime_error("libcrypto cannot give an Ed25519 pair's bytes");
    }
    publicText = nats_wire::encodePublicKey(role, publicBytes);
}

std::string NatsIdentity::seed() const {
    return nats_wire::encodeSeed(role, seedBytes);
}

std::string NatsIdentity::sign(json claims) const {
    if (!claims.contains("iss")) {
        claims["iss"] = publicText;
    }
    claims["iat"] = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    claims["jti"] = "";
    claims["jti"] = claimsId(claims.dump());
    const std::string header = base64Url(json{{"typ", "JWT"}, {"alg", "ed25519-nkey"}}.dump());
    const std::string signedPart = header + "." + base64Url(claims.dump());

    const KeyPointer key = privateKey(seedBytes);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size()) != 1) {
        throw std::runtime_error("libcrypto cannot sign");
    }
    return signedPart + "." + base64Url(signature, size);
}

std::string operatorJwt(const NatsIdentity& self) {
    return self.sign({{"name", "test-operator"},
                      {"sub", self.publicKey()},
                      {"nats", {{"type", "operator"}, {"version", 2}}}});
}

std::string accountJwt(const NatsIdentity& account, const NatsIdentity& signer) {
    json limits = noLimits();
    limits.update(
        {{"imports", -1}, {"exports", -1}, {"wildcards", true}, {"conn", -1}, {"leaf", -1}});
    return signer.sign({{"name", "test-account"},
                        {"sub", account.publicKey()},
                        {"nats", {{"limits", limits}, {"type", "account"}, {"version", 2}}}});
}

std::string userJwt(const NatsIdentity& user, const std::string& issuer,
                    const NatsIdentity& signer) {
    json nats = noLimits();
    nats.update(
        {{"pub", json::object()}, {"sub", json::object()}, {"type", "user"}, {"version", 2}});
    return signer.sign(
        {{"iss", issuer}, {"name", "test-user"}, {"sub", user.publicKey()}, {"nats", nats}});
}

std::string credentialsText(const std::string& userJwt, const NatsIdentity& user) {
    return "-----BEGIN NATS USER JWT-----\n" + userJwt +
           "\n------END NATS USER JWT------\n\n"
           "************************* IMPORTANT *************************\n"
           "NKEY Seed printed below can be used to sign and prove identity.\n"
           "NKEYs are sensitive and should be treated as secrets.\n\n"
           "-----BEGIN USER NKEY SEED-----\n" +
           user.seed() +
           "\n------END USER NKEY SEED------\n\n"
           "*************************************************************\n";
}

std::string operatorModeConfig(const std::string& operatorJwtFile,
                               const std::vector<std::pair<std::string, std::string>>& accounts) {
    std::string config = "operator: \"" + operatorJwtFile + "\"\nresolver: MEMORY\n";
    config += "resolver_preload: {\n";
    for (const auto& [publicKey, jwt] : accounts) {
        config += "  " + publicKey + ": \"" + jwt + "\"\n";
    }
    return config + "}\n";
}

std::string jwtSignature(const std::string& jwt) {
    return jwt.substr(jwt.rfind('.') + 1);
}

}  // namespace tamberline::testing
