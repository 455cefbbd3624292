// platform/tls.cpp - TLS on OpenSSL 3: the server context (made, checked and swapped in whole)
// and the connection records, each an SSL object on a non-blocking socket that the network
// task steps through its handshake and its reads and writes without ever waiting
#include "platform/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

struct tls_conn {
    bool used;
    bool fatal;                        // a step failed: OpenSSL forbids any but SSL_free now
    bool closed;                       // the client has closed its side
    SSL *ssl;
    char why[TLS_ERRTEXT];
    char info[TLS_INFOTEXT];
};

namespace {

std::mutex LOCK;                       // the context in use and the records' used flags
SSL_CTX *CONTEXT = nullptr;            // each SSL holds a reference of its own to its context
tls_conn CONNS[TLS_MAXCONNS];
int INUSE = 0;

// REASON - the reason of the oldest error OpenSSL queued for this thread (the one that caused
// the rest), the queue then cleared; fallback when it holds none
const char *REASON(const char *fallback)
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char *r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return r != nullptr ? r : fallback;
}

// READABLE - whether path opens for reading; why names it (as key) and the reason when not.
// OpenSSL's own text for a missing file is only "system lib".
bool READABLE(const char *key, const char *path, char (&why)[TLS_ERRTEXT])
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        snprintf(why, sizeof why, "%s %s: %s", key, path, strerror(errno));
        return false;
    }
    fclose(f);
    return true;
}

// NOPASSPHRASE - the passphrase callback: none is given, so an encrypted key fails to load
// instead of the library asking on the console
int NOPASSPHRASE(char *, int, int, void *)
{
    return 0;
}

int64_t EPOCHOF(const ASN1_TIME *t)
{
    tm when{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &when) != 1)
        return 0;
    return int64_t(timegm(&when));
}

void DESCRIBE(SSL_CTX *ctx, tls_certinfo &info)
{
    info = tls_certinfo{};
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    if (cert == nullptr)
        return;
    X509_NAME *name = X509_get_subject_name(cert);
    if (X509_NAME_get_text_by_NID(name, NID_commonName, info.subject, sizeof info.subject) < 0)
        X509_NAME_oneline(name, info.subject, sizeof info.subject);
    info.notbefore = EPOCHOF(X509_get0_notBefore(cert));
    info.notafter = EPOCHOF(X509_get0_notAfter(cert));
}

// NEWCONTEXT - a server context with the gateway's settings and no certificate yet
SSL_CTX *NEWCONTEXT()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No renegotiation a client could start over and over; a client that hangs up without
    // close_notify has simply closed (every protocol of the gateway frames its own end)
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Buffers are freed while a connection is idle; a write goes out record by record from a
    // queue that moves as it drains
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // No server-side session cache (it would grow with the clients); resumption works
    // through one ticket per handshake, which the server need not keep
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, NOPASSPHRASE);
    return ctx;
}

// FAIL - the step failed for reason: recorded, and nothing but TLS_FREE is done with c
int FAIL(tls_conn *c, const char *what, const char *reason)
{
    c->fatal = true;
    snprintf(c->why, sizeof c->why, "%s: %s", what, reason);
    return TLS_FAILED;
}

// OUTCOME - what the result rc of an SSL call on c means for the caller
int OUTCOME(tls_conn *c, int rc, const char *what)
{
    int err = SSL_get_error(c->ssl, rc);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        return TLS_WANTREAD;
    case SSL_ERROR_WANT_WRITE:
        return TLS_WANTWRITE;
    case SSL_ERROR_ZERO_RETURN:
        // the client's close_notify, or its plain hang-up (SSL_OP_IGNORE_UNEXPECTED_EOF)
        if (!SSL_is_init_finished(c->ssl))
            return FAIL(c, what, "the client closed the connection");
        c->closed = true;
        return TLS_CLOSED;
    case SSL_ERROR_SYSCALL: {
        int sys = errno;
        return FAIL(c, what, ERR_peek_error() != 0 ? REASON("socket error")
                             : sys != 0           ? strerror(sys)
                                                  : "the client closed the connection");
    }
    default:
        return FAIL(c, what, REASON("protocol error"));
    }
}

} // namespace

int TLS_LOAD(const char *certfile, const char *keyfile, char (&why)[TLS_ERRTEXT], tls_certinfo *info)
{
    why[0] = '\0';
    if (!READABLE("TLS_CERT", certfile, why) || !READABLE("TLS_KEY", keyfile, why))
        return -1;
    ERR_clear_error();
    SSL_CTX *ctx = NEWCONTEXT();
    if (ctx == nullptr) {
        snprintf(why, sizeof why, "TLS: no context: %s", REASON("out of memory"));
        return -1;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, certfile) != 1) {
        snprintf(why, sizeof why, "TLS_CERT %s: no certificate: %s", certfile, REASON("unreadable"));
    } else if (SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1) {
        // a key that loads but is not the certificate's fails here too: say so plainly
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            snprintf(why, sizeof why, "TLS_KEY %s is not the key of the certificate in TLS_CERT %s",
                     keyfile, certfile);
        } else {
            snprintf(why, sizeof why, "TLS_KEY %s: no private key: %s", keyfile, REASON("unreadable"));
        }
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        snprintf(why, sizeof why, "TLS_KEY %s is not the key of the certificate in TLS_CERT %s",
                 keyfile, certfile);
    }
    if (why[0] != '\0') {
        SSL_CTX_free(ctx);
        return -1;
    }
    if (info != nullptr)
        DESCRIBE(ctx, *info);
    SSL_CTX *old;
    {
        std::lock_guard<std::mutex> hold(LOCK);
        old = CONTEXT;
        CONTEXT = ctx;
    }
    SSL_CTX_free(old);
    return 0;
}

bool TLS_READY()
{
    std::lock_guard<std::mutex> hold(LOCK);
    return CONTEXT != nullptr;
}

void TLS_UNLOAD()
{
    SSL_CTX *old;
    {
        std::lock_guard<std::mutex> hold(LOCK);
        old = CONTEXT;
        CONTEXT = nullptr;
    }
    SSL_CTX_free(old);
}

tls_conn *TLS_ACCEPT(int fd)
{
    std::lock_guard<std::mutex> hold(LOCK);
    if (CONTEXT == nullptr)
        return nullptr;
    for (tls_conn &c : CONNS) {
        if (c.used)
            continue;
        ERR_clear_error();
        SSL *ssl = SSL_new(CONTEXT);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            SSL_free(ssl);
            ERR_clear_error();
            return nullptr;
        }
        SSL_set_accept_state(ssl);
        c = tls_conn{};
        c.used = true;
        c.ssl = ssl;
        INUSE++;
        return &c;
    }
    return nullptr;
}

int TLS_HANDSHAKE(tls_conn *c)
{
    if (c->fatal)
        return TLS_FAILED;
    ERR_clear_error();
    int rc = SSL_do_handshake(c->ssl);
    if (rc != 1)
        return OUTCOME(c, rc, "handshake");
    snprintf(c->info, sizeof c->info, "%s %s", SSL_get_version(c->ssl), SSL_get_cipher_name(c->ssl));
    return TLS_DONE;
}

int TLS_READ(tls_conn *c, char *buf, int len)
{
    if (c->fatal || c->closed)
        return c->fatal ? TLS_FAILED : TLS_CLOSED;
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(c->ssl, buf, size_t(len), &got);
    if (rc == 1)
        return int(got);
    return OUTCOME(c, rc, "read");
}

int TLS_PENDING(tls_conn *c)
{
    return c->fatal || c->closed ? 0 : SSL_pending(c->ssl);
}

int TLS_WRITE(tls_conn *c, const char *buf, int len)
{
    if (c->fatal)
        return TLS_FAILED;
    ERR_clear_error();
    size_t put = 0;
    int rc = SSL_write_ex(c->ssl, buf, size_t(len), &put);
    if (rc == 1)
        return int(put);
    int out = OUTCOME(c, rc, "write");
    if (out == TLS_CLOSED)
        return FAIL(c, "write", "the client closed the connection");
    return out;
}

int TLS_SHUTDOWN(tls_conn *c)
{
    if (c->fatal)
        return TLS_FAILED;
    ERR_clear_error();
    int rc = SSL_shutdown(c->ssl);
    if (rc >= 0)
        return TLS_DONE;   // ours is sent; the client's is not waited for
    int out = OUTCOME(c, rc, "close");
    return out == TLS_WANTWRITE ? out : TLS_FAILED;
}

void TLS_FREE(tls_conn *c)
{
    if (c == nullptr)
        return;
    SSL_free(c->ssl);
    std::lock_guard<std::mutex> hold(LOCK);
    *c = tls_conn{};
    INUSE--;
}

const char *TLS_WHY(const tls_conn *c)
{
    return c->why;
}

const char *TLS_INFO(tls_conn *c)
{
    return c->info;
}

int TLS_INUSE()
{
    std::lock_guard<std::mutex> hold(LOCK);
    return INUSE;
}
