/*
 * Prepares what a test needs to launch the fake: a port and a populated folder. Ports are drawn at
 * random and kept once a trial bind succeeds. The folder gets a copy of the fake's source and, as
 * its interpreter, a shell script that hands over to a python3 looked up once per process.
 */
#include "tests/support/managed_fake_comfyui.h"

#include "manager/app/process.h"

#include <QDir>
#include <QFile>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <random>

namespace ostrevan::test {

namespace {

// Binds without listening and closes at once, so nothing holds the port afterwards.
bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int free_tcp_port() {
    // A random port below the kernel's ephemeral range (32768 and up): a
    // port handed out for port 0, or as a client connection's own port, in
    // a test running beside this one can then not be this one, which a
    // launcher would find taken by another program.
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        if (bindable(port)) return port;
    }
    // 0 means that 200 draws found no free port.
    return 0;
}

const QString& real_python3() {
    static const QString path = [] {
        ProcessOptions options;
        options.program = QStringLiteral("python3");
        options.arguments = {QStringLiteral("-c"), QStringLiteral("import sys; print(sys.executable)")};
        const ProcessResult result = run_process(options);
        // Falls back to the bare name, looked up through PATH, when python3 fails or prints
        // nothing.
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
    // `exec` keeps the process id, so whoever started the wrapper holds the interpreter's own
    // process, and `"$@"` passes each argument on unsplit: `python main.py --port 20001` runs
    // `'/usr/bin/python3' main.py --port 20001`.
    const QByteArray wrapper = "#!/bin/sh\nexec '" + real_python3().toUtf8() + "' \"$@\"\n";
    if (!python.open(QIODevice::WriteOnly | QIODevice::Truncate) || python.write(wrapper) != wrapper.size()) {
        return false;
    }
    python.close();
    // A newly created file has no execute bit, without which the wrapper can't be started.
    return QFile::setPermissions(python_path, QFile::permissions(python_path) | QFileDevice::ExeOwner);
}

}  // namespace ostrevan::test
