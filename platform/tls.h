// platform/tls.h - the gateway's TLS on OpenSSL 3: one server context made from a certificate
// and its key (PEM), replaced whole by a reload, and one connection record per encrypted socket
// whose handshake, reads and writes never wait. No OpenSSL type leaves platform/tls.cpp.
// The socket's descriptor is read and written by OpenSSL itself, so the program ignores
// SIGPIPE (gateway/main.cpp) for a client that hangs up under a write.
#pragma once
#include <cstdint>

constexpr int TLS_MAXCONNS = 32;       // encrypted connections at once: every session socket
                                       // of the stack (platform/tcp.cpp's MAXSOCKETS)
constexpr int TLS_ERRTEXT = 256;       // a reason, with the file it names
constexpr int TLS_FILEMAX = 1024 * 1024;   // a certificate chain or key file, at most: a
                                       // chain of ten 4096-bit certificates is under 25 KiB
constexpr int TLS_INFOTEXT = 96;       // "TLSv1.3 TLS_AES_256_GCM_SHA384" and room

// Results of the stepwise calls. A step that wants to read or write is called again when the
// socket has input or room for output; TLS_FAILED ends the connection (TLS_WHY says why).
constexpr int TLS_DONE = 0;
constexpr int TLS_WANTREAD = -1;
constexpr int TLS_WANTWRITE = -2;
constexpr int TLS_FAILED = -3;
constexpr int TLS_CLOSED = -4;         // TLS_READ: the client has closed its side

// tls_certinfo - what the loaded certificate says, for the journal
struct tls_certinfo {
    char subject[128];                 // its common name, or the whole subject without one
    int64_t notbefore, notafter;       // seconds since the epoch
};

// TLS_LOAD - make the server context from the certificate chain in certfile (the server's
// certificate first, as an ACME client writes fullchain.pem) and the unencrypted private key
// in keyfile; TLS 1.2 at least. Only when both load and match does the context replace the
// one in use: connections already running keep the context they began with. Result: 0, and
// info (when given) filled; or -1 with why naming the file and the reason, the context in
// use (if any) left as it was. A key with a passphrase is refused, never asked for.
[[nodiscard]] int TLS_LOAD(const char *certfile, const char *keyfile, char (&why)[TLS_ERRTEXT],
                           tls_certinfo *info = nullptr);
// TLS_READY - a context has loaded: STARTTLS and the implicit TLS port may be offered
[[nodiscard]] bool TLS_READY();
// TLS_UNLOAD - drop the context in use (connections running keep theirs)
void TLS_UNLOAD();

struct tls_conn;                       // one encrypted connection, opaque

// TLS_ACCEPT - the server's side of TLS on the connected non-blocking socket fd, with the
// context in use; nullptr when none has loaded or every record is taken. The handshake has
// not begun: TLS_HANDSHAKE runs it.
[[nodiscard]] tls_conn *TLS_ACCEPT(int fd);
// TLS_HANDSHAKE - one step of the handshake, as far as the socket allows without waiting:
// TLS_DONE, TLS_WANTREAD, TLS_WANTWRITE or TLS_FAILED
[[nodiscard]] int TLS_HANDSHAKE(tls_conn *c);
// TLS_READ - decrypted bytes into buf, at most len: how many (> 0), or TLS_WANTREAD,
// TLS_WANTWRITE (a TLS step of its own must send first), TLS_CLOSED or TLS_FAILED
[[nodiscard]] int TLS_READ(tls_conn *c, char *buf, int len);
// TLS_PENDING - decrypted bytes already held inside the record layer: the socket will not
// signal them, so a reader with room reads again before it sleeps
[[nodiscard]] int TLS_PENDING(tls_conn *c);
// TLS_WRITE - encrypt and send up to len bytes of buf: how many were taken (> 0; a later call
// goes on from there, and buf may have moved), or TLS_WANTWRITE, TLS_WANTREAD or TLS_FAILED.
// After a want, the next call passes the same bytes again (at least as many).
[[nodiscard]] int TLS_WRITE(tls_conn *c, const char *buf, int len);
// TLS_SHUTDOWN - send our close_notify, without waiting for the client's: TLS_DONE once it is
// sent, TLS_WANTWRITE while the socket has no room, TLS_FAILED
[[nodiscard]] int TLS_SHUTDOWN(tls_conn *c);
// TLS_FREE - give the record back (the socket itself is the caller's to close); nullptr is fine
void TLS_FREE(tls_conn *c);
// TLS_WHY - why the last step failed, "" when none did
const char *TLS_WHY(const tls_conn *c);
// TLS_INFO - the version and cipher the handshake agreed, "" before it is done
const char *TLS_INFO(tls_conn *c);
// TLS_INUSE - connection records taken
[[nodiscard]] int TLS_INUSE();
