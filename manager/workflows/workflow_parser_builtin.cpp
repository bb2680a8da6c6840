// Definitions of common core ComfyUI nodes, in the /object_info form, for
// naming widget values when no running ComfyUI could be asked. They are data:
// builtin_node_definitions.json, built into the program as a resource.
// File-choice option lists are left empty: they depend on what a server has
// installed.

#include "manager/workflows/workflow_parser_builtin.h"

#include <QFile>

namespace ostrevan::detail {

std::string builtin_node_definitions_text() {
    QFile file(QStringLiteral(":/ostrevan/workflows/builtin_node_definitions.json"));
    if (!file.open(QIODevice::ReadOnly)) return "{}";
    return file.readAll().toStdString();
}

}  // namespace ostrevan::detail
