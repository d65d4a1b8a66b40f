/*
 * Draws sixteen random bytes, from OpenSSL or else from std::random_device, stamps the version and
 * variant bits over them and prints them as hex.
 */
#include "crypto_utils/random.h"

#include <array>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace quorvel::crypto_utils {

std::string random_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system source failing is not worth failing an identifier over.
        std::random_device rd;
        for (auto & x : b) x = static_cast<unsigned char>(rd());
    }
    // The high nibble becomes the version, 4, and the low one stays random: 0xAB gives 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, so 0xFF gives 0xBF and the fourth group starts with 8, 9, a or
    // b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
                       b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace quorvel::crypto_utils
