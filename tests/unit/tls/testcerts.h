// Certificates made while the test runs (no private key is kept in the tree): a P-256 key and
// a self-signed certificate for a host name, written as PEM into a temporary folder that the
// test removes again
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testcerts {

// tempdir - a folder of its own under TMPDIR, removed with its files at the end
struct tempdir {
    std::string path;
    tempdir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tonewire-tls-XXXXXX";
        char *made = mkdtemp(pattern.data());
        if (made != nullptr)
            path = made;
    }
    ~tempdir()
    {
        if (!path.empty())
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

// writefile - put text into path; whether it worked
inline bool writefile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// makekey - write a fresh P-256 key to keypath (encrypted with passphrase when one is given);
// the key, for the certificate
inline EVP_PKEY *makekey(const std::string &keypath, const char *passphrase = nullptr)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    FILE *f = fopen(keypath.c_str(), "w");
    if (key == nullptr || f == nullptr) {
        if (f != nullptr)
            fclose(f);
        EVP_PKEY_free(key);
        return nullptr;
    }
    if (passphrase != nullptr)
        PEM_write_PrivateKey(f, key, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char *>(passphrase),
                             int(std::char_traits<char>::length(passphrase)), nullptr, nullptr);
    else
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    return key;
}

// makecert - a self-signed certificate for host with key, valid from fromdays to todays
// (days from now; negative in the past), written to certpath; whether it worked
inline bool makecert(const std::string &certpath, EVP_PKEY *key, const char *host, long fromdays = -1,
                     long todays = 30)
{
    X509 *cert = X509_new();
    if (cert == nullptr || key == nullptr)
        return false;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), fromdays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), todays * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(host), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    std::string san = std::string("DNS:") + host;
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (ext != nullptr) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE *f = fopen(certpath.c_str(), "w");
    ok = ok && f != nullptr && PEM_write_X509(f, cert) == 1;
    if (f != nullptr)
        fclose(f);
    X509_free(cert);
    return ok;
}

// makepair - a key and its certificate for host at keypath and certpath; whether it worked
inline bool makepair(const std::string &certpath, const std::string &keypath, const char *host)
{
    EVP_PKEY *key = makekey(keypath);
    bool ok = makecert(certpath, key, host);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace testcerts
