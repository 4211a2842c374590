// libssl.so for civetweb: OpenSSL 3's libssl, plus the function civetweb still looks up.
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate

// OpenSSL 3 renamed it SSL_get1_peer_certificate; both give the caller a reference to free.
extern "C" __attribute__((visibility("default"))) X509* SSL_get_peer_certificate(const SSL* ssl) {
    return SSL_get1_peer_certificate(ssl);
}
