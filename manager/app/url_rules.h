#pragma once

// Which addresses the manager talks to or hands to the browser.

#include <QString>

namespace ostrevan {

// True for any https address, and for an http address whose host is this
// machine (localhost, 127.0.0.0/8, ::1): plain http never leaves the machine.
bool url_is_https_or_loopback(const QString& url);

}  // namespace ostrevan
