/*
 * Turns 32-byte NKey seeds and public keys into checksummed base32 text, and a user seed's text
 * into the matching public key. Encoding puts the role's prefix before the key bytes, then appends
 * a CRC and spells the result in base32. Decoding undoes the base32 and checks length, prefix and
 * CRC before the raw seed is handed to OpenSSL. Reading a seed file only finds the text, which is
 * checked when the public key is derived from it. No call leaves state behind for another.
 */
#include "NKey.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#ifdef TAMBERLINE_NATS_NKEYS
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace tamberline::nats_wire {
namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Shifted by 3 because a base32 letter takes the top five bits of the first byte: 160 >> 3 is 20,
// the index of 'U'.
constexpr uint8_t kUserPrefix = 20 << 3;      // 'U' as the text's first letter
constexpr uint8_t kSeedPrefix = 18 << 3;      // 'S'
constexpr size_t kEncodedBytes = 2 + 32 + 2;  // a seed's two prefix bytes, key, CRC

// Works from the top bit down, starting at 0. The single byte 0x01 enters as 0x0100, reaches
// 0x8000 after seven shifts, and the eighth gives 0x1021.
uint16_t crc16(const uint8_t* bytes, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::string base32(const std::vector<uint8_t>& bytes) {
    std::string text;
    uint32_t buffer = 0;
    int bits = 0;
    for (const uint8_t byte : bytes) {
        // Old bits may run off the top of the buffer: only the low `bits` bits, at most 12, are
        // still to be written.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            text += kBase32[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) {
        // The leftover bits are padded with zeros on the right. A seed's 36 bytes are 288 bits: 57
        // letters and 3 bits over, so 58 letters.
        text += kBase32[(buffer << (5 - bits)) & 31];
    }
    return text;
}

bool fromBase32(std::string_view text, std::vector<uint8_t>& bytes) {
    uint32_t buffer = 0;
    int bits = 0;
    for (const char ch : text) {
        // The length of 32 keeps the array's closing NUL out of the search, so a NUL in the text
        // is refused like lowercase or '='.
        const char* found = std::char_traits<char>::find(kBase32, 32, ch);
        if (found == nullptr) {
            return false;
        }
        buffer = (buffer << 5) | static_cast<uint32_t>(found - kBase32);
        bits += 5;
        if (bits >= 8) {
            bytes.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    return true;
}

std::string encode(std::vector<uint8_t> bytes) {
    const uint16_t crc = crc16(bytes.data(), bytes.size());
    // Low byte first, the order in which decodeUserSeed reads it back.
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return base32(bytes);
}

// The raw seed of a user seed's text; false for anything else.
bool decodeUserSeed(std::string_view seed, NKeyBytes& raw) {
    std::vector<uint8_t> bytes;
    // The size check must come before the fixed indexes below, which reach up to bytes[35].
    if (!fromBase32(seed, bytes) || bytes.size() != kEncodedBytes) {
        return false;
    }
    const uint16_t crc = static_cast<uint16_t>(bytes[34] | (bytes[35] << 8));
    // The role is split over two bytes: its top three bits end the first, its low five start the
    // second.
    const bool isUserSeed = (bytes[0] & 0xF8) == kSeedPrefix &&
                            ((bytes[0] & 7) << 5 | (bytes[1] & 0xF8) >> 3) == kUserPrefix;
    if (!isUserSeed || crc16(bytes.data(), 34) != crc) {
        return false;
    }
    std::copy(bytes.begin() + 2, bytes.begin() + 34, raw.begin());
    std::fill(bytes.begin(), bytes.end(), 0);
    return true;
}

}  // namespace

std::string encodeSeed(NKeyRole role, const NKeyBytes& seed) {
    const auto prefix = static_cast<uint8_t>(role);
    // For a user, 144 | 160 >> 5 gives 149 and the second byte is 0; their leading bits 10010
    // 10100 spell "SU".
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(kSeedPrefix | prefix >> 5),
                                  static_cast<uint8_t>((prefix & 31) << 3)};
    bytes.insert(bytes.end(), seed.begin(), seed.end());
    return encode(std::move(bytes));
}

std::string encodePublicKey(NKeyRole role, const NKeyBytes& publicKey) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(role)};
    bytes.insert(bytes.end(), publicKey.begin(), publicKey.end());
    return encode(std::move(bytes));
}

std::string encodeUserSeed(const NKeyBytes& seed) {
    return encodeSeed(NKeyRole::User, seed);
}

std::string encodeUserPublicKey(const NKeyBytes& publicKey) {
    return encodePublicKey(NKeyRole::User, publicKey);
}

bool canDeriveNKeys() {
#ifdef TAMBERLINE_NATS_NKEYS
    return true;
#else
    return false;
#endif
}

std::string userPublicKeyFromSeed(std::string_view seed) {
    NKeyBytes raw{};
    // Checked ahead of the build switch, so malformed text gives std::invalid_argument in every
    // build.
    if (!decodeUserSeed(seed, raw)) {
        throw std::invalid_argument("not a user NKey seed (expected text starting with SU)");
    }
#ifdef TAMBERLINE_NATS_NKEYS
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    OPENSSL_cleanse(raw.data(), raw.size());
    NKeyBytes publicKey{};
    // Holds the buffer's capacity going in and the number of bytes written coming out.
    size_t length = publicKey.size();
    const bool derived = key != nullptr &&
                         EVP_PKEY_get_raw_public_key(key, publicKey.data(), &length) == 1 &&
                         length == publicKey.size();
    EVP_PKEY_free(key);
    if (!derived) {
        throw std::runtime_error("cannot derive the public key of an NKey seed");
    }
    return encodeUserPublicKey(publicKey);
#else
    std::fill(raw.begin(), raw.end(), 0);
    throw std::runtime_error("NKey seeds need the bridge built with OpenSSL (libssl-dev)");
#endif
}

std::string readUserSeedFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read NKey seed file '" + path + "'");
    }
    std::string word;
    // Splits on whitespace and tests only how each word starts, so a seed is found only at the
    // beginning of a word.
    while (file >> word) {
        if (word.rfind("SU", 0) == 0) {
            return word;
        }
    }
    throw std::runtime_error("NKey seed file '" + path + "' holds no user seed");
}

}  // namespace tamberline::nats_wire
