#pragma once

// The fake ComfyUI program (tests/engine/fake_comfyui.py) laid out as an
// installed managed ComfyUI: main.py plus the environment's interpreter,
// which runs the real python3. For tests of the pages and the main window
// that start the managed ComfyUI through the launcher.

#include <QString>

namespace ostrevan::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// The interpreter itself (not a version manager's shim), so fakes start fast.
const QString& real_python3();

// Writes main.py and .venv/bin/python into `folder` (made when missing), so
// that is_installed() holds for it and the launcher runs the fake. Returns
// false when the fake's source could not be read or written.
bool install_managed_fake_comfyui(const QString& folder);

}  // namespace ostrevan::test
