#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

// The libcrypto functions the platform layer calls, one a line. Each becomes a member of
// CryptoLibrary with the function's own name and type, resolved by that name.
#define KELPA_CRYPTO_FUNCTIONS(F)       \
    F(BIO_ctrl)                         \
    F(BIO_free)                         \
    F(BIO_new)                          \
    F(BIO_new_mem_buf)                  \
    F(BIO_s_mem)                        \
    F(d2i_X509)                         \
    F(ERR_pop_to_mark)                  \
    F(ERR_set_mark)                     \
    F(EVP_DigestFinal_ex)               \
    F(EVP_DigestInit_ex)                \
    F(EVP_DigestUpdate)                 \
    F(EVP_DigestVerify)                 \
    F(EVP_DigestVerifyInit)             \
    F(EVP_MD_CTX_free)                  \
    F(EVP_MD_CTX_new)                   \
    F(EVP_PKEY_free)                    \
    F(EVP_PKEY_new_raw_public_key)      \
    F(EVP_sha512)                       \
    F(OPENSSL_sk_new_null)              \
    F(OPENSSL_sk_pop_free)              \
    F(OPENSSL_sk_push)                  \
    F(PEM_read_bio_X509)                \
    F(PEM_write_bio_X509)               \
    F(X509_free)                        \
    F(X509_get_default_cert_dir)        \
    F(X509_STORE_add_cert)              \
    F(X509_STORE_CTX_free)              \
    F(X509_STORE_CTX_get0_param)        \
    F(X509_STORE_CTX_init)              \
    F(X509_STORE_CTX_new)               \
    F(X509_STORE_CTX_set_purpose)       \
    F(X509_STORE_free)                  \
    F(X509_STORE_new)                   \
    F(X509_verify_cert)                 \
    F(X509_VERIFY_PARAM_set1_host)      \
    F(X509_VERIFY_PARAM_set1_ip_asc)    \
    F(X509_VERIFY_PARAM_set_auth_level) \
    F(X509_VERIFY_PARAM_set_hostflags)

namespace kelpa {

// The libcrypto functions, resolved when they are first needed rather than when the program starts:
// every library the executable names is mapped and relocated before main(), and libcrypto is among
// the largest, while the program needs it only once the window is up (hashing the download, checking
// the release signature, reading extra certificate authorities and checking chains against them).
// Call as `crypto->EVP_DigestUpdate(...)`; libcrypto's macros that stand for calls (BIO_get_mem_data,
// sk_X509_push, ...) are written out as the call they stand for, through these pointers. The program
// links no libcrypto, so a direct call fails to link.
struct CryptoLibrary {
#define KELPA_CRYPTO_MEMBER(name) decltype(&::name) name;
    KELPA_CRYPTO_FUNCTIONS(KELPA_CRYPTO_MEMBER)
#undef KELPA_CRYPTO_MEMBER
};

// libcrypto, loaded once per process on first use (any thread); null when it cannot be loaded.
const CryptoLibrary* cryptoLibrary();

}  // namespace kelpa
