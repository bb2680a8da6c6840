// The Updates page inside the main window, against the stand-in update
// server with the real installers writing into temporary host folders:
// its rows, the version choice, single installs and "Update All", and the
// plug-in countdown.
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/translations.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/setup/install_lock.h"
#include "manager/setup/ui/setup_tab.h"
#include "manager/setup/ui/setup_wizard.h"
#include "tests/support/wheel_turn.h"
#include "tests/window/setup_tab_test_face.h"
#include "tests/window/setup_wizard_test_face.h"
#include "tests/window/update_tab_fixture.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cerrno>

namespace ostrevan::test {
namespace {

using namespace std::chrono_literals;

// The extension has to sit under `aftereffects/` in the package, because the tests that install it
// look for `com.ostrevan.bridge/CSXS/manifest.xml` below the configured extensions folder
// afterwards. A caller keeps the returned bytes and passes the same string to `sha256_hex` and to
// `set_package`, so the hash in the manifest and the served package agree.
std::string ae_zip() {
    return make_zip({{"aftereffects/com.ostrevan.bridge/CSXS/manifest.xml", "<manifest/>"},
                     {"core/__init__.py", "# core\n"}});
}

// The folder name is what a test can recognise later: `houdini_later/plugin.py` on disk shows
// which of two Houdini packages was unpacked. Offered as After Effects, such a package downloads
// well but holds no extension folder, which is how a test makes the reinstall fail after a good
// download.
std::string any_zip(const std::string& folder) {
    return make_zip({{folder + "/plugin.py", "# plug-in\n"}});
}

// One element of an entry's "versions" list. An empty `sha` or `label` leaves its key out of the
// object altogether instead of sending an empty string. `label` is read through the pointer, so it
// must not be null.
Json release(const char* version, const char* filename, const std::string& sha = "", const char* label = "") {
    Json r{{"version", version}, {"filename", filename}};
    if (!sha.empty()) r["sha256"] = sha;
    if (*label) r["label"] = label;
    return r;
}

// ---- Rows before any check ----

TEST_F(UpdateTabTest, BeforeAnyCheckLiveRowsShowTheirVersionAndTheOthersComingSoon) {
    UpdateTab* page = make_page();
    EXPECT_EQ(shown_text(face(page).mgr_version_label()), QStringLiteral("v%1").arg(APP_VERSION));
    EXPECT_EQ(shown_text(face(page).wf_version_label()), QStringLiteral("v%1").arg(WORKFLOW_VERSION));
    EXPECT_TRUE(face(page).mgr_update_btn()->isHidden());
    EXPECT_TRUE(face(page).wf_update_btn()->isHidden());
    EXPECT_TRUE(face(page).plugin_update_all_btn()->isHidden());
    EXPECT_TRUE(face(page).update_output()->isHidden());
    // Nine rows are the two live hosts and the seven in the tips table below. The keys are the
    // host ids, and "max" is not among them.
    ASSERT_EQ(face(page).plugin_version_combos().size(), 9);
    EXPECT_FALSE(face(page).plugin_version_combos().contains(QStringLiteral("max")));

    // With the built-in states only Houdini and After Effects are live;
    // hidden Nuke keeps its row as coming soon.
    const QMap<QString, QString> coming_soon_tips{
        {QStringLiteral("nuke"),
         QStringLiteral("Nuke is coming soon and is currently unavailable in the manager.")},
        {QStringLiteral("cinema4d"),
         QStringLiteral("Cinema 4D is coming soon and is currently unavailable in the manager.")},
        {QStringLiteral("unreal"),
         QStringLiteral("Unreal Engine is coming soon and is currently unavailable in the manager.")},
        {QStringLiteral("blender"),
         QStringLiteral("Blender is coming soon and is currently unavailable in the manager.")},
        {QStringLiteral("maya"),
         QStringLiteral("Maya is coming soon and is currently unavailable in the manager.")},
        {QStringLiteral("photoshop"),
         QStringLiteral("Photoshop is coming soon and is currently unavailable in the manager.")},
        {QStringLiteral("figma"),
         QStringLiteral("Figma is coming soon and is currently unavailable in the manager.")},
    };
    // The loop takes its ids from the page's own list, so a host added there is checked here at
    // once: it must either count as live or have its tip in the table, where the `contains`
    // assertion stops the test otherwise.
    for (const QString& id : UpdateTab::DCC_NAMES()) {
        SCOPED_TRACE(id.toStdString());
        QComboBox* box = face(page).plugin_version_combos().value(id);
        QPushButton* install = face(page).plugin_install_buttons().value(id);
        QPushButton* name = face(page).plugin_name_buttons().value(id);
        EXPECT_EQ(name->text(), plugin_display_name(id));
        // Even a live row has its box disabled here: before a check it holds the installed version
        // alone, so there is nothing to choose and nothing to install.
        EXPECT_FALSE(box->isEnabled());
        EXPECT_FALSE(install->isEnabled());
        ASSERT_EQ(box->count(), 1);
        const bool live = id == QLatin1String("houdini") || id == QLatin1String("aftereffects");
        EXPECT_EQ(name->isEnabled(), live);
        if (live) {
            // The expected number is read from the recorded versions, so the label and the box
            // entry are both compared with what is recorded for this host.
            const QString installed = get_installed_versions().plugin(id);
            EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(id)),
                      QStringLiteral("Installed: v") + installed);
            EXPECT_EQ(without_isolates(box->itemText(0)), QStringLiteral("v%1 (installed)").arg(installed));
            EXPECT_EQ(install->text(), QStringLiteral("Installed"));
            EXPECT_EQ(install->toolTip(), QStringLiteral("This version is already installed."));
        } else {
            EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(id)),
                      QStringLiteral("Coming Soon"));
            EXPECT_EQ(box->itemText(0), QStringLiteral("Coming Soon"));
            EXPECT_EQ(install->text(), QStringLiteral("Coming Soon"));
            ASSERT_TRUE(coming_soon_tips.contains(id));
            EXPECT_EQ(install->toolTip(), coming_soon_tips.value(id));
        }
    }
}

// The window and its pages are built at once with the stored release states
// while the update server hangs, and follow its answer when it comes.
TEST_F(UpdateTabTest, RowsFollowARefreshThatEndsAfterTheWindowIsBuilt) {
    FakeReply hanging{
        200,
        dump_json(Json{{"plugins", Json::array({entry("blender", "Blender", "1.0.0", "ab"),
                                                entry("houdini", "Houdini", "1.0.0", "ab", "coming_soon")})}},
                  kJsonCompact)};
    // The answer turns the built-in states round: Blender is live in it and Houdini is coming
    // soon. Both directions of the change can then be seen in one refresh. It has to be in place
    // before the window is built, since the refresh is already running right after the
    // constructor.
    hanging.hang = true;
    server.set_reply(kUpdatePluginsManifest, hanging);
    auto o = quiet_window_options();
    // The manager and workflow checks are answered on the spot by these lambdas, so the plug-in
    // manifest is the one answer the window is left waiting for.
    o.services.check_for_update = [](const QString& version) { return ManagerUpdateCheck{false, version}; };
    o.services.check_workflow_updates = [] { return WorkflowUpdateCheck{}; };
    window = std::make_unique<BridgeManager>(o);
    UpdateTab* page = window->page_area().updates_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(window->page_area().applications_page());
    const SetupTabTestFace applications(window->page_area().applications_page());
    const QString blender = QStringLiteral("blender");
    const QString houdini = QStringLiteral("houdini");
    // Guards the expectations that follow: they are about the stored states, and would prove
    // nothing if the refresh had already ended.
    ASSERT_TRUE(release_state_refresh_running());
    // The stored (built-in) states, shown while the server says nothing.
    EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(blender)), QStringLiteral("Coming Soon"));
    EXPECT_FALSE(face(page).plugin_name_buttons().value(blender)->isEnabled());
    EXPECT_TRUE(face(page).plugin_name_buttons().value(houdini)->isEnabled());
    EXPECT_TRUE(applications.picker("blender")->line->isReadOnly());
    EXPECT_FALSE(applications.picker("houdini")->line->isReadOnly());
    // The wizard is made while the refresh still runs, so it too starts from the stored states and
    // has to follow later. It is a local object and is destroyed at the end of the test body,
    // before the window it was given.
    SetupWizard wizard(window.get(), nullptr);
    // Looks the picker up again on each call instead of keeping a pointer, so the checks after the
    // refresh read whatever picker the wizard holds then. An unknown id gives null, which is why
    // both hosts are asserted once before their pickers are used.
    const auto wizard_picker = [&](const QString& id) {
        for (const auto& [host, picker] : SetupWizardTestFace(&wizard).plugin_pickers()) {
            if (host == id) return picker;
        }
        return static_cast<PathPicker*>(nullptr);
    };
    ASSERT_TRUE(wizard_picker(blender) && wizard_picker(houdini));
    EXPECT_TRUE(wizard_picker(blender)->line->isReadOnly());

    server.release_hanging();
    // The wait runs the event loop, which the pages need to take in the answer. Reading the rows
    // straight after `release_hanging` could still show the old states.
    ASSERT_TRUE(QTest::qWaitFor([] { return !release_state_refresh_running(); }, 10000));
    // Blender opened, Houdini closed: every page follows.
    EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(blender)),
              QStringLiteral("Installed: v0.2.4"));
    // The manifest offers Blender 1.0.0, yet the row reads as installed with v0.2.4: the refresh
    // changes which hosts are open and does not fill in releases. Offers reach the rows through a
    // plug-ins check.
    EXPECT_EQ(face(page).plugin_install_buttons().value(blender)->text(), QStringLiteral("Installed"));
    EXPECT_TRUE(face(page).plugin_name_buttons().value(blender)->isEnabled());
    EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(houdini)), QStringLiteral("Coming Soon"));
    EXPECT_EQ(face(page).plugin_install_buttons().value(houdini)->toolTip(),
              QStringLiteral("Houdini is coming soon and is currently unavailable in the manager."));
    EXPECT_FALSE(face(page).plugin_name_buttons().value(houdini)->isEnabled());
    EXPECT_FALSE(applications.picker("blender")->line->isReadOnly());
    EXPECT_TRUE(applications.status("blender")->isHidden());
    EXPECT_TRUE(applications.picker("houdini")->line->isReadOnly());
    EXPECT_EQ(applications.status("houdini")->text(),
              QStringLiteral("Houdini is coming soon and is currently unavailable in the manager."));
    // In the wizard a closed host loses its browse button as well as its editable line, so both
    // are checked, for the host that opened and for the one that closed.
    EXPECT_FALSE(wizard_picker(blender)->line->isReadOnly());
    EXPECT_FALSE(wizard_picker(blender)->browse_btn->isHidden());
    EXPECT_TRUE(wizard_picker(houdini)->line->isReadOnly());
    EXPECT_TRUE(wizard_picker(houdini)->browse_btn->isHidden());
    server.clear_reply(kUpdatePluginsManifest);
}

// ---- Version choice ----

TEST_F(UpdateTabTest, OptionTextsAndTheSelectionRules) {
    // One catalog for Houdini together with what the row must show for it. The cases share one
    // page and run in turn, so each must set its stored choice and its catalog anew, also where
    // the choice is empty.
    struct Case {
        const char* what;
        // Written as version, file name, an empty third field and the label. The label turns up in
        // the entry text after the other marks, as in "v2.0.0 (latest, beta)".
        std::vector<PluginRelease> releases;
        QString latest;
        QString stored;  // the chosen version kept in the settings
        QStringList texts;
        int selected;
        // Also decides the button's text, "Install" or "Installed", and has a part in whether the
        // box is enabled.
        bool install_enabled;
    };
    const QString h = QStringLiteral("houdini");
    const QString installed = get_installed_versions().plugin(h);  // 1.5.99
    // The selection these cases fix: a stored choice that is offered wins; with no stored choice
    // the installed version is picked if it is offered; otherwise entry 0. In the duplicates case
    // five releases become two: the second a.zip repeats the first, and a blank version or a blank
    // file name drops the last two. The stored 2.0.0 then matches both a.zip and b.zip, and index
    // 1 is taken. Its `latest` is empty, so neither entry carries that mark.
    const Case cases[] = {
        {"installed version not offered: the newest is picked",
         {{"2.0.0", "h-2.0.0.zip", "", "beta"}, {"1.9.0", "h-1.9.0.zip", "", ""}},
         "2.0.0",
         {},
         {"v2.0.0 (latest, beta)", "v1.9.0"},
         0,
         true},
        {"a stored choice no longer offered: the first",
         {{"2.0.0", "h-2.0.0.zip", "", ""}, {"1.9.0", "h-1.9.0.zip", "", ""}},
         "2.0.0",
         "1.8.0",
         {"v2.0.0 (latest)", "v1.9.0"},
         0,
         true},
        {"a stored choice equal to the installed version",
         {{"2.0.0", "h-2.0.0.zip", "", ""}, {installed, "h-old.zip", "", "stable"}},
         "2.0.0",
         installed,
         {"v2.0.0 (latest)", "v1.5.99 (installed, stable)"},
         1,
         false},
        {"every mark in order",
         {{installed, "h-old.zip", "", "stable"}},
         installed,
         {},
         {"v1.5.99 (installed, latest, stable)"},
         0,
         false},
        {"duplicates collapse; one version in two files stays twice and the later is picked",
         {{"2.0.0", "a.zip", "", ""},
          {"2.0.0", "a.zip", "", ""},
          {"2.0.0", "b.zip", "", ""},
          {" ", "c.zip", "", ""},
          {"1.0.0", " ", "", ""}},
         {},
         "2.0.0",
         {"v2.0.0", "v2.0.0"},
         1,
         true},
        {"no usable release: the installed version alone",
         {{"", "x.zip", "", ""}},
         "3.0.0",
         {},
         {"v1.5.99 (installed)"},
         0,
         false},
    };
    UpdateTab* page = make_page();
    QComboBox* box = face(page).plugin_version_combos().value(h);
    QPushButton* install = face(page).plugin_install_buttons().value(h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The choice is stored before the refresh because filling the box reads it. Storing the
        // empty string also clears the choice of the case before: without that, the 2.0.0 of the
        // duplicates case would still be stored when the last case runs.
        ASSERT_TRUE(set_selected_plugin_version(h, c.stored));
        // Assigns through the reference that the face returns, so the page's whole catalog is
        // replaced without a check against the server. The row does not change until the refresh
        // on the next line.
        face(page).plugin_release_catalog() = {{h, QStringLiteral("Houdini"), c.latest, c.releases}};
        face(page).refresh_plugin_release_controls();
        EXPECT_EQ(box_texts(page, h), c.texts);
        EXPECT_EQ(box->currentIndex(), c.selected);
        EXPECT_EQ(install->isEnabled(), c.install_enabled);
        EXPECT_EQ(install->text(),
                  c.install_enabled ? QStringLiteral("Install") : QStringLiteral("Installed"));
        // The box is of use when there is something to choose or something to install. With 2.0.0
        // beside the installed 1.5.99 there are two entries, so it stays enabled although Install
        // is off; with the installed version alone there is one entry and nothing to install, so
        // it is disabled.
        EXPECT_EQ(box->isEnabled(), c.texts.size() > 1 || c.install_enabled);
        // Filling never stores a choice.
        EXPECT_EQ(get_selected_plugin_version(h), c.stored);
    }
}

// The Houdini box offers 2.0.0, the latest, then the installed release and
// the `older` ones.
void offer_houdini_releases(UpdateTab* page, const QString& installed,
                            std::vector<PluginRelease> older = {}) {
    // The order is part of what callers rely on: index 0 is 2.0.0, index 1 the installed release,
    // and `older` starts at index 2. With no choice stored the refresh selects index 1, and both
    // tests that use this helper assert that before they go on.
    std::vector<PluginRelease> releases = {{QStringLiteral("2.0.0"), QStringLiteral("h2.zip"), {}, {}},
                                           {installed, QStringLiteral("h1.zip"), {}, {}}};
    releases.insert(releases.end(), older.begin(), older.end());
    face(page).plugin_release_catalog() = {
        {QStringLiteral("houdini"), QStringLiteral("Houdini"), QStringLiteral("2.0.0"), releases}};
    face(page).refresh_plugin_release_controls();
}

TEST_F(UpdateTabTest, PickingAnEntryStoresTheChoice) {
    const QString h = QStringLiteral("houdini");
    const QString installed = get_installed_versions().plugin(h);
    UpdateTab* page = make_page();
    offer_houdini_releases(page, installed);
    QComboBox* box = face(page).plugin_version_combos().value(h);
    QPushButton* install = face(page).plugin_install_buttons().value(h);
    ASSERT_EQ(box->currentIndex(), 1);  // the installed one, with no choice stored
    // The index is set from code, not by a click, and the page must still store the choice.
    // Filling the box also changes its index but must leave the settings alone, so the page has to
    // tell the two apart.
    box->setCurrentIndex(0);
    EXPECT_EQ(get_selected_plugin_version(h), QStringLiteral("2.0.0"));
    EXPECT_TRUE(install->isEnabled());
    EXPECT_EQ(install->text(), QStringLiteral("Install"));
    // Going back to the installed version stores that version as the choice; it does not clear the
    // stored value. The button turns back to "Installed" because there is nothing left to install.
    box->setCurrentIndex(1);
    EXPECT_EQ(get_selected_plugin_version(h), installed);
    EXPECT_FALSE(install->isEnabled());
    EXPECT_EQ(install->text(), QStringLiteral("Installed"));
}

// A wheel over a release box that the user has not focused scrolls the
// page: no release is stored that nobody chose.
TEST_F(UpdateTabTest, AWheelOverAReleaseBoxScrollsThePageAndStoresNoChoice) {
    const QString h = QStringLiteral("houdini");
    const QString installed = get_installed_versions().plugin(h);
    UpdateTab* page = make_page();
    // The third release gives the wheel somewhere to go. With two entries the installed one at
    // index 1 would be the last, and a downward turn would leave the index unchanged even if the
    // box had taken it.
    offer_houdini_releases(page, installed, {{QStringLiteral("0.9.0"), QStringLiteral("h0.zip"), {}, {}}});
    // The smallest window, with the log of a check shown below the rows:
    // the page scrolls.
    window->resize(window->minimumSize());
    window->show();
    window->page_area()._open_update_tab();
    face(page).update_output()->show();
    // Eight lines of log make the content taller than the smallest window. Without enough of them
    // the scroll bar has no range and a wheel turn could not move the page.
    for (int i = 0; i < 8; ++i) face(page).append_log(QStringLiteral("Checked the plug-ins."));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QComboBox* box = face(page).plugin_version_combos().value(h);
    ASSERT_EQ(box->currentIndex(), 1);
    // The scroll range appears once the layout has run after the window is shown, so it is waited
    // for and not read at once.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->findChild<QScrollArea*>()->verticalScrollBar()->maximum() > 0; }));
    // The whole settings file is compared, which catches a write of anything and not just of the
    // version choice. The copy is taken right before the wheel turn, so whatever was saved while
    // the window opened does not count.
    const QByteArray settings = bytes_of(get_config_path());
    // The box starts unscrolled, so a value above 0 after the turn can come from nothing but the
    // wheel.
    ASSERT_EQ(test::scrolled_down(box), 0);
    test::turn_wheel(box, 1);
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_GT(test::scrolled_down(box), 0);
    EXPECT_EQ(get_selected_plugin_version(h), QString());
    EXPECT_EQ(bytes_of(get_config_path()), settings);
}

// ---- Plugins check and installs ----

TEST_F(UpdateTabTest, ThePluginsCheckListsUpdatesAndFillsTheRows) {
    Json houdini = entry("houdini", "Houdini", "2.0.0", "ab");
    houdini["label"] = "beta";
    // Houdini's own 2.0.0 and this older 1.9.0 become the two entries of its box. The installed
    // 1.5.99 is in neither, so the newest is selected and Install is enabled. Blender and After
    // Effects offer 9.0.0 but are closed by their states, so the status line names Houdini alone.
    houdini["versions"] = Json::array({release("1.9.0", "houdini-1.9.0.zip", "cd")});
    Json entries = Json::array({houdini, entry("blender", "Blender", "9.0.0", "ef", "coming_soon"),
                                entry("aftereffects", "After Effects", "9.0.0", "ef", "hidden")});
    plugins(entries);
    UpdateTab* page = make_page();
    check_plugins(page);
    EXPECT_EQ(shown_text(face(page).plugin_status()),
              QStringLiteral("Updates available: Houdini \u2192 v2.0.0"));
    EXPECT_EQ(face(page).plugin_status()->property("look").toString(), QStringLiteral("good"));
    EXPECT_FALSE(face(page).plugin_update_all_btn()->isHidden());
    EXPECT_TRUE(face(page).plugin_update_all_btn()->isEnabled());
    EXPECT_EQ(box_texts(page, QStringLiteral("houdini")),
              (QStringList{QStringLiteral("v2.0.0 (latest, beta)"), QStringLiteral("v1.9.0")}));
    EXPECT_TRUE(face(page).plugin_install_buttons().value(QStringLiteral("houdini"))->isEnabled());
    EXPECT_EQ(face(page).plugin_install_buttons().value(QStringLiteral("blender"))->text(),
              QStringLiteral("Coming Soon"));
    // The stored states were replaced by the manifest's.
    EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(QStringLiteral("aftereffects"))),
              QStringLiteral("Coming Soon"));

    // Unreachable: no update, the rows fall back to the installed version.
    server.set_reply(kUpdatePluginsManifest, FakeReply{404, "{}"});
    // A 404 for the manifest is reported like a check without updates: neutral look, no "Update
    // All". The Houdini releases of the first check are gone from the box too, so what an earlier
    // check offered cannot be picked after a failed one.
    check_plugins(page);
    EXPECT_EQ(shown_text(face(page).plugin_status()), QStringLiteral("All plugins up to date"));
    EXPECT_EQ(face(page).plugin_status()->property("look").toString(), QStringLiteral("neutral"));
    EXPECT_TRUE(face(page).plugin_update_all_btn()->isHidden());
    EXPECT_EQ(box_texts(page, QStringLiteral("houdini")), QStringList{QStringLiteral("v1.5.99 (installed)")});
}

// Eight offers make a long status line: it wraps, and the page keeps the
// width of its view with every button in sight, in English and in a
// language with longer words.
TEST_F(UpdateTabTest, EightOffersKeepThePageInsideItsView) {
    const char* const hosts[][2] = {
        {"houdini", "Houdini"},
        {"blender", "Blender"},
        {"cinema4d", "Cinema 4D"},
        {"unreal", "Unreal Engine"},
        {"maya", "Maya"},
        {"nuke", "Nuke"},
        {"aftereffects", "After Effects"},
        {"photoshop", "Photoshop"},
    };
    Json entries = Json::array();
    // The version is above what is recorded for these hosts, so all eight count as updates, which
    // the size assertion below confirms. Entries made without a state open their rows, also for
    // hosts that are coming soon by default.
    for (const auto& host : hosts) entries.push_back(entry(host[0], host[1], "10.20.300", "ab"));
    plugins(entries);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        // The language goes into the settings before the page is made, so that the window is built
        // with that language's texts and their widths.
        ASSERT_TRUE(update_config([&](Json& s) { s["language"] = language; }));
        UpdateTab* page = make_page();
        window->show();
        window->page_area()._open_update_tab();
        // The manager's own check holds its button while it runs. Waiting for it first keeps its
        // result from changing the layout while the sizes below are being measured.
        ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
        check_plugins(page);
        ASSERT_EQ(face(page).plugin_updates().size(), 8u);
        ASSERT_TRUE(
            shown_text(face(page).plugin_status()).contains(QStringLiteral("Photoshop \u2192 v10.20.300")));
        // The new status text has only asked for a new layout so far. Running the events lets that
        // happen, so the sizes below belong to the long line.
        QCoreApplication::processEvents();
        auto* scroll = page->findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        QWidget* view = scroll->viewport();
        EXPECT_LE(scroll->widget()->width(), view->width());
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        for (QPushButton* button : {face(page).mgr_check_btn(), face(page).wf_check_btn(),
                                    face(page).plugin_check_btn(), face(page).plugin_update_all_btn()}) {
            SCOPED_TRACE(button->text().toStdString());
            ASSERT_TRUE(button->isVisible());
            // The button's rectangle is moved into the coordinates of the visible part of the
            // page. `contains` takes the full rectangle, so a button cut at an edge fails, and
            // since nothing scrolls the page here, the four buttons must fit in height as well as
            // in width.
            const QRect shown(button->mapTo(view, QPoint(0, 0)), button->size());
            EXPECT_TRUE(view->rect().contains(shown))
                << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height() << " in "
                << view->width() << "x" << view->height();
        }
        // The whole list is still there, wrapped, not cut.
        EXPECT_GT(face(page).plugin_status()->height(), face(page).plugin_status()->fontMetrics().height());
        // The next language builds its own window, so this one and the API server are taken down
        // first.
        window.reset();
        stop_manager_api_server();
    }
    // The language outlives the window that set it. Later tests in the same process compare
    // English texts, so it is put back here.
    init_language(QStringLiteral("en"));
}

// Where each character of `line` stands on screen, laid out on one line.
std::vector<qreal> x_positions(const QString& line, const QFont& font) {
    // The line width is far beyond any text used here, so the single `createLine` takes in the
    // whole text. The result has one more element than the text has characters, because the
    // position after the last one is included. In text that runs left to right the values rise
    // with the index; inside a right-to-left run they fall, which is what the caller looks for.
    QTextLayout layout(line, font);
    layout.beginLayout();
    QTextLine text_line = layout.createLine();
    text_line.setLineWidth(100000);
    layout.endLayout();
    std::vector<qreal> xs;
    for (int i = 0; i <= line.size(); ++i) xs.push_back(text_line.cursorToX(i));
    return xs;
}

// The text of a label as laid out: its rich text read as Qt reads it, the
// directional marks kept, the break opportunities taken out.
QString laid_out_text(const QLabel* label) {
    QTextDocument document;
    document.setHtml(label->text());
    // U+200B has no width, so the position before it equals the one after it. Left in, it would
    // fail the caller's strict comparison, which skips just the characters of category
    // Other_Format by itself or would have to know of this one.
    return document.toPlainText().remove(QChar(0x200B));
}

TEST_F(UpdateTabTest, AnOverrideInAPluginNameStaysInsideTheName) {
    // A name that ends in a right-to-left override, and one whose stray
    // isolate closes would close what holds it, each before other offers.
    for (const char* name : {"After Effects\u202E", "After Effects\u2069\u202E"}) {
        SCOPED_TRACE(name);
        // After Effects comes first so that an override leaking out of its name would have
        // something to turn round: its own version and the Houdini offer that follows.
        plugins(Json::array(
            {entry("aftereffects", name, "90.2.1", "ab"), entry("houdini", "Houdini", "20.0.0", "cd")}));
        UpdateTab* page = make_page();
        check_plugins(page);
        ASSERT_EQ(face(page).plugin_updates().size(), 2u);
        const QString line = laid_out_text(face(page).plugin_status());
        const QString after = QStringLiteral("\u2192 v");
        const qsizetype from = line.indexOf(after);
        // `indexOf` gives -1 when the arrow is missing, and 0 would mean that no name stands
        // before it. Either would make the loop below measure the wrong part of the line.
        ASSERT_GT(from, 0) << line.toStdString();
        // From the arrow after the name to the end, the line reads left to
        // right: " → v90.2.1, Houdini → v20.0.0".
        const std::vector<qreal> xs = x_positions(line, face(page).plugin_status()->font());
        for (qsizetype i = from; i + 1 < line.size(); ++i) {
            // Isolates and overrides take no room on the line, so their position does not grow and
            // the strict comparison would fail on them although the order is right.
            if (line.at(i).category() == QChar::Other_Format) continue;
            EXPECT_LT(xs[size_t(i)], xs[size_t(i) + 1]) << "at " << i << " in " << line.toStdString();
        }
        // One expected text serves both names. The override is still in it, so it is held inside
        // the name and not removed, while the stray isolate close of the second name does not
        // appear in the text compared.
        EXPECT_EQ(
            shown_text(face(page).plugin_status()),
            QStringLiteral("Updates available: After Effects\u202E \u2192 v90.2.1, Houdini \u2192 v20.0.0"));
        window.reset();
        stop_manager_api_server();
    }
}

// A version of 300 digits and a name of 150 characters from the server:
// every text wraps inside its place with the whole text as its tooltip, and
// every button stays in view.
TEST_F(UpdateTabTest, AVeryLongVersionAndNameWrapInsideThePage) {
    // A number of 300 digits fits in no built-in integer type, yet the check must still see it as
    // newer than the installed version; the assertion on one update below depends on that.
    const std::string digits(300, '7');
    // "Houdini " has 8 characters and 142 more are appended, which makes the 150.
    const std::string name = std::string("Houdini ").append(142, 'N');
    Json houdini = entry("houdini", name.c_str(), digits.c_str(), "ab");
    houdini["label"] = std::string(150, 'L');
    plugins(Json::array({houdini}));
    // A link is given for each of three platforms, so the manager update is offered wherever the
    // test runs. The update button is checked for its place and not pressed, so none of the links
    // is followed.
    server.set_manifest(kUpdateManagerManifest, Json{{"version", digits},
                                                     {"linux_url", "https://127.0.0.1:1/m"},
                                                     {"mac_url", "https://127.0.0.1:1/m"},
                                                     {"win_url", "https://127.0.0.1:1/m"}});
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        ASSERT_TRUE(update_config([&](Json& s) { s["language"] = language; }));
        UpdateTab* page = make_page();
        // A fixed size keeps the result from depending on the default size of the window.
        window->resize(1000, 700);
        window->show();
        window->page_area()._open_update_tab();
        // The manager status is read below without a check being started here, so the one already
        // under way must have ended. Its button being enabled again is the sign of that.
        ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
        check_plugins(page);
        ASSERT_EQ(face(page).plugin_updates().size(), 1u);
        QCoreApplication::processEvents();
        EXPECT_TRUE(shown_text(face(page).mgr_status()).endsWith(QString::fromStdString(digits)))
            << shown_text(face(page).mgr_status()).toStdString();
        EXPECT_TRUE(
            without_isolates(face(page).mgr_status()->toolTip()).endsWith(QString::fromStdString(digits)));
        EXPECT_TRUE(
            without_isolates(face(page).plugin_status()->toolTip()).contains(QString::fromStdString(name)));

        auto* scroll = page->findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        QWidget* view = scroll->viewport();
        EXPECT_LE(scroll->widget()->width(), view->width());
        // Checks the labels for cut text in both directions. A minimum width above the real one
        // means that something is cut at the side; a height needed for the present width above the
        // real height means that wrapped lines are missing at the bottom. Hidden labels are passed
        // over, since their sizes are not what a user sees.
        for (QLabel* label : scroll->widget()->findChildren<QLabel*>()) {
            if (!label->isVisible()) continue;
            SCOPED_TRACE(shown_text(label).left(60).toStdString());
            EXPECT_LE(label->minimumSizeHint().width(), label->width());
            if (label->wordWrap()) {
                EXPECT_LE(label->heightForWidth(label->width()), label->height());
            }
        }
        QComboBox* box = face(page).plugin_version_combos().value(QStringLiteral("houdini"));
        // The word for "latest" depends on the language of this round, so it is taken from the
        // translations. The 150 letters are the server's own label and appear as they were sent.
        EXPECT_EQ(
            without_isolates(box->toolTip()),
            QStringLiteral("v%1 (%2, %3)")
                .arg(QString::fromStdString(digits), ostrevan::tr(QStringLiteral("update.label.mark_latest")),
                     QString(150, QLatin1Char('L'))));
        // The version box stands here with the buttons because its entry holds 300 digits: a box
        // that grew with its text would push Install out of view.
        for (QWidget* w : std::initializer_list<QWidget*>{
                 face(page).mgr_check_btn(), face(page).mgr_update_btn(), face(page).plugin_check_btn(),
                 face(page).plugin_update_all_btn(), box,
                 face(page).plugin_install_buttons().value(QStringLiteral("houdini"))}) {
            ASSERT_TRUE(w->isVisible());
            const QRect shown(w->mapTo(view, QPoint(0, 0)), w->size());
            EXPECT_TRUE(view->rect().contains(shown))
                << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height() << " in "
                << view->width() << "x" << view->height();
        }
        window.reset();
        stop_manager_api_server();
    }
    init_language(QStringLiteral("en"));
}

TEST_F(UpdateTabTest, InstallsThatHaveNowhereToGoAreSkippedWithoutARestart) {
    struct Case {
        const char* id;
        const char* version;
        QString skip_line;
    };
    const std::string figma = any_zip("figma");
    const std::string houdini = any_zip("houdini");
    const Case cases[] = {
        {"figma", "1.1.0", QStringLiteral("[SKIP] Figma: No installer mapping for this plugin type")},
        {"houdini", "2.0.0",
         QStringLiteral("[SKIP] Houdini: No Houdini prefs path configured") + ffmpeg_note},
    };
    // The served names follow the pattern of id, version and ".zip" that the packages in the other
    // tests use as well; a package set under another name would not be found. Figma is coming soon
    // by default, and it is this manifest that makes its install button usable.
    plugins(Json::array({entry("figma", "Figma", "1.1.0", sha256_hex(figma)),
                         entry("houdini", "Houdini", "2.0.0", sha256_hex(houdini))}));
    server.set_package(kUpdatePluginPackage, "figma-1.1.0.zip", figma);
    server.set_package(kUpdatePluginPackage, "houdini-2.0.0.zip", houdini);
    UpdateTab* page = make_page();
    check_plugins(page);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        QPushButton* install = face(page).plugin_install_buttons().value(id);
        ASSERT_TRUE(install->isEnabled());
        install->click();
        // Read right after the click, with no event loop run in between: the page must hold the
        // section and write its first log line within the click itself, so that no second install
        // can slip in.
        EXPECT_FALSE(face(page).plugin_check_btn()->isEnabled());
        EXPECT_FALSE(face(page).plugin_update_all_btn()->isEnabled());
        EXPECT_FALSE(install->isEnabled());
        EXPECT_FALSE(face(page).update_output()->isHidden());
        // The first line names this round's host also in the second round, so an install starts
        // with an empty log and does not add to the one before.
        EXPECT_EQ(log_lines(page).first(),
                  QStringLiteral("Installing %1 v%2...").arg(plugin_display_name(id), c.version));
        // The check button is held for the length of the install, so its return marks the end of
        // the run. This works for runs without a restart; under a countdown the button stays
        // disabled.
        ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
        EXPECT_EQ(log_lines(page).last(), c.skip_line);
        // The package is downloaded and its version kept.
        EXPECT_EQ(get_installed_versions().plugin(id), QString::fromLatin1(c.version));
        EXPECT_TRUE(QFileInfo::exists(data(QStringLiteral("plugins/") + id)));
        EXPECT_FALSE(face(page).plugin_restart_countdown());
    }
    // Lets anything still queued run first, so that a restart asked for late would be counted
    // before the number is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(restarts->load(), 0);
}

TEST_F(UpdateTabTest, ASuccessfulInstallRestartsTheManager) {
    const std::string ae = ae_zip();
    plugins(Json::array({entry("aftereffects", "After Effects", "1.2.0", sha256_hex(ae))}));
    server.set_package(kUpdatePluginPackage, "aftereffects-1.2.0.zip", ae);
    const QString cep = home.file(QStringLiteral("cep"));
    // The path is stored with spaces around it. The extension is expected in the plain folder
    // below, so the install has to trim the setting first.
    ASSERT_TRUE(update_config(
        [&](Json& s) { s["ae_extensions_dir"] = u8(QStringLiteral("  ") + cep + QStringLiteral(" ")); }));
    // With an hour between ticks the countdown stands still, and the test moves it by hand. The
    // state under the countdown can then be checked without racing a timer.
    UpdateTab* page = make_page(1h);
    check_plugins(page);
    face(page).plugin_install_buttons().value(QStringLiteral("aftereffects"))->click();
    // The check button does not come back after a successful install, so the countdown itself is
    // the sign that the work is done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(face(page).plugin_restart_countdown()); }, 10000));
    const QStringList lines = log_lines(page);
    ASSERT_EQ(lines.size(), 4) << log_of(page).toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Installing After Effects v1.2.0..."));
    EXPECT_TRUE(lines[1].startsWith(
        QStringLiteral("[OK] After Effects installed: Installed After Effects extension")))
        << lines[1].toStdString();
    EXPECT_EQ(
        lines[3],
        QStringLiteral("Plugin update installed successfully. Restarting Ostrevan Manager in 5 seconds..."));
    QLabel* cell = face(page).plugin_version_labels().value(QStringLiteral("aftereffects"));
    EXPECT_EQ(shown_text(cell), QStringLiteral("Installed: v1.2.0"));
    EXPECT_TRUE(cell->property("fresh").toBool());  // the theme's green
    EXPECT_TRUE(QFileInfo::exists(cep + QStringLiteral("/com.ostrevan.bridge/CSXS/manifest.xml")));
    // Nothing of the section can start under the countdown.
    EXPECT_FALSE(face(page).plugin_check_btn()->isEnabled());
    for (QPushButton* button : face(page).plugin_install_buttons()) EXPECT_FALSE(button->isEnabled());
    // The countdown starts at 5: four ticks bring it to 1 and the fifth restarts. One restart must
    // come of it, not one for each tick.
    for (int i = 0; i < 5; ++i) face(page).plugin_restart_countdown()->tick();
    EXPECT_EQ(restarts->load(), 1);
}

TEST_F(UpdateTabTest, AnInstallBehindARunningInstallOfItsHostSaysThatItWaits) {
    const std::string ae = ae_zip();
    plugins(Json::array({entry("aftereffects", "After Effects", "1.2.0", sha256_hex(ae))}));
    server.set_package(kUpdatePluginPackage, "aftereffects-1.2.0.zip", ae);
    const QString cep = home.file(QStringLiteral("cep"));
    ASSERT_TRUE(update_config([&](Json& s) { s["ae_extensions_dir"] = u8(cep); }));
    UpdateTab* page = make_page(1h);
    check_plugins(page);
    // An install of After Effects from the Applications page is running.
    auto running =
        std::make_optional<HostInstallLock>(QStringLiteral("aftereffects"), QStringLiteral("After Effects"));
    // The click returns although the lock is held, and the test goes on to release it on this same
    // thread. The install therefore has to wait on another thread; waiting here would block the
    // page and the release it waits for.
    face(page).plugin_install_buttons().value(QStringLiteral("aftereffects"))->click();
    const QString waiting = QStringLiteral("[RUN] After Effects: waiting for the running install");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_lines(page).contains(waiting); }, 20000))
        << log_of(page).toStdString();
    // The waiting install must not have touched the host's folder yet. This has to be read before
    // the lock is released.
    EXPECT_FALSE(QFileInfo::exists(cep + QStringLiteral("/com.ostrevan.bridge")));
    // Emptying the optional destroys the lock in the middle of the test, which lets the waiting
    // install go on.
    running.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(face(page).plugin_restart_countdown()); }, 20000))
        << log_of(page).toStdString();
    EXPECT_TRUE(QFileInfo::exists(cep + QStringLiteral("/com.ostrevan.bridge/CSXS/manifest.xml")));
    // The line is written once for the whole wait and not again for each further try.
    EXPECT_EQ(log_lines(page).count(waiting), 1);
}

TEST_F(UpdateTabTest, AFailedReinstallRecordsTheEarlierVersionBack) {
    const std::string zip = any_zip("nothing_for_ae");  // no extension folder in it
    plugins(Json::array({entry("aftereffects", "After Effects", "1.2.0", sha256_hex(zip))}));
    server.set_package(kUpdatePluginPackage, "aftereffects-1.2.0.zip", zip);
    ASSERT_TRUE(
        update_config([&](Json& s) { s["ae_extensions_dir"] = u8(home.file(QStringLiteral("cep"))); }));
    UpdateTab* page = make_page();
    check_plugins(page);
    face(page).plugin_install_buttons().value(QStringLiteral("aftereffects"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
    EXPECT_TRUE(log_lines(page).last().startsWith(
        QStringLiteral("[FAIL] After Effects reinstall failed: AE extension source not found: ")))
        << log_of(page).toStdString();
    // The version is recorded as 1.2.0 once the package is down, before the reinstall. When that
    // fails, 1.1.2 is put back, so the record matches what the host still has and a later check
    // can offer the update again.
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("aftereffects")), QStringLiteral("1.1.2"));
    EXPECT_TRUE(face(page).plugin_update_all_btn()->isEnabled());  // the check listed an update
    EXPECT_TRUE(face(page).plugin_install_buttons().value(QStringLiteral("aftereffects"))->isEnabled());
    EXPECT_FALSE(face(page).plugin_restart_countdown());

    // A failed download names the host and its error.
    server.set_reply(kUpdatePluginPackage, FakeReply{404, "gone"});
    // The same button runs again, this time against a 404. The message has no "reinstall failed"
    // in it, which tells a failed download from a package that arrived but could not be installed.
    face(page).plugin_install_buttons().value(QStringLiteral("aftereffects"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
    EXPECT_TRUE(log_lines(page).last().startsWith(QStringLiteral("[FAIL] After Effects: ")))
        << log_of(page).toStdString();
    EXPECT_EQ(restarts->load(), 0);
}

TEST_F(UpdateTabTest, UpdateAllGoesOnAfterAFailedDownloadAndRestartsAfterAReinstall) {
    const std::string ae = ae_zip();
    // Houdini stands first and has no package, so the After Effects lines after its failure show
    // that the run went on. The hash given for Houdini is not put to use, as there is nothing to
    // compare it with.
    plugins(Json::array({entry("houdini", "Houdini", "2.0.0", sha256_hex("missing")),
                         entry("aftereffects", "After Effects", "1.2.0", sha256_hex(ae))}));
    server.set_package(kUpdatePluginPackage, "aftereffects-1.2.0.zip", ae);  // none for Houdini: 404
    const QString cep = home.file(QStringLiteral("cep"));
    ASSERT_TRUE(update_config([&](Json& s) { s["ae_extensions_dir"] = u8(cep); }));
    UpdateTab* page = make_page();
    check_plugins(page);
    face(page).plugin_update_all_btn()->click();
    EXPECT_FALSE(face(page).plugin_update_all_btn()->isEnabled());
    EXPECT_FALSE(face(page).plugin_check_btn()->isEnabled());
    // Here the countdown runs by itself, and the restart count is what ends the wait: the check
    // button stays held under the countdown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts->load() == 1; }, 10000));

    const QStringList lines = log_lines(page);
    ASSERT_GE(lines.size(), 9) << log_of(page).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[FAIL] Houdini: "))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("[OK] After Effects package updated to v1.2.0"));
    EXPECT_TRUE(lines[2].startsWith(
        QStringLiteral("[OK] After Effects reinstalled: Installed After Effects extension")))
        << lines[2].toStdString();
    EXPECT_EQ(lines.mid(3),
              (QStringList{
                  QString(),
                  QStringLiteral(
                      "Plugin update installed successfully. Restarting Ostrevan Manager in 5 seconds..."),
                  QStringLiteral("Restarting in 4..."),
                  QStringLiteral("Restarting in 3..."),
                  QStringLiteral("Restarting in 2..."),
                  QStringLiteral("Restarting in 1..."),
              }));
    EXPECT_TRUE(QFileInfo::exists(cep + QStringLiteral("/com.ostrevan.bridge/CSXS/manifest.xml")));
    // "Update All" writes the host's name and version into the cell, where a single install writes
    // "Installed: v1.2.0". The "fresh" property is set by both.
    EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(QStringLiteral("aftereffects"))),
              QStringLiteral("After Effects  v1.2.0"));
    EXPECT_TRUE(face(page)
                    .plugin_version_labels()
                    .value(QStringLiteral("aftereffects"))
                    ->property("fresh")
                    .toBool());  // the theme's green
    // The two hosts end differently: After Effects keeps the new version, while Houdini stays at
    // 1.5.99 because its download failed before a new version was recorded.
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("aftereffects")), QStringLiteral("1.2.0"));
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("houdini")), QStringLiteral("1.5.99"));
    EXPECT_EQ(quits->load(), 0);
}

TEST_F(UpdateTabTest, AFullDiskDuringUpdateAllKeepsTheEarlierPluginAndItsVersion) {
    const std::string ae = ae_zip();
    plugins(Json::array({entry("aftereffects", "After Effects", "1.2.0", sha256_hex(ae))}));
    server.set_package(kUpdatePluginPackage, "aftereffects-1.2.0.zip", ae);
    const QString cep = home.file(QStringLiteral("cep"));
    const QString installed = cep + QStringLiteral("/com.ostrevan.bridge");
    // The earlier plug-in is laid out by hand with contents that the package does not have. A file
    // that was replaced or lost along the way is then noticed by its bytes.
    home.write(QStringLiteral("cep/com.ostrevan.bridge/CSXS/manifest.xml"), "<manifest version=\"1.1.2\"/>");
    home.write(QStringLiteral("cep/com.ostrevan.bridge/index.html"), "page");
    home.write(QStringLiteral("cep/com.ostrevan.bridge/sidecar/server.py"), "sidecar");
    ASSERT_TRUE(update_config([&](Json& s) { s["ae_extensions_dir"] = u8(cep); }));
    const QString manifest = installed + QStringLiteral("/CSXS/manifest.xml");

    struct Case {
        const char* name;
        bool settings_full_too;  // the earlier version cannot be recorded again either
    };
    for (const Case& c :
         {Case{"the plug-in's folder fills", false}, Case{"the settings cannot be saved after it", true}}) {
        SCOPED_TRACE(c.name);
        // The disk is full from the first write into the host's folder on;
        // with `settings_full_too` the settings after that as well.
        auto full = std::make_shared<std::atomic<bool>>(false);
        set_file_write_seam([=](const QString& path, int fd, const char* data, qint64 size) -> qint64 {
            // The settings are written once before the host's folder, to record 1.2.0, and that
            // write must succeed in both cases. So the settings fail only after `full` was set by
            // a first write below `cep`: record 1.2.0, fail in the folder, then fail to put 1.1.2
            // back. The flag is atomic and shared because the writes need not come from the test's
            // thread and copies of the function must see one value.
            if (path.startsWith(cep + QLatin1Char('/'))) full->store(true);
            if (path.startsWith(cep + QLatin1Char('/')) ||
                (c.settings_full_too && full->load() && path == get_config_path())) {
                // Fails in the way `write` itself does, with -1 and the reason in `errno`. The "No
                // space left on device" in the expected messages comes from this value.
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, size_t(size));
        });
        UpdateTab* page = make_page();
        check_plugins(page);
        face(page).plugin_update_all_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
        // The seam must be gone before the rest of the round: `restore_interrupted_plugin_updates`
        // has to be able to save the settings, and the next round sets a seam of its own.
        set_file_write_seam({});

        const QStringList lines = log_lines(page);
        ASSERT_GE(lines.size(), 2) << log_of(page).toStdString();
        EXPECT_EQ(lines[0], QStringLiteral("[OK] After Effects package updated to v1.2.0"));
        EXPECT_EQ(lines[1],
                  QStringLiteral("[FAIL] After Effects reinstall failed: Failed to install AE extension: "
                                 "Could not write %1: No space left on device")
                      .arg(manifest));
        // The earlier plug-in, whole.
        EXPECT_EQ(home.read(QStringLiteral("cep/com.ostrevan.bridge/CSXS/manifest.xml")),
                  "<manifest version=\"1.1.2\"/>");
        EXPECT_EQ(home.read(QStringLiteral("cep/com.ostrevan.bridge/index.html")), "page");
        EXPECT_EQ(home.read(QStringLiteral("cep/com.ostrevan.bridge/sidecar/server.py")), "sidecar");
        // Hidden entries are listed too, so a temporary or set-aside folder left beside the
        // extension would show up here.
        EXPECT_EQ(QDir(cep).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("com.ostrevan.bridge")});
        EXPECT_EQ(restarts->load(), 0);
        // With the settings writable, the failure takes two lines and the version is already back
        // at 1.1.2. With them full as well, a third line warns and 1.2.0 stays recorded until the
        // restore at the next start mends it. Both branches end at 1.1.2, so the rounds begin from
        // the same state.
        if (!c.settings_full_too) {
            EXPECT_EQ(lines.size(), 2) << log_of(page).toStdString();
            EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("aftereffects")),
                      QStringLiteral("1.1.2"));
            EXPECT_EQ(restore_interrupted_plugin_updates(), 0);  // nothing left to mend
        } else {
            ASSERT_EQ(lines.size(), 3) << log_of(page).toStdString();
            EXPECT_EQ(lines[2],
                      QStringLiteral("[WARN] After Effects: the installed version could not be set back to "
                                     "v1.1.2, so the next check may not offer this update again: "
                                     "Could not write %1: No space left on device")
                          .arg(get_config_path()));
            EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("aftereffects")),
                      QStringLiteral("1.2.0"));
            // The next start records it.
            EXPECT_EQ(restore_interrupted_plugin_updates(), 1);
            EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("aftereffects")),
                      QStringLiteral("1.1.2"));
        }
        // Objects given to `deleteLater` live until their event is delivered. Sending those events
        // here, for all receivers, destroys what is left of this window before the next round
        // builds another.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// "Update All" installs each offer with the hash of the check that made it:
// a release published after the process took its manifest copy installs, and
// a manifest that is out of reach by then refuses nothing.
TEST_F(UpdateTabTest, UpdateAllInstallsReleasesPublishedAfterTheManifestCopy) {
    // The two Houdini packages differ in their folder name and so in their hash. An install that
    // took the hash of the older manifest copy would refuse the later package.
    const std::string first = any_zip("houdini");
    const std::string later = any_zip("houdini_later");
    const std::string ae = ae_zip();
    server.set_package(kUpdatePluginPackage, "houdini-2.0.0.zip", first);
    server.set_package(kUpdatePluginPackage, "houdini-2.1.0.zip", later);
    server.set_package(kUpdatePluginPackage, "aftereffects-1.2.0.zip", ae);
    plugins(Json::array({entry("houdini", "Houdini", "2.0.0", sha256_hex(first))}));
    UpdateTab* page = make_page();
    // An earlier install of this process took the copy.
    download_plugin_update(QStringLiteral("houdini"), QStringLiteral("houdini-2.0.0.zip"),
                           QStringLiteral("2.0.0"));

    plugins(Json::array({entry("houdini", "Houdini", "2.1.0", sha256_hex(later)),
                         entry("aftereffects", "After Effects", "1.2.0", sha256_hex(ae))}));
    check_plugins(page);
    ASSERT_EQ(face(page).plugin_updates().size(), 2u);
    // The count is taken after the check and before "Update All". If it is the same at the end,
    // the installs worked from the offers of the check and did not ask for the manifest again, not
    // even to be turned away by the 503.
    const size_t manifest_reads = server.requests_to(kUpdatePluginsManifest).size();
    server.set_reply(kUpdatePluginsManifest, FakeReply{503, "busy"});
    face(page).plugin_update_all_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
    EXPECT_EQ(log_lines(page),
              (QStringList{
                  QStringLiteral("[OK] Houdini package updated to v2.1.0"),
                  QStringLiteral("[SKIP] Houdini: No Houdini prefs path configured") + ffmpeg_note,
                  QStringLiteral("[OK] After Effects package updated to v1.2.0"),
                  QStringLiteral("[SKIP] After Effects: No After Effects extensions path configured"),
              }));
    // The folder of the later package shows that 2.1.0 is what was unpacked, and not the 2.0.0
    // that was downloaded first.
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini_later/plugin.py")), "# plug-in\n");
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), manifest_reads);
}

TEST_F(UpdateTabTest, UpdateAllWithEverySkipEndsWithoutARestart) {
    const std::string houdini = any_zip("houdini");
    const std::string ae = ae_zip();
    plugins(Json::array({entry("houdini", "Houdini", "2.0.0", sha256_hex(houdini)),
                         entry("aftereffects", "After Effects", "1.2.0", sha256_hex(ae))}));
    server.set_package(kUpdatePluginPackage, "houdini-2.0.0.zip", houdini);
    server.set_package(kUpdatePluginPackage, "aftereffects-1.2.0.zip", ae);
    UpdateTab* page = make_page();
    check_plugins(page);
    face(page).plugin_update_all_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
    // The whole log is compared, so a restart line would fail the test. A skipped host still gets
    // its "[OK]" line, because the package was downloaded and its version recorded before the
    // host's path was found missing.
    EXPECT_EQ(log_lines(page),
              (QStringList{
                  QStringLiteral("[OK] Houdini package updated to v2.0.0"),
                  QStringLiteral("[SKIP] Houdini: No Houdini prefs path configured") + ffmpeg_note,
                  QStringLiteral("[OK] After Effects package updated to v1.2.0"),
                  QStringLiteral("[SKIP] After Effects: No After Effects extensions path configured"),
              }));
    EXPECT_EQ(shown_text(face(page).plugin_status()), QStringLiteral("Plugins updated"));
    EXPECT_TRUE(face(page).plugin_update_all_btn()->isHidden());
    EXPECT_FALSE(face(page).plugin_restart_countdown());

    // A later check that lists updates offers "Update All" again.
    plugins(Json::array({entry("houdini", "Houdini", "2.1.0", sha256_hex(houdini))}));
    // The skipped run recorded Houdini as 2.0.0, so it takes the 2.1.0 offer to make an update
    // again. The button was hidden at the end of the run and must come back usable.
    check_plugins(page);
    EXPECT_FALSE(face(page).plugin_update_all_btn()->isHidden());
    EXPECT_TRUE(face(page).plugin_update_all_btn()->isEnabled());
    EXPECT_EQ(restarts->load(), 0);
}

// A check that was running when an install began fills the rows late; the
// section stays held until the install ends.
TEST_F(UpdateTabTest, AnInstallHoldsTheSectionAgainstALateCheck) {
    const std::string houdini = any_zip("houdini");
    plugins(Json::array({entry("houdini", "Houdini", "2.0.0", sha256_hex(houdini))}));
    UpdateTab* page = make_page();
    check_plugins(page);
    FakeReply hanging{200, houdini, "application/octet-stream"};
    hanging.hang = true;
    server.set_reply(kUpdatePluginPackage, hanging);

    // The order is the point: the check is started first and the click comes while it still runs.
    // The first check has already filled the row, so the install button is enabled; a click on a
    // disabled button would do nothing.
    face(page).check_plugin_updates();
    face(page).plugin_install_buttons().value(QStringLiteral("houdini"))->click();
    // A second start of either is refused while the run goes on.
    face(page).check_plugin_updates();
    face(page).download_plugin_updates();
    // Waits for the late check to end while the package is still held back by the server. Its
    // result may fill the status line, but the expectations after it make sure that it does not
    // enable the buttons.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shown_text(face(page).plugin_status()) != QStringLiteral("Checking..."); }, 10000));
    EXPECT_EQ(shown_text(face(page).plugin_status()),
              QStringLiteral("Updates available: Houdini \u2192 v2.0.0"));
    EXPECT_FALSE(face(page).plugin_check_btn()->isEnabled());
    EXPECT_FALSE(face(page).plugin_update_all_btn()->isEnabled());
    for (QPushButton* button : face(page).plugin_install_buttons()) EXPECT_FALSE(button->isEnabled());

    server.release_hanging();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
    // One request for the package means that the "Update All" started in between downloaded
    // nothing.
    EXPECT_EQ(server.requests_to(kUpdatePluginPackage).size(), 1u);
    EXPECT_TRUE(log_lines(page).last().startsWith(QStringLiteral("[SKIP] Houdini: ")));
    EXPECT_TRUE(face(page).plugin_update_all_btn()->isEnabled());
}

TEST_F(UpdateTabTest, ThePluginCountdownCountsFiveToOneAndRestarts) {
    UpdateTab* page = make_page(1h);
    face(page).start_plugin_update_restart_countdown(0);  // below 1 counts as 1
    EXPECT_EQ(shown_text(face(page).plugin_status()), QStringLiteral("Restarting in 1 seconds..."));
    // Starting again replaces the countdown that stands at 1; the new one runs from its default of
    // 5. The first text is taken before a tick, so four ticks give the five texts.
    face(page).start_plugin_update_restart_countdown();
    QStringList statuses{shown_text(face(page).plugin_status())};
    for (int i = 0; i < 4; ++i) {
        face(page).plugin_restart_countdown()->tick();
        statuses << shown_text(face(page).plugin_status());
    }
    EXPECT_EQ(statuses,
              (QStringList{
                  QStringLiteral("Restarting in 5 seconds..."), QStringLiteral("Restarting in 4 seconds..."),
                  QStringLiteral("Restarting in 3 seconds..."), QStringLiteral("Restarting in 2 seconds..."),
                  QStringLiteral("Restarting in 1 seconds...")}));
    EXPECT_EQ(face(page).plugin_status()->property("look").toString(), QStringLiteral("good"));
    EXPECT_FALSE(face(page).plugin_check_btn()->isEnabled());
    EXPECT_EQ(restarts->load(), 0);
    // The tick at 1 restarts and does not show a 0. The countdown object remains afterwards but is
    // no longer active, so it cannot ask for a second restart.
    face(page).plugin_restart_countdown()->tick();
    EXPECT_EQ(restarts->load(), 1);
    EXPECT_FALSE(face(page).plugin_restart_countdown()->isActive());
    EXPECT_EQ(quits->load(), 0);
}

}  // namespace
}  // namespace ostrevan::test
