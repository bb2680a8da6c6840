// The Account page: the ComfyUI API key (settings, shared state, the
// Workflows page), the language for the next start and the wizard button.

#include "tests/window/balance_page_fixture.h"

#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/service/service_state.h"
#include "manager/setup/ui/setup_wizard.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "tests/support/null_page_host.h"
#include "tests/support/read_only_folder.h"
#include "tests/window/account_tab_test_face.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>

namespace ostrevan::test {
namespace {

// A host that only counts what the page asks of it.
class CountingHost : public NullPageHost {
public:
    // The widget belongs to the host. A QWidget deletes its children, so a page placed under it
    // has to be destroyed before the host; the tests get that order by declaring the host first.
    QWidget* page_parent() override { return &parent; }
    void show_setup_wizard() override { ++wizards; }
    void reload_workflows() override { ++reloads; }

    QWidget parent;
    int reloads = 0;
    int wizards = 0;
};

// Both texts are compared whole with the status label, so they must change together with the
// wording on the page.
const QString kSaved =
    QStringLiteral("API key saved. Ostrevan can authenticate against ComfyUI API services.");
const QString kNoKey = QStringLiteral(
    "No API key set. Personal API nodes that require authentication may fail; Ostrevan API workflows are not "
    "affected.");

class AccountPage : public PageTest {};

TEST_F(AccountPage, BuiltWithAStoredKeyTheFieldIsLockedAndTheWorkflowsReloadOnce) {
    // The key is stored before the page is made, because the page reads the settings while it is
    // being built.
    ASSERT_TRUE(update_config([](Json& s) { s["comfyui_api_key"] = "sk-stored"; }));
    CountingHost host;
    AccountTab page(&host);
    // Putting the stored key into the field must not count as a second change and reload the
    // workflows again.
    EXPECT_EQ(host.reloads, 1);
    EXPECT_EQ(face(&page).api_key_edit()->text(), QStringLiteral("sk-stored"));
    EXPECT_EQ(face(&page).api_key_edit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(face(&page).api_key_edit()->isReadOnly());
    EXPECT_TRUE(face(&page).edit_key_btn()->isEnabled());
    EXPECT_EQ(face(&page).api_key_status()->text(), kSaved);
    EXPECT_TRUE(face(&page).api_key_status()->property("tone").toString() == QStringLiteral("saved"));
    EXPECT_EQ(load_config().value("language", ""), "");  // building stores nothing

    // The page is never shown in this test, so isVisible() would be false throughout. isVisibleTo
    // asks whether the section would appear if the page did.
    EXPECT_FALSE(face(&page).api_key_section()->isVisibleTo(&page));
    EXPECT_EQ(face(&page).api_key_toggle()->text(), QStringLiteral("▸  ComfyUI API Key"));
    face(&page).api_key_toggle()->click();
    EXPECT_TRUE(face(&page).api_key_section()->isVisibleTo(&page));
    EXPECT_EQ(face(&page).api_key_toggle()->text(), QStringLiteral("▾  ComfyUI API Key"));
    face(&page).api_key_toggle()->click();
    EXPECT_FALSE(face(&page).api_key_section()->isVisibleTo(&page));

    face(&page).wizard_btn()->click();
    EXPECT_EQ(host.wizards, 1);
}

TEST_F(AccountPage, SavingTheKeyWritesSettingsAndStateAndReloadsTheWorkflows) {
    ASSERT_TRUE(update_config([](Json& s) {
        s["comfyui_api_key"] = "sk-old";
        // An older name for the key. Saving must remove it, or the settings would go on holding a
        // second, outdated key.
        s["comfy_org_api_key"] = "sk-legacy";
    }));
    // The window is made after the settings are written, so that it starts with the old key.
    main = std::make_unique<BridgeManager>(quiet_window_options());
    AccountTab* page = main->page_area().account_page();
    ASSERT_TRUE(page && main->page_area().workflows_tab);
    page->show();
    face(page).api_key_toggle()->click();
    struct Case {
        QString typed, stored, status;
        bool locked;
    };
    // The cases build on each other: a key with blanks around it is trimmed, an empty field then
    // clears it, and a new key is stored after that. Only a stored key locks the field again.
    const Case cases[] = {
        {QStringLiteral("  sk-new \t"), QStringLiteral("sk-new"), kSaved, true},
        {QString(), QString(), kNoKey, false},
        {QStringLiteral("sk-again"), QStringLiteral("sk-again"), kSaved, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        face(page).edit_key_btn()->click();
        EXPECT_FALSE(face(page).api_key_edit()->isReadOnly());
        EXPECT_FALSE(face(page).edit_key_btn()->isEnabled());
        // Read before the key is entered, so that exactly one new listing can be told from those
        // the window had already started.
        const quint64 listings = main->page_area().workflows_tab->listing_serial();
        face(page).api_key_edit()->setText(c.typed);
        QTest::keyClick(face(page).api_key_edit(), Qt::Key_Return);
        // A listing still running takes the reload as the one it runs after.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return main->page_area().workflows_tab->listing_serial() == listings + 1; }));
        const Json settings = load_config();
        EXPECT_EQ(json_string(settings, "comfyui_api_key"), c.stored);
        EXPECT_FALSE(settings.contains("comfy_org_api_key"));
        // The key lives in the settings, in the window's state in memory and in the saved state.
        // All three must agree, since a part of the program may read any one of them.
        EXPECT_EQ(main->state.comfyui_api_key, c.stored);
        EXPECT_EQ(ServiceState::load().comfyui_api_key, c.stored);  // state.json
        EXPECT_EQ(face(page).api_key_status()->text(), c.status);
        EXPECT_EQ(face(page).api_key_edit()->isReadOnly(), c.locked);
        EXPECT_EQ(face(page).edit_key_btn()->isEnabled(), c.locked);
        // After a cleared key the field stays open and the button disabled, and click() does
        // nothing on a disabled button. Enabling it here lets the next case begin like the others.
        if (!c.locked) face(page).edit_key_btn()->setEnabled(true);  // the next case unlocks it again
    }
}

TEST_F(AccountPage, LanguageIsStoredForTheNextStartWithItsNote) {
    // No language has this code, so the page falls back to the first entry, en, and must leave the
    // stored value as it is.
    ASSERT_TRUE(update_config([](Json& s) { s["language"] = "xx"; }));
    CountingHost host;
    AccountTab page(&host);
    ASSERT_EQ(face(&page).language_combo()->count(), static_cast<int>(LANGUAGES.size()));
    EXPECT_EQ(face(&page).language_combo()->currentIndex(), 0);
    EXPECT_EQ(face(&page).language_combo()->itemData(0).toString(), QStringLiteral("en"));
    EXPECT_EQ(load_config().value("language", ""), "xx");  // not rewritten
    EXPECT_FALSE(face(&page).restart_note()->isVisibleTo(&page));
    EXPECT_EQ(face(&page).restart_note()->text(), ostrevan::tr(QStringLiteral("settings.language.restart")));

    // The list follows the order of LANGUAGES, so an index in one is the index in the other.
    face(&page).language_combo()->setCurrentIndex(2);
    EXPECT_EQ(load_config().value("language", ""), LANGUAGES[2].code);
    EXPECT_TRUE(face(&page).restart_note()->isVisibleTo(&page));
    // Going back to the first language is a change like any other: it is stored, and the note
    // stays visible.
    face(&page).language_combo()->setCurrentIndex(0);
    EXPECT_EQ(load_config().value("language", ""), "en");
    EXPECT_TRUE(face(&page).restart_note()->isVisibleTo(&page));

    // A page reads the language when it is built, so a second one is made to show that a known
    // code selects its own entry.
    ASSERT_TRUE(update_config([](Json& s) { s["language"] = LANGUAGES[3].code; }));
    AccountTab again(&host);
    EXPECT_EQ(face(&again).language_combo()->currentIndex(), 3);
}

// A key that could not be saved would be gone at the next start: the page
// must not call it saved, and the key stays in the field for another try.
TEST_F(AccountPage, AKeyOrLanguageThatCannotBeSavedSaysSoAndStaysInTheField) {
    ASSERT_TRUE(update_config([](Json& s) { s["language"] = "en"; }));
    CountingHost host;
    AccountTab page(&host);
    page.show();
    face(&page).api_key_toggle()->click();
    // The folder is locked only now because the settings above had to be written first. From here
    // on a save fails.
    test::ReadOnlyFolder locked(get_config_dir());
    // Some accounts, such as root, can write in spite of the permissions. The failure cannot be
    // brought about there, so the test is skipped.
    if (!locked.holds()) GTEST_SKIP() << "the folder cannot be made read-only here";
    const QString prefix = QStringLiteral("Could not save the settings: ");

    face(&page).edit_key_btn()->click();
    face(&page).api_key_edit()->setText(QStringLiteral("sk-typed"));
    QTest::keyClick(face(&page).api_key_edit(), Qt::Key_Return);
    EXPECT_EQ(face(&page).api_key_edit()->text(), QStringLiteral("sk-typed"));
    EXPECT_FALSE(face(&page).api_key_edit()->isReadOnly());
    EXPECT_FALSE(face(&page).api_key_status()->text().contains(QStringLiteral("saved.")));
    // The tool tip must begin with the full message, while the label only has to contain it, which
    // leaves the page free to put other text around it.
    EXPECT_TRUE(face(&page).api_key_status()->toolTip().startsWith(prefix))
        << face(&page).api_key_status()->toolTip().toStdString();
    EXPECT_TRUE(
        face(&page).api_key_status()->text().contains(QStringLiteral("Could not save the settings:")));
    EXPECT_TRUE(face(&page).api_key_status()->isVisibleTo(&page));
    EXPECT_EQ(json_string(load_config(), "comfyui_api_key"), QString());

    face(&page).language_combo()->setCurrentIndex(2);
    // The choice stays selected although it was not stored; the settings still say en, as the last
    // check shows.
    EXPECT_EQ(face(&page).language_combo()->currentIndex(), 2);
    EXPECT_TRUE(face(&page).restart_note()->isVisibleTo(&page));
    EXPECT_TRUE(face(&page).restart_note()->toolTip().startsWith(prefix))
        << face(&page).restart_note()->toolTip().toStdString();
    EXPECT_EQ(load_config().value("language", ""), "en");
}

TEST_F(AccountPage, InstallationWizardButtonShowsTheWizardOverTheWindow) {
    // The other tests of the wizard button or page use a counting host; this one needs the real
    // window to see that a wizard is made.
    main = std::make_unique<BridgeManager>(quiet_window_options());
    AccountTab* page = main->page_area().account_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(face(page).wizard_btn()->text(), QStringLiteral("Installation Wizard"));
    // No wizard may exist before the click, or the check after it would prove nothing.
    ASSERT_FALSE(main->page_area()._wizard);
    face(page).wizard_btn()->click();
    ASSERT_TRUE(main->page_area()._wizard);
}

}  // namespace
}  // namespace ostrevan::test
