// libcrypto.so for civetweb: only OpenSSL 3's libcrypto, which this module links, so that
// civetweb needs no development package's libcrypto.so link at run time.
