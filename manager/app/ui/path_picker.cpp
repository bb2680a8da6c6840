/*
 * Lets the user type or browse for a path, with the line edit as the only place the path is kept.
 * The constructor fills it, `set_path` and `_browse` overwrite it, and `path` reads it afresh at
 * each call, so text that a caller puts into `line` directly counts too. Locking acts on the two
 * input controls and leaves the stored text alone.
 */
#include "manager/app/ui/path_picker.h"

#include "manager/app/translations.h"
#include "manager/app/ui/app_icons.h"
#include "manager/app/ui/hint_button.h"
#include "manager/app/ui/style_markers.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan {

PathPicker::PathPicker(const QString& label, const QString& default_path, bool pick_dir_, const QString& hint,
                       const QString& icon, QWidget* parent)
    : QWidget(parent), pick_dir(pick_dir_) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(2);

    row_ = new QHBoxLayout();
    row_->setSpacing(8);

    if (!icon.isEmpty()) {
        // The loader may return nothing; then no label is made and `icon_label_` stays null, so
        // users of `icon_label()` must check it even when they passed an icon name.
        if (const auto pix = _load_dcc_icon(icon, 16)) {
            icon_label_ = new QLabel(this);
            icon_label_->setFixedSize(18, 18);
            icon_label_->setAlignment(Qt::AlignCenter);
            icon_label_->setPixmap(*pix);
            icon_label_->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
            row_->addWidget(icon_label_);
        }
    }

    line = new QLineEdit(default_path, this);
    line->setMinimumHeight(36);
    line->setPlaceholderText(ostrevan::tr(QStringLiteral("common.placeholder.path")));
    line->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: #0d0d0d; border: 1px solid #262626; border-radius: 6px;"
                       " padding: 8px 10px; color: #d9d9d9; font-size: 12px; }"
                       "QLineEdit:focus { border-color: #444444; }"
                       "QLineEdit:read-only { color: #888888; background-color: #121212; }"));
    row_->addWidget(line);

    // Without a hint there is no button, and `hint_button()` returns null.
    if (!hint.isEmpty()) {
        hint_btn_ = new HintButton(hint, this);
        row_->addWidget(hint_btn_);
    }

    browse_btn = new QPushButton(ostrevan::tr(QStringLiteral("common.btn.browse")), this);
    // 92 px wide, or as wide as a longer translation of "Browse" needs.
    browse_btn->setFixedHeight(32);
    browse_btn->setMinimumWidth(92);
    browse_btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    browse_btn->setCursor(Qt::PointingHandCursor);
    browse_btn->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #1f1f1f; color: #e6e6e6; border: 1px solid #303030; border-radius: "
        "6px;"
        " padding: 6px 14px; font-size: 12px; font-weight: 600; }"
        "QPushButton:hover { background-color: #2a2a2a; border-color: #4a4a4a; }"
        "QPushButton:pressed { background-color: #323232; }"
        "QPushButton:disabled { background-color: #171717; color: #555555; border-color: #252525; }"));
    connect(browse_btn, &QPushButton::clicked, this, &PathPicker::_browse);
    row_->addWidget(browse_btn);

    // The row goes in before the caption because callers reach it as the layout's first item.
    outer->addLayout(row_);

    // With an icon the indent is 26 px: the icon label's fixed 18 plus the row's spacing of 8.
    // Change either number and this one must follow.
    caption_ = new QLabel(label, this);
    caption_->setTextFormat(Qt::PlainText);
    // The caption lines up with the field also when the icon failed to load.
    caption_->setStyleSheet(
        QStringLiteral("color: #555555; font-size: 10px; background: transparent; padding-left: %1px;")
            .arg(icon.isEmpty() ? 0 : 26));
    outer->addWidget(caption_);
}

QString PathPicker::path() const {
    // Only the returned copy is trimmed: a field holding "  /data/my models " gives "/data/my
    // models" and still shows its spaces.
    return line->text().trimmed();
}

void PathPicker::set_path(const QString& path) {
    line->setText(path);
}

void PathPicker::set_locked(bool locked) {
    // Read-only stops the user's editing, not the program's: `set_path` still changes the text
    // while locked.
    line->setReadOnly(locked);
    browse_btn->setEnabled(!locked);
    // The read-only rule selects on state that the sheet reads at polish.
    repolish(line);
}

void PathPicker::_browse() {
    // `pick_dir` is public and read at each click, so a change made after construction takes
    // effect with the next dialog.
    const QString chosen = pick_dir
                               ? QFileDialog::getExistingDirectory(this, QStringLiteral("Select directory"))
                               : QFileDialog::getOpenFileName(this, QStringLiteral("Select file"));
    // A cancelled dialog returns an empty string, and the path already in the field must survive
    // that.
    if (!chosen.isEmpty()) line->setText(chosen);
}

}  // namespace ostrevan
