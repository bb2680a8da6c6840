/*
 * Accepts a URL by its scheme and host: https with any host, http only with a loopback host, and
 * nothing that fails strict parsing or lacks a host.
 */
#include "manager/app/url_rules.h"

#include <QRegularExpression>
#include <QUrl>

namespace ostrevan {

bool url_is_https_or_loopback(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = parsed.host().toLower();
    if (host == QLatin1String("localhost") || host == QLatin1String("::1")) return true;
    static const QRegularExpression loopback_v4(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    return loopback_v4.match(host).hasMatch();
}

}  // namespace ostrevan
