/*
 * Builds the account page, with a foldable API key field, a language box and a button for the
 * setup wizard, and stores edits as they are made. The constructor creates the widgets first and
 * fills them from a settings snapshot last, which is also when the handlers that save are
 * connected. A key edit is written to the config, mirrored into the service state and then
 * reflected in the status line; a language change goes to the config only and brings up the
 * restart note. The labels that report success also carry the save failures. The page works
 * without a host, so each use of `host` is guarded.
 */
#include "manager/account/ui/account_tab.h"

#include "manager/account/ui/page_scroll.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/wheel_to_page.h"
#include "manager/app/ui/wrapping_label.h"
#include "manager/service/service_state.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrevan {

namespace {

constexpr const char* kLog = "ostrevan.manager.gui";

QString toggle_text(bool collapsed) {
    return (collapsed ? QStringLiteral("▸") : QStringLiteral("▾")) + QStringLiteral("  ComfyUI API Key");
}

}  // namespace

// Hands out a reference to one shared function, so assigning to it changes what tabs built later
// will use. A tab copies it on construction, and existing tabs keep the opener they have.
std::function<bool(const QUrl& url)>& AccountTab::default_open_url() {
    static std::function<bool(const QUrl&)> open = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    return open;
}

AccountTab::AccountTab(PageHost* page_host)
    : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host), open_url(default_open_url()) {
    QVBoxLayout* layout = detail::scrolled_page_layout(this);
    // The widget that carries the scrolled layout, not the tab itself, is the parent of what the
    // page shows; otherwise the widgets would not scroll with it.
    QWidget* content = layout->parentWidget();
    _build_header(layout, content);
    auto* card = new QFrame(content);
    card->setObjectName(QStringLiteral("account_settings_card"));
    // The object name in the selector keeps the rule to the card. QLabel derives from QFrame, so a
    // bare QFrame rule would style the labels inside as well.
    card->setStyleSheet(QStringLiteral("QFrame#account_settings_card { border: none; border-radius: 8px; }"));
    auto* c = new QVBoxLayout(card);
    c->setContentsMargins(20, 20, 20, 20);
    c->setSpacing(12);
    // The namespace is spelled out because a plain tr() in this class would find QObject::tr
    // instead.
    auto* group = new QLabel(ostrevan::tr(QStringLiteral("settings.group")), card);
    group->setTextFormat(Qt::PlainText);
    group->setWordWrap(true);
    group->setObjectName(QStringLiteral("account_group"));
    group->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    c->addWidget(group);

    _build_api_key_section(card, c);
    _build_language(card, c);
    layout->addWidget(card);
    // The stretch takes up the spare height, which keeps the wizard button at the bottom of a
    // short page.
    layout->addStretch(1);
    auto* wizard_row = new QHBoxLayout;
    wizard_btn_ = new QPushButton(QStringLiteral("Installation Wizard"), content);
    wizard_btn_->setCursor(Qt::PointingHandCursor);
    wizard_row->addWidget(wizard_btn_);
    wizard_row->addStretch(1);
    layout->addLayout(wizard_row);
    connect(wizard_btn_, &QPushButton::clicked, this, &AccountTab::_rerun_setup_wizard);

    // Must come after both sections are built, since it fills and connects their widgets without
    // checking the pointers.
    _show_stored(settings::Snapshot());
}

// The title and the line under it.
void AccountTab::_build_header(QVBoxLayout* layout, QWidget* content) {
    auto* title = new QLabel(QStringLiteral("Account"), content);
    title->setTextFormat(Qt::PlainText);
    // The page's sizes; the theme gives its colours, by object name and the
    // `tone` and `failed` markers.
    title->setObjectName(QStringLiteral("account_title"));
    title->setStyleSheet(QStringLiteral("font-size: 26px; font-weight: bold;"));
    layout->addWidget(title);
    auto* intro =
        new QLabel(QStringLiteral("Your local settings: the ComfyUI API key for your own API nodes, the "
                                  "interface language and the installation wizard."),
                   content);
    intro->setTextFormat(Qt::PlainText);
    intro->setObjectName(QStringLiteral("account_intro"));
    intro->setStyleSheet(QStringLiteral("font-size: 11px;"));
    intro->setWordWrap(true);
    layout->addWidget(intro);
}

// The fold with the API key field, its edit button and its status line.
void AccountTab::_build_api_key_section(QWidget* card, QVBoxLayout* c) {
    // The section starts folded. This text, the hide() at the end of the method and the starting
    // value of _api_key_collapsed have to agree, or the first click would appear to do nothing.
    api_key_toggle = new QPushButton(toggle_text(true), card);
    api_key_toggle->setCursor(Qt::PointingHandCursor);
    api_key_toggle->setObjectName(QStringLiteral("account_key_toggle"));
    api_key_toggle->setStyleSheet(QStringLiteral(
        "QPushButton { text-align: left; font-size: 12px; font-weight: 600; border-width: 1px; "
        "border-style: solid; border-radius: 6px; padding: 8px 10px; }"));
    c->addWidget(api_key_toggle);
    connect(api_key_toggle, &QPushButton::clicked, this, &AccountTab::_toggle_api_key_section);

    api_key_section = new QWidget(card);
    api_key_section->setObjectName(QStringLiteral("account_key_section"));
    api_key_section->setStyleSheet(
        QStringLiteral("QWidget#account_key_section { background: transparent; }"));
    auto* section = new QVBoxLayout(api_key_section);
    section->setContentsMargins(8, 2, 0, 0);
    section->setSpacing(8);
    auto* note = new QLabel(
        QStringLiteral("Mandatory for your personal API nodes, NOT required for our API workflows. For "
                       "Ostrevan API Workflows please visit Balance Tab."),
        api_key_section);
    note->setTextFormat(Qt::PlainText);
    note->setObjectName(QStringLiteral("account_key_note"));
    note->setStyleSheet(QStringLiteral("font-size: 10px;"));
    note->setWordWrap(true);
    section->addWidget(note);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    api_key_edit = new QLineEdit(api_key_section);
    // The key is masked on screen, also while it is being edited.
    api_key_edit->setEchoMode(QLineEdit::Password);
    api_key_edit->setPlaceholderText(ostrevan::tr(QStringLiteral("settings.api_key.placeholder")));
    row->addWidget(api_key_edit, 1);
    edit_key_btn = new QPushButton(QStringLiteral("✎"), api_key_section);
    edit_key_btn->setFixedSize(32, 32);
    edit_key_btn->setToolTip(ostrevan::tr(QStringLiteral("account.tooltip.edit_key")));
    edit_key_btn->setObjectName(QStringLiteral("account_edit_key"));
    edit_key_btn->setStyleSheet(QStringLiteral(
        "QPushButton { font-size: 14px; border-width: 1px; border-style: solid; border-radius: 4px; }"));
    row->addWidget(edit_key_btn);
    section->addLayout(row);
    api_key_status = new QLabel(api_key_section);
    api_key_status->setObjectName(QStringLiteral("account_key_status"));
    api_key_status->setWordWrap(true);
    // Our own texts only, which may carry a link.
    api_key_status->setTextFormat(Qt::RichText);
    // Makes links usable by mouse and keyboard. With external opening switched off below, a click
    // emits linkActivated instead of Qt opening the address, so the handler can check the scheme
    // and use open_url.
    api_key_status->setTextInteractionFlags(Qt::TextBrowserInteraction);
    api_key_status->setOpenExternalLinks(false);
    connect(api_key_status, &QLabel::linkActivated, this, [this](const QString& link) {
        const QUrl url(link);
        // Only web links are followed; one with a file scheme, for example, is ignored.
        if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) return;
        // open_url may be empty, and calling an empty std::function throws.
        if (open_url) open_url(url);
    });
    section->addWidget(api_key_status);
    api_key_section->hide();
    c->addWidget(api_key_section);
}

// The language box and the note that it takes effect at the next start.
void AccountTab::_build_language(QWidget* card, QVBoxLayout* c) {
    c->addSpacing(12);
    auto* language_label = new QLabel(ostrevan::tr(QStringLiteral("settings.language.label")), card);
    language_label->setTextFormat(Qt::PlainText);
    language_label->setWordWrap(true);
    language_label->setObjectName(QStringLiteral("account_language_label"));
    language_label->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 600;"));
    c->addWidget(language_label);
    c->addSpacing(4);
    language_combo = new QComboBox(card);
    language_combo->setFixedWidth(160);
    leave_wheel_to_page(language_combo);
    c->addWidget(language_combo, 0, Qt::AlignLeft);
    restart_note = new QLabel(ostrevan::tr(QStringLiteral("settings.language.restart")), card);
    restart_note->setTextFormat(Qt::PlainText);
    restart_note->setWordWrap(true);
    restart_note->setObjectName(QStringLiteral("account_restart_note"));
    restart_note->setStyleSheet(QStringLiteral("font-size: 10px;"));
    // Stays hidden until _save_language has something to report.
    restart_note->hide();
    c->addWidget(restart_note);
}

// The stored key and language, then the handlers that store changes.
void AccountTab::_show_stored(const settings::Snapshot& settings) {
    // The stored key, read-only until the user asks to edit it.
    const QString key = settings[settings::comfyui_api_key];
    // The field is read-only exactly when the edit button is enabled. A key of blanks counts as
    // none: the field is then open for typing at once and the button has nothing to unlock.
    api_key_edit->setText(key);
    api_key_edit->setReadOnly(!key.trimmed().isEmpty());
    edit_key_btn->setEnabled(!key.trimmed().isEmpty());
    connect(edit_key_btn, &QPushButton::clicked, this,
            [this] { _unlock_key_field(api_key_edit, edit_key_btn); });
    // editingFinished comes on Enter and when the field loses focus, which is why the page has no
    // save button.
    connect(api_key_edit, &QLineEdit::editingFinished, this, &AccountTab::_save_api_key);
    // With a host this also reloads the workflows, so that happens once while the page is being
    // built.
    _refresh_api_key_status();

    const QString language = settings[settings::language];
    // A stored code that matches no entry leaves the first language selected. That is display
    // only: nothing is written until the user picks another entry.
    int selected = 0;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        const QString code = QString::fromLatin1(LANGUAGES[i].code);
        // The code travels as the item's data, and _save_language reads it back from there, so the
        // visible name can change freely.
        language_combo->addItem(QString::fromUtf8(LANGUAGES[i].name), code);
        if (code == language) selected = static_cast<int>(i);
    }
    language_combo->setCurrentIndex(selected);
    // Connected only now, so that filling the list stores nothing.
    connect(language_combo, &QComboBox::currentIndexChanged, this, &AccountTab::_save_language);
}

// The flag is flipped first, and the section's visibility and the arrow are then both taken from
// it. Folding does not touch the text in the field.
void AccountTab::_toggle_api_key_section() {
    _api_key_collapsed = !_api_key_collapsed;
    api_key_section->setVisible(!_api_key_collapsed);
    api_key_toggle->setText(toggle_text(_api_key_collapsed));
}

// Selecting the whole text lets typing or pasting replace the old key instead of adding to it. The
// button stays disabled until _save_api_key has stored a non-empty key and locked the field again.
void AccountTab::_unlock_key_field(QLineEdit* field, QPushButton* button) {
    field->setReadOnly(false);
    field->setFocus();
    field->selectAll();
    button->setEnabled(false);
}

// Stores the trimmed text of the field. An empty text is stored as well, which is how the user
// removes a key.
void AccountTab::_save_api_key() {
    const QString key = api_key_edit->text().trimmed();
    // Both changes go into one config update, so the new key is not stored while the
    // comfy_org_api_key entry remains beside it.
    const Status saved = update_config([&key](Json& s) {
        settings::comfyui_api_key.put(s, u8(key));
        settings::comfy_org_api_key.drop(s);
    });
    if (!saved.ok) {
        // The key stays in the field, editable, so the user can save it
        // again once the cause is gone; nothing says "saved".
        log_warning(kLog, QStringLiteral("Could not save the ComfyUI API key: ") + saved.message);
        _set_wrapping_label_text(api_key_status, save_failed_text(saved));
        api_key_status->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: 600;"));
        // The tone marker goes with the text: _refresh_api_key_status sets it to "saved" or
        // "missing" after the next successful save, which ends the failed look.
        set_style_marker(api_key_status, "tone", QStringLiteral("failed"));
        api_key_status->show();
        return;
    }
    // Runs only once the config is written, with a new Snapshot so that the service state receives
    // the key just saved. If saving that state fails, it is only logged: the key is already in the
    // config and the page goes on to report it as saved.
    if (host) {
        host->service_state().take_mirrored_settings(settings::Snapshot().object());
        const Status state = host->service_state().save();
        if (!state.ok) log_warning(kLog, QStringLiteral("Could not save the shared state: ") + state.message);
    }
    // Shows what was stored, so " abc " becomes "abc". Equal text is left alone because setText
    // would clear the undo history and move the cursor.
    if (api_key_edit->text() != key) api_key_edit->setText(key);
    // After an empty save the field stays editable, ready for a new key, and the edit button is
    // left as it was.
    if (!key.isEmpty()) {
        api_key_edit->setReadOnly(true);
        edit_key_btn->setEnabled(true);
    }
    _refresh_api_key_status();
}

void AccountTab::_refresh_api_key_status() {
    api_key_status->setToolTip(QString());
    // Judges by the text in the field, not by the config. Call it only when the two agree, after
    // loading or a successful save; with unsaved text it would claim that the key is saved.
    if (!api_key_edit->text().trimmed().isEmpty()) {
        api_key_status->setText(
            QStringLiteral("API key saved. Ostrevan can authenticate against ComfyUI API services."));
        api_key_status->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: 600;"));
        set_style_marker(api_key_status, "tone", QStringLiteral("saved"));
    } else {
        api_key_status->setText(
            QStringLiteral("No API key set. Personal API nodes that require authentication may fail; "
                           "Ostrevan API workflows are not affected."));
        api_key_status->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: 600;"));
        set_style_marker(api_key_status, "tone", QStringLiteral("missing"));
    }
    api_key_status->show();
    api_key_edit->setStyleSheet(QString());
    // Runs on each refresh, whether a key was set or removed, so the host's workflows are reloaded
    // after either change.
    if (host) host->reload_workflows();
}

void AccountTab::_save_language(int index) {
    // Qt reports -1 when a combo box has no current entry, and there is no code to store then.
    if (index < 0 || index >= language_combo->count()) return;
    const QString code = language_combo->itemData(index).toString();
    // Compares with the stored value, not with the language the program started in. After a switch
    // from A to B, going back to A is a change again: it is saved and the restart note stays up.
    if (settings::language.get() == code) return;
    const Status saved = update_config([&code](Json& s) { settings::language.put(s, u8(code)); });
    if (!saved.ok) {
        log_warning(kLog, QStringLiteral("Could not save the language: ") + saved.message);
        // The restart note doubles as the failure line, so its text and marker are both replaced
        // here.
        _set_wrapping_label_text(restart_note, save_failed_text(saved));
        restart_note->setStyleSheet(QStringLiteral("font-size: 10px;"));
        set_style_marker(restart_note, "failed", true);
        restart_note->setWordWrap(true);
        restart_note->show();
        return;
    }
    // Text, tooltip and marker are all set again because an earlier failed save may have changed
    // them; otherwise a later success would still look like a failure.
    restart_note->setText(ostrevan::tr(QStringLiteral("settings.language.restart")));
    restart_note->setToolTip(QString());
    restart_note->setStyleSheet(QStringLiteral("font-size: 10px;"));
    set_style_marker(restart_note, "failed", false);
    restart_note->show();
}

void AccountTab::_rerun_setup_wizard() {
    // Without a host the button does nothing.
    if (host) host->show_setup_wizard();
}

}  // namespace ostrevan
