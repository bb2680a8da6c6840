// The mapping editor dialog driven through its widgets: what it opens with,
// the Save button and its tool tip after each change, the output role
// selector, the filters, the model download button and the modal loop that
// checks again after Save.

#include "manager/app/config.h"
#include "manager/app/themes.h"
#include "manager/workflows/ui/mapping_editor.h"

#include "manager/workflows/workflow_meta.h"
#include "tests/support/wheel_turn.h"
#include "tests/workflows/mapping_fixture.h"
#include "tests/workflows/ui/workflow_setup_dialog_test_face.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ostrevan {
namespace {

using test::J;

// Wraps the dialog afresh on each call. The tests set something through one face and see its
// effect through the next, so that state has to live in the dialog and not in the wrapper.
WorkflowSetupDialogTestFace face(WorkflowSetupDialog& dialog) {
    return WorkflowSetupDialogTestFace(dialog);
}

// Each test holds its dialog in a local, so the dialog is destroyed before the fixture members
// that its warning handler writes to. Keep that order when adding tests.
class MappingDialog : public test::HomeTest {
protected:
    // Without arguments the dialog gets an empty sidecar and an empty model catalog, so what it
    // shows comes from the workflow itself. The caller owns the result.
    std::unique_ptr<WorkflowSetupDialog> open(const Json& sidecar = Json::object(),
                                              MappingModelCatalog catalog = test::empty_model_catalog()) {
        // The workflow is written on the first call and reused after that, so a test that opens
        // several dialogs, like the theme loop, maps the same file each time.
        if (fixture.path.isEmpty())
            fixture = test::write_mapping_fixture(home, test::mapping_fixture_graph());
        // There is no parent widget, which leaves the unique_ptr as the sole owner.
        auto dialog = std::make_unique<WorkflowSetupDialog>(
            nullptr, fixture.path, QStringLiteral("Scenery With Depth"), fixture.parsed, sidecar,
            Json::object(), std::move(catalog));
        // Warnings go to a list, so a test can compare their exact texts and count. A test may
        // replace this handler after opening.
        face(*dialog).show_warning() = [this](QWidget*, const QString& text) { warnings << text; };
        return dialog;
    }
    // Setting the check state makes the list emit its change signal, as a click on the box would.
    // The row must exist, because item() returns null past the end and the result is used
    // unchecked.
    static void check(QListWidget* list, int row, bool on) {
        list->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }

    test::MappingFixture fixture;
    QStringList warnings;
};

TEST_F(MappingDialog, OpensOnTopWithTheSuggestedMapping) {
    auto dialog = open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Workflow Setup — Scenery With Depth"));
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->minimumSize(), QSize(760, 560));
    EXPECT_EQ(dialog->size(), QSize(760, 620));
    EXPECT_EQ(face(*dialog).prompt_combo()->currentText(),
              QStringLiteral("CLIP Text Encode (Prompt) • text [6]"));
    // Entry 0 is "None", and the tests below rely on it: setCurrentIndex(0) is how they clear a
    // mapping.
    EXPECT_EQ(face(*dialog).prompt_combo()->itemText(0), QStringLiteral("None"));
    EXPECT_EQ(face(*dialog).prompt_owner_combo()->currentText(), QStringLiteral("Workflow-Owned"));
    EXPECT_EQ(face(*dialog).hero_combo()->currentText(), QStringLiteral("Preview Image (PreviewImage) [12]"));
    EXPECT_EQ(face(*dialog).download_button()->text(), QStringLiteral("No Download"));
    EXPECT_FALSE(face(*dialog).download_button()->isEnabled());
    EXPECT_EQ(face(*dialog).outputs_info()->text(), QStringLiteral("Showing all 3 outputs • 3 selected"));
    // No output is the current item yet, so there is nothing for the role selector to edit,
    // although all three outputs are ticked.
    EXPECT_FALSE(face(*dialog).output_role_combo()->isEnabled());

    // The widgets give exactly the model's first mapping.
    const MappingEditorModel& m = face(*dialog).model();
    // Compared twice: the raw control values, then the mapping built from them as text. The second
    // also covers the step from widgets to the saved form.
    EXPECT_EQ(face(*dialog).controls(), m.initial_controls());
    EXPECT_EQ(dump_json(face(*dialog).build_mapping()), dump_json(m.build_mapping(m.initial_controls())));

    // Warnings alone do not block Save. The button stays enabled and its tool tip points to the
    // warnings, while a missing requirement disables it, as the next test shows.
    EXPECT_TRUE(face(*dialog).save_button()->isEnabled());
    EXPECT_EQ(face(*dialog).save_button()->toolTip(),
              QStringLiteral("Save is allowed, but review the warnings above."));
    EXPECT_EQ(face(*dialog).readiness_label()->toolTip(),
              QStringLiteral("Ready to save, but review these warnings:\n• workflow model is not available "
                             "on the active engine"));
    EXPECT_EQ(face(*dialog).warnings_label()->text(),
              QStringLiteral("Review before save:\n• workflow model is not available on the active engine"));
    EXPECT_EQ(face(*dialog).preview_label()->text(), face(*dialog).last_evaluation().preview);
}

// The checks follow each change directly, with no event loop in between, so the dialog has to
// evaluate again inside the change signal itself.
TEST_F(MappingDialog, SaveFollowsEveryChange) {
    auto dialog = open();
    QPushButton* save = face(*dialog).save_button();

    face(*dialog).prompt_combo()->setCurrentIndex(0);  // None
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(save->toolTip(), QStringLiteral("Missing required mapping: prompt target."));
    EXPECT_TRUE(face(*dialog).readiness_label()->toolTip().startsWith(
        QStringLiteral("Blocked before save:\n• Missing: prompt target")))
        << face(*dialog).readiness_label()->toolTip().toStdString();

    // The first real entry after "None" is enough to lift the block.
    face(*dialog).prompt_combo()->setCurrentIndex(1);
    EXPECT_TRUE(save->isEnabled());

    // The hero selector still names this output once it is unticked, and that contradiction blocks
    // Save until one of the two changes.
    check(face(*dialog).outputs_list(), 1, false);  // the hero
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(save->toolTip(), QStringLiteral("The selected hero output must also be enabled in Outputs."));
    face(*dialog).hero_combo()->setCurrentIndex(0);  // None: the first aux output becomes primary
    EXPECT_TRUE(save->isEnabled());
    const Json outputs = face(*dialog).build_mapping()["outputs"];
    // Row 1 is off, so rows 0 and 2 remain. The size is asserted because the next line indexes
    // into the array.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0]["role"], "primary");

    // The height stays set, and half a resolution blocks Save in the mode the dialog opened with.
    face(*dialog).width_combo()->setCurrentIndex(0);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(save->toolTip(), QStringLiteral("Missing required mapping: resolution width+height."));
    face(*dialog).mode_combo()->setCurrentIndex(1);  // workflow-owned: a lone height is fine
    EXPECT_TRUE(save->isEnabled());
}

// The form scrolls under the pointer until the Prompt box comes under it:
// the next notches scroll on, and the prompt stays the positive one.
TEST_F(MappingDialog, AWheelOverAnUnfocusedChoiceScrollsTheFormAndKeepsTheChoice) {
    auto dialog = open();
    dialog->show();
    // Scrolling depends on a real layout, so the wheel turns wait until the window is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QComboBox* prompt = face(*dialog).prompt_combo();
    const QString chosen = prompt->currentText();
    const std::string mapping = dump_json(face(*dialog).build_mapping());
    // Both files are read before scrolling, so the last two checks can show that the wheel wrote
    // neither the settings nor the sidecar.
    const QByteArray settings = test::bytes_of(get_config_path());
    const QByteArray sidecar = test::bytes_of(_workflow_mapping_sidecar_path(fixture.path));
    // The form must start at the top, or the later check for more than zero would prove nothing.
    ASSERT_EQ(test::scrolled_down(prompt), 0);
    // A combo box normally steps its selection on a wheel notch even without focus, so a notch
    // that reached it would change the text compared below.
    for (int notch = 0; notch < 3; ++notch) test::turn_wheel(prompt, 1);
    EXPECT_EQ(prompt->currentText(), chosen);
    EXPECT_GT(test::scrolled_down(prompt), 0);
    // The whole mapping is compared, which also catches a notch that landed on another field of
    // the form.
    EXPECT_EQ(dump_json(face(*dialog).build_mapping()), mapping);
    EXPECT_EQ(test::bytes_of(get_config_path()), settings);
    EXPECT_EQ(test::bytes_of(_workflow_mapping_sidecar_path(fixture.path)), sidecar);
}

TEST_F(MappingDialog, OutputRoleSelectorFollowsTheCurrentItem) {
    auto dialog = open();
    QListWidget* list = face(*dialog).outputs_list();
    QComboBox* role = face(*dialog).output_role_combo();
    list->setCurrentRow(2);
    EXPECT_TRUE(role->isEnabled());
    EXPECT_EQ(role->currentText(), QStringLiteral("Depth"));
    // An unticked output has no role to choose, so the selector is disabled even though the item
    // stays current.
    check(list, 2, false);
    EXPECT_FALSE(role->isEnabled());
    check(list, 2, true);
    EXPECT_TRUE(role->isEnabled());
    // The entry is looked up by its stored role id and not by its label. The signal of the changed
    // index then writes the role to the current item.
    role->setCurrentIndex(role->findData(QStringLiteral("normal")));
    EXPECT_EQ(face(*dialog).build_mapping()["outputs"][2]["role"], "normal");
    EXPECT_TRUE(
        face(*dialog).last_evaluation().preview.contains(QLatin1String("outputs [3: aux, primary, normal]")));

    // Recommending overrides the role picked by hand: "normal" goes back to "depth", and the
    // selector is refreshed for the current item.
    face(*dialog).recommend_output_roles();
    EXPECT_EQ(face(*dialog).build_mapping()["outputs"][2]["role"], "depth");
    EXPECT_EQ(role->currentText(), QStringLiteral("Depth"));
}

TEST_F(MappingDialog, FilterAndSelectVisible) {
    auto dialog = open();
    QListWidget* list = face(*dialog).outputs_list();
    // Unticking row 0 first leaves rows 1 and 2 ticked, so the hidden rows hold one unticked and
    // one ticked item when Clear Visible runs.
    check(list, 0, false);
    // The padded, lower-case text must still find the "Preview Image" output at row 1.
    face(*dialog).outputs_filter()->setText(QStringLiteral(" preview "));
    EXPECT_TRUE(list->item(0)->isHidden());
    EXPECT_FALSE(list->item(1)->isHidden());
    // Two outputs are ticked at this point, but row 2 is hidden, so the count in view is 1.
    EXPECT_EQ(face(*dialog).outputs_info()->text(),
              QStringLiteral("Showing 1/3 outputs • 1 selected in view"));

    // Clear Visible touches only the shown item.
    auto* clear_visible = dialog->findChild<QPushButton*>(QStringLiteral("outputs_clear_visible"));
    // The button is found by its object name, so renaming it in the dialog ends the test here
    // instead of crashing on the click.
    ASSERT_NE(clear_visible, nullptr);
    clear_visible->click();
    EXPECT_EQ(list->item(0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
    EXPECT_EQ(list->item(2)->checkState(), Qt::Checked);
    // The info line is written by the filter, not by other changes.
    EXPECT_EQ(face(*dialog).outputs_info()->text(),
              QStringLiteral("Showing 1/3 outputs • 1 selected in view"));
    // Clearing the filter rewrites the line: rows 0 and 1 are off and row 2 is on, which gives 1
    // selected of 3.
    face(*dialog).outputs_filter()->clear();
    EXPECT_EQ(face(*dialog).outputs_info()->text(), QStringLiteral("Showing all 3 outputs • 1 selected"));
}

TEST_F(MappingDialog, ResetToSuggestionsRestoresTheOpening) {
    auto dialog = open();
    // A copy taken before the changes, since the reset is judged against the opening values.
    const MappingControls opened = face(*dialog).controls();
    face(*dialog).prompt_combo()->setCurrentIndex(2);
    face(*dialog).clear_images();
    face(*dialog).clear_controls();
    EXPECT_FALSE(face(*dialog).save_button()->isEnabled());  // no primary image
    face(*dialog).apply_suggested_state();
    MappingControls expected = opened;
    expected.output_roles = {"auto", "auto", "auto"};  // a fresh workflow resets roles to auto
    EXPECT_EQ(face(*dialog).controls(), expected);
    EXPECT_EQ(face(*dialog).build_mapping()["outputs"][2]["role"], "depth");  // auto still derives it
    EXPECT_TRUE(face(*dialog).save_button()->isEnabled());
}

TEST_F(MappingDialog, ModelDownloadButton) {
    // The single entry is offered for the model the dialog opens with, so the button is live
    // before anything is selected.
    MappingModelCatalog catalog{
        [](const QString&) {
            return J(R"([{"filename": "v1-5-pruned-emaonly.ckpt", "url": "https://models.example/v15"}])");
        },
        [](const Json&) { return QStringLiteral("Downloadable match: v1-5-pruned-emaonly.ckpt."); }};
    auto dialog = open(Json::object(), catalog);
    QStringList opened;
    // Records the address instead of starting a browser, and returns true to report that it was
    // opened.
    face(*dialog).open_url() = [&](const QUrl& url) {
        opened << url.toString();
        return true;
    };
    QPushButton* download = face(*dialog).download_button();
    EXPECT_TRUE(download->isEnabled());
    EXPECT_EQ(download->text(), QStringLiteral("Download Model"));
    EXPECT_EQ(download->toolTip(), QStringLiteral("https://models.example/v15"));
    download->click();
    EXPECT_EQ(opened, QStringList{"https://models.example/v15"});

    face(*dialog).model_combo()->setCurrentIndex(0);
    EXPECT_EQ(download->text(), QStringLiteral("No Download"));
    EXPECT_FALSE(download->isEnabled());
    // Clicking a disabled button does nothing, so the action is called directly to reach its own
    // check for a missing address.
    face(*dialog).open_selected_model_catalog_download();
    EXPECT_EQ(warnings,
              QStringList{"No downloadable model URL is available for the currently selected model."});
    // Still the one address from the first click: the refused call warned and opened nothing.
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(MappingDialog, ExecReturnsTheMappingOrNull) {
    auto dialog = open();
    // exec_and_get_mapping() blocks in its own event loop, so the click is queued beforehand and
    // runs once that loop starts.
    QTimer::singleShot(0, dialog.get(), [&] { face(*dialog).save_button()->click(); });
    const Json mapping = dialog->exec_and_get_mapping();
    EXPECT_EQ(mapping["prompt"]["node_key"], "6");

    // The same dialog runs a second time after an accepted run. Rejecting it must give null and
    // not the mapping saved before.
    QTimer::singleShot(0, dialog.get(), [&] { dialog->reject(); });
    EXPECT_TRUE(dialog->exec_and_get_mapping().is_null());
}

TEST_F(MappingDialog, CheckAfterSaveRunsTheDialogAgain) {
    auto dialog = open();
    // The manifest changes on disk while the dialog is open: the last
    // evaluation still allowed Save, the check after Save does not.
    Json manifest = J(
        R"({"workflows": [{"id": "scenery_depth", "setup_expectations": {"required": ["video inputs"]}}]})");
    // Written after open(), and no widget is touched afterwards, so Save stays enabled on an
    // evaluation that knows nothing of the new video requirement.
    home.write(QStringLiteral("workflows/manifest.json"), QByteArray::fromStdString(dump_json(manifest)));
    int runs = 0;
    // Replaces the recorder from open(). The failed check warns and starts the dialog again, and
    // the reject queued here closes that second run; without it the call would not return.
    face(*dialog).show_warning() = [&](QWidget*, const QString& text) {
        warnings << text;
        QTimer::singleShot(0, dialog.get(), [&] { dialog->reject(); });
    };
    QTimer::singleShot(0, dialog.get(), [&] {
        ++runs;
        face(*dialog).save_button()->click();
    });
    // The path is: click Save, fail the fresh check, warn, run again, reject, null. The mapping
    // from the first run must not leak out.
    EXPECT_TRUE(dialog->exec_and_get_mapping().is_null());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(warnings, QStringList{"Missing required mapping: video input."});
}

// The editor is drawn by the theme, with the same colours in both themes;
// the readiness line, the field hints and the model download button follow
// their state.
TEST_F(MappingDialog, ColoursComeFromTheTheme) {
    // The theme goes with the test, also when an assertion ends it early.
    struct ThemeReset {
        ~ThemeReset() { qApp->setStyleSheet(QString()); }
    } reset;
    for (const ThemeEntry& theme : THEMES) {
        SCOPED_TRACE(theme.name);
        // The sheet is set for the whole application before the dialog exists, so each round
        // builds its widgets under the theme being tested.
        qApp->setStyleSheet(get_theme(QString::fromLatin1(theme.name)));
        auto dialog = open();
        // Showing the dialog applies the style sheet to its widgets, and the palette colours read
        // below come from that.
        dialog->show();
        WorkflowSetupDialogTestFace f(*dialog);
        const auto text_colour = [](QWidget* widget) {
            return widget->palette().color(QPalette::WindowText).name();
        };
        // Labels are found by the dynamic property that the theme's rules select on, and the first
        // match is returned.
        const auto look = [&](const char* name) {
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                if (label->property("mapping_look").toString() == QLatin1String(name)) return label;
            }
            // The cast gives both returns the type QLabel*; a bare nullptr would break the deduced
            // return type.
            return static_cast<QLabel*>(nullptr);
        };
        EXPECT_EQ(dialog->palette().color(QPalette::Window).name(), "#111111");
        for (const auto& [name, colour] :
             {std::pair{"title", "#ffffff"}, std::pair{"summary", "#aaaaaa"}, std::pair{"preview", "#9a9a9a"},
              std::pair{"ownership", "#7fb8ff"}, std::pair{"targets", "#8fa38f"},
              std::pair{"engine_box", "#93a8c7"}}) {
            QLabel* label = look(name);
            ASSERT_NE(label, nullptr) << name;
            EXPECT_EQ(text_colour(label), QString::fromLatin1(colour)) << name;
        }

        // Opened with a warning; no prompt blocks Save.
        EXPECT_EQ(text_colour(f.readiness_label()), "#d8c493");
        // Clearing the prompt moves the readiness line from warning to blocked. Its colour must
        // change on a dialog already shown, so the style has to be applied again when the state
        // changes.
        f.prompt_combo()->setCurrentIndex(0);
        EXPECT_EQ(text_colour(f.readiness_label()), "#e0b06d");
        std::vector<QString> hint_kinds;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->property("mapping_look").toString() != QLatin1String("hint") || label->isHidden())
                continue;
            const QString kind = label->property("hint_kind").toString();
            // A kind other than "ok" or "warn" takes the neutral colour.
            const char* expected = kind == QLatin1String("ok")     ? "#8fd19e"
                                   : kind == QLatin1String("warn") ? "#e0b06d"
                                                                   : "#9aa7b8";
            EXPECT_EQ(text_colour(label), QString::fromLatin1(expected)) << kind.toStdString();
            hint_kinds.push_back(kind);
        }
        // Without this the loop above would also pass if it found no visible hint at all.
        EXPECT_FALSE(hint_kinds.empty());

        QPushButton* download = f.download_button();
        // The background is read from the drawn button, at mid-width and two pixels down, to stay
        // clear of the caption. The catalog is empty here, so this is the disabled look.
        EXPECT_EQ(download->grab().toImage().pixelColor(download->width() / 2, 2).name(), "#1b1b1b");
        dialog->hide();
    }
}

TEST_F(MappingDialog, ActiveEngineWithoutAWindowComesFromTheSettings) {
    // With no window to ask, the engine comes from the settings, here before the test has changed
    // them.
    MappingEngine engine = mapping_active_engine(nullptr);
    EXPECT_EQ(engine.label, QStringLiteral("Ostrevan ComfyUI"));
    EXPECT_EQ(engine.url, QStringLiteral("http://127.0.0.1:8288"));
    // Loads the full settings and changes two keys, so the rest is saved back as it was.
    Json settings = load_config();
    settings["comfyui_source"] = "local";
    settings["local_comfyui_port"] = 9000;
    // Asserted because the next lookup reads the saved settings; had the save failed, its checks
    // would mislead.
    ASSERT_TRUE(save_config(settings).ok);
    engine = mapping_active_engine(nullptr);
    EXPECT_EQ(engine.label, QStringLiteral("Local ComfyUI"));
    EXPECT_EQ(engine.url, QStringLiteral("http://127.0.0.1:9000"));
}

}  // namespace
}  // namespace ostrevan
