/*
 * Computes SHA-256 through an OpenSSL EVP digest context that a Context owns, so the header names
 * no OpenSSL type. Finishing restarts the context for reuse, and the hex helpers turn the 32-byte
 * digest into 64 characters.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zenlow {

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {
void start(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("could not start a SHA-256 digest");
}
}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    // A failed context allocation throws std::bad_alloc; a failed digest start throws
    // std::runtime_error.
    if (!context_->ctx) throw std::bad_alloc();
    start(context_->ctx);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0) EVP_DigestUpdate(context_->ctx, data, size);
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
    // The restart here lets the same object hash a new message without being rebuilt.
    start(context_->ctx);
    return digest;
}

std::string Sha256::finish_hex() { return hex_digest(finish()); }

std::string hex_digest(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Each byte gives two characters, high nibble first: 0xa5 becomes "a5".
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

}  // namespace zenlow
