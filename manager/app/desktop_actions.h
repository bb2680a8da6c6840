#pragma once

// Handing a file to the desktop: open it with its default application or
// show it in the file manager. Both return whether the helper program was
// started and never throw; callers show their own warning on false.

#include <QString>
#include <QStringList>

namespace ostrevan {

// The path with a leading "~" expanded, made absolute and clean; empty when
// it cannot be formed or does not exist. Being absolute, it can never be
// read as an option by the helper program.
QString desktop_target_path(const QString& path);

bool _open_path_in_os(const QString& path);
bool _reveal_path_in_os(const QString& path);

// Per platform: start the helper for a checked target; not waited for.
bool desktop_open(const QString& target);
bool desktop_reveal(const QString& target);

}  // namespace ostrevan
