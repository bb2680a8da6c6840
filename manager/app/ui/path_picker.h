#pragma once

// A path field with an optional host icon, an optional hint button, a
// Browse button for a folder or a file, and a caption below. Callers use
// `line` and `browse_btn` directly and may append their own buttons at the
// end of the input row (the first item of the picker's layout).

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrevan {

class HintButton;

class PathPicker : public QWidget {
    Q_OBJECT
public:
    explicit PathPicker(const QString& label, const QString& default_path = {}, bool pick_dir = true,
                        const QString& hint = {}, const QString& icon = {}, QWidget* parent = nullptr);

    // The field's text without leading and trailing white space.
    QString path() const;
    void set_path(const QString& path);
    // Read-only field and disabled Browse while locked.
    void set_locked(bool locked);

    bool pick_dir = true;
    QLineEdit* line = nullptr;
    QPushButton* browse_btn = nullptr;

    QHBoxLayout* input_row() const { return row_; }
    QLabel* icon_label() const { return icon_label_; }
    HintButton* hint_button() const { return hint_btn_; }
    QLabel* caption() const { return caption_; }

public slots:
    // The Browse button's built-in action.
    void _browse();

private:
    QHBoxLayout* row_ = nullptr;
    QLabel* icon_label_ = nullptr;
    HintButton* hint_btn_ = nullptr;
    QLabel* caption_ = nullptr;
};

}  // namespace ostrevan
