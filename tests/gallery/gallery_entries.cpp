/*
 * Builds the gallery's sample widgets and lists them with a name and a render size. The page
 * builders hand a lambda to page(), which makes the padded root and lets the lambda fill its
 * column; hint_popup returns a bare popup instead. Making the list builds no widget: it holds the
 * builder functions, and the gallery test calls them anew under each theme, so a widget is created
 * while that theme is applied. A builder gives its widget no parent, so the caller owns it and has
 * to delete it.
 */
#include "tests/gallery/gallery_entries.h"

#include "manager/app/rich_text.h"
#include "manager/app/ui/flow_layout.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/tooltip_popup.h"
#include "manager/app/ui/wrapping_label.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <functional>

namespace ostrevan::test {
namespace {

// The marker becomes a dynamic property set to true, which a style sheet can select on. It is set
// before the button is first shown, so the first styling already sees it. Without a marker the
// button keeps its plain look.
QPushButton* button(const QString& text, const char* marker = nullptr) {
    auto* b = new QPushButton(text);
    if (marker) b->setProperty(marker, true);
    return b;
}

// Runs `fill` at once, before the stretch is added. The stretch therefore ends up last and takes
// the spare height, which keeps the widgets together at the top. Widgets added to the layout
// become children of the root and are deleted with it.
QWidget* page(const std::function<void(QVBoxLayout*)>& fill) {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("app_root"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    fill(layout);
    layout->addStretch(1);
    return root;
}

QWidget* buttons_and_status() {
    return page([](QVBoxLayout* l) {
        auto* row = new QWidget;
        auto* flow = new detail::FlowLayout(row);
        flow->addWidget(button(QStringLiteral("Start ComfyUI"), "primary"));
        flow->addWidget(button(QStringLiteral("Check Connection")));
        flow->addWidget(button(QStringLiteral("Stop"), "danger"));
        // Disabled is shown twice, on a plain button and on a primary one, since a marker's style
        // may also change how the disabled state looks.
        auto* disabled = button(QStringLiteral("Validate Paths"));
        disabled->setEnabled(false);
        flow->addWidget(disabled);
        auto* disabled_primary = button(QStringLiteral("Install"), "primary");
        disabled_primary->setEnabled(false);
        flow->addWidget(disabled_primary);
        l->addWidget(row);
        auto* ok = new StatusLabel;
        ok->set_ok(QStringLiteral("Connected"));
        auto* warn = new StatusLabel;
        warn->set_warn(QStringLiteral("Checking nodes against ComfyUI\u2026"));
        auto* err = new StatusLabel;
        err->set_error(QStringLiteral("ComfyUI is not reachable. Start it first."));
        // No setter is called on this one, so it shows the label as its constructor leaves it.
        auto* info = new StatusLabel(QStringLiteral("Ostrevan uses its own isolated ComfyUI instance."));
        for (QWidget* w : {static_cast<QWidget*>(ok), static_cast<QWidget*>(warn), static_cast<QWidget*>(err),
                           static_cast<QWidget*>(info)}) {
            l->addWidget(w);
        }
    });
}

QWidget* path_pickers() {
    return page([](QVBoxLayout* l) {
        l->addWidget(new PathPicker(
            QStringLiteral("ComfyUI folder"), QStringLiteral("~/.ostrevan/comfyui_ostrevan"), true,
            QStringLiteral("Ostrevan uses its own isolated ComfyUI instance."), QStringLiteral("comfyui")));
        // The first string of a pair goes in as the picker's last argument, the second as its
        // title. The path between them stays empty, so these rows show pickers with nothing
        // chosen, unlike the one above.
        const char* hosts[][2] = {{"houdini", "Houdini Preferences Directory"},
                                  {"blender", "Blender Addons Directory"},
                                  {"cinema4d", "Cinema 4D Plugins Directory"},
                                  {"unrealengine", "Unreal Engine Project Directory"},
                                  {"maya", "Maya Scripts Directory"},
                                  {"nuke", "Nuke Plugin Directory"},
                                  {"aftereffects", "After Effects Extensions"},
                                  {"photoshop", "Photoshop UXP Plugin"},
                                  {"figma", "Figma"}};
        for (const auto& h : hosts) {
            l->addWidget(new PathPicker(QString::fromUtf8(h[1]), {}, true, QStringLiteral("hint"),
                                        QString::fromUtf8(h[0])));
        }
        auto* locked = new PathPicker(QStringLiteral("Local Workflows Folder"),
                                      QStringLiteral("/home/artist/workflows"));
        locked->set_locked(true);
        l->addWidget(locked);
    });
}

QWidget* inputs() {
    return page([](QVBoxLayout* l) {
        auto* group = new QGroupBox(QStringLiteral("Connection"));
        auto* gl = new QVBoxLayout(group);
        auto* line = new QLineEdit(QStringLiteral("8288"));
        gl->addWidget(line);
        auto* disabled = new QLineEdit(QStringLiteral("disabled field"));
        disabled->setEnabled(false);
        gl->addWidget(disabled);
        auto* combo = new QComboBox;
        combo->addItems({QStringLiteral("English"), QStringLiteral("Deutsch"), QStringLiteral("日本語")});
        gl->addWidget(combo);
        auto* on = new QCheckBox(QStringLiteral("Auto-start"));
        on->setChecked(true);
        gl->addWidget(on);
        gl->addWidget(new QCheckBox(QStringLiteral("Off")));
        // A new progress bar runs from 0 to 100, so 60 fills three fifths of it.
        auto* bar = new QProgressBar;
        bar->setValue(60);
        bar->setTextVisible(false);
        gl->addWidget(bar);
        l->addWidget(group);
        auto* log = new QTextEdit;
        log->setPlainText(QStringLiteral(
            "[RUN] git clone --depth 1 comfyui\n[OK] ComfyUI is ready.\n[WARN] no GPU found, using --cpu"));
        // A text edit asks for much more height than three lines need. Fixed at 90 pixels, it
        // leaves room for the group above within the 420 pixels of this entry.
        log->setFixedHeight(90);
        l->addWidget(log);
    });
}

QWidget* callouts() {
    return page([](QVBoxLayout* l) {
        // tones[i] goes with notes[i]. The loop runs to a fixed 3, so another callout needs an
        // entry in both arrays and a higher bound.
        const char* tones[] = {"info", "warn", "ok"};
        const char* notes[] = {
            "Mapping: prompt, seed and model mapped\n\u2022 Outputs are collected from SaveImage",
            "Blocked before save:\n\u2022 Required: prompt, width, height",
            "Ready: all required inputs are mapped"};
        for (int i = 0; i < 3; ++i) {
            auto* label =
                new QLabel(_format_callout_html(QString::fromUtf8(notes[i]), QString::fromUtf8(tones[i])));
            // Set outright, so the label takes the string as HTML without first guessing from its
            // content whether it is markup.
            label->setTextFormat(Qt::RichText);
            label->setWordWrap(true);
            l->addWidget(label);
        }
        auto* name = new QLabel;
        name->setWordWrap(true);
        // The path has no spaces to wrap at and is far wider than 260 pixels, so the narrow label
        // shows how the helper breaks a long name.
        name->setFixedWidth(260);
        _set_wrapping_label_text(
            name,
            QStringLiteral("/Users/artist/ComfyUI/user/default/workflows/flux_dev_upscale_v2-final.json"));
        l->addWidget(name);
    });
}

QWidget* hint_popup() {
    auto* popup = new TooltipPopup(QStringLiteral(
        "Use your Houdini user preferences directory (the folder that contains 'packages').\n\n"
        "In Houdini Python Shell, run:\nimport hou\nprint(hou.expandString('$HOUDINI_USER_PREF_DIR'))"));
    popup->adjustSize();
    return popup;
}

}  // namespace

const std::vector<GalleryEntry>& widget_entries() {
    // Made on the first call and kept until the program ends, so the returned reference stays
    // valid. The gallery test reads the sizes in two steps: QSize() is -1 by -1, thus invalid, and
    // the whole size hint is used; QSize(640, 0) is valid, so the width stays 640 and just the
    // height comes from the hint. The name becomes part of the file name, as in "inputs_dark.png",
    // so two entries must not share one.
    static const std::vector<GalleryEntry> all = {
        {"buttons_and_status", QSize(560, 260), buttons_and_status},
        {"path_pickers", QSize(640, 0), path_pickers},
        {"inputs", QSize(420, 420), inputs},
        {"callouts", QSize(420, 280), callouts},
        {"hint_popup", QSize(), hint_popup},
    };
    return all;
}

}  // namespace ostrevan::test
