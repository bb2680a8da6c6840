// The mapping editor in the gallery: a real ComfyUI graph (the LTX image to
// video example, two image loaders) opened as the Workflows page opens it,
// rendered as the window shows it and with its whole scrolled content.

#include "manager/app/json.h"
#include "manager/app/ui/style_markers.h"
#include "manager/workflows/ui/mapping_editor.h"
#include "manager/workflows/workflow_parser.h"

#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"
#include "tests/workflows/ui/workflow_setup_dialog_test_face.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QListWidget>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

class MappingEditorGallery : public test::HomeTest {};

TEST_F(MappingEditorGallery, RendersARealWorkflow) {
    const QString path = test::fixture_path(QStringLiteral("ltxv_i2v_bypassed_guide.json"));
    const Json defs = read_json_file(test::fixture_path(QStringLiteral("object_info.json"))).value_or(Json());
    const std::optional<Json> parsed = parse_workflow(path, defs);
    ASSERT_TRUE(parsed.has_value());
    apply_theme(QStringLiteral("Dark"));

    WorkflowSetupDialog dialog(nullptr, path, QStringLiteral("LTX Image to Video"), *parsed);
    WorkflowSetupDialogTestFace face(dialog);
    // The example loads the model the engine lists; point at the second
    // output role to show the role selector enabled.
    face.outputs_list()->setCurrentRow(0);
    const QImage window = test::save_drawn_shot(&dialog, QStringLiteral("mapping_editor_window"));

    QWidget* content = face.content_widget();
    content->resize(content->width(), content->sizeHint().height());
    QApplication::processEvents();
    const QImage full = test::save_drawn_grab(content, QStringLiteral("mapping_editor_content"));
    EXPECT_GT(full.height(), window.height());
    dialog.hide();
    qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace ostrevan
