#include "tests/support/managed_fake_comfyui.h"

#include "manager/app/process.h"

#include <QDir>
#include <QFile>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrevan::test {

int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

const QString& real_python3() {
    static const QString path = [] {
        ProcessOptions options;
        options.program = QStringLiteral("python3");
        options.arguments = {QStringLiteral("-c"), QStringLiteral("import sys; print(sys.executable)")};
        const ProcessResult result = run_process(options);
        return result.ok() && !result.output.isEmpty() ? result.output.trimmed() : QStringLiteral("python3");
    }();
    return path;
}

bool install_managed_fake_comfyui(const QString& folder) {
    if (!QDir().mkpath(folder + QStringLiteral("/.venv/bin"))) return false;
    QFile source(QStringLiteral(OSTREVAN_SOURCE_DIR "/tests/engine/fake_comfyui.py"));
    if (!source.open(QIODevice::ReadOnly)) return false;
    const QByteArray script = source.readAll();

    QFile main_py(folder + QStringLiteral("/main.py"));
    if (!main_py.open(QIODevice::WriteOnly | QIODevice::Truncate) || main_py.write(script) != script.size()) {
        return false;
    }
    main_py.close();

    const QString python_path = folder + QStringLiteral("/.venv/bin/python");
    QFile python(python_path);
    const QByteArray wrapper = "#!/bin/sh\nexec '" + real_python3().toUtf8() + "' \"$@\"\n";
    if (!python.open(QIODevice::WriteOnly | QIODevice::Truncate) || python.write(wrapper) != wrapper.size()) {
        return false;
    }
    python.close();
    return QFile::setPermissions(python_path, QFile::permissions(python_path) | QFileDevice::ExeOwner);
}

}  // namespace ostrevan::test
