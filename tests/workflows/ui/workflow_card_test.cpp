/*
 * Builds WorkflowCard widgets straight from JSON entries and checks what they show, store and
 * report. A user card names a workflow file in the test home and takes its state from the mapping
 * sidecar beside that file, so tests that need a mapped card write the sidecar before they build
 * it. Clicks on Setup and Edit in ComfyUI reach the fixture through callbacks, and warnings
 * through a hook. Later tests look at rendering: the badge's radius, the disabled text colours and
 * the version chooser's popup, the last two under every theme.
 */
#include "manager/workflows/ui/workflow_card.h"

#include "manager/app/config.h"
#include "manager/app/themes.h"
#include "manager/app/ui/status_label.h"
#include "manager/workflows/ui/workflow_warnings.h"
#include "manager/workflows/workflow_meta.h"
#include "tests/support/json_helpers.h"
#include "tests/support/sample_workflows.h"
#include "tests/support/test_home.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::J;
using test::kApiWorkflow;

// Fixture that plays the card's owner: it records the entries and cards handed to the two
// callbacks, in call order. It also writes the workflow files that user entries point at.
class WorkflowCardTest : public test::HomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(save_config(J(QStringLiteral(R"({"port": %1})").arg(test::closed_port()).toStdString())));
        // Title and text are joined with a bar, so one string comparison covers both.
        previous_ = set_workflow_warning_hook(
            [this](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; });
    }
    void TearDown() override { set_workflow_warning_hook(previous_); }

    QString user_workflow(const QString& name = QStringLiteral("flow.json")) {
        home.write("wf/" + name, kApiWorkflow);
        return home.file("wf/" + name);
    }
    static Json user_entry(const QString& path) { return make_user_workflow_entry(path, "Flow", "Local"); }

    // The callbacks capture the fixture, so a card must not outlive it; the tests hold the
    // returned pointer in a local variable.
    std::unique_ptr<WorkflowCard> user_card(const Json& entry) {
        return std::make_unique<WorkflowCard>(
            entry, QString(), nullptr, [this](const Json& e) { edited.push_back(e); },
            [this](WorkflowCard* c) { setup_for.push_back(c); });
    }

    QStringList warnings;
    std::vector<Json> edited;
    // Plain pointers without ownership, valid only while the test still holds the card.
    std::vector<WorkflowCard*> setup_for;

private:
    WorkflowWarningHook previous_;
};

TEST_F(WorkflowCardTest, HostedCardShowsCoercedVersionsAndStoresThemBack) {
    // The version is JSON text, so 3 and "3" are a number and a string. A null `stored` means that
    // the version key must be gone from the card's entry.
    struct Case {
        const char* version;
        const char* label;
        const char* stored;
    };
    // Padding and a leading v in either case are dropped, so " v3 " and "V3" both end as the
    // string "3", just like the number 3. A dotted version, 0 and true give no usable version: the
    // label falls back to "v?" and the key is removed.
    const Case cases[] = {
        {R"("1.2.3")", "v?", nullptr}, {R"(3)", "v3", "3"},    {R"("3")", "v3", "3"},
        {R"(" v3 ")", "v3", "3"},      {R"("V3")", "v3", "3"}, {R"(0)", "v?", nullptr},
        {R"(true)", "v?", nullptr},
    };
    for (const Case& c : cases) {
        Json entry = J(R"({"id": "a", "name": "A", "category": "Image", "description": "Makes images"})");
        entry["version"] = J(c.version);
        WorkflowCard card(entry, QString());
        EXPECT_EQ(card.ver_lbl->text(), QString::fromUtf8(c.label)) << c.version;
        EXPECT_FALSE(card.ver_lbl->isHidden()) << c.version;
        if (c.stored) {
            EXPECT_EQ(card.wf_info.value("version", Json()), Json(c.stored)) << c.version;
        } else {
            EXPECT_FALSE(card.wf_info.contains("version")) << c.version;
        }
        // An entry without the user-workflow data, on a card built without callbacks, gets none of
        // the user controls, so these pointers stay null and must be checked before use.
        EXPECT_EQ(card.version_combo, nullptr);
        EXPECT_EQ(card.setup_btn, nullptr);
        EXPECT_EQ(card.edit_btn, nullptr);
    }
}

TEST_F(WorkflowCardTest, NameAndRequiredNodes) {
    WorkflowCard unnamed(J(R"({"id": "x", "required_nodes": ["A", "B"]})"), QString());
    EXPECT_EQ(unnamed.name_lbl->toolTip(), "Unknown");
    const auto* nodes = unnamed.findChild<QLabel*>("required_nodes_lbl");
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->toolTip(), "Required nodes: A, B");
    // The kind is matched without regard to case or padding: " Hosted_API " still counts as
    // hosted, and such a card shows no required nodes.
    WorkflowCard hosted(J(R"({"id": "x", "required_nodes": ["A"], "runtime": {"kind": " Hosted_API "}})"),
                        QString());
    EXPECT_EQ(hosted.findChild<QLabel*>("required_nodes_lbl"), nullptr);

    unnamed.set_display_name("  Better  ");
    EXPECT_EQ(unnamed.wf_info["name"], "Better");
    // A name that is blank after trimming is ignored, so the earlier name stays in both the entry
    // and the tooltip.
    unnamed.set_display_name("   ");
    EXPECT_EQ(unnamed.wf_info["name"], "Better");
    EXPECT_EQ(unnamed.name_lbl->toolTip(), "Better");
}

TEST_F(WorkflowCardTest, UserCardWithoutSidecar) {
    const QString path = user_workflow();
    auto card = user_card(user_entry(path));
    ASSERT_NE(card->version_combo, nullptr);
    EXPECT_TRUE(card->ver_lbl->isHidden());
    EXPECT_FALSE(card->version_combo->isEnabled());
    EXPECT_EQ(card->version_combo->currentText(), "v?");
    // Eleven entries: "v?" at index 0 and the ten versions on offer.
    EXPECT_EQ(card->version_combo->count(), 11);
    EXPECT_EQ(card->version_combo->toolTip(), "Save Setup once to create versioned workflow metadata.");
    EXPECT_EQ(card->setup_btn->text(), "Setup");
    EXPECT_TRUE(card->setup_btn->isEnabled());
    // Open File and Reveal are off although the workflow file exists; what is lacking is the
    // sidecar with a valid mapping.
    EXPECT_FALSE(card->open_workflow_file_btn->isEnabled());
    EXPECT_FALSE(card->reveal_workflow_file_btn->isEnabled());
    EXPECT_FALSE(card->edit_btn->isEnabled());
    EXPECT_EQ(card->edit_btn->toolTip(),
              "Complete Setup and save a valid mapping before opening this workflow in ComfyUI.");
    EXPECT_EQ(card->workflow_file(), path);
    // The sidecar's path is worked out from the workflow's path, and is returned here although no
    // sidecar has been written yet.
    EXPECT_EQ(card->workflow_sidecar_file(), _workflow_mapping_sidecar_path(path));

    card->setup_btn->click();
    ASSERT_EQ(setup_for.size(), 1u);
    EXPECT_EQ(setup_for[0], card.get());
}

TEST_F(WorkflowCardTest, UserCardWhosePathIsGoneHasNoFile) {
    const QString path = user_workflow();
    Json entry = user_entry(path);
    entry["path"] = u8(home.file("wf/gone.json"));
    home.write("bridge/workflows/flow.json", kApiWorkflow);  // an id file elsewhere is not tried
    auto card = std::make_unique<WorkflowCard>(
        entry, home.file("bridge"), nullptr, [](const Json&) {}, [](WorkflowCard*) {});
    EXPECT_EQ(card->workflow_file(), std::nullopt);
    EXPECT_EQ(card->workflow_sidecar_file(), std::nullopt);
    EXPECT_FALSE(card->setup_btn->isEnabled());

    // An entry with an id and no path is looked up below the bridge directory, here as
    // workflows/flow.json. If nothing is found there, the result is nullopt.
    WorkflowCard by_id(J(R"({"id": "flow"})"), home.file("bridge"));
    EXPECT_EQ(by_id.workflow_file(), home.file("bridge/workflows/flow.json"));
    WorkflowCard unknown(J(R"({"id": "nope"})"), home.file("bridge"));
    EXPECT_EQ(unknown.workflow_file(), std::nullopt);
}

TEST_F(WorkflowCardTest, ReadyMappingEnablesTheActions) {
    const QString path = user_workflow();
    Json mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"},
                         "outputs": [{"node_key": "9", "role": "primary"}], "workflow_version": 2})");
    // Saved before the card is built, because the checks below follow directly on construction
    // with no refresh in between.
    ASSERT_TRUE(_save_workflow_mapping(path, mapping).status.ok);
    auto card = user_card(user_entry(path));
    EXPECT_EQ(card->setup_btn->text(), "Edit Setup");
    EXPECT_TRUE(card->open_workflow_file_btn->isEnabled());
    EXPECT_TRUE(card->edit_btn->isEnabled());
    EXPECT_EQ(card->edit_btn->toolTip(), "");
    EXPECT_TRUE(card->version_combo->isEnabled());
    EXPECT_EQ(card->version_combo->currentText(), "v2");
    EXPECT_EQ(card->version_combo->toolTip(), "Choose the saved workflow setup version.");
    // The sidecar holds the number 2, while the entry gets the string "2", the same form that
    // hosted cards store.
    EXPECT_EQ(card->wf_info["version"], "2");

    card->edit_btn->click();
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0]["path"], u8(path));
}

TEST_F(WorkflowCardTest, VersionChooserWritesTheSidecar) {
    const QString path = user_workflow();
    Json mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"}, "workflow_version": 2})");
    ASSERT_TRUE(_save_workflow_mapping(path, mapping).status.ok);
    // The raw bytes are kept, so that even a rewrite that changed only the formatting or the key
    // order would show.
    const QByteArray before = home.read("wf/flow.ostrevan.houdini.json");
    auto card = user_card(user_entry(path));
    int changes = 0;
    QObject::connect(card.get(), &WorkflowCard::entry_changed, [&changes] { ++changes; });

    card->version_combo->setCurrentIndex(0);  // "v?" writes nothing
    // Picking "v?" does not stick: the chooser goes back to the version in the sidecar.
    EXPECT_EQ(card->version_combo->currentText(), "v2");
    EXPECT_EQ(home.read("wf/flow.ostrevan.houdini.json"), before);

    // An item's data is the bare number as a string, while its text has the v in front: "7" finds
    // the item shown as "v7".
    card->version_combo->setCurrentIndex(card->version_combo->findData("7"));
    EXPECT_EQ(_workflow_version_from_sidecar(_load_workflow_mapping_sidecar(path)), 7);
    EXPECT_EQ(card->wf_info["version"], "7");
    EXPECT_EQ(card->version_combo->currentText(), "v7");
    // How often the signal comes is left open; the owner needs at least one to learn that the
    // entry has changed.
    EXPECT_GE(changes, 1);
}

// The chooser offers ten versions, so 12 has no item and "v?" is shown in its place. The stored
// value is not lost by this: the entry still says "12".
TEST_F(WorkflowCardTest, SidecarVersionAboveTheOfferedRangeShowsUnknown) {
    const QString path = user_workflow();
    Json mapping = J(R"({"workflow_version": 12})");
    ASSERT_TRUE(_save_workflow_mapping(path, mapping).status.ok);
    auto card = user_card(user_entry(path));
    EXPECT_EQ(card->version_combo->currentText(), "v?");
    EXPECT_EQ(card->wf_info["version"], "12");
}

// Qt ignores a corner radius larger than the box, so the pill's radius is
// half the badge's height, one line or wrapped.
TEST_F(WorkflowCardTest, BadgeIsAPillWhateverItsHeight) {
    auto card = user_card(user_entry(user_workflow()));
    // The width is held at 300 so that the second, long text has to wrap and makes the badge
    // taller than the first one does.
    card->resize(300, card->sizeHint().height());
    card->show();
    const QStringList texts = {
        QStringLiteral("Ready"),
        QStringLiteral("Still blocked \u2014 mapping needs attention [prompt \u2022 seed \u2022 "
                       "model \u2022 2 image \u2022 3 output (primary, depth, alpha)]")};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        card->set_status_badge(QStringLiteral("warn"), text);
        // Applies the new text's layout at once, without waiting for a posted layout request.
        card->layout()->activate();
        // The style may follow the badge's height only after further events, so both are read
        // afresh at each poll. The division is between integers: a height of 21 would need a
        // radius of 10.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return card->status_lbl->styleSheet().contains(
                    QStringLiteral("border-radius: %1px;").arg(card->status_lbl->height() / 2));
            },
            5000))
            << card->status_lbl->styleSheet().toStdString() << " height " << card->status_lbl->height();
        // Without this check, a badge that was never laid out could pass with height 0 and radius
        // 0.
        EXPECT_GT(card->status_lbl->height(), 0);
        EXPECT_FALSE(card->status_lbl->styleSheet().contains(QStringLiteral("999px")));
    }
}

// Only Open File and Reveal turn grey when disabled; Setup and Edit in
// ComfyUI keep the dark button's text colour.
TEST_F(WorkflowCardTest, GreyDisabledTextOnlyOnOpenFileAndReveal) {
    for (const ThemeEntry& theme : THEMES) {
        SCOPED_TRACE(theme.name);
        QWidget root;
        root.setStyleSheet(get_theme(QString::fromLatin1(theme.name)));
        auto card = user_card(user_entry(user_workflow()));
        // The theme is set on root and reaches the card through this parent link. The card is
        // declared after root, so it is deleted first and leaves root's child list; the other way
        // round it would be deleted twice.
        card->setParent(&root);
        card->ensurePolished();
        ASSERT_FALSE(card->edit_btn->isEnabled());
        const std::pair<QPushButton*, bool> buttons[] = {{card->open_workflow_file_btn, true},
                                                         {card->reveal_workflow_file_btn, true},
                                                         {card->setup_btn, false},
                                                         {card->edit_btn, false}};
        for (const auto& [button, grey] : buttons) {
            SCOPED_TRACE(button->text().toStdString());
            // Style sheet colours enter a widget's palette when it is polished, which otherwise
            // happens on showing it. Nothing is shown here, so the polish is forced.
            button->ensurePolished();
            // The colour is asked for by palette group and not by the button's present state, so
            // the disabled colour of Setup can be checked although that button is enabled.
            EXPECT_EQ(button->palette().color(QPalette::Disabled, QPalette::ButtonText).name(),
                      grey ? "#777777" : "#e6e6e6");
            EXPECT_EQ(button->palette().color(QPalette::Active, QPalette::ButtonText).name(), "#e6e6e6");
        }
    }
}

TEST_F(WorkflowCardTest, AFailedVersionWriteIsAnnounced) {
    // With the 22 characters of ".ostrevan.houdini.json" the sidecar's name has 226 + 22 = 248,
    // which still fits the usual limit of 255 for a file name. The sidecar can therefore exist and
    // be read, while the longer name of the temporary file used for saving does not fit.
    const QString stem(226, QLatin1Char('w'));
    const QString path = user_workflow(stem + ".json");
    // Written directly, so that the card starts with a sidecar in place and the first write to
    // fail is the one made by the chooser.
    home.write("wf/" + stem + ".ostrevan.houdini.json",
               R"({"prompt": {"node_key": "6", "input_name": "text"}})");
    auto card = user_card(user_entry(path));
    QStringList failures;
    QObject::connect(card.get(), &WorkflowCard::setup_version_write_failed,
                     [&failures](const QString& message) { failures << message; });
    card->version_combo->setCurrentIndex(card->version_combo->findData("4"));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].startsWith("Could not save the setup version: ")) << failures[0].toStdString();
    // Choosing "v?" attempts no write, so no second failure is reported.
    card->version_combo->setCurrentIndex(0);
    EXPECT_EQ(failures.size(), 1);
}

TEST_F(WorkflowCardTest, BadgeAndCallout) {
    auto card = user_card(user_entry(user_workflow()));
    struct Case {
        const char* kind;
        const char* text;
        const char* status;
    };
    // The kind is trimmed and lowercased, so " OK " becomes "ok"; an empty or unknown kind falls
    // back to "info". The text is trimmed as well.
    const Case cases[] = {{" OK ", " Ready ", "ok"},
                          {"warn", "Setup required", "warn"},
                          {"", "x", "info"},
                          {"bogus", "y", "info"}};
    for (const Case& c : cases) {
        card->set_status_badge(c.kind, c.text);
        EXPECT_EQ(card->status_lbl->property("status").toString(), c.status) << c.kind;
        EXPECT_EQ(card->status_lbl->text(), QString::fromUtf8(c.text).trimmed()) << c.kind;
        EXPECT_FALSE(card->status_lbl->isHidden());
    }
    card->set_mapping_meta("Missing: prompt\nNext: open Setup", "warn");
    EXPECT_FALSE(card->meta_lbl->isHidden());
    // The tooltip carries the message unchanged. The label is checked for one word only, as its
    // own text need not equal the message.
    EXPECT_EQ(card->meta_lbl->toolTip(), "Missing: prompt\nNext: open Setup");
    EXPECT_TRUE(card->meta_lbl->text().contains("prompt"));
    // A message of nothing but spaces counts as none and hides the callout.
    card->set_mapping_meta("   ");
    EXPECT_TRUE(card->meta_lbl->isHidden());
}

TEST_F(WorkflowCardTest, OpenAndRevealWarnWithoutAFile) {
    const QString path = user_workflow();
    Json entry = user_entry(path);
    entry["path"] = u8(home.file("wf/gone.json"));
    auto card = user_card(entry);
    // Called directly, because click() does nothing on a disabled button and this card has no
    // mapping that would enable the two.
    card->_open_workflow_file();
    card->_reveal_workflow_file();
    EXPECT_EQ(warnings, (QStringList{"Open Workflow File|Could not open the workflow file.",
                                     "Reveal Workflow File|Could not reveal the workflow file."}));
}

// A page of cards must not pay for popups nobody opens: the chooser's popup
// is built when it is first opened, and then carries the theme's font and
// colours for the chooser's list. Keys choose a version without it.
TEST_F(WorkflowCardTest, VersionChooserBuildsItsPopupWhenFirstOpened) {
    // The style sheet below is set on the whole application and would leak into later tests. The
    // destructor clears it even when a failed ASSERT leaves the test early.
    struct ThemeReset {
        ~ThemeReset() { qApp->setStyleSheet(QString()); }
    } reset;
    // A combo box's popup is a window of its own but still a direct child of the box, so counting
    // such children tells whether it has been built.
    const auto popups = [](const QComboBox* box) {
        int count = 0;
        for (const QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            count += child->isWindow() ? 1 : 0;
        return count;
    };
    for (const ThemeEntry& theme : THEMES) {
        SCOPED_TRACE(theme.name);
        qApp->setStyleSheet(get_theme(QString::fromLatin1(theme.name)));
        const QString path = user_workflow();
        Json mapping = J(R"({"workflow_version": 2})");
        // The path is the same in every round and the Down key below stores version 3, so version
        // 2 has to be written again before the next card is made.
        ASSERT_TRUE(_save_workflow_mapping(path, mapping).status.ok);
        // Made inside its parent, as the page makes its cards.
        QWidget root;
        root.resize(480, 200);
        // Owned by root, which deletes it at the end of the round, hence the plain pointer.
        auto* card = new WorkflowCard(
            user_entry(path), QString(), &root, [](const Json&) {}, [](WorkflowCard*) {});
        root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
        QComboBox* box = card->version_combo;
        const int pixels = box->font().pixelSize();
        EXPECT_GT(pixels, 0);
        EXPECT_EQ(popups(box), 0);

        box->setFocus();
        // Down moves from "v2" to the next item and saves it, all while the popup remains unbuilt.
        QTest::keyClick(box, Qt::Key_Down);
        EXPECT_EQ(box->currentText(), "v3");
        EXPECT_EQ(_workflow_version_from_sidecar(_load_workflow_mapping_sidecar(path)), 3);
        EXPECT_EQ(popups(box), 0);

        // It is measured and drawn as a chooser whose popup was built at once.
        auto* eager = new QComboBox(card);
        for (int i = 0; i < box->count(); ++i) eager->addItem(box->itemText(i), box->itemData(i));
        // Asking for view() makes QComboBox create its popup container at once, which turns this
        // box into the eager one for comparison.
        eager->view();
        eager->setCurrentIndex(box->currentIndex());
        eager->setMinimumWidth(box->minimumWidth());
        eager->ensurePolished();
        EXPECT_EQ(eager->sizeHint(), box->sizeHint());
        EXPECT_EQ(eager->minimumSizeHint(), box->minimumSizeHint());
        // Both boxes need the same size and the same current item, or the two images could not be
        // equal.
        eager->setGeometry(box->geometry());
        eager->show();
        EXPECT_EQ(eager->grab().toImage(), box->grab().toImage());
        // Measuring and drawing the chooser must not have built the popup as a side effect.
        EXPECT_EQ(popups(box), 0);

        box->showPopup();
        ASSERT_EQ(popups(box), 1);
        // view() may be called on the chooser only from here on: before showPopup() it would
        // itself have built the popup and spoilt the counts above.
        QWidget* popup = box->view()->window();
        ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }));
        EXPECT_EQ(popup->font().pixelSize(), pixels);
        EXPECT_EQ(box->view()->model()->rowCount(), 11);
        // The eager box's popup was never opened, so its list is polished by hand before fonts and
        // colours are compared.
        eager->view()->ensurePolished();
        EXPECT_EQ(box->view()->font(), eager->view()->font());
        for (const QPalette::ColorRole role : {QPalette::Base, QPalette::Text, QPalette::Highlight})
            EXPECT_EQ(box->view()->palette().color(role).name(), eager->view()->palette().color(role).name());
        box->hidePopup();
    }
}

}  // namespace
}  // namespace ostrevan
