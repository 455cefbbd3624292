// platform/tls.cpp - TLS on OpenSSL 3: the server context (made, checked and swapped in whole)
// and the connection records, each an SSL object on a non-blocking socket that the network
// task steps through its handshake and its reads and writes without ever waiting. The
// library is loaded with dlopen when the first certificate is: a gateway without TLS never
// maps it (its loading and relocation alone make about 1.7 MiB resident).
#include "platform/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <type_traits>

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

constexpr const char *LIBSSL = "libssl.so.3";   // Debian's libssl3, with its libcrypto

// The functions of the library this file calls, looked up once it is loaded; the header's
// macros that stand for a call (SSL_CTX_set_mode and the like) are spelled out as the call
struct openssl {
    decltype(&::TLS_server_method) TLS_server_method;
    decltype(&::SSL_CTX_new) SSL_CTX_new;
    decltype(&::SSL_CTX_free) SSL_CTX_free;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
    decltype(&::SSL_CTX_set_options) SSL_CTX_set_options;
    decltype(&::SSL_CTX_set_num_tickets) SSL_CTX_set_num_tickets;
    decltype(&::SSL_CTX_set_default_passwd_cb) SSL_CTX_set_default_passwd_cb;
    decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file;
    decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file;
    decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key;
    decltype(&::SSL_CTX_get0_certificate) SSL_CTX_get0_certificate;
    decltype(&::SSL_new) SSL_new;
    decltype(&::SSL_free) SSL_free;
    decltype(&::SSL_set_fd) SSL_set_fd;
    decltype(&::SSL_set_accept_state) SSL_set_accept_state;
    decltype(&::SSL_do_handshake) SSL_do_handshake;
    decltype(&::SSL_get_error) SSL_get_error;
    decltype(&::SSL_is_init_finished) SSL_is_init_finished;
    decltype(&::SSL_get_version) SSL_get_version;
    decltype(&::SSL_get_current_cipher) SSL_get_current_cipher;
    decltype(&::SSL_CIPHER_get_name) SSL_CIPHER_get_name;
    decltype(&::SSL_read_ex) SSL_read_ex;
    decltype(&::SSL_write_ex) SSL_write_ex;
    decltype(&::SSL_pending) SSL_pending;
    decltype(&::SSL_shutdown) SSL_shutdown;
    decltype(&::ERR_get_error) ERR_get_error;
    decltype(&::ERR_peek_error) ERR_peek_error;
    decltype(&::ERR_peek_last_error) ERR_peek_last_error;
    decltype(&::ERR_clear_error) ERR_clear_error;
    decltype(&::ERR_reason_error_string) ERR_reason_error_string;
    decltype(&::ASN1_TIME_to_tm) ASN1_TIME_to_tm;
    decltype(&::X509_get_subject_name) X509_get_subject_name;
    decltype(&::X509_NAME_get_text_by_NID) X509_NAME_get_text_by_NID;
    decltype(&::X509_NAME_oneline) X509_NAME_oneline;
    decltype(&::X509_get0_notBefore) X509_get0_notBefore;
    decltype(&::X509_get0_notAfter) X509_get0_notAfter;
};

openssl OSSL{};                        // filled once, before the first context exists
char LOADFAULT[TLS_ERRTEXT];           // why the library could not be loaded

// LOADLIBRARY - the library into the process (for good) and OSSL filled. Result: true, or
// false with LOADFAULT saying why
bool LOADLIBRARY()
{
    void *lib = dlopen(LIBSSL, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *e = dlerror();
        snprintf(LOADFAULT, sizeof LOADFAULT, "TLS: cannot load %s: %s", LIBSSL, e != nullptr ? e : "not found");
        return false;
    }
    openssl o{};
    const char *missing = nullptr;
    auto find = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (fn == nullptr && missing == nullptr)
            missing = name;
    };
#define TW_FIND(name) find(o.name, #name)
    TW_FIND(TLS_server_method);
    TW_FIND(SSL_CTX_new);
    TW_FIND(SSL_CTX_free);
    TW_FIND(SSL_CTX_ctrl);
    TW_FIND(SSL_CTX_set_options);
    TW_FIND(SSL_CTX_set_num_tickets);
    TW_FIND(SSL_CTX_set_default_passwd_cb);
    TW_FIND(SSL_CTX_use_certificate_chain_file);
    TW_FIND(SSL_CTX_use_PrivateKey_file);
    TW_FIND(SSL_CTX_check_private_key);
    TW_FIND(SSL_CTX_get0_certificate);
    TW_FIND(SSL_new);
    TW_FIND(SSL_free);
    TW_FIND(SSL_set_fd);
    TW_FIND(SSL_set_accept_state);
    TW_FIND(SSL_do_handshake);
    TW_FIND(SSL_get_error);
    TW_FIND(SSL_is_init_finished);
    TW_FIND(SSL_get_version);
    TW_FIND(SSL_get_current_cipher);
    TW_FIND(SSL_CIPHER_get_name);
    TW_FIND(SSL_read_ex);
    TW_FIND(SSL_write_ex);
    TW_FIND(SSL_pending);
    TW_FIND(SSL_shutdown);
    TW_FIND(ERR_get_error);
    TW_FIND(ERR_peek_error);
    TW_FIND(ERR_peek_last_error);
    TW_FIND(ERR_clear_error);
    TW_FIND(ERR_reason_error_string);
    TW_FIND(ASN1_TIME_to_tm);
    TW_FIND(X509_get_subject_name);
    TW_FIND(X509_NAME_get_text_by_NID);
    TW_FIND(X509_NAME_oneline);
    TW_FIND(X509_get0_notBefore);
    TW_FIND(X509_get0_notAfter);
#undef TW_FIND
    if (missing != nullptr) {
        snprintf(LOADFAULT, sizeof LOADFAULT, "TLS: %s lacks %s", LIBSSL, missing);
        dlclose(lib);
        return false;
    }
    OSSL = o;
    return true;
}

// LOADED - whether the library is loaded, loading it the first time
bool LOADED()
{
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] { loaded = LOADLIBRARY(); });
    return loaded;
}

std::mutex LOCK;                       // the context in use and the records' used flags
SSL_CTX *CONTEXT = nullptr;            // each SSL holds a reference of its own to its context
tls_conn CONNS[TLS_MAXCONNS];
int INUSE = 0;

// REASON - the reason of the oldest error OpenSSL queued for this thread (the one that caused
// the rest), the queue then cleared; fallback when it holds none
const char *REASON(const char *fallback)
{
    unsigned long e = OSSL.ERR_get_error();
    OSSL.ERR_clear_error();
    const char *r = e != 0 ? OSSL.ERR_reason_error_string(e) : nullptr;
    return r != nullptr ? r : fallback;
}

// READABLE - whether path opens for reading and is a file of a certificate's or key's size:
// a regular file of at most TLS_FILEMAX bytes (OpenSSL reads a file whole, whatever its
// size, so a huge one would cost its size in memory, and a device or pipe might never end);
// why names it (as key) and the reason when not. OpenSSL's own text for a missing file is
// only "system lib".
bool READABLE(const char *key, const char *path, char (&why)[TLS_ERRTEXT])
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        snprintf(why, sizeof why, "%s %s: %s", key, path, strerror(errno));
        return false;
    }
    struct stat st{};
    if (fstat(fileno(f), &st) != 0)
        snprintf(why, sizeof why, "%s %s: %s", key, path, strerror(errno));
    else if (!S_ISREG(st.st_mode))
        snprintf(why, sizeof why, "%s %s: not a regular file", key, path);
    else if (st.st_size > TLS_FILEMAX)
        snprintf(why, sizeof why, "%s %s: %lld bytes, larger than any certificate chain or key (%d at most)", key,
                 path, static_cast<long long>(st.st_size), TLS_FILEMAX);
    fclose(f);
    return why[0] == '\0';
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
    if (t == nullptr || OSSL.ASN1_TIME_to_tm(t, &when) != 1)
        return 0;
    return int64_t(timegm(&when));
}

void DESCRIBE(SSL_CTX *ctx, tls_certinfo &info)
{
    info = tls_certinfo{};
    X509 *cert = OSSL.SSL_CTX_get0_certificate(ctx);
    if (cert == nullptr)
        return;
    X509_NAME *name = OSSL.X509_get_subject_name(cert);
    if (OSSL.X509_NAME_get_text_by_NID(name, NID_commonName, info.subject, sizeof info.subject) < 0)
        OSSL.X509_NAME_oneline(name, info.subject, sizeof info.subject);
    info.notbefore = EPOCHOF(OSSL.X509_get0_notBefore(cert));
    info.notafter = EPOCHOF(OSSL.X509_get0_notAfter(cert));
}

// NEWCONTEXT - a server context with the gateway's settings and no certificate yet
SSL_CTX *NEWCONTEXT()
{
    SSL_CTX *ctx = OSSL.SSL_CTX_new(OSSL.TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    OSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // No renegotiation a client could start over and over; a client that hangs up without
    // close_notify has simply closed (every protocol of the gateway frames its own end)
    OSSL.SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Buffers are freed while a connection is idle; a write goes out record by record from a
    // queue that moves as it drains
    OSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE,
                      SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                      nullptr);
    // No server-side session cache (it would grow with the clients); resumption works
    // through one ticket per handshake, which the server need not keep
    OSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    OSSL.SSL_CTX_set_num_tickets(ctx, 1);
    OSSL.SSL_CTX_set_default_passwd_cb(ctx, NOPASSPHRASE);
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
    int err = OSSL.SSL_get_error(c->ssl, rc);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        return TLS_WANTREAD;
    case SSL_ERROR_WANT_WRITE:
        return TLS_WANTWRITE;
    case SSL_ERROR_ZERO_RETURN:
        // the client's close_notify, or its plain hang-up (SSL_OP_IGNORE_UNEXPECTED_EOF)
        if (!OSSL.SSL_is_init_finished(c->ssl))
            return FAIL(c, what, "the client closed the connection");
        c->closed = true;
        return TLS_CLOSED;
    case SSL_ERROR_SYSCALL: {
        int sys = errno;
        return FAIL(c, what, OSSL.ERR_peek_error() != 0 ? REASON("socket error")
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
    if (!LOADED()) {
        snprintf(why, sizeof why, "%s", LOADFAULT);
        return -1;
    }
    OSSL.ERR_clear_error();
    SSL_CTX *ctx = NEWCONTEXT();
    if (ctx == nullptr) {
        snprintf(why, sizeof why, "TLS: no context: %s", REASON("out of memory"));
        return -1;
    }
    if (OSSL.SSL_CTX_use_certificate_chain_file(ctx, certfile) != 1) {
        snprintf(why, sizeof why, "TLS_CERT %s: no certificate: %s", certfile, REASON("unreadable"));
    } else if (OSSL.SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1) {
        // a key that loads but is not the certificate's fails here too: say so plainly
        if (ERR_GET_REASON(OSSL.ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            OSSL.ERR_clear_error();
            snprintf(why, sizeof why, "TLS_KEY %s is not the key of the certificate in TLS_CERT %s",
                     keyfile, certfile);
        } else {
            snprintf(why, sizeof why, "TLS_KEY %s: no private key: %s", keyfile, REASON("unreadable"));
        }
    } else if (OSSL.SSL_CTX_check_private_key(ctx) != 1) {
        OSSL.ERR_clear_error();
        snprintf(why, sizeof why, "TLS_KEY %s is not the key of the certificate in TLS_CERT %s",
                 keyfile, certfile);
    }
    if (why[0] != '\0') {
        OSSL.SSL_CTX_free(ctx);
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
    OSSL.SSL_CTX_free(old);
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
    if (old != nullptr)                // none without the library
        OSSL.SSL_CTX_free(old);
}

tls_conn *TLS_ACCEPT(int fd)
{
    std::lock_guard<std::mutex> hold(LOCK);
    if (CONTEXT == nullptr)
        return nullptr;
    for (tls_conn &c : CONNS) {
        if (c.used)
            continue;
        OSSL.ERR_clear_error();
        SSL *ssl = OSSL.SSL_new(CONTEXT);
        if (ssl == nullptr || OSSL.SSL_set_fd(ssl, fd) != 1) {
            OSSL.SSL_free(ssl);
            OSSL.ERR_clear_error();
            return nullptr;
        }
        OSSL.SSL_set_accept_state(ssl);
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
    OSSL.ERR_clear_error();
    int rc = OSSL.SSL_do_handshake(c->ssl);
    if (rc != 1)
        return OUTCOME(c, rc, "handshake");
    snprintf(c->info, sizeof c->info, "%s %s", OSSL.SSL_get_version(c->ssl), OSSL.SSL_CIPHER_get_name(OSSL.SSL_get_current_cipher(c->ssl)));
    return TLS_DONE;
}

int TLS_READ(tls_conn *c, char *buf, int len)
{
    if (c->fatal || c->closed)
        return c->fatal ? TLS_FAILED : TLS_CLOSED;
    OSSL.ERR_clear_error();
    size_t got = 0;
    int rc = OSSL.SSL_read_ex(c->ssl, buf, size_t(len), &got);
    if (rc == 1)
        return int(got);
    return OUTCOME(c, rc, "read");
}

int TLS_PENDING(tls_conn *c)
{
    return c->fatal || c->closed ? 0 : OSSL.SSL_pending(c->ssl);
}

int TLS_WRITE(tls_conn *c, const char *buf, int len)
{
    if (c->fatal)
        return TLS_FAILED;
    OSSL.ERR_clear_error();
    size_t put = 0;
    int rc = OSSL.SSL_write_ex(c->ssl, buf, size_t(len), &put);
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
    OSSL.ERR_clear_error();
    int rc = OSSL.SSL_shutdown(c->ssl);
    if (rc >= 0)
        return TLS_DONE;   // ours is sent; the client's is not waited for
    int out = OUTCOME(c, rc, "close");
    return out == TLS_WANTWRITE ? out : TLS_FAILED;
}

void TLS_FREE(tls_conn *c)
{
    if (c == nullptr)
        return;
    OSSL.SSL_free(c->ssl);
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
