/*
 * Computes SHA-512 through libcrypto's EVP calls, keeping one digest context for the object's life
 * and initialising it anew for each computation.
 */
#include "platform/Sha512.h"

#include "platform/CryptoLibrary.h"

namespace kelpa {

// Without libcrypto the computation is failed from the start.
struct Sha512::State {
    // Must stay declared before context, whose initialiser reads it.
    const CryptoLibrary* crypto = cryptoLibrary();
    EVP_MD_CTX* context = crypto ? crypto->EVP_MD_CTX_new() : nullptr;
    bool good = false;

    State() { start(); }
    ~State() {
        if (context) crypto->EVP_MD_CTX_free(context);
    }
    void start() { good = context && crypto->EVP_DigestInit_ex(context, crypto->EVP_sha512(), nullptr) == 1; }
};

Sha512::Sha512() : m_state(std::make_unique<State>()) {}
Sha512::~Sha512() = default;
Sha512::Sha512(Sha512&&) noexcept = default;
Sha512& Sha512::operator=(Sha512&&) noexcept = default;

bool Sha512::update(QByteArrayView bytes) {
    // An empty view skips libcrypto and just reports the current state.
    if (m_state->good && !bytes.isEmpty())
        m_state->good =
            m_state->crypto->EVP_DigestUpdate(m_state->context, bytes.data(), static_cast<size_t>(bytes.size())) == 1;
    return m_state->good;
}

void Sha512::reset() {
    m_state->start();
}

QByteArray Sha512::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = m_state->good && m_state->crypto->EVP_DigestFinal_ex(m_state->context, digest, &length) == 1;
    // A finalised context takes no more bytes until initialised again, so this runs after failures
    // too; done is saved first because start() overwrites good.
    m_state->start();
    if (!done) return {};
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

}  // namespace kelpa
