#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace kelpa {

// A running SHA-512 computation (FIPS 180-4): bytes are fed in pieces, the digest is taken at the
// end. Moved, not copied; one thread at a time.
class Sha512 {
public:
    Sha512();
    ~Sha512();
    Sha512(Sha512&&) noexcept;
    Sha512& operator=(Sha512&&) noexcept;

    // Adds bytes to the computation; false when the computation failed (it stays failed until reset).
    bool update(QByteArrayView bytes);
    // Starts again from no bytes.
    void reset();
    // The 64-byte digest of every byte fed since the start or the last reset; empty when the
    // computation failed. The computation starts again afterwards.
    QByteArray finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace kelpa
