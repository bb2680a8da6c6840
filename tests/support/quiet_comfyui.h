#pragma once

// A stand-in ComfyUI for runs that outlive the manager that started them: it
// answers every GET with "{}" on the port it is given and prints only its
// start, so nothing is left writing to a closed pipe.

#include <QByteArray>
#include <QString>

namespace ostrevan::test {

// The script, for the Python at `python`.
inline QByteArray quiet_comfyui_script(const QString& python) {
    return ("#!" + python +
            "\nimport http.server,sys\n"
            "port=int(sys.argv[sys.argv.index('--port')+1])\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        self.send_response(200); self.end_headers(); self.wfile.write(b'{}')\n"
            "    def log_message(self,*a): pass\n"
            "print('Starting server',flush=True)\n"
            "http.server.ThreadingHTTPServer(('127.0.0.1',port),H).serve_forever()\n")
        .toUtf8();
}

}  // namespace ostrevan::test
