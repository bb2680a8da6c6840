/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and leaves both,
 * with the server's key, as PEM files in the given folder. The same steps run twice: a key, an
 * unsigned certificate around it, its extensions, then the signature. The CA comes first, because
 * the server certificate takes its issuer name, key identifier and signature from it. Keys and
 * certificates are held by unique_ptr until the files are written.
 */
#include "tests/support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <QFile>

#include <cstdio>
#include <memory>

namespace ostrevan::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() {
    return Key(EVP_EC_gen("P-256"));
}

// Builds one extension from OpenSSL's text form; the context lets values such as hash and keyid
// read the subject and issuer certificates. The ASSERT ends just this function, so a bad value
// fails the test while the caller goes on. X509_add_ext stores a copy, hence the free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate its own issuer. The version field counts from zero, so 2
// means X.509 v3, which extensions need.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

void write_pem(const QString& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(QFile::encodeName(path).constData(), "wb");
    ASSERT_NE(f, nullptr) << path.toStdString();
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestCertificates make_test_certificates(const QString& dir, const QStringList& dns_names) {
    TestCertificates out{dir + QStringLiteral("/test-ca.pem"), dir + QStringLiteral("/server-cert.pem"),
                         dir + QStringLiteral("/server-key.pem")};

    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Ostrevan Test CA", nullptr, 1);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Has to be in place before the server certificate asks for keyid:always, which copies this
    // identifier.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    X509_sign(ca.get(), ca_key.get(), EVP_sha256());

    Key key = make_key();
    Cert cert = make_cert(key.get(), "ostrevan test server", ca.get(), 2);
    QStringList alt;
    for (const QString& n : dns_names) alt << QStringLiteral("DNS:") + n;
    alt << QStringLiteral("IP:127.0.0.1");
    add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca.get(), NID_subject_alt_name, alt.join(QLatin1Char(',')).toLatin1().constData());
    add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signed last, as the signature covers the extensions.
    X509_sign(cert.get(), ca_key.get(), EVP_sha256());

    write_pem(out.ca_file, ca.get(), nullptr);
    write_pem(out.cert_file, cert.get(), nullptr);
    write_pem(out.key_file, nullptr, key.get());
    return out;
}

}  // namespace ostrevan::test
