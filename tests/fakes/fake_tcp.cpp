// tests/fakes/fake_tcp.cpp - the fake of platform/tcp.cpp: connections in memory, their
// receive and send; the line logic is the real one (platform/tcptext.cpp)
#include "tests/fakes/fake_tcp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/tcp.h"
#include "platform/tcpline.h"

namespace {

struct fakeconn {
    uint16_t port = 0;
    uint32_t ip = 0;
    bool addressknown = true;
    bool taken = false;
    bool hungup = false;        // by the client
    bool reset = false;
    bool serverclosed = false;
    std::string in;             // sent by the client, not yet received by the gateway
    std::string out;            // written by the gateway, not yet taken by the test
    uint8_t tls = SOCK_TLS_NONE;
    std::string held;           // written during the handshake: the client gets it after
    std::string why;            // the handshake failed for this reason
    int64_t connectedat = 0;    // when the client connected, on the fake clock
    bool heard = false;         // its handshake has ended: the client has spoken
};

std::vector<fakeconn> CONNS;
uint64_t ACTIVITY = 0;
int SERVEERR = 0;
bool TLSREADY = false;
bool NORECORD = false;

fakeconn &CONNOF(const tcp_Socket &s)
{
    return CONNS.at(size_t(s.fd));
}

void PULL(tcp_Socket &s)
{
    if (SOCK_PARKED(s))
        return;
    fakeconn &c = CONNOF(s);
    if (c.reset)
        s.gone = true;
    s.tlsstate = c.tls;
    if (c.heard)
        s.heard = true;
    if (c.tls == SOCK_TLS_HANDSHAKE)
        return;
    int room = LINE_ROOM(s.rx);
    int n = int(c.in.size()) < room ? int(c.in.size()) : room;
    if (s.raw) {
        memcpy(s.rx.data + s.rx.len, c.in.data(), size_t(n));
        s.rx.len += n;
    } else {
        LINE_PUT(s.rx, c.in.data(), n);
    }
    c.in.erase(0, size_t(n));
    if (n > 0)
        s.heard = true;
    if (c.hungup && c.in.empty())
        s.eof = true;
}

} // namespace

void TCP_PULL(tcp_Socket &s)
{
    PULL(s);
}

void TCP_NOTE()
{
    ACTIVITY++;
}

int FAKE_CONNECT(uint16_t port, uint32_t ip, bool addressknown)
{
    fakeconn c;
    c.port = port;
    c.ip = ip;
    c.addressknown = addressknown;
    c.connectedat = CLOCKNS();
    CONNS.push_back(c);
    return int(CONNS.size()) - 1;
}

void FAKE_SEND(int c, const std::string &bytes)
{
    CONNS.at(size_t(c)).in += bytes;
}

std::string FAKE_REPLIES(int c)
{
    std::string out;
    out.swap(CONNS.at(size_t(c)).out);
    return out;
}

bool FAKE_TAKEN(int c)
{
    return CONNS.at(size_t(c)).taken;
}

bool FAKE_SERVERCLOSED(int c)
{
    return CONNS.at(size_t(c)).serverclosed;
}

void FAKE_HANGUP(int c)
{
    CONNS.at(size_t(c)).hungup = true;
}

void FAKE_RESETCONN(int c)
{
    CONNS.at(size_t(c)).reset = true;
}

void FAKE_TCP_CLEAR()
{
    CONNS.clear();
    TLSREADY = NORECORD = false;
}

void FAKE_TLS_NORECORD(bool none)
{
    NORECORD = none;
}

void FAKE_TLS_AVAILABLE(bool ready)
{
    TLSREADY = ready;
}

int FAKE_CONNECTTLS(uint16_t port, uint32_t ip)
{
    int c = FAKE_CONNECT(port, ip);
    CONNS[size_t(c)].tls = SOCK_TLS_HANDSHAKE;
    return c;
}

void FAKE_HANDSHAKE(int c, const char *why)
{
    fakeconn &fc = CONNS.at(size_t(c));
    if (why != nullptr) {
        fc.why = why;
        fc.reset = true;
        fc.held.clear();
        return;
    }
    fc.tls = SOCK_TLS_ON;
    fc.heard = true;
    fc.out += fc.held;
    fc.held.clear();
}

uint8_t FAKE_TLSSTATE(int c)
{
    return CONNS.at(size_t(c)).tls;
}

bool TCP_TLSREADY()
{
    return TLSREADY;
}

int SOCK_STARTTLS(tcp_Socket &s, const char *reply)
{
    if (!s.open || s.gone || !TLSREADY || NORECORD || s.tlsstate != SOCK_TLS_NONE)
        return 0;
    fakeconn &c = CONNOF(s);
    // what the client sent after STARTTLS came in the clear: dropped, as the real stack does
    LINE_CLEAR(s.rx);
    c.in.clear();
    int ok = SOCK_PUTS(s, reply);
    c.tls = s.tlsstate = SOCK_TLS_HANDSHAKE;
    return ok;
}

uint8_t SOCK_TLSSTATE(const tcp_Socket &s)
{
    return s.open ? CONNOF(s).tls : uint8_t(SOCK_TLS_NONE);
}

const char *SOCK_TLSFAILED(const tcp_Socket &s)
{
    return s.open && !CONNOF(s).why.empty() ? CONNOF(s).why.c_str() : nullptr;
}

const char *SOCK_TLSINFO(const tcp_Socket &s)
{
    return s.open && CONNOF(s).tls == SOCK_TLS_ON ? "TLSv1.3 FAKE" : "";
}

void FAKE_TCP_FAILSERVE(int err)
{
    SERVEERR = err;
}

int SOCK_INIT()
{
    return 0;
}

int TCP_SERVE(uint32_t, uint16_t)
{
    return SERVEERR;
}

void TCP_UNSERVE()
{
}

void TCP_LISTEN(tcp_Socket &s, uint16_t port)
{
    if (s.open)
        SOCK_ABORT(s);
    TCP_DETACH(s);
    s.ascii = false;
    s.listening = true;
    s.port = port;
    ACTIVITY++;
}

int SOCK_ESTABLISHED(tcp_Socket &s)
{
    if (s.open)
        return 1;
    if (!s.listening)
        return 0;
    for (size_t i = 0; i < CONNS.size(); i++) {
        fakeconn &c = CONNS[i];
        if (c.taken || c.port != s.port)
            continue;
        c.taken = true;
        TCP_DETACH(s);
        s.open = true;
        s.listening = false;
        s.fd = int(i);
        s.peerip = c.ip;
        s.connected = c.connectedat;
        s.heard = !c.in.empty();
        ACTIVITY++;
        return 1;
    }
    return 0;
}

int SOCK_PUTS(tcp_Socket &s, const char *text)
{
    ACTIVITY++;
    if (!s.open || s.gone || CONNOF(s).reset)
        return 0;
    fakeconn &c = CONNOF(s);
    std::string &to = c.tls == SOCK_TLS_HANDSHAKE ? c.held : c.out;
    to += text;
    if (s.ascii)
        to += "\r\n";
    return 1;
}

int TCP_TICK(tcp_Socket *s)
{
    if (s == nullptr)
        return 1;
    if (!s->open)
        return s->listening ? 1 : 0;
    PULL(*s);
    if (s->gone)
        return 0;
    return s->eof && !(s->raw ? s->rx.len > 0 : LINE_READY(s->rx)) ? 0 : 1;
}

int GETPEERNAME(tcp_Socket &s, tcp::sockaddr *peer)
{
    if (!s.open || !CONNOF(s).addressknown)
        return -1;
    *peer = tcp::sockaddr{};
    peer->s_ip = s.peerip;
    return 0;
}

void SOCK_FLUSH(tcp_Socket &)
{
}

void SOCK_CLOSE(tcp_Socket &s)
{
    ACTIVITY++;
    if (s.open) {
        CONNOF(s).serverclosed = true;
        s.closing = true;
    }
}

int SOCK_CLOSED(tcp_Socket &)
{
    return 1;   // the fake hands every reply to the client at once
}

int SOCK_FASTREAD(tcp_Socket &s, char *buf, int len)
{
    if (!s.open)
        return 0;
    PULL(s);
    int n = s.rx.len < len ? s.rx.len : len;
    memcpy(buf, s.rx.data, size_t(n));
    LINE_DISCARD(s.rx, n);
    return n;
}

void SOCK_ABORT(tcp_Socket &s)
{
    ACTIVITY++;
    if (s.open)
        CONNOF(s).serverclosed = true;
    TCP_DETACH(s);
    s.listening = false;
}

uint64_t TCP_ACTIVITY()
{
    return ACTIVITY;
}

int TCP_WAIT(int64_t)
{
    return 0;
}

bool TCP_QUEUED(uint16_t port)
{
    for (const fakeconn &c : CONNS)
        if (!c.taken && c.port == port && !c.hungup && !c.reset)
            return true;
    return false;
}
