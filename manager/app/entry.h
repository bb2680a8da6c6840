#pragma once

// The start script: data folder, program log, the first exception hook, the
// start record and the CA bundle, then the context of values found once.

#include <QString>

namespace ostrevan {

// 0 when the program may go on to run_manager; 1 when the data folder or
// the log cannot be created: the line "Ostrevan Manager cannot start: ..."
// is printed and, when asked, given in `message` for a box.
int prepare_start(QString* message = nullptr);

// The CA bundle the program points SSL_CERT_FILE at when it is unset.
QString application_ca_bundle();
// Sets SSL_CERT_FILE to `bundle` unless it is set already or `bundle` is empty.
void apply_ssl_cert_file(const QString& bundle);

}  // namespace ostrevan
