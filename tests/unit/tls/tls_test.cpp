// The TLS layer against a real OpenSSL client over a socket pair, both ends non-blocking in
// one thread: the handshake in steps, bytes both ways under a small socket buffer, the
// close, the errors of a load that names the file, and a reload that leaves running
// connections on the certificate they began with
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/tls.h"
#include "testcerts.h"

namespace {

constexpr int WAIT_MS = 5000;   // any single expected event

using testcerts::tempdir;

// Results of the client's steps, in the layer's words
int CLIENTOUTCOME(SSL *ssl, int rc)
{
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: return TLS_WANTREAD;
    case SSL_ERROR_WANT_WRITE: return TLS_WANTWRITE;
    case SSL_ERROR_ZERO_RETURN: return TLS_CLOSED;
    default: return TLS_FAILED;
    }
}

short EVENTS(int want)
{
    return want == TLS_WANTWRITE ? POLLOUT : POLLIN;
}

bool FINAL(int r)
{
    return r != TLS_WANTREAD && r != TLS_WANTWRITE;
}

// A connection: the layer's record on one end of a socket pair, an OpenSSL client on the other
class Tls : public ::testing::Test {
protected:
    tempdir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    char why[TLS_ERRTEXT] = "";

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);   // as the gateway does
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(testcerts::makepair(cert, key, "pager.test"));
        ASSERT_EQ(TLS_LOAD(cert.c_str(), key.c_str(), why), 0) << why;
    }

    void TearDown() override
    {
        for (auto &e : ends)
            e.drop();
        TLS_UNLOAD();
        EXPECT_EQ(TLS_INUSE(), 0);
    }

    struct end {
        int sfd = -1, cfd = -1;
        tls_conn *srv = nullptr;
        SSL_CTX *cctx = nullptr;
        SSL *cli = nullptr;
        void drop()
        {
            TLS_FREE(srv);
            SSL_free(cli);
            SSL_CTX_free(cctx);
            if (sfd >= 0)
                close(sfd);
            if (cfd >= 0)
                close(cfd);
            *this = end{};
        }
    };
    end ends[4];

    // open - a socket pair with the layer's record on one end and a client that trusts ca
    // and checks host on the other; maxversion limits the client's TLS
    end &open(int k, const std::string &ca, const char *host = "pager.test", int maxversion = 0,
              int sndbuf = 0)
    {
        end &e = ends[k];
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        e.sfd = sv[0];
        e.cfd = sv[1];
        if (sndbuf > 0) {
            for (int fd : sv) {
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
            }
        }
        e.srv = TLS_ACCEPT(e.sfd);
        e.cctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(e.cctx, SSL_VERIFY_PEER, nullptr);
        EXPECT_EQ(SSL_CTX_load_verify_locations(e.cctx, ca.c_str(), nullptr), 1);
        if (maxversion != 0) {
            SSL_CTX_set_min_proto_version(e.cctx, 0);
            SSL_CTX_set_max_proto_version(e.cctx, maxversion);
            SSL_CTX_set_cipher_list(e.cctx, "DEFAULT@SECLEVEL=0");
        }
        e.cli = SSL_new(e.cctx);
        SSL_set_fd(e.cli, e.cfd);
        SSL_set_tlsext_host_name(e.cli, host);
        SSL_set1_host(e.cli, host);
        SSL_set_connect_state(e.cli);
        return e;
    }

    // handshake - step both sides until each is done or failed (or one failed and the other
    // waits for it); the layer's last result
    int handshake(end &e, int *client = nullptr)
    {
        int s = TLS_WANTREAD, c = TLS_WANTWRITE;
        for (;;) {
            if (!FINAL(s))
                s = TLS_HANDSHAKE(e.srv);
            if (!FINAL(c)) {
                ERR_clear_error();
                int rc = SSL_do_handshake(e.cli);
                c = rc == 1 ? TLS_DONE : CLIENTOUTCOME(e.cli, rc);
            }
            // a client that gave up has sent its alert: the layer reads it next
            if (FINAL(s) && (FINAL(c) || s == TLS_FAILED))
                break;
            pollfd fds[2] = {{e.sfd, EVENTS(s), 0}, {e.cfd, short(FINAL(c) ? 0 : EVENTS(c)), 0}};
            if (poll(fds, 2, WAIT_MS) <= 0) {
                ADD_FAILURE() << "handshake stalled";
                break;
            }
        }
        if (client != nullptr)
            *client = c;
        return s;
    }

    // served - the common name of the certificate the client was shown
    static std::string served(end &e)
    {
        X509 *peer = SSL_get1_peer_certificate(e.cli);
        char cn[128] = "";
        if (peer != nullptr)
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        X509_free(peer);
        return cn;
    }

    // pump - the client writes out, the layer reads in (and the other way round) until
    // want bytes came through; what came
    static std::string toserver(end &e, const std::string &out, size_t want)
    {
        std::string got;
        size_t sent = 0;
        char buf[1000];
        while (got.size() < want) {
            size_t put = 0;
            if (sent < out.size() && SSL_write_ex(e.cli, out.data() + sent, out.size() - sent, &put) == 1)
                sent += put;
            int n = TLS_READ(e.srv, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, size_t(n));
                continue;
            }
            if (n != TLS_WANTREAD)
                break;
            pollfd fds[2] = {{e.sfd, POLLIN, 0}, {e.cfd, short(sent < out.size() ? POLLOUT : 0), 0}};
            if (poll(fds, 2, WAIT_MS) <= 0)
                break;
        }
        return got;
    }

    static std::string toclient(end &e, const std::string &out, bool *wanted = nullptr)
    {
        std::string got;
        size_t sent = 0;
        char buf[1000];
        while (got.size() < out.size()) {
            int w = TLS_WANTWRITE;
            if (sent < out.size()) {
                w = TLS_WRITE(e.srv, out.data() + sent, int(out.size() - sent));
                if (w > 0)
                    sent += size_t(w);
                else if (w == TLS_WANTWRITE && wanted != nullptr)
                    *wanted = true;
                else if (w != TLS_WANTREAD)
                    break;
            }
            size_t n = 0;
            if (SSL_read_ex(e.cli, buf, sizeof buf, &n) == 1) {
                got.append(buf, n);
                continue;
            }
            if (w > 0)
                continue;
            pollfd fds[2] = {{e.cfd, POLLIN, 0}, {e.sfd, short(sent < out.size() ? EVENTS(w) : 0), 0}};
            if (poll(fds, 2, WAIT_MS) <= 0)
                break;
        }
        return got;
    }
};

TEST_F(Tls, HandshakeInStepsThenLinesBothWays)
{
    end &e = open(0, cert);
    ASSERT_NE(e.srv, nullptr);
    EXPECT_STREQ(TLS_INFO(e.srv), "");
    int client = 0;
    ASSERT_EQ(handshake(e, &client), TLS_DONE) << TLS_WHY(e.srv);
    ASSERT_EQ(client, TLS_DONE);
    EXPECT_EQ(SSL_get_verify_result(e.cli), X509_V_OK);   // the client's own verdict
    EXPECT_EQ(std::string(TLS_INFO(e.srv)).rfind("TLSv1.3 TLS_", 0), 0u) << TLS_INFO(e.srv);
    EXPECT_EQ(toserver(e, "EHLO client.test\r\n", 18), "EHLO client.test\r\n");
    EXPECT_EQ(toclient(e, "250 pager.test\r\n"), "250 pager.test\r\n");
    EXPECT_STREQ(TLS_WHY(e.srv), "");
}

TEST_F(Tls, TlsTwelveIsTheLeast)
{
    end &twelve = open(0, cert, "pager.test", TLS1_2_VERSION);
    ASSERT_EQ(handshake(twelve), TLS_DONE) << TLS_WHY(twelve.srv);
    EXPECT_EQ(std::string(TLS_INFO(twelve.srv)).rfind("TLSv1.2 ", 0), 0u) << TLS_INFO(twelve.srv);

    end &eleven = open(1, cert, "pager.test", TLS1_1_VERSION);
    ASSERT_EQ(handshake(eleven), TLS_FAILED);
    EXPECT_STREQ(TLS_WHY(eleven.srv), "handshake: unsupported protocol");
    // a failed record refuses every further step instead of touching OpenSSL again
    char buf[16];
    EXPECT_EQ(TLS_READ(eleven.srv, buf, sizeof buf), TLS_FAILED);
    EXPECT_EQ(TLS_WRITE(eleven.srv, "x", 1), TLS_FAILED);
    EXPECT_EQ(TLS_SHUTDOWN(eleven.srv), TLS_FAILED);
}

TEST_F(Tls, HandshakeFailuresNameTheirCause)
{
    // a client that trusts some other certificate gives up; the gateway hears its alert
    tempdir other;
    ASSERT_TRUE(testcerts::makepair(other.file("c.pem"), other.file("k.pem"), "pager.test"));
    end &stranger = open(0, other.file("c.pem"));
    int client = 0;
    EXPECT_EQ(handshake(stranger, &client), TLS_FAILED);
    EXPECT_EQ(client, TLS_FAILED);
    EXPECT_EQ(SSL_get_verify_result(stranger.cli), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_STREQ(TLS_WHY(stranger.srv), "handshake: tlsv1 alert unknown ca");

    // plain text where a ClientHello belongs: an SMTP command sent into the handshake
    end &plain = open(1, cert);
    ASSERT_EQ(write(plain.cfd, "MAIL FROM:<a@b>\r\n", 17), 17);
    EXPECT_EQ(TLS_HANDSHAKE(plain.srv), TLS_FAILED);
    EXPECT_EQ(std::string(TLS_WHY(plain.srv)).rfind("handshake: ", 0), 0u);

    // a client that hangs up before it has said anything
    end &gone = open(2, cert);
    EXPECT_EQ(TLS_HANDSHAKE(gone.srv), TLS_WANTREAD);
    close(gone.cfd);
    gone.cfd = -1;
    EXPECT_EQ(TLS_HANDSHAKE(gone.srv), TLS_FAILED);
    EXPECT_STREQ(TLS_WHY(gone.srv), "handshake: the client closed the connection");
}

TEST_F(Tls, ManyRecordsThroughASmallSocketBuffer)
{
    end &e = open(0, cert, "pager.test", 0, 4096);
    ASSERT_EQ(handshake(e), TLS_DONE) << TLS_WHY(e.srv);
    std::string big;
    for (int i = 0; big.size() < 200000; i++)
        big += "250-line " + std::to_string(i) + "\r\n";
    bool wanted = false;
    EXPECT_EQ(toclient(e, big, &wanted), big);
    EXPECT_TRUE(wanted);   // the socket was full on the way: the write waited for room

    // a reader with less room than a record: the rest is held inside, and told
    std::string in(3000, 'x');
    size_t put = 0;
    ASSERT_EQ(SSL_write_ex(e.cli, in.data(), in.size(), &put), 1);
    pollfd fd{e.sfd, POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, WAIT_MS), 1);
    char buf[100];
    ASSERT_EQ(TLS_READ(e.srv, buf, sizeof buf), 100);
    EXPECT_EQ(TLS_PENDING(e.srv), 2900);
    EXPECT_EQ(toserver(e, "", 2900), std::string(2900, 'x'));
    EXPECT_EQ(TLS_PENDING(e.srv), 0);
}

TEST_F(Tls, CloseBothWays)
{
    end &e = open(0, cert);
    ASSERT_EQ(handshake(e), TLS_DONE);
    // ours: close_notify reaches the client as the end of its input
    EXPECT_EQ(TLS_SHUTDOWN(e.srv), TLS_DONE);
    char buf[16];
    size_t n = 0;
    pollfd fd{e.cfd, POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, WAIT_MS), 1);
    int rc = SSL_read_ex(e.cli, buf, sizeof buf, &n);
    EXPECT_EQ(SSL_get_error(e.cli, rc), SSL_ERROR_ZERO_RETURN);

    // the client's, and a client that just hangs up without one
    end &c = open(1, cert);
    ASSERT_EQ(handshake(c), TLS_DONE);
    ASSERT_GE(SSL_shutdown(c.cli), 0);
    EXPECT_EQ(toserver(c, "", 1), "");
    EXPECT_EQ(TLS_READ(c.srv, buf, sizeof buf), TLS_CLOSED);
    EXPECT_STREQ(TLS_WHY(c.srv), "");

    end &h = open(2, cert);
    ASSERT_EQ(handshake(h), TLS_DONE);
    EXPECT_EQ(toclient(h, "221 Bye\r\n"), "221 Bye\r\n");   // the client has read all
    close(h.cfd);
    h.cfd = -1;
    EXPECT_EQ(TLS_READ(h.srv, buf, sizeof buf), TLS_CLOSED);
}

TEST_F(Tls, ReloadLeavesRunningConnectionsOnTheirCertificate)
{
    end &before = open(0, cert);
    ASSERT_EQ(handshake(before), TLS_DONE);
    EXPECT_EQ(served(before), "pager.test");

    tempdir renewed;
    std::string cert2 = renewed.file("fullchain.pem"), key2 = renewed.file("privkey.pem");
    ASSERT_TRUE(testcerts::makepair(cert2, key2, "renewed.test"));
    tls_certinfo info{};
    ASSERT_EQ(TLS_LOAD(cert2.c_str(), key2.c_str(), why, &info), 0) << why;
    EXPECT_STREQ(info.subject, "renewed.test");
    EXPECT_GT(info.notafter, info.notbefore + 30 * 86400 - 10);

    // the running connection goes on with the context it began with
    EXPECT_EQ(toserver(before, "NOOP\r\n", 6), "NOOP\r\n");
    EXPECT_EQ(toclient(before, "250 Ok\r\n"), "250 Ok\r\n");
    end &after = open(1, cert2, "renewed.test");
    ASSERT_EQ(handshake(after), TLS_DONE) << TLS_WHY(after.srv);
    EXPECT_EQ(served(after), "renewed.test");

    // a reload that fails leaves the renewed context in use
    EXPECT_EQ(TLS_LOAD(cert.c_str(), key2.c_str(), why), -1);
    EXPECT_TRUE(TLS_READY());
    end &still = open(2, cert2, "renewed.test");
    ASSERT_EQ(handshake(still), TLS_DONE);
    EXPECT_EQ(served(still), "renewed.test");
}

TEST_F(Tls, LoadErrorsNameTheFileAndTheReason)
{
    tempdir d;
    std::string missing = d.file("missing.pem"), junk = d.file("junk.pem"), locked = d.file("locked.pem");
    std::string lockedcert = d.file("lockedcert.pem"), otherkey = d.file("other.pem");
    ASSERT_TRUE(testcerts::writefile(junk, "not a certificate\n"));
    EVP_PKEY *k = testcerts::makekey(locked, "secret passphrase");
    ASSERT_TRUE(testcerts::makecert(lockedcert, k, "pager.test"));
    EVP_PKEY_free(k);
    EVP_PKEY_free(testcerts::makekey(otherkey));
    // the certificate and its key with blank lines after them, to the largest size taken
    // and one byte past it
    auto padded = [&](const char *name, const std::string &from, long size) {
        std::string to = d.file(name);
        FILE *in = fopen(from.c_str(), "r");
        std::string text;
        for (int c; in != nullptr && (c = getc(in)) != EOF;)
            text += char(c);
        if (in != nullptr)
            fclose(in);
        text.resize(size_t(size), '\n');
        EXPECT_TRUE(testcerts::writefile(to, text));
        return to;
    };
    std::string bigcert = padded("bigcert.pem", cert, TLS_FILEMAX + 1), bigkey = padded("bigkey.pem", key, TLS_FILEMAX + 1);
    std::string fullcert = padded("fullcert.pem", cert, TLS_FILEMAX), fullkey = padded("fullkey.pem", key, TLS_FILEMAX);
    ASSERT_EQ(TLS_LOAD(fullcert.c_str(), fullkey.c_str(), why), 0) << why;
    const std::string toobig = ": 1048577 bytes, larger than any certificate chain or key (1048576 at most)";
    struct row {
        const char *label;
        std::string certfile, keyfile, why;
    } rows[] = {
        {"a certificate file past 1 MiB", bigcert, key, "TLS_CERT " + bigcert + toobig},
        {"a key file past 1 MiB", cert, bigkey, "TLS_KEY " + bigkey + toobig},
        {"a folder as the certificate", d.path, key, "TLS_CERT " + d.path + ": not a regular file"},
        {"no certificate file", missing, key, "TLS_CERT " + missing + ": No such file or directory"},
        {"no key file", cert, missing, "TLS_KEY " + missing + ": No such file or directory"},
        {"not PEM", junk, key, "TLS_CERT " + junk + ": no certificate: no start line"},
        {"a certificate as the key", cert, cert, "TLS_KEY " + cert + ": no private key: unsupported"},
        {"a key with a passphrase", lockedcert, locked, "TLS_KEY " + locked + ": no private key: bad decrypt"},
        {"someone else's key", cert, otherkey,
         "TLS_KEY " + otherkey + " is not the key of the certificate in TLS_CERT " + cert},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(TLS_LOAD(r.certfile.c_str(), r.keyfile.c_str(), why), -1);
        EXPECT_EQ(std::string(why), r.why);
        EXPECT_TRUE(TLS_READY());   // the first context stays
    }
    end &e = open(0, cert);
    EXPECT_EQ(handshake(e), TLS_DONE);
}

TEST_F(Tls, AnExpiredCertificateLoadsAndTellsItsEnd)
{
    // the client decides on an expired certificate; the loader only tells when it ended
    EVP_PKEY *k = testcerts::makekey(key);
    ASSERT_TRUE(testcerts::makecert(cert, k, "old.test", -60, -30));
    EVP_PKEY_free(k);
    tls_certinfo info{};
    ASSERT_EQ(TLS_LOAD(cert.c_str(), key.c_str(), why, &info), 0) << why;
    EXPECT_STREQ(info.subject, "old.test");
    EXPECT_LT(info.notafter, int64_t(time(nullptr)) - 29 * 86400);
    end &e = open(0, cert, "old.test");
    int client = 0;
    EXPECT_EQ(handshake(e, &client), TLS_FAILED);
    EXPECT_EQ(SSL_get_verify_result(e.cli), X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_STREQ(TLS_WHY(e.srv), "handshake: sslv3 alert certificate expired");
}

TEST_F(Tls, RecordsAreBoundedAndNeedAContext)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    tls_conn *taken[TLS_MAXCONNS];
    for (tls_conn *&c : taken) {
        c = TLS_ACCEPT(sv[0]);
        ASSERT_NE(c, nullptr);
    }
    EXPECT_EQ(TLS_INUSE(), TLS_MAXCONNS);
    EXPECT_EQ(TLS_ACCEPT(sv[0]), nullptr);
    TLS_FREE(taken[5]);
    taken[5] = TLS_ACCEPT(sv[0]);
    EXPECT_NE(taken[5], nullptr);
    for (tls_conn *c : taken)
        TLS_FREE(c);
    TLS_FREE(nullptr);
    EXPECT_EQ(TLS_INUSE(), 0);

    TLS_UNLOAD();
    EXPECT_FALSE(TLS_READY());
    EXPECT_EQ(TLS_ACCEPT(sv[0]), nullptr);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
