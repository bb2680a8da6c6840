#pragma once

// A certificate authority made by the test and a server certificate it
// signed, written as PEM files into a folder of the test. With the CA as the
// client's bundle and libcurl's connect-to, an HTTPS server on 127.0.0.1
// answers for any host name, so rules about https and host names are tested
// offline.

#include <QString>
#include <QStringList>

namespace ostrevan::test {

struct TestCertificates {
    QString ca_file;    // the CA certificate (the client's bundle)
    QString cert_file;  // the server certificate
    QString key_file;   // the server's private key
};

// `dns_names` go into the server certificate's subjectAltName (wildcards
// such as "*.example.test" allowed); 127.0.0.1 is always added as an IP.
TestCertificates make_test_certificates(const QString& dir, const QStringList& dns_names);

}  // namespace ostrevan::test
