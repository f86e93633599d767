/*
 * Computes a SHA-512 digest in pieces through one OpenSSL EVP context. A failed step clears a
 * shared flag, so later updates are skipped and finish() returns an empty array; reset() or
 * finish() starts the context afresh.
 */
#include "platform/Sha512.h"

#include <openssl/evp.h>

namespace kelpa {

struct Sha512::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool good = false;

    State() { start(); }
    ~State() { EVP_MD_CTX_free(context); }
    void start() { good = context && EVP_DigestInit_ex(context, EVP_sha512(), nullptr) == 1; }
};

Sha512::Sha512() : m_state(std::make_unique<State>()) {}
Sha512::~Sha512() = default;
Sha512::Sha512(Sha512&&) noexcept = default;
Sha512& Sha512::operator=(Sha512&&) noexcept = default;

bool Sha512::update(QByteArrayView bytes) {
    if (m_state->good && !bytes.isEmpty())
        m_state->good = EVP_DigestUpdate(m_state->context, bytes.data(), static_cast<size_t>(bytes.size())) == 1;
    return m_state->good;
}

void Sha512::reset() {
    m_state->start();
}

QByteArray Sha512::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = m_state->good && EVP_DigestFinal_ex(m_state->context, digest, &length) == 1;
    // Restarts after a failure too, so the object can hash another message; digest already holds
    // its 64 bytes.
    m_state->start();
    if (!done) return {};
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

}  // namespace kelpa
