// The main window's construction: guarded start-up stages, the page area
// and its generations, the launcher's arguments.
#include "manager/account/account_session.h"
#include "manager/account/balance_ledger.h"
#include "manager/account/ui/account_tab.h"
#include "manager/account/ui/cloud_tab.h"
#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/ui/path_picker.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/service/service_state.h"
#include "manager/setup/ui/setup_tab.h"
#include "manager/setup/ui/setup_wizard.h"
#include "manager/shell/ui/window_chrome.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "manager/updates/ui/update_tab.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "tests/support/json_helpers.h"
#include "tests/window/account_tab_test_face.h"
#include "tests/window/cloud_tab_test_face.h"
#include "tests/window/page_area_test_face.h"
#include "tests/window/setup_tab_test_face.h"
#include "tests/window/window_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QGraphicsBlurEffect>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTcpServer>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace ostrevan {
namespace {

using test::J;

// Adds nothing to the window fixture; it gives these tests a suite name of their own.
class StartupTest : public test::WindowTest {};

TEST_F(StartupTest, ACleanStartRecordsOneGenerationAndPublishesARunningState) {
    auto window = make();
    EXPECT_TRUE(window->startup().issues().isEmpty())
        << window->startup().issues().join(QLatin1Char('\n')).toStdString();
    // Generations count from 1, and building the page area once must use up just one of them.
    EXPECT_EQ(window->page_area()._ui_generation_token(), 1);
    EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());

    const QString id = window->startup().diagnostic_id();
    EXPECT_EQ(id, QStringLiteral("%1-%2")
                      .arg(id.section(QLatin1Char('-'), 0, 0))
                      .arg(QCoreApplication::applicationPid()));
    const QStringList diag = diag_lines();
    // A single line in the whole diagnostic log: a recorded failure or an API server warning would
    // add another, so this also shows that no stage complained.
    ASSERT_EQ(diag.size(), 1) << diag.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(
        diag[0].endsWith(QStringLiteral(" startup_id=%1 stage=ui_generation gen=1 reason=main_tabs").arg(id)))
        << diag[0].toStdString();

    // Read from the published file, not from the window's own copy. The fallbacks differ from the
    // expected values, so a missing key fails the check instead of passing by default.
    const Json state = state_file();
    EXPECT_EQ(state.value("running", false), true);
    EXPECT_EQ(state.value("pid", 0), QCoreApplication::applicationPid());
    EXPECT_EQ(state.value("manager_version", ""), APP_VERSION);
}

TEST_F(StartupTest, AFailingStageIsRecordedAndTheWindowStillWorks) {
    // The settings need their legacy keys removed, and a folder stands where
    // the settings writer puts its temporary file: that save fails, nothing
    // else does.
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"), R"({"recraft_api_key": "r"})");
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".config/ostrevan-comfyui-bridge/config.tmp"))));
    auto window = make();
    const QString id = window->startup().diagnostic_id();
    ASSERT_EQ(window->startup().issues().size(), 1)
        << window->startup().issues().join(QLatin1Char('\n')).toStdString();
    // Just the start of the entry is compared, up to "error=", because the rest is the text of the
    // failed save.
    EXPECT_TRUE(window->startup().issues()[0].startsWith(
        QStringLiteral("startup_id=%1 stage=save_config_cleanup error=").arg(id)))
        << window->startup().issues()[0].toStdString();
    EXPECT_EQ(window->statusBar()->currentMessage(),
              QStringLiteral("Startup recovered with 1 issue(s). Diagnostic ID: %1. Log: %2")
                  .arg(id, _manager_diag_log_path()));

    const QStringList diag = diag_lines();
    // The same failure has to appear once in the diagnostic log and once in the manager log,
    // besides the issue list and the status bar.
    EXPECT_EQ(diag.filter(QStringLiteral(" stage=save_config_cleanup error=")).size(), 1);
    const QString log = QString::fromUtf8(home.read(QStringLiteral(".ostrevan/manager.log")));
    EXPECT_EQ(
        log.count(QStringLiteral("[ERROR] ostrevan.manager.gui: Startup step failed: save_config_cleanup")),
        1)
        << log.toStdString();

    // The stages after it ran: the page area stands.
    ASSERT_TRUE(window->page_area()._pages);
    // Six pages, plus Spotlight's when it is on. The settings here do not mention Spotlight, so
    // the count follows what the window decided.
    EXPECT_EQ(window->page_area()._pages->count(), window->_spotlight_enabled ? 7 : 6);
    EXPECT_TRUE(window->page_area().engine_tab && window->page_area().workflows_tab &&
                window->page_area().account_page());
}

TEST_F(StartupTest, AFolderAtTheStateFileIsMovedAsideAndTheStartIsClean) {
    // A folder under the state file's own name keeps a file from being written there until it is
    // out of the way.
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".ostrevan/state.json"))));
    // A leftover temporary file of an earlier write, holding a key; the start has to remove it, as
    // checked at the end.
    home.write(QStringLiteral(".ostrevan/state.json.tmp-5k2a"), "{\"comfyui_api_key\": \"k\"}");
    auto window = make();
    EXPECT_TRUE(window->startup().issues().isEmpty())
        << window->startup().issues().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral(".ostrevan/state.json"))).isFile());
    // The folder is kept under a new name rather than deleted, and there is one such folder, so
    // the move happened once.
    EXPECT_EQ(QDir(home.file(QStringLiteral(".ostrevan")))
                  .entryList({QStringLiteral("state.json.unreadable-*")}, QDir::Dirs | QDir::NoDotAndDotDot)
                  .size(),
              1);
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".ostrevan/state.json.tmp-5k2a"))));
    EXPECT_TRUE(ServiceState::load().running);
}

TEST_F(StartupTest, LegacyProviderKeysAreRemovedAndOtherSettingsKept) {
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
               R"({"recraft_api_key": "r", "language": "en", "worldlabs_api_key": "w", "port": 8299})");
    auto window = make();
    // Loaded again after the construction, so this sees what the clean-up stored and not what the
    // window holds in memory.
    const Json settings = load_config();
    EXPECT_FALSE(settings.contains("recraft_api_key"));
    EXPECT_FALSE(settings.contains("worldlabs_api_key"));
    EXPECT_EQ(settings.value("language", ""), "en");
    // The port comes from the same settings as the removed keys, so the launcher got its value
    // despite the clean-up.
    EXPECT_EQ(window->launcher->port, 8299);
    EXPECT_TRUE(window->startup().issues().isEmpty());
}

// The plug-ins read the address from state.json as soon as the manager runs,
// before the Engine page has checked anything.
TEST_F(StartupTest, TheStateFilePublishesTheAddressTheSettingsChoose) {
    struct Case {
        const char* settings;
        const char* url;
    };
    // The source decides which port key counts: "local" reads local_comfyui_port and gives 8190,
    // "ostrevan" reads port and gives 8299. Neither may leave the 8555 of the earlier run in
    // place.
    const Case cases[] = {
        {R"({"comfyui_source": "local", "local_comfyui_port": 8190, "autostart_comfyui": false})",
         "http://127.0.0.1:8190"},
        {R"({"comfyui_source": "ostrevan", "port": 8299, "autostart_comfyui": false})",
         "http://127.0.0.1:8299"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The previous run's address, and an engine that does not answer.
        home.write(QStringLiteral(".ostrevan/state.json"), R"({"comfyui_url": "http://127.0.0.1:8555"})");
        home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"), c.settings);
        auto window = make();
        // The file and the window's own state must agree, since the plug-ins read the one and the
        // manager uses the other.
        EXPECT_EQ(state_file().value("comfyui_url", ""), c.url);
        EXPECT_EQ(window->state.comfyui_url, QString::fromLatin1(c.url));
        // The window goes first and the API server after it, so the next round builds its window
        // with neither of them left over.
        window.reset();
        stop_manager_api_server();
    }
}

TEST_F(StartupTest, SettingsWithoutLegacyKeysAreNotRewritten) {
    // Auto-start off: with it on, the Engine page saves the setting as it is built.
    const QByteArray written =
        "{\"language\":\"en\",  \"comfyui_api_key\": \"key-1\", \"autostart_comfyui\": false}";
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"), written);
    auto window = make();
    // Compared byte for byte: the double space after the language entry would not survive being
    // parsed and written again, so even a rewrite with equal content shows.
    EXPECT_EQ(home.read(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json")), written);
    EXPECT_EQ(window->state.comfyui_api_key, QStringLiteral("key-1"));
    EXPECT_EQ(state_file().value("comfyui_api_key", ""), "key-1");
}

TEST_F(StartupTest, SettingsThatAreNoMappingCountAsEmpty) {
    // Valid JSON but a list, so looking up a key in it has no meaning. The start must fall back to
    // the defaults without recording an issue: the launcher's port is 8288, and the environment
    // decides about Spotlight.
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"), "[1, 2, 3]");
    auto window = make();
    EXPECT_TRUE(window->startup().issues().isEmpty());
    EXPECT_EQ(window->_spotlight_enabled, home.context().env.enable_spotlight);
    EXPECT_EQ(window->launcher->port, 8288);
}

// What one value of the setting leads to. Spotlight takes index 0 when it is on, which moves the
// pages behind it up by one: Updates goes from 3 to 4 and the count from 6 to 7.
struct SpotlightCase {
    const char* settings;
    bool enabled;
    int updates_index;
    int pages;
};

TEST_F(StartupTest, SpotlightDecidesThePagesAndTheUpdatesIndex) {
    for (const SpotlightCase& c : {SpotlightCase{R"({"enable_spotlight": true})", true, 4, 7},
                                   SpotlightCase{R"({"enable_spotlight": false})", false, 3, 6}}) {
        SCOPED_TRACE(c.settings);
        home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"), c.settings);
        auto window = make();
        EXPECT_EQ(window->_spotlight_enabled, c.enabled);
        // The API object exists exactly when the page does, so code that uses it has to allow for
        // null.
        EXPECT_EQ(window->spotlight_api != nullptr, c.enabled);
        EXPECT_EQ(face(&window->page_area()).tab_index_updates(), c.updates_index);
        ASSERT_TRUE(window->page_area()._sidebar);
        EXPECT_EQ(window->page_area()._sidebar->updates_index(), c.updates_index);
        EXPECT_EQ(window->page_area()._sidebar->buttons().size(), c.pages);
        ASSERT_TRUE(window->page_area()._pages);
        ASSERT_EQ(window->page_area()._pages->count(), c.pages);
        // The Updates page is not among those made at the start; asking for it through the
        // accessor puts the real page into the stack, so this comes before the stack's widget is
        // compared.
        UpdateTab* updates = window->page_area().updates_page();
        EXPECT_EQ(window->page_area()._pages->widget(c.updates_index), updates);
        const int first = c.enabled ? 1 : 0;
        // The fixed order behind the optional Spotlight page. The accessors in this list make the
        // late pages, so the list has to be complete before the loop compares the stack with it.
        const QList<QWidget*> order{
            window->page_area().engine_tab,     window->page_area().applications_page(),
            window->page_area().workflows_tab,  window->page_area().updates_page(),
            window->page_area().balance_page(), window->page_area().account_page()};
        for (int i = 0; i < order.size(); ++i)
            EXPECT_EQ(window->page_area()._pages->widget(first + i), order[i]) << i;
        if (c.enabled) {
            EXPECT_EQ(window->page_area()._pages->widget(0), window->page_area().spotlight_tab.data());
        } else {
            EXPECT_FALSE(window->page_area().spotlight_tab);
        }
        stop_manager_api_server();
    }
}

// The splash hands over while the window is hidden and the loop runs: the
// Spotlight page's first render (a hundred cards) must wait for the window,
// not hold it back.
TEST_F(StartupTest, SpotlightRendersItsFirstRowsOnlyOnceTheWindowIsShown) {
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
               R"({"enable_spotlight": true})");
    auto window = make();
    ASSERT_TRUE(window->page_area().spotlight_tab);
    // Counts afresh on each call, because the cards are created while the test runs.
    const auto cards = [&] {
        return window->page_area().spotlight_tab->findChildren<detail::SpotlightBentoCard*>().size();
    };
    // Events and background jobs can set each other off: a queued call starts a job, and its
    // result comes back as another event. Several turns let such a chain run out, and the call
    // after the loop delivers what the last jobs posted; only then does a count of zero mean
    // something.
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::processEvents();
        ASSERT_TRUE(wait_for_background_jobs(10000));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(cards(), 0);

    window->show();
    // The other half of the proof: without it, a page that never rendered at all would pass the
    // check for zero.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cards() > 0; }, 10000));
    stop_manager_api_server();
}

// The Applications, Updates, Balance (without an account) and Account
// pages are made when the user first opens them, once, and show what the
// settings hold by then.
TEST_F(StartupTest, PagesNotShownAtStartAreMadeOnceWhenFirstOpened) {
    for (const bool spotlight : {true, false}) {
        SCOPED_TRACE(spotlight ? "Spotlight on" : "Spotlight off");
        home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
                   spotlight ? R"({"enable_spotlight": true})" : R"({"enable_spotlight": false})");
        auto window = make();
        PageArea& pages = window->page_area();
        // The Engine page's index, from which the others are counted. With Spotlight it is 1 and
        // the stack holds 7 pages, without it 0 and 6, as each page not yet made is already
        // represented in the stack.
        const int first = spotlight ? 1 : 0;
        ASSERT_TRUE(pages._pages && pages._sidebar);
        EXPECT_EQ(pages._pages->count(), first + 6);
        EXPECT_FALSE(face(&pages).setup_tab() || pages.update_tab || face(&pages).cloud_tab() ||
                     face(&pages).account_tab());
        // The members being null is not enough: a page could have been built and not stored, so
        // the window's children are searched as well.
        EXPECT_TRUE(window->findChildren<SetupTab*>().isEmpty());
        EXPECT_TRUE(window->findChildren<UpdateTab*>().isEmpty());
        EXPECT_TRUE(window->findChildren<CloudTab*>().isEmpty());
        EXPECT_TRUE(window->findChildren<AccountTab*>().isEmpty());
        EXPECT_TRUE(pages.engine_tab && pages.workflows_tab);

        // Stored after the start, as the set-up wizard does.
        ASSERT_TRUE(update_config([](Json& s) {
            s["houdini_pref_dir"] = "/h/houdini20.5";
            s["comfyui_api_key"] = "sk-later";
            s["cloud_balance_cents"] = 4200;
        }));
        // Both callbacks look things up at the time of the call, because the member is null until
        // the page is opened. They capture this round's window by reference and must not outlive
        // it.
        struct Late {
            int index;
            std::function<QWidget*()> member;
            std::function<int()> made;
        };
        // The Engine page at "first" and Workflows at "first + 2" are left out, since they exist
        // from the start. With Spotlight the indices are 2, 4, 5 and 6, without it 1, 3, 4 and 5.
        const Late late[] = {
            {first + 1, [&] { return face(&pages).setup_tab().data(); },
             [&] { return int(window->findChildren<SetupTab*>().size()); }},
            {first + 3, [&] { return pages.update_tab.data(); },
             [&] { return int(window->findChildren<UpdateTab*>().size()); }},
            {first + 4, [&] { return face(&pages).cloud_tab().data(); },
             [&] { return int(window->findChildren<CloudTab*>().size()); }},
            {first + 5, [&] { return face(&pages).account_tab().data(); },
             [&] { return int(window->findChildren<AccountTab*>().size()); }},
        };
        for (const Late& page : late) {
            SCOPED_TRACE(page.index);
            // Emits the sidebar's signal in place of a click, so the page area's own handler does
            // the switching.
            emit pages._sidebar->page_changed(page.index);
            // A guarded pointer: if the page were deleted and made again on the second visit, it
            // would turn null and the comparison below would fail.
            QPointer<QWidget> made = page.member();
            ASSERT_TRUE(made);
            EXPECT_EQ(pages._pages->currentWidget(), made.data());
            EXPECT_EQ(pages._pages->currentIndex(), page.index);
            emit pages._sidebar->page_changed(first);
            emit pages._sidebar->page_changed(page.index);
            EXPECT_EQ(page.member(), made.data());
            EXPECT_EQ(page.made(), 1);
            EXPECT_EQ(pages._pages->count(), first + 6);
        }
        EXPECT_EQ(SetupTabTestFace(face(&pages).setup_tab()).picker("houdini")->line->text(),
                  QStringLiteral("/h/houdini20.5"));
        EXPECT_EQ(face(face(&pages).account_tab()).api_key_edit()->text(), QStringLiteral("sk-later"));
        // The settings hold an amount but no currency, so the expected text is that of 4200 cents
        // in EUR.
        EXPECT_EQ(face(face(&pages).cloud_tab()).amount_label()->text(),
                  _format_money_amount(4200, QStringLiteral("EUR")));
        EXPECT_EQ(pages._pages->indexOf(pages.update_tab), face(&pages).tab_index_updates());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window->findChildren<QWidget*>(QStringLiteral("page_stand_in")).isEmpty());
        window.reset();
        stop_manager_api_server();
    }
}

// Without an account the Balance page's first load would only show the
// stored balance: the sidebar shows it from the start, and the page is made
// once an account signs in (and loads at once) or when it is opened. With an
// account at the start it is made and loads at once.
TEST_F(StartupTest, TheBalancePageIsMadeAtStartOnlyWithAnAccountToLoad) {
    home.write(
        QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
        R"({"enable_spotlight": false, "cloud_balance_cents": 1250, "cloud_balance_currency": "usd"})");
    // The settings hold "usd" in small letters, while the label is expected with the code in
    // capitals.
    const QString stored = _format_money_amount(1250, QStringLiteral("USD"));
    // Asks the sidebar for the balance button's index instead of fixing a number, as it depends on
    // which pages there are.
    const auto balance_label = [](BridgeManager& window) {
        detail::IconSidebar* sidebar = window.page_area()._sidebar;
        return sidebar->button(sidebar->balance_index())->label();
    };
    {
        auto window = make();
        PageArea& pages = window->page_area();
        EXPECT_FALSE(face(&pages).cloud_tab());
        EXPECT_TRUE(window->findChildren<CloudTab*>().isEmpty());
        EXPECT_EQ(balance_label(*window), stored);

        // Another page is shown when the account signs in; it stays shown.
        emit pages._sidebar->page_changed(2);
        QWidget* shown = pages._pages->currentWidget();
        // The signal by itself must not make the page: the handler has to look for a stored
        // session first.
        emit account_session_signals().session_changed();  // nothing stored yet: no account
        QCoreApplication::processEvents();
        EXPECT_FALSE(face(&pages).cloud_tab());
        // Stores the session before the signal is sent, because the page area looks at what is
        // stored when it hears of the change.
        ASSERT_TRUE(_save_session(QStringLiteral("access-1"), QStringLiteral("refresh-1")).ok);
        emit account_session_signals().session_changed();
        ASSERT_TRUE(QTest::qWaitFor([&] { return bool(face(&pages).cloud_tab()); }, 5000));
        // Spotlight is off, so Engine is 0, Applications 1, Workflows 2, Updates 3 and Balance 4.
        EXPECT_EQ(pages._pages->widget(4), face(&pages).cloud_tab().data());
        EXPECT_EQ(pages._pages->count(), 6);
        EXPECT_EQ(pages._pages->currentWidget(), shown);
        // Made to load: its first load runs (and fails on the closed backend).
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !face(face(&pages).cloud_tab()).error().isEmpty(); }, 20000));
        // A further change of the session finds the page already there and must not make a second
        // one.
        emit account_session_signals().session_changed();
        QCoreApplication::processEvents();
        EXPECT_EQ(window->findChildren<CloudTab*>().size(), 1);
        window.reset();
        stop_manager_api_server();
    }
    {
        // The account is there at the start: the page loads from the start.
        auto window = make();
        // Relies on the block above: the session saved there is still stored, so this window finds
        // an account while it is built. No waiting is needed here, the page has to be there at
        // once.
        ASSERT_TRUE(face(&window->page_area()).cloud_tab());
        EXPECT_EQ(window->page_area()._pages->widget(4), face(&window->page_area()).cloud_tab().data());
        EXPECT_EQ(balance_label(*window), stored);
        window.reset();
        stop_manager_api_server();
    }
}

TEST_F(StartupTest, ARebuildOfThePageAreaStartsANewGenerationAndDropsTheOldPages) {
    auto window = make();
    // Guarded pointers, so the test can see the old objects go. The poll timer is watched too,
    // since one left over from the old generation would go on firing beside the new one.
    QPointer<EngineTab> old_engine = window->page_area().engine_tab;
    QPointer<QTimer> old_poll = window->background_checks()._poll_timer;
    ASSERT_TRUE(old_engine && old_poll);
    EXPECT_TRUE(window->_show_main_tabs(Json::object()));
    EXPECT_EQ(window->page_area()._ui_generation_token(), 2);
    // Work begun under generation 1 can tell by this that its pages have been replaced.
    EXPECT_FALSE(window->page_area()._is_current_ui_generation(1));
    EXPECT_TRUE(window->page_area()._is_current_ui_generation(2));
    // The old pages are deleted later, not during the rebuild, so the deletion is carried out here
    // before the pointers are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(old_engine);
    EXPECT_FALSE(old_poll);
    EXPECT_TRUE(window->page_area().engine_tab && window->background_checks()._poll_timer &&
                window->page_area()._pages);
    EXPECT_EQ(diag_lines().filter(QStringLiteral("stage=ui_generation gen=2 reason=main_tabs")).size(), 1);
}

TEST_F(StartupTest, ThePageSwitchFadesOnlyANewPage) {
    auto window = make();
    QStackedWidget* pages = window->page_area()._pages;
    const int current = pages->currentIndex();
    // Choosing the page already on show must not start a fade.
    face(&window->page_area()).switch_page(current);
    EXPECT_EQ(pages->currentWidget()->graphicsEffect(), nullptr);
    // The count is one past the last valid index, so the switch has to be ignored and the current
    // page kept.
    face(&window->page_area()).switch_page(pages->count());
    EXPECT_EQ(pages->currentIndex(), current);

    const int target = face(&window->page_area()).tab_index_updates();
    face(&window->page_area()).switch_page(target);
    EXPECT_EQ(pages->currentIndex(), target);
    // The effect sits on the page that comes in, and it is there as soon as the switch returns.
    EXPECT_TRUE(qobject_cast<QGraphicsOpacityEffect*>(pages->widget(target)->graphicsEffect()));
    ASSERT_TRUE(face(&window->page_area()).fade_anim());
    // When the fade ends the effect is removed again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages->widget(target)->graphicsEffect() == nullptr; }, 5000));
}

TEST_F(StartupTest, TheWizardOverlayIsShownOnceAndRefillsThePathsWhenItCloses) {
    auto window = make();
    window->page_area()._show_setup_wizard();
    QPointer<SetupWizard> wizard = window->page_area()._wizard;
    ASSERT_TRUE(wizard);
    // A second request while the wizard is open must keep the first one; two overlays would leave
    // one behind when the other closes.
    window->page_area()._show_setup_wizard();
    EXPECT_EQ(window->page_area()._wizard, wizard);
    EXPECT_EQ(window->findChildren<SetupWizard*>().size(), 1);
    EXPECT_TRUE(qobject_cast<QGraphicsBlurEffect*>(window->page_area()._pages->graphicsEffect()));

    ASSERT_TRUE(update_config([](Json& s) {
        s["houdini_pref_dir"] = "/h/houdini20.5";
        s["maya_scripts_dir"] = "/h/maya/scripts";
    }));
    // The Applications page, made before the wizard, takes the new folders.
    SetupTab* applications = window->page_area().applications_page();
    ASSERT_TRUE(applications);
    // Sends the wizard's closing signal directly, without going through its steps; the page area's
    // handler then drops the overlay and takes off the blur.
    emit wizard->finished();
    EXPECT_FALSE(window->page_area()._wizard);
    EXPECT_EQ(window->page_area()._pages->graphicsEffect(), nullptr);
    EXPECT_EQ(SetupTabTestFace(applications).picker("houdini")->line->text(),
              QStringLiteral("/h/houdini20.5"));
    EXPECT_EQ(SetupTabTestFace(applications).picker("maya")->line->text(), QStringLiteral("/h/maya/scripts"));
    // No folder was stored for this host, so its field stays empty.
    EXPECT_EQ(SetupTabTestFace(applications).picker("nuke")->line->text(), QString());
    // The page area lets go of the wizard at once, but the object itself is deleted later; the
    // flush makes that deletion visible through the guarded pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(wizard);
}

// The settings as JSON text, whether the processor is forced, and the exact arguments expected,
// order included.
struct LaunchArgsCase {
    const char* settings;
    bool force_cpu;
    QStringList args;
};

TEST(LaunchArgs, TheCorsHeaderOnlyWhenTheSettingAsksForIt) {
    for (const LaunchArgsCase& c : {
             LaunchArgsCase{"{}", false, {}},
             LaunchArgsCase{"{}", true, {QStringLiteral("--cpu")}},
             LaunchArgsCase{R"({"comfyui_enable_cors_header": false})", false, {}},
             LaunchArgsCase{R"({"comfyui_enable_cors_header": "yes"})", false, {}},
             LaunchArgsCase{R"({"comfyui_enable_cors_header": true})",
                            true,
                            {QStringLiteral("--enable-cors-header"), QStringLiteral("--cpu")}},
         }) {
        // Only the JSON value true turns the header on: the text "yes" gives no argument, the same
        // as false or a missing key. With both options on, the header comes before "--cpu".
        EXPECT_EQ(comfyui_launch_args(J(c.settings), c.force_cpu), c.args) << c.settings;
    }
}

TEST_F(StartupTest, TheLauncherStartsWithoutTheCorsHeaderAndSaysSo) {
    auto opts = options();
    opts.services.force_cpu = [] { return true; };
    auto window = make(opts);
    // The GPU's answer is asked at the start, never while the window is built.
    EXPECT_EQ(window->launcher->extra_args, QStringList());
    // Checked first because calling an empty function object would throw. The forced processor
    // shows up through this callback, while extra_args above stays free of "--cpu".
    ASSERT_TRUE(window->launcher->use_cpu);
    EXPECT_TRUE(window->launcher->use_cpu());
    EXPECT_EQ(window->launcher->port, 8288);
    const QString log = QString::fromUtf8(home.read(QStringLiteral(".ostrevan/manager.log")));
    EXPECT_TRUE(log.contains(QStringLiteral("ComfyUI CORS header: off (setting comfyui_enable_cors_header)")))
        << log.toStdString();
    // The first window has to be gone before the next is made: a plain assignment would build the
    // new one while the old one still stood.
    window.reset();
    stop_manager_api_server();

    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
               R"({"comfyui_enable_cors_header": true})");
    window = make(opts);
    EXPECT_EQ(window->launcher->extra_args, QStringList{QStringLiteral("--enable-cors-header")});
    // This text differs from the first start's line in "on", so the earlier "off" entry cannot
    // satisfy it.
    EXPECT_TRUE(
        QString::fromUtf8(home.read(QStringLiteral(".ostrevan/manager.log")))
            .contains(QStringLiteral("ComfyUI CORS header: on (setting comfyui_enable_cors_header)")));
}

TEST_F(StartupTest, ATakenApiPortIsLoggedButIsNoIssue) {
    // Port 0 lets the system choose a free port, which this server then holds to the end of the
    // test, so the manager's API cannot listen there.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    auto opts = options();
    opts.api.port = holder.serverPort();
    auto window = make(opts);
    // A taken port is no failed stage: the window starts without an issue and the status bar stays
    // empty, leaving the diagnostic log as the place to look.
    EXPECT_TRUE(window->startup().issues().isEmpty());
    EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
    // Searched with this start's id, so the single warning is known to belong to this window.
    EXPECT_EQ(
        diag_lines()
            .filter(QStringLiteral("startup_id=%1 stage=manager_api_server_start warning=server_not_started")
                        .arg(window->startup().diagnostic_id()))
            .size(),
        1);
}

}  // namespace
}  // namespace ostrevan
