// TLS client on a connected, non-blocking TCP socket (OpenSSL).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "condev_internal.h"

namespace condev {

// Owned through a pointer from tls_client_start and freed only by tls_close. The session frees ctx
// and ssl, but tls_close leaves the socket fd open for the caller.
struct TlsSession {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    // A receiving and a sending thread share the session; an SSL object
    // takes one call at a time. Never held while waiting on the socket.
    std::mutex mu;
};

namespace {

// The 16-byte buffer fits an IPv6 address. A literal address skips the server name and is checked
// against the certificate's IP entries instead.
bool is_ip_literal(const char* host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Waits for the direction the last SSL call asked for; false on time-out.
bool wait_for(int fd, int ssl_error, int ms) {
    // A negative ms becomes 0 because poll treats a negative time-out as waiting forever.
    pollfd p{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, ms < 0 ? 0 : ms) > 0;
}

// Reports the earliest queued OpenSSL error, then clears the rest so a later failure does not
// report a stale one.
void last_ssl_error(char* err, int errlen, const char* fallback) {
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, err, static_cast<size_t>(errlen));
    else
        std::snprintf(err, static_cast<size_t>(errlen), "%s", fallback);
    ERR_clear_error();
}

// Socket BIO that never raises SIGPIPE: a peer that has gone away is a
// write error, not the end of the process.
int bio_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    // The socket number travels as an integer in the BIO's data pointer, set in tls_client_start.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    // The retry flag makes SSL_get_error report SSL_ERROR_WANT_WRITE instead of a failure, which
    // the callers' wait loops rely on.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* buf, int len) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t n = recv(fd, buf, static_cast<size_t>(len), 0);
    // recv returns 0 when the peer closes; no retry flag is set then, so OpenSSL sees the end of
    // the stream.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

// Nothing is buffered here, so a flush succeeds at once; every other control reports 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* m = nullptr;
    static std::once_flag once;
    // The method is built once for all threads. If BIO_meth_new fails, m stays null for good and
    // each start fails with "cannot create TLS session".
    std::call_once(once, [] {
        m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "condev socket");
        if (!m) return;
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
    });
    return m;
}

}  // namespace

// Returns a session whose handshake completed within timeout_ms, or nullptr with err filled. Every
// failure path frees the partial session through tls_close; fd stays open.
TlsSession* tls_client_start(int fd, const char* host, const char* ca_file, int no_verify, int timeout_ms, char* err,
                             int errlen) {
    // Without a host name the certificate could only be checked against
    // nothing, which would accept any certificate the CA store trusts.
    if (!no_verify && (!host || !host[0])) {
        std::snprintf(err, static_cast<size_t>(errlen), "no host name to check the server certificate against");
        return nullptr;
    }
    auto* s = new (std::nothrow) TlsSession;
    if (!s) {
        std::snprintf(err, static_cast<size_t>(errlen), "out of memory");
        return nullptr;
    }
    // Starts with an empty error queue so last_ssl_error describes this call only.
    ERR_clear_error();
    s->fd = fd;
    s->ctx = SSL_CTX_new(TLS_client_method());
    if (!s->ctx) {
        last_ssl_error(err, errlen, "cannot create TLS context");
        tls_close(s);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
    // Lets a write that returned SSL_ERROR_WANT_* be retried from a buffer at another address.
    SSL_CTX_set_mode(s->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!no_verify) {
        // An empty or null ca_file falls back to the default CA locations.
        int ok = (ca_file && ca_file[0]) ? SSL_CTX_load_verify_locations(s->ctx, ca_file, nullptr)
                                         : SSL_CTX_set_default_verify_paths(s->ctx);
        if (ok != 1) {
            last_ssl_error(err, errlen, "cannot load the CA certificates");
            tls_close(s);
            return nullptr;
        }
        SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(s->ctx, SSL_VERIFY_NONE, nullptr);
    }
    s->ssl = SSL_new(s->ctx);
    BIO* bio = socket_bio_method() ? BIO_new(socket_bio_method()) : nullptr;
    if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    if (!s->ssl || !bio) {
        // Freed here only when SSL_set_bio was never reached; after it, SSL_free releases the BIO.
        if (bio) BIO_free(bio);
        last_ssl_error(err, errlen, "cannot create TLS session");
        tls_close(s);
        return nullptr;
    }
    // One BIO serves both directions, so it is passed twice and freed once.
    SSL_set_bio(s->ssl, bio, bio);
    const bool named = host && host[0];
    const bool ip = named && is_ip_literal(host);
    if (named && !ip && SSL_set_tlsext_host_name(s->ssl, host) != 1) {
        last_ssl_error(err, errlen, "cannot set the server name");
        tls_close(s);
        return nullptr;
    }
    if (!no_verify) {
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host) : SSL_set1_host(s->ssl, host);
        if (ok != 1) {
            last_ssl_error(err, errlen, "cannot set the expected host name");
            tls_close(s);
            return nullptr;
        }
    }
    // Each retry waits only for the time left. For example, with timeout_ms 5000 and 3200 ms
    // spent, poll gets 1800 ms.
    uint32_t t0 = kxcv_Tick();
    for (;;) {
        int rc = SSL_connect(s->ssl);
        if (rc == 1) break;
        int e = SSL_get_error(s->ssl, rc);
        int left = timeout_ms - static_cast<int>(kxcv_Elapsed(t0));
        // A failed wait or no time left falls through to the time-out text below.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0 && wait_for(fd, e, left)) continue;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            std::snprintf(err, static_cast<size_t>(errlen), "handshake timed out after %d ms", timeout_ms);
        } else {
            // A rejected certificate gets its own message, separate from other handshake failures.
            long vr = SSL_get_verify_result(s->ssl);
            if (vr != X509_V_OK)
                std::snprintf(err, static_cast<size_t>(errlen), "certificate verification failed: %s",
                              X509_verify_cert_error_string(vr));
            else
                last_ssl_error(err, errlen, "connection closed during the handshake");
        }
        tls_close(s);
        return nullptr;
    }
    return s;
}

// Never blocks. Returns the bytes read, 0 when no whole record is ready yet (or n <= 0), and -1 on
// a closed or failed connection.
int tls_read(TlsSession* s, void* buf, int n) {
    if (!s || n <= 0) return 0;
    std::lock_guard<std::mutex> lock(s->mu);
    int rc = SSL_read(s->ssl, buf, n);
    if (rc > 0) return rc;
    int e = SSL_get_error(s->ssl, rc);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    return -1;
}

// The lock covers only the SSL call and is released before polling, so the reading thread can run
// during the wait. Without partial-write mode, success returns all n bytes.
int tls_write(TlsSession* s, const void* data, int n, int timeout_ms) {
    if (!s) return -1;
    if (n <= 0) return 0;
    uint32_t t0 = kxcv_Tick();
    for (;;) {
        int rc, e;
        {
            std::lock_guard<std::mutex> lock(s->mu);
            rc = SSL_write(s->ssl, data, n);
            if (rc > 0) return rc;
            e = SSL_get_error(s->ssl, rc);
            ERR_clear_error();
        }
        int left = timeout_ms - static_cast<int>(kxcv_Elapsed(t0));
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0 && wait_for(s->fd, e, left)) continue;
        return -1;
    }
}

// Counts bytes already decrypted and buffered. These are readable even when poll shows nothing on
// fd.
int tls_pending(TlsSession* s) {
    if (!s || !s->ssl) return 0;
    std::lock_guard<std::mutex> lock(s->mu);
    return SSL_pending(s->ssl);
}

void tls_close(TlsSession* s) {
    if (!s) return;
    if (s->ssl) {
        // A close notice is sent only after a completed handshake; a session that failed before
        // that is just freed.
        if (SSL_is_init_finished(s->ssl)) SSL_shutdown(s->ssl);
        SSL_free(s->ssl);
    }
    if (s->ctx) SSL_CTX_free(s->ctx);
    ERR_clear_error();
    delete s;
}

}  // namespace condev
