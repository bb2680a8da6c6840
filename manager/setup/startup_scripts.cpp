/*
 * Adds the bridge's marked block to a host's Python start-up script. The block builders make the
 * text, the _with_ functions turn old script bytes into new ones without touching the disk, and
 * _edit_startup_script does the reading and writing around such an edit. Repeating an edit with
 * the same input gives the same bytes, which lets the writer skip an unchanged file.
 */
#include "manager/setup/startup_scripts.h"

#include "manager/app/files.h"
#include "manager/app/fs_path.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace ostrevan {

namespace {

const QByteArray kBom("\xEF\xBB\xBF");

// Gives a double-quoted literal: C:\a"b is written as "C:\\a\"b". Bytes from 0x80 up pass through
// as the UTF-8 they are.
QByteArray python_string_literal(const QString& text) {
    QByteArray out("\"");
    for (const char c : text.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            // Padded to two digits because Python's \x takes exactly two: a tab becomes \x09.
            out += QByteArray("\\x") + QByteArray::number(u, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace

QByteArray _maya_startup_block() {
    return QByteArray("\n") + MAYA_BLOCK_MARKER +
           "\n"
           "try:\n"
           "    from ostrevan_bridge.menu import register as _ov_register\n"
           "    import maya.cmds as cmds\n"
           "    cmds.evalDeferred(_ov_register)\n"
           "except Exception as _e:\n"
           "    print(f\"Ostrevan: {_e}\")\n" +
           MAYA_BLOCK_MARKER + "\n";
}

QByteArray _with_maya_block(const QByteArray& script) {
    // The same marker opens and closes the block, so one search finds it; a block already there is
    // kept as it is, not renewed.
    if (script.contains(MAYA_BLOCK_MARKER)) return script;
    return script + _maya_startup_block();
}

QByteArray _nuke_startup_block(const QString& plugin_dir) {
    return QByteArray("\n") + NUKE_BLOCK_START + "\nimport nuke\nnuke.pluginAddPath(" +
           python_string_literal(plugin_dir) + ")\n" + NUKE_BLOCK_END + "\n";
}

QByteArray _with_nuke_block(const QByteArray& script, const QString& plugin_dir) {
    const QByteArray block = _nuke_startup_block(plugin_dir);
    QByteArray body = script;
    const bool bom = body.startsWith(kBom);
    // Set aside so that a start line at the very top still compares equal after trimming; it is
    // put back in front at the end.
    if (bom) body.remove(0, kBom.size());
    if (body.contains(NUKE_BLOCK_START)) {
        // Our path line as this install writes it and as earlier ones did,
        // in a raw literal.
        const QByteArray path_lines[] = {"nuke.pluginAddPath(" + python_string_literal(plugin_dir) + ")",
                                         "nuke.pluginAddPath(r\"" + plugin_dir.toUtf8() + "\")"};
        const auto ours = [&](const QByteArray& line) {
            const QByteArray text = line.trimmed();
            return std::find(std::begin(path_lines), std::end(path_lines), text) != std::end(path_lines);
        };
        // Splitting and joining on the line feed alone leaves a carriage return on its line, so
        // the kept lines retain their own endings.
        QList<QByteArray> kept;
        const QList<QByteArray> lines = body.split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].trimmed() != NUKE_BLOCK_START) {
                kept << lines[i];
                continue;
            }
            qsizetype end = i + 1;
            while (end < lines.size() && lines[end].trimmed() != NUKE_BLOCK_END) ++end;
            if (end < lines.size()) {
                // The loop's own step then moves past the end line, so the whole block is dropped.
                i = end;
                continue;
            }
            // No end line: the user's lines after it stay; only our own
            // path line among the block's lines right after it goes (an
            // "import nuke" there may be the user's and is harmless twice).
            qsizetype j = i + 1;
            for (; j < lines.size(); ++j) {
                if (ours(lines[j])) continue;
                if (lines[j].trimmed() != "import nuke") break;
                kept << lines[j];
            }
            // `j` is the first line that is not the block's. With the start line at 3, "import
            // nuke" at 4, our path at 5 and other code at 6, `i` becomes 5 and the loop goes on at
            // 6.
            i = j - 1;
        }
        body = kept.join('\n');
    }
    while (body.endsWith('\n') || body.endsWith('\r')) body.chop(1);
    // The block brings its own leading line break. Had the trailing ones not been cut above, each
    // run would leave one more empty line before it.
    return (bom ? kBom : QByteArray()) + body + block;
}

// `edit` is a plain function pointer and cannot capture anything, so whatever it needs besides the
// bytes comes in through `argument`.
void _edit_startup_script(const QString& path, QByteArray (*edit)(const QByteArray&, const QString&),
                          const QString& argument) {
    namespace fs = std::filesystem;
    QByteArray old;
    std::error_code ec;
    const bool exists = fs::exists(to_fs_path(path), ec);
    if (exists && fs::is_directory(to_fs_path(path), ec)) {
        // A folder where the host's start-up script belongs.
        throw fs::filesystem_error("cannot read", to_fs_path(path),
                                   std::make_error_code(std::errc::is_a_directory));
    }
    if (exists) {
        // The host's own file: a FIFO or a huge file there is refused, not
        // waited on or held.
        std::optional<QByteArray> bytes = read_regular_file(path, file_read_limits().settings_bytes);
        if (!bytes) {
            // Only chooses the error code: a regular file without read permission is "permission
            // denied", any other refusal an I/O error.
            const bool denied = QFileInfo(path).isFile() && !QFileInfo(path).isReadable();
            throw fs::filesystem_error(
                "cannot read", to_fs_path(path),
                std::make_error_code(denied ? std::errc::permission_denied : std::errc::io_error));
        }
        old = std::move(*bytes);
    }
    const QByteArray updated = edit(old, argument);
    // A missing script is written even when the edit returns no bytes.
    if (exists && updated == old) return;
    AtomicWriteOptions options;
    options.keep_existing = true;
    std::error_code error;
    const Status written = write_file_atomic(path, updated, options, &error);
    if (!written) {
        throw fs::filesystem_error(written.message.toStdString(), to_fs_path(path),
                                   error ? error : std::make_error_code(std::errc::io_error));
    }
}

}  // namespace ostrevan
