#pragma once

// A section of the Workflows page that folds away under its header.

#include <QString>
#include <QWidget>

#include <optional>

class QPushButton;
class QVBoxLayout;

namespace ostrevan {

namespace detail {

// A titled section whose content folds away; the header shows a count
// after each listing.
class CollapsibleSection : public QWidget {
    Q_OBJECT
public:
    CollapsibleSection(const QString& title, bool expanded = false, QWidget* parent = nullptr);

    QVBoxLayout* content_layout() const { return content_layout_; }
    void set_count(int count);
    bool is_expanded() const { return expanded_; }
    QPushButton* header() const { return header_; }
    QWidget* content() const { return content_; }

private:
    void toggle();
    void write_header(std::optional<int> count);

    QString title_;
    bool expanded_ = false;
    QPushButton* header_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* content_layout_ = nullptr;
};

}  // namespace detail

}  // namespace ostrevan
