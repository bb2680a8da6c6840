#pragma once

// A port on 127.0.0.1 that nothing listens on (for a ComfyUI that is away).

#include <QHostAddress>
#include <QTcpServer>

namespace bench {

inline int closed_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

}  // namespace bench
