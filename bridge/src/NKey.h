// NKeys in their text form: base32 (RFC 4648 alphabet, no padding) of a
// prefix, the 32 key bytes and a CRC-16 (XMODEM, little-endian). The bridge reads
// a user's seed ("SU...") and derives the public key ("U...") the server knows
// the user by; the client signs the server's challenge with the seed itself.
// Pure functions, safe from any thread; internal to the bridge library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamberline::nats_wire {

using NKeyBytes = std::array<uint8_t, 32>;

// Whose key it is; the value is the prefix byte that gives the text its first
// letter (operator 'O', account 'A', user 'U').
enum class NKeyRole : uint8_t { Operator = 14 << 3, Account = 0 << 3, User = 20 << 3 };

// The text forms of a raw Ed25519 public key ("O...", "A...", "U...") and of a
// raw seed ("SO...", "SA...", "SU...").
std::string encodePublicKey(NKeyRole role, const NKeyBytes& publicKey);
std::string encodeSeed(NKeyRole role, const NKeyBytes& seed);
std::string encodeUserSeed(const NKeyBytes& seed);
std::string encodeUserPublicKey(const NKeyBytes& publicKey);

// The public key of a user seed. Throws std::invalid_argument for text that is
// not a user seed (the message never holds the text), and std::runtime_error
// when this build cannot derive keys.
std::string userPublicKeyFromSeed(std::string_view seed);

// The first user seed in a file (a bare seed, or a seed among other lines).
// Throws std::runtime_error naming the file when it cannot be read or holds none.
std::string readUserSeedFile(const std::string& path);

// False when the bridge was built without a library that derives Ed25519 keys.
bool canDeriveNKeys();

}  // namespace tamberline::nats_wire
