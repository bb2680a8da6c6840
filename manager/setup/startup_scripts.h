#pragma once

// The marked blocks that hook the bridge into a host's own start-up script
// (Maya's userSetup.py, Nuke's init.py and menu.py). The scripts are the
// user's: they are edited as bytes (the markers are ASCII), so a byte-order
// mark and every byte outside our block stay as they were.

#include <QByteArray>
#include <QString>

#include <system_error>

namespace ostrevan {

inline constexpr const char* MAYA_BLOCK_MARKER = "# --- Ostrevan ---";
inline constexpr const char* NUKE_BLOCK_START = "# --- Ostrevan Bridge ---";
inline constexpr const char* NUKE_BLOCK_END = "# --- End Ostrevan Bridge ---";

// A line break, then the eight lines that load the plug-in's menu once Maya
// has started, each ending with a line break.
QByteArray _maya_startup_block();
// The script with the Maya block appended; unchanged when it holds the
// marker anywhere already.
QByteArray _with_maya_block(const QByteArray& script);

// A line break, then the four lines that add `plugin_dir` to Nuke's plug-in
// path. The folder is written as an escaped string literal, so no character
// of it can end the literal early.
QByteArray _nuke_startup_block(const QString& plugin_dir);
// The script without any earlier block (from a start line through its end
// line; a start line without one drops only itself and our path line among
// the block's lines right after it, written as now or as a raw literal),
// its trailing line breaks removed, then the block. So a second run gives
// the same bytes.
QByteArray _with_nuke_block(const QByteArray& script, const QString& plugin_dir);

// Reads the script at `path` (nothing when it is missing), hands its bytes
// to `edit` and writes the result in place of the file itself (through a
// link to its target), keeping its mode and owner; a file its owner made
// read-only is refused. Nothing is written when the bytes do not change.
// Throws std::filesystem::filesystem_error on failure.
void _edit_startup_script(const QString& path, QByteArray (*edit)(const QByteArray&, const QString&),
                          const QString& argument);

}  // namespace ostrevan
