// TLS client of the socket device against a loopback TLS server whose CA and
// certificates are made at test time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "condev_test_util.h"
#include "connection_devices/condev_device.h"

using namespace condev;
using namespace condev_test;

namespace {

// Each call makes a new P-256 key pair. Pki uses one for the CA and one shared by both server
// certificates, so a TlsServer serves the same key whichever certificate it is given.
EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Builds an extension from OpenSSL config text and appends it to cert. Inside this void function,
// a failed ASSERT_NE returns early and leaves the certificate without that extension.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Setting issuer and subject in the context lets the config text refer to either certificate
    // while the extension is built.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for cn with key, signed by issuer/issuer_key (self-signed
// when issuer is null).
X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* san, long serial) {
    X509* cert = X509_new();
    // Version value 2 is X.509 v3, which is required before any extensions can be carried.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Validity runs from one hour ago to one day ahead, so a certificate made a moment ago is
    // already valid for every test in the run.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer, the issuer name is the certificate's own subject, which makes it
    // self-signed.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    // The CA gets CA:TRUE and keyCertSign so a verifier accepts it as a signer of the other
    // certificates. Leaf certificates instead get the SAN that host-name and IP checks match
    // against, plus serverAuth.
    if (!issuer) {
        AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(cert, issuer, NID_subject_alt_name, san);
        AddExt(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    // For the CA, issuer_key is its own key, so the CA signs itself.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

struct Pki {
    EVP_PKEY* ca_key = NewKey();
    X509* ca = MakeCert("Condev Test CA", ca_key, nullptr, ca_key, nullptr, 1);
    EVP_PKEY* key = NewKey();
    X509* good = MakeCert("localhost", key, ca, ca_key, "DNS:localhost,IP:127.0.0.1", 2);
    X509* wrong = MakeCert("wrong.example", key, ca, ca_key, "DNS:wrong.example", 3);
    std::string ca_file;

    // mkstemp replaces the XXXXXX with a unique name. The CA is written there as PEM so the client
    // can load it by path.
    Pki() {
        char path[] = "/tmp/condev_test_ca_XXXXXX";
        int fd = mkstemp(path);
        FILE* f = fdopen(fd, "w");
        PEM_write_X509(f, ca);
        fclose(f);
        ca_file = path;
    }
    // Removes the temporary CA file and frees the certificates and keys made in the member
    // initialisers.
    ~Pki() {
        std::remove(ca_file.c_str());
        X509_free(good);
        X509_free(wrong);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca_key);
    }
};

// One-connection TLS echo server on 127.0.0.1: it echoes the first block, or
// everything until the client closes (echo_all). It records the first byte
// the client sent before any TLS processing.
class TlsServer {
public:
    // The listener and port exist before the thread starts. Run reads lfd_ through the captured
    // this, so the thread must be started only after both are set.
    TlsServer(X509* cert, EVP_PKEY* key, bool echo_all = false) : echo_all_(echo_all) {
        lfd_ = condev_test::RawLoopbackListener(&port_, 4);
        thread_ = std::thread([this, cert, key] { Run(cert, key); });
    }
    // The thread is joined before the listener is closed, so Run never polls or accepts on a
    // closed descriptor. If no client ever comes, the join waits out Run's 5 s poll.
    ~TlsServer() {
        Wait();
        close(lfd_);
    }
    int port() const { return port_; }
    // Returns -1 when no byte could be peeked or no client came.
    int first_byte() {
        WaitHandshake();
        return first_byte_;
    }
    bool handshake_ok() {
        WaitHandshake();
        return handshake_ok_;
    }

private:
    void Wait() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits at most 1000 × 5 ms = 5 s and then returns even if the handshake is still running, so
    // callers may read values that are not yet final.
    void WaitHandshake() {
        for (int i = 0; i < 1000 && !handshake_done_; ++i) usleep(5000);
    }
    void Run(X509* cert, EVP_PKEY* key) {
        // The client may be gone when the server answers; only this thread
        // writes to it, so only this thread ignores the broken pipe.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // When no client arrives within 5 s, handshake_done_ is set so waiters return at once, and
        // handshake_ok_ stays false.
        pollfd p{lfd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            handshake_done_ = true;
            return;
        }
        int fd = accept(lfd_, nullptr, nullptr);
        timeval tv{5, 0};
        // A 5 s receive timeout bounds both the peek and the SSL reads, so a silent client cannot
        // hang the thread and, with it, the destructor's join.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char b = 0;
        // MSG_PEEK leaves the byte in the socket, so SSL_accept still reads the whole first
        // record.
        if (recv(fd, &b, 1, MSG_PEEK) == 1) first_byte_ = b;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // handshake_ok_ is stored before handshake_done_, so a waiter that sees done also sees the
        // final result.
        handshake_ok_ = SSL_accept(ssl) == 1;
        handshake_done_ = true;
        if (handshake_ok_) {
            char buf[4096];
            int n;
            // With echo_all, it reads up to 4096 bytes and echoes them until the client closes or
            // a read or write fails. Otherwise it does one read of up to 64 bytes, one write, then
            // stops. For example, "GET /\r\n" is echoed once as 7 bytes.
            while ((n = SSL_read(ssl, buf, echo_all_ ? sizeof buf : 64)) > 0)
                if (SSL_write(ssl, buf, n) != n || !echo_all_) break;
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }

    const bool echo_all_;
    int lfd_ = -1;
    int port_ = 0;
    // These are atomic because the test thread reads them while Run writes them.
    std::atomic<int> first_byte_{-1};
    std::atomic<bool> handshake_ok_{false};
    std::atomic<bool> handshake_done_{false};
    std::thread thread_;
};

// Builds "host:port" with a trailing T, then sets the CA file (if one is given), the
// certificate-check flag and a 3000 receive wait. Returns nullptr if the device cannot be made.
Dev TlsClient(const std::string& host, int port, const char* ca_file, int no_check) {
    Dev d = Make((host + ":" + std::to_string(port) + "T").c_str());
    if (!d) return nullptr;
    if (ca_file) d->SetStrProperty(ConDevUT::PROP_S_TLS_CA_FILE, ca_file);
    d->SetIntProperty(ConDevUT::PROP_I_TLS_NO_CERT_CHECK, no_check);
    d->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 3000);
    return d;
}

// One Pki is shared by every test in the suite: it is made before the first test and deleted after
// the last.
class TlsTest : public testing::Test {
protected:
    static Pki* pki;
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
};
Pki* TlsTest::pki = nullptr;

}  // namespace

TEST_F(TlsTest, TrustedServerExchangesDataOverTls) {
    TlsServer server(pki->good, pki->key);
    Dev d = TlsClient("127.0.0.1", server.port(), pki->ca_file.c_str(), 0);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Connect(nullptr), 0) << Take(d->GetLastErrorText());
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_TLS_ENABLED), 1);
    ASSERT_EQ(d->Send("GET /\r\n", 7), 7);
    char buf[16] = {};
    // Reading one byte first leaves six decrypted bytes buffered, and the polling loop below then
    // sees them.
    ASSERT_EQ(d->Receive(buf, 1), 1);
    EXPECT_EQ(buf[0], 'G');
    int avail = 0;
    // Polls up to 200 × 5 ms = 1 s until all six bytes are counted.
    for (int i = 0; i < 200 && (avail = d->GetBytesAvailable()) < 6; ++i) usleep(5000);
    EXPECT_EQ(avail, 6);  // the decrypted count, not the bytes on the wire
    ASSERT_EQ(d->Receive(buf + 1, 6), 6);
    EXPECT_EQ(std::string(buf, 7), "GET /\r\n");
    EXPECT_EQ(server.first_byte(), 0x16);  // a TLS handshake record came first
    EXPECT_EQ(d->Disconnect(), 0);
}

TEST_F(TlsTest, HostNameIsVerified) {
    TlsServer server(pki->good, pki->key);
    // "localhost" matches the good certificate's DNS:localhost entry, so the name check passes as
    // well as the chain check.
    Dev d = TlsClient("localhost", server.port(), pki->ca_file.c_str(), 0);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Connect(nullptr), 0) << Take(d->GetLastErrorText());
    EXPECT_TRUE(server.handshake_ok());
}

TEST_F(TlsTest, VerificationFailuresAreConnectionFailures) {
    struct Case {
        X509* cert;
        const char* ca_file;
        const char* reason;
    } cases[] = {
        {pki->good, nullptr, "unable to get local issuer certificate"},  // unknown issuer
        {pki->wrong, pki->ca_file.c_str(), "IP address mismatch"},       // wrong host
    };
    for (const Case& c : cases) {
        TlsServer server(c.cert, pki->key);
        Dev d = TlsClient("127.0.0.1", server.port(), c.ca_file, 0);
        ASSERT_TRUE(d);
        // The returned -EPROTO and the "Error code 71" in the text carry the same number.
        EXPECT_EQ(d->Connect(nullptr), -EPROTO);
        EXPECT_EQ(d->GetLastError(), KXCV_ERR_TCP_CONNECT);
        std::string text = Take(d->GetLastErrorText());
        EXPECT_EQ(text.rfind("Error connecting TCP/IP. Error code 71.\nTLS handshake with 127.0.0.1:", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // After a failed handshake the device is not connected, so a send is refused and nothing
        // goes out in clear.
        EXPECT_EQ(d->Send("secret", 6), CONDEV_WRONG_STATE);
        EXPECT_EQ(server.first_byte(), 0x16);
        EXPECT_FALSE(server.handshake_ok());
    }
}

TEST_F(TlsTest, NoCertificateCheckConnectsToAnUnknownIssuer) {
    TlsServer server(pki->wrong, pki->key);
    // With no CA file and no_check 1, neither the unknown issuer nor the mismatched name stops the
    // handshake.
    Dev d = TlsClient("127.0.0.1", server.port(), nullptr, 1);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Connect(nullptr), 0) << Take(d->GetLastErrorText());
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_TLS_NO_CERT_CHECK), 1);
    EXPECT_TRUE(server.handshake_ok());
}

TEST_F(TlsTest, TlsEnabledOnAPlainTcpAddress) {
    TlsServer server(pki->good, pki->key);
    // The address has no trailing T, so TLS comes only from setting the property before Connect.
    Dev d = Make(("127.0.0.1:" + std::to_string(server.port())).c_str());
    ASSERT_TRUE(d);
    d->SetStrProperty(ConDevUT::PROP_S_TLS_CA_FILE, pki->ca_file.c_str());
    d->SetIntProperty(ConDevUT::PROP_I_TLS_ENABLED, 1);
    ASSERT_EQ(d->Connect(nullptr), 0) << Take(d->GetLastErrorText());
    EXPECT_EQ(server.first_byte(), 0x16);
}

TEST_F(TlsTest, AnEmptyHostCannotBeVerified) {
    struct Case {
        int no_check;
        int result;
    } cases[] = {{0, -EPROTO}, {1, 0}};
    for (const Case& c : cases) {
        TlsServer server(pki->wrong, pki->key);
        KxcvDev* d = cdecl_kxcv_Create(KXCV_KIND_SOCKET);
        cdecl_kxcv_SetIntProperty(d, KXCV_P_SOCK_MODE, 11);
        cdecl_kxcv_SetStrProperty(d, KXCV_P_TLS_REQUESTED, pki->ca_file.c_str());
        cdecl_kxcv_SetIntProperty(d, KXCV_P_TLS_NO_VERIFY, c.no_check);
        // The address has only a port, with nothing before the colon.
        const std::string address = ":" + std::to_string(server.port());
        EXPECT_EQ(cdecl_kxcv_Connect(d, address.c_str()), c.result) << c.no_check;
        if (c.result != 0) {
            EXPECT_EQ(cdecl_kxcv_GetLastError(d), KXCV_ERR_TCP_CONNECT);
            std::string text = cdecl_kxcv_GetLastErrorText(d);
            EXPECT_NE(text.find("no host name to check the server certificate against"), std::string::npos) << text;
            EXPECT_FALSE(server.handshake_ok());
        } else {
            EXPECT_TRUE(server.handshake_ok());
            cdecl_kxcv_Disconnect(d);
        }
        cdecl_kxcv_Free(d);
    }
}

// A receiving and a sending thread on one TLS session: every byte sent comes
// back through the echo server, in order.
TEST_F(TlsTest, ReceiverAndSenderThreadsShareOneSession) {
    // Runs in echo_all mode, so every block sent comes back until the client closes.
    TlsServer server(pki->good, pki->key, true);
    KxcvDev* d = cdecl_kxcv_Create(KXCV_KIND_SOCKET);
    cdecl_kxcv_SetIntProperty(d, KXCV_P_SOCK_MODE, 11);
    cdecl_kxcv_SetStrProperty(d, KXCV_P_TLS_REQUESTED, pki->ca_file.c_str());
    cdecl_kxcv_SetIntProperty(d, KXCV_P_SEND_TIMEOUT, 2000);
    cdecl_kxcv_SetIntProperty(d, KXCV_P_RECV_WAIT, 200);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(cdecl_kxcv_Connect(d, address.c_str()), 0) << cdecl_kxcv_GetLastErrorText(d);

    // 300 blocks of 997 bytes give 299,100 bytes. The pattern mixes each byte's index with its
    // block number, so a lost, repeated or reordered block changes the result.
    constexpr int kBlocks = 300, kSize = 997;
    std::string sent(static_cast<size_t>(kBlocks) * kSize, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 13 + i / 997) & 0xff);
    std::atomic<int> send_failures{0};
    std::thread sender([&] {
        for (int b = 0; b < kBlocks; ++b) {
            int rc = 0;
            // A send returning 0 is retried up to 100 times. Any other result not equal to kSize
            // counts as a failure and ends the sender.
            for (int tries = 0; rc == 0 && tries < 100; ++tries)
                rc = cdecl_kxcv_Send(d, sent.data() + static_cast<size_t>(b) * kSize, kSize);
            if (rc != kSize) {
                ++send_failures;
                return;
            }
        }
    });
    std::string got;
    char buf[kSize];
    // Stops once every byte has come back, on an error, or after 50 empty receives in a row (about
    // 50 × 200 ms).
    for (int idle = 0; got.size() < sent.size() && idle < 50;) {
        const int rc = cdecl_kxcv_Receive(d, buf, kSize);
        if (rc < 0) break;
        if (rc == 0) {
            ++idle;
            continue;
        }
        idle = 0;
        got.append(buf, static_cast<size_t>(rc));
    }
    sender.join();
    EXPECT_EQ(send_failures.load(), 0);
    EXPECT_EQ(got.size(), sent.size());
    // Compared as a bool so a mismatch does not print two strings of about 300 KB.
    EXPECT_TRUE(got == sent);
    cdecl_kxcv_Disconnect(d);
    cdecl_kxcv_Free(d);
}

TEST_F(TlsTest, ASenderNeverWritesBeforeTheHandshake) {
    // Every connection is dropped after its first byte, so each handshake
    // fails while a second thread keeps sending.
    int port = 0;
    const int lfd = RawLoopbackListener(&port);
    ASSERT_GE(lfd, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0}, clear{0};
    // Reads at most one byte from each connection, waiting up to 1 s, then closes it. Any first
    // byte other than 0x16 counts as clear text.
    std::thread acceptor([&] {
        while (!stop) {
            int c = accept(lfd, nullptr, nullptr);
            if (c < 0) break;
            pollfd p{c, POLLIN, 0};
            unsigned char b = 0;
            if (poll(&p, 1, 1000) == 1 && recv(c, &b, 1, 0) == 1) {
                ++seen;
                if (b != 0x16) ++clear;
            }
            close(c);
        }
    });
    KxcvDev* d = cdecl_kxcv_Create(KXCV_KIND_SOCKET);
    cdecl_kxcv_SetIntProperty(d, KXCV_P_SOCK_MODE, 11);
    // The short connect timeout and 1 ms receive wait keep each of the 300 attempts brief.
    cdecl_kxcv_SetIntProperty(d, KXCV_P_CONNECT_TIMEOUT, 200);
    cdecl_kxcv_SetIntProperty(d, KXCV_P_RECV_WAIT, 1);
    cdecl_kxcv_SetIntProperty(d, KXCV_P_TLS_NO_VERIFY, 1);
    // Keeps sending throughout every connect attempt, including while each handshake runs and
    // fails.
    std::thread sender([&] {
        while (!stop) cdecl_kxcv_Send(d, "PLAINTEXT", 9);
    });
    // Calls the bytes-available, wait and receive paths at the same time as the sends and
    // connects.
    std::thread receiver([&] {
        char b[16];
        while (!stop) {
            cdecl_kxcv_GetBytesAvailable(d);
            cdecl_kxcv_WaitForData(d);
            cdecl_kxcv_Receive(d, b, 1);
        }
    });
    // Every connect fails because the acceptor closes each connection after its first byte.
    for (int i = 0; i < 300; ++i) EXPECT_NE(cdecl_kxcv_Connect(d, address.c_str()), 0);
    stop = true;
    sender.join();
    receiver.join();
    // Shutting down the listener makes the acceptor's blocked accept fail, so its loop ends and
    // the join returns.
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    acceptor.join();
    cdecl_kxcv_Free(d);
    // seen > 0 shows connections did reach the listener. clear == 0 shows none of them began with
    // the sender's bytes.
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(clear.load(), 0);
}
