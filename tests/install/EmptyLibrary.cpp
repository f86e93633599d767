// Nothing: built as a shared library named libcrypto.so.3 that has none of libcrypto's functions.
