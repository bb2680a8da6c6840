// The Workflows page with many user workflows: cards built in slices, kept
// in place across listings, and only near the visible part of the page.

#include "manager/app/themes.h"
#include "tests/workflows/ui/workflows_tab_fixture.h"

namespace ostrevan {
namespace {

using namespace workflows_tab_test;

TEST_F(WorkflowsTabTest, AShownPageKeepsItsSectionsAndFocusAcrossAListing) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    home.write("mine/flow.json", kApiWorkflow);
    link_folder(home.file("mine"));
    auto page = open_page();
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    Face(page).user_section()->header()->click();
    ASSERT_TRUE(Face(page).user_section()->content()->isVisible());
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    Face(page).refresh_btn()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(Face(page).refresh_btn()->hasFocus());

    const auto notices = [&page] {
        return Face(page).cloud_section()->content()->findChildren<QLabel*>("workflows_cloud_notice");
    };
    ASSERT_EQ(notices().size(), 1);
    const QPointer<QLabel> notice = notices().front();

    home.write("mine/second.json", kApiWorkflow);
    relist(*page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->settled(); }, 30000));
    // The hosted section keeps its one notice, first, above its cards.
    ASSERT_EQ(notices().size(), 1);
    EXPECT_EQ(notices().front(), notice.data());
    EXPECT_EQ(Face(page).cloud_section()->content_layout()->itemAt(0)->widget(), notice.data());
    EXPECT_EQ(Face(page).cloud_section()->content_layout()->count(), 2);
    EXPECT_TRUE(Face(page).local_section()->content()->isVisible());
    EXPECT_TRUE(Face(page).user_section()->content()->isVisible());
    EXPECT_TRUE(Face(page).cloud_section()->content()->isHidden());
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 2u);
    for (WorkflowCard* card : cards) EXPECT_TRUE(card->isVisible());
    EXPECT_TRUE(Face(page).refresh_btn()->hasFocus());

    Face(page).user_local_wf_load_btn()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(Face(page).user_local_wf_load_btn()->hasFocus());
    relist(*page);
    EXPECT_TRUE(Face(page).user_local_wf_load_btn()->hasFocus());
    EXPECT_TRUE(Face(page).user_local_wf_load_btn()->isVisible());
}

// A long list of user cards comes a slice at a time with the page answering
// in between; the listing is reported once the last card is there, with the
// texts and order a single build gives.
TEST_F(WorkflowsTabTest, ALongListIsBuiltInSlicesBetweenWhichThePageAnswers) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    for (int i = 0; i < 12; ++i)
        home.write(QStringLiteral("mine/flow_%1.json").arg(i, 2, 10, QChar('0')), kApiWorkflow);
    link_folder(home.file("mine"));
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(0);
    WorkflowsTab::page_timings().first_cards = 2;

    ScriptedWorkflowsTab page;
    std::vector<std::size_t> pending_seen;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (page.pending_user_cards() > 0) pending_seen.push_back(page.pending_user_cards());
    });
    ticker.start();
    QSignalSpy listed(&page, &WorkflowsTab::workflows_listed);
    ASSERT_TRUE(listed.wait(30000));
    ticker.stop();
    EXPECT_EQ(listed.count(), 1);
    EXPECT_EQ(page.pending_user_cards(), 0u);
    // The page turned while cards were still to come, and they came in turns.
    ASSERT_GE(pending_seen.size(), 2u);
    EXPECT_LE(pending_seen.front(), 10u);
    EXPECT_GT(pending_seen.front(), pending_seen.back());

    const auto cards = user_cards(page);
    ASSERT_EQ(cards.size(), 12u);
    const QStringList ids = state_ids();
    ASSERT_EQ(ids.size(), 13);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(workflow_entry_id(cards[i]->wf_info), ids[static_cast<int>(i) + 1]) << i;
        EXPECT_EQ(cards[i]->status_lbl->text(), "Setup required") << i;
        // Each card built from its row names its own workflow.
        EXPECT_TRUE(cards[i]->status_lbl->toolTip().startsWith(
            "Workflow: " + json_field_text(cards[i]->wf_info, "path") + "\n"))
            << i << ": " << cards[i]->status_lbl->toolTip().toStdString();
    }
    EXPECT_TRUE(Face(page).user_section()->header()->text().endsWith("(12)"));
    EXPECT_EQ(Face(page).info_label()->text(), "Loaded 1 API + 12 User workflow(s).");
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "Loaded 12 workflow(s)");

    // A card built late still publishes its own changes into the state.
    cards.back()->set_display_name("Renamed last");
    EXPECT_EQ(Face(page).state().workflows[12]["name"], "Renamed last");

    // A newer listing under way replaces the older one's cards, no card twice.
    QSignalSpy relisted(&page, &WorkflowsTab::workflows_listed);
    page._load_workflows();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.pending_user_cards() > 0; }, 30000));
    home.write("mine/flow_12.json", kApiWorkflow);
    page._load_workflows();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return user_cards(page).size() == 13 && page.pending_user_cards() == 0; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return relisted.count() >= 1; }, 30000));
    EXPECT_EQ(Face(page).cards().size(), 14u);
    // The replaced cards are deleted a few at a time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.findChildren<WorkflowCard*>().size() == 14; }, 30000));

    // Whatever reads every card has the pending ones built first.
    page._load_workflows();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.pending_user_cards() > 0; }, 30000));
    Face(page).check_missing_nodes();
    EXPECT_EQ(page.pending_user_cards(), 0u);
    EXPECT_EQ(user_cards(page).size(), 13u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Face(page).check_nodes_btn()->isEnabled(); }, 30000));
}

// By default the listing's own turn makes no card, and each card is made,
// polished and measured in steps of its own turns; a listing that replaces
// the one still coming in slices ends with exactly its own cards, in order.
TEST_F(WorkflowsTabTest, AListingComesInStepsAndEndsWithItsOwnCardsInOrder) {
    for (int i = 0; i < 10; ++i)
        home.write(QStringLiteral("mine/flow_%1.json").arg(i, 2, 10, QChar('0')), kApiWorkflow);
    link_folder(home.file("mine"));
    WorkflowsTab::page_timings() = {};
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(0);

    ScriptedWorkflowsTab page;
    // Seen between the page's turns: a listing applied with a card of it
    // already made, and a made card that was not yet polished.
    bool card_with_listing = false;
    bool made_before_polished = false;
    std::size_t listed_cards = 0;
    // At the start of each pass of the event loop.
    const QMetaObject::Connection watch =
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, [&] {
            const std::size_t now = Face(page).cards().size();
            const std::vector<WorkflowCard*> made = user_cards(page);
            if (now != listed_cards) {
                listed_cards = now;
                card_with_listing = card_with_listing || !made.empty();
            }
            for (WorkflowCard* card : made)
                made_before_polished = made_before_polished || !card->testAttribute(Qt::WA_WState_Polished);
        });
    // A card, or a part of one, polished by Qt's own request after a turn
    // rather than in a step of the page's.
    class PolishWatch : public QObject {
    public:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() != QEvent::PolishRequest || !watched->isWidgetType()) return false;
            auto* widget = static_cast<QWidget*>(watched);
            const bool in_card = qobject_cast<WorkflowCard*>(widget) ||
                                 (widget->parentWidget() && widget->window() != widget &&
                                  qobject_cast<WorkflowCard*>(widget->parentWidget()));
            if (in_card && !widget->testAttribute(Qt::WA_WState_Polished)) ++outside;
            return false;
        }
        int outside = 0;
    } polish_watch;
    qApp->installEventFilter(&polish_watch);
    QSignalSpy listed(&page, &WorkflowsTab::workflows_listed);
    ASSERT_TRUE(listed.wait(30000));
    qApp->removeEventFilter(&polish_watch);
    EXPECT_FALSE(card_with_listing);
    EXPECT_TRUE(made_before_polished);
    EXPECT_EQ(polish_watch.outside, 0);

    // A new listing while the cards of the one before are still coming, with
    // a workflow gone and two new ones (one sorted between the others).
    listed.clear();
    page._load_workflows();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page.pending_user_cards() > 0 && !user_cards(page).empty(); }, 30000));
    ASSERT_TRUE(QFile::remove(home.file("mine/flow_03.json")));
    home.write("mine/flow_04b.json", kApiWorkflow);
    home.write("mine/flow_99.json", kApiWorkflow);
    page._load_workflows();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.settled() && listed.count() >= 1; }, 30000));
    QObject::disconnect(watch);

    const QStringList ids = state_ids();
    ASSERT_EQ(ids.size(), 11);
    const auto cards = user_cards(page);
    ASSERT_EQ(cards.size(), 11u);
    ASSERT_EQ(Face(page).cards().size(), 11u);
    QStringList names;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(workflow_entry_id(cards[i]->wf_info), ids[static_cast<int>(i)]) << i;
        EXPECT_EQ(Face(page).cards()[i].widget.data(), cards[i]) << i;
        EXPECT_EQ(cards[i]->status_lbl->text(), "Setup required") << i;
        names << QFileInfo(json_field_text(cards[i]->wf_info, "path")).fileName();
    }
    EXPECT_EQ(names.join(','),
              "flow_00.json,flow_01.json,flow_02.json,flow_04.json,flow_04b.json,flow_05.json,"
              "flow_06.json,flow_07.json,flow_08.json,flow_09.json,flow_99.json");
    // No card of the listings before is left.
    EXPECT_EQ(page.findChildren<WorkflowCard*>().size(), 11);
    EXPECT_TRUE(Face(page).user_section()->header()->text().endsWith("(11)"));
}

// User cards sit in groups that remember their heights; a card that grows
// after the page is laid out still pushes down every card below it, in its
// group and in the next.
TEST_F(WorkflowsTabTest, ACardThatGrowsMovesTheCardsBelowIt) {
    // The cards after the first come in slices.
    const auto page = show_user_cards(6);
    ASSERT_NE(page, nullptr);
    const auto cards = user_cards(*page);
    QWidget* content = Face(page).user_section()->content();
    // Each card lies below the one before it and inside its own group.
    const auto stacked = [&] {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const QRect rect(cards[i]->mapTo(content, QPoint(0, 0)), cards[i]->size());
            const QWidget* group = cards[i]->parentWidget();
            if (cards[i]->geometry().bottom() >= group->height()) return false;
            if (i + 1 < cards.size() && rect.bottom() >= cards[i + 1]->mapTo(content, QPoint(0, 0)).y())
                return false;
        }
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(stacked, 5000));
    const int before = cards[1]->height();
    // The last card of the first group grows by many lines.
    cards[1]->set_status_badge(QStringLiteral("warn"),
                               QStringLiteral("A very long status text. ").repeated(40));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cards[1]->height() > before + 40; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor(stacked, 5000));
    EXPECT_NE(cards[1]->parentWidget(), cards[2]->parentWidget());
}

// A new listing takes the old user cards off the page in the turn after it
// is applied: at no turn are old and new cards on screen together, and the
// listing is reported with the old ones gone from sight.
TEST_F(WorkflowsTabTest, ARelistingNeverShowsOldAndNewUserCardsTogether) {
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(0);
    const auto page = show_user_cards(5);
    ASSERT_NE(page, nullptr);
    std::vector<QPointer<WorkflowCard>> old_cards;
    for (WorkflowCard* card : user_cards(*page)) {
        ASSERT_TRUE(card->isVisible());
        old_cards.emplace_back(card);
    }
    const auto old_shown = [&] {
        return std::any_of(old_cards.begin(), old_cards.end(),
                           [](const QPointer<WorkflowCard>& c) { return c && c->isVisible(); });
    };

    int together = 0;
    int turns_with_new = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        bool new_shown = false;
        for (WorkflowCard* card : user_cards(*page)) {
            const bool old =
                std::any_of(old_cards.begin(), old_cards.end(),
                            [card](const QPointer<WorkflowCard>& c) { return c.data() == card; });
            if (!old && card->isVisible()) new_shown = true;
        }
        if (new_shown) ++turns_with_new;
        if (new_shown && old_shown()) ++together;
    });
    ticker.start();
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->_load_workflows();
    ASSERT_TRUE(listed.wait(30000));
    EXPECT_FALSE(old_shown());
    ASSERT_TRUE(QTest::qWaitFor([&] { return turns_with_new > 0; }, 5000));
    ticker.stop();
    EXPECT_EQ(together, 0);
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 5u);
    for (WorkflowCard* card : cards) EXPECT_TRUE(card->isVisible());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::none_of(old_cards.begin(), old_cards.end(),
                                [](const QPointer<WorkflowCard>& c) { return !c.isNull(); });
        },
        30000));
}

// A listing that has many new files to read shows its first cards before
// it has read the rest, as the whole listing has them (a broken file among
// them left out), and changes nothing else until the whole of it comes.
TEST_F(WorkflowsTabTest, ManyNewFilesShowTheFirstCardsBeforeTheRestIsRead) {
    const auto page = show_user_cards(4);
    ASSERT_NE(page, nullptr);
    const QString count_before = Face(page).user_section()->header()->text();
    const QString status_before = Face(page).user_local_wf_status()->text();
    std::vector<QPointer<WorkflowCard>> old_cards;
    for (WorkflowCard* card : user_cards(*page)) old_cards.emplace_back(card);
    WorkflowsTab::page_timings().first_rows = 3;
    WorkflowsTab::page_timings().first_rows_after = 2;
    home.write("mine/flow_1b.json", "{broken");
    for (int i = 4; i < 10; ++i) home.write(QStringLiteral("mine/flow_%1.json").arg(i), kApiWorkflow);

    test::Gate reached, release;
    WorkflowsTab::listing_worker_hook() = [&](quint64) {
        reached.open();
        release.wait();
    };
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->_load_workflows();
    ASSERT_TRUE(reached.wait());
    const auto shown_ids = [&page] {
        QStringList ids;
        for (WorkflowCard* card : user_cards(*page)) {
            if (card->isVisible()) ids << workflow_entry_id(card->wf_info);
        }
        return ids;
    };
    // While the listing is held, after the files it read first.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return shown_ids() == QStringList({"flow_0", "flow_1"});
        },
        30000))
        << shown_ids().join(',').toStdString();
    for (WorkflowCard* card : user_cards(*page)) {
        EXPECT_TRUE(std::none_of(old_cards.begin(), old_cards.end(),
                                 [card](const QPointer<WorkflowCard>& old) { return old.data() == card; }));
    }
    EXPECT_EQ(listed.count(), 0);
    EXPECT_EQ(state_ids(), (QStringList{"flow_0", "flow_1", "flow_2", "flow_3"}));
    EXPECT_EQ(Face(page).user_section()->header()->text(), count_before);
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), status_before);

    release.open();
    ASSERT_TRUE(listed.wait(30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->settled(); }, 30000));
    EXPECT_EQ(listed.count(), 1);
    QStringList all;
    for (int i = 0; i < 10; ++i) all << QStringLiteral("flow_%1").arg(i);
    EXPECT_EQ(state_ids(), all);
    EXPECT_EQ(Face(page).cards().size(), 10u);
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "Loaded 10 workflow(s)");
    EXPECT_EQ(shown_ids().mid(0, 2), (QStringList{"flow_0", "flow_1"}));
}

// The cards a listing replaces are deleted a slice at a time (with no time
// for a slice, one in each turn), not with the box that held them, and only
// once the new listing's first cards are on the page.
TEST_F(WorkflowsTabTest, ARelistingDeletesTheOldUserCardsOneTurnAtATime) {
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(0);
    const auto page = show_user_cards(6);
    ASSERT_NE(page, nullptr);
    PerPass deleted;
    std::vector<QPointer<WorkflowCard>> old_cards;
    int before_new = 0;
    const std::vector<WorkflowCard*> old_list = user_cards(*page);
    for (WorkflowCard* card : old_list) {
        old_cards.emplace_back(card);
        QObject::connect(card, &QObject::destroyed, [&deleted, &before_new, &old_list, &page] {
            deleted.count();
            const auto cards = user_cards(*page);
            const bool new_shown = std::any_of(cards.begin(), cards.end(), [&old_list](WorkflowCard* c) {
                return c->isVisible() && std::find(old_list.begin(), old_list.end(), c) == old_list.end();
            });
            if (!new_shown) ++before_new;
        });
    }
    // None built with the listing: its first cards come in turns too.
    WorkflowsTab::page_timings().first_cards = 0;
    relist(*page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->settled(); }, 30000));
    EXPECT_EQ(deleted.total, 6);
    EXPECT_EQ(deleted.most, 1);
    EXPECT_EQ(before_new, 0);
    EXPECT_EQ(user_cards(*page).size(), 6u);
}

// cards follow the scrolling, keeping what was written to them.
class WorkflowsTabLongListTest : public WorkflowsTabTest {
protected:
    static constexpr int kCount = 800;

    // kCount API workflows in the linked folder on a shown 700 × 600 page
    // with the user section open, listed and settled.
    std::unique_ptr<ScriptedWorkflowsTab> show_long_list() {
        for (int i = 0; i < kCount; ++i) {
            home.write(QStringLiteral("mine/flow_%1.json").arg(i, 4, 10, QChar('0')), kApiWorkflow);
        }
        link_folder(home.file("mine"));
        auto page = open_page();
        page->setStyleSheet(get_theme(QStringLiteral("Dark")));
        page->resize(700, 600);
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get())) return nullptr;
        Face(page).user_section()->header()->click();
        if (!settle(*page)) return nullptr;
        return page;
    }

    // Waits until the cards near the visible part are built and placed (the
    // page looks at the scrolling in a turn of its own, which may still be
    // due).
    static bool settle(WorkflowsTab& page) {
        return QTest::qWaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                return page._active_signals.isEmpty() && page.settled() && !user_cards(page).empty();
            },
            60000);
    }

    static QScrollBar* bar(WorkflowsTab& page) { return Face(page).scroll_area()->verticalScrollBar(); }
    // Twice: the cards built at the end may have made the page a little taller.
    static bool scroll_to_end(WorkflowsTab& page) {
        for (int pass = 0; pass < 2; ++pass) {
            bar(page)->setValue(bar(page)->maximum());
            if (!settle(page)) return false;
        }
        return true;
    }

    // The row of each built user card, in the order of `cards`.
    static std::vector<std::size_t> built_rows(WorkflowsTab& page) {
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < Face(page).cards().size(); ++i) {
            if (Face(page).cards()[i].workflow_card) rows.push_back(i);
        }
        return rows;
    }

    // Whether the card lies within `screens` screens of the visible part.
    static bool near_view(WorkflowsTab& page, QWidget* card, int screens) {
        QScrollArea* scroll = Face(page).scroll_area();
        const int top = card->mapTo(scroll->widget(), QPoint(0, 0)).y();
        const int screen = scroll->viewport()->height();
        const int view_top = scroll->verticalScrollBar()->value();
        return top + card->height() >= view_top - screens * screen &&
               top <= view_top + (screens + 1) * screen;
    }
};

TEST_F(WorkflowsTabLongListTest, OnlyTheCardsNearTheVisiblePartAreBuiltAndAllAreCounted) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    // Every workflow is on the page's list, in the section's count, the
    // status texts and the published state.
    ASSERT_EQ(Face(page).cards().size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), QStringLiteral("Loaded %1 workflow(s)").arg(kCount));
    EXPECT_EQ(Face(page).info_label()->text(), QStringLiteral("Loaded %1 User workflow(s).").arg(kCount));
    const QStringList ids = state_ids();
    ASSERT_EQ(ids.size(), kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(workflow_entry_id(Face(page).cards()[i].entry()), ids[i]) << i;

    // The built cards are the first ones (a screen and the first few
    // groups), all shown, in order.
    const std::vector<std::size_t> built = built_rows(*page);
    ASSERT_FALSE(built.empty());
    EXPECT_LE(built.size(), 48u);
    for (std::size_t i = 0; i < built.size(); ++i) {
        ASSERT_EQ(built[i], i);
        WorkflowCard* card = Face(page).cards()[i].workflow_card;
        EXPECT_TRUE(card->isVisible()) << i;
        EXPECT_EQ(card->status_lbl->text(), "Setup required") << i;
        if (i > 0) {
            WorkflowCard* above = Face(page).cards()[i - 1].workflow_card;
            EXPECT_GT(card->mapTo(page.get(), QPoint(0, 0)).y(), above->mapTo(page.get(), QPoint(0, 0)).y());
        }
    }
    EXPECT_EQ(page->findChildren<WorkflowCard*>().size(), static_cast<qsizetype>(built.size()));
    // The page is as tall as all its cards would make it.
    EXPECT_GT(bar(*page)->maximum(), kCount * Face(page).cards()[0].workflow_card->height() / 2);
}

// The listing brings the texts of the first few cards; the others' come
// after, onto the cards already built and the rows not built yet, in order.
TEST_F(WorkflowsTabLongListTest, CardTextsThatComeAfterTheListingReachEveryCard) {
    // None: the cards built with the listing wait for theirs.
    WorkflowsTab::page_timings().listed_reports = 0;
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(Face(page).cards().size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(Face(page).info_label()->text(), QStringLiteral("Loaded %1 User workflow(s).").arg(kCount));
    const QStringList ids = state_ids();
    ASSERT_EQ(ids.size(), kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(workflow_entry_id(Face(page).cards()[i].entry()), ids[i]) << i;
    const std::vector<std::size_t> built = built_rows(*page);
    ASSERT_GT(built.size(), 2u);
    for (const std::size_t row : built) {
        WorkflowCard* card = Face(page).cards()[row].workflow_card;
        EXPECT_EQ(card->status_lbl->text(), "Setup required") << row;
        EXPECT_FALSE(card->status_lbl->toolTip().isEmpty()) << row;
    }
    ASSERT_TRUE(scroll_to_end(*page));
    WorkflowCard* last = Face(page).cards()[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->status_lbl->text(), "Setup required");
    EXPECT_FALSE(last->status_lbl->toolTip().isEmpty());
}

// A missing-node check covers the workflows whose cards are not built, and
// their cards show its result once built.
TEST_F(WorkflowsTabLongListTest, AMissingNodeCheckReachesTheCardsNotBuilt) {
    test::FakeComfyUI comfy;
    comfy.start();
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(Face(page).cards()[kCount - 1].workflow_card);
    home.write(QStringLiteral("mine/flow_%1.json").arg(kCount - 1, 4, 10, QChar('0')),
               R"({"1": {"class_type": "MysteryNode", "inputs": {}}})");
    Face(page).state().comfyui_url = comfy.url();
    QSignalSpy checked(page.get(), &WorkflowsTab::missing_nodes_checked);
    Face(page).check_nodes_btn()->click();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(Face(page).missing_text()->toPlainText(),
              QStringLiteral("  MysteryNode  (used by: Flow %1)").arg(kCount - 1, 4, 10, QChar('0')));
    EXPECT_EQ(Face(page).cards()[0].workflow_card->status_lbl->text(), "All nodes installed");
    ASSERT_TRUE(scroll_to_end(*page));
    WorkflowCard* last = Face(page).cards()[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->status_lbl->text(), "Missing 1 node(s): MysteryNode");
    ASSERT_NE(Face(page).cards()[kCount - 2].workflow_card, nullptr);
    EXPECT_EQ(Face(page).cards()[kCount - 2].workflow_card->status_lbl->text(), "All nodes installed");
}

TEST_F(WorkflowsTabLongListTest, ScrollingBuildsTheCardsInViewAndReleasesFarOnesKeepingTheirTexts) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    // Written to while built, and to one that is not built yet.
    Face(page).cards()[0].workflow_card->set_display_name("Renamed first");
    ASSERT_FALSE(Face(page).cards()[kCount - 1].workflow_card);
    Face(page).cards()[kCount - 1].set_status("warn", "Missing 1 node(s): MysteryNode");
    EXPECT_EQ(Face(page).state().workflows[0]["name"], "Renamed first");

    ASSERT_TRUE(scroll_to_end(*page));
    WorkflowCard* last = Face(page).cards()[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->isVisible());
    EXPECT_TRUE(last->visibleRegion().boundingRect().height() > 0);
    EXPECT_EQ(last->status_lbl->text(), "Missing 1 node(s): MysteryNode");
    // The cards at the top are gone again, and only cards near the view stand.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Face(page).cards()[0].workflow_card; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return page->findChildren<WorkflowCard*>().size() ==
                   static_cast<qsizetype>(built_rows(*page).size());
        },
        30000));
    EXPECT_LT(built_rows(*page).size(), 60u);
    for (const std::size_t row : built_rows(*page))
        EXPECT_TRUE(near_view(*page, Face(page).cards()[row].workflow_card, 6)) << row;

    bar(*page)->setValue(0);
    ASSERT_TRUE(settle(*page));
    WorkflowCard* first = Face(page).cards()[0].workflow_card;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->wf_info["name"], "Renamed first");
    EXPECT_EQ(first->name_lbl->text(), "Renamed first");
    EXPECT_EQ(first->status_lbl->text(), "Setup required");
    EXPECT_EQ(bar(*page)->value(), 0);
}

// Tab goes through the cards in the order they are listed, also when the
// cards above were built after the ones below them, and the page follows
// the focus, building the cards that come into view.
TEST_F(WorkflowsTabLongListTest, TabGoesThroughTheCardsInTheirOrder) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    // In the middle, then two screens up: the cards above are built after
    // the ones below them, which are still standing.
    bar(*page)->setValue(bar(*page)->maximum() / 2);
    ASSERT_TRUE(settle(*page));
    const std::size_t lower = built_rows(*page).front();
    std::size_t upper = lower;
    for (int step = 0; step < 10 && upper == lower; ++step) {
        bar(*page)->setValue(bar(*page)->value() - Face(page).scroll_area()->viewport()->height() / 2);
        ASSERT_TRUE(settle(*page));
        upper = built_rows(*page).front();
    }
    ASSERT_LT(upper, lower);
    ASSERT_TRUE(Face(page).cards()[lower].workflow_card);
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));

    const auto row_of = [&](const QWidget* widget) -> int {
        for (std::size_t i = 0; i < Face(page).cards().size(); ++i) {
            const WorkflowCard* card = Face(page).cards()[i].workflow_card;
            if (card && (card == widget || card->isAncestorOf(widget))) return static_cast<int>(i);
        }
        return -1;
    };
    WorkflowCard* start = Face(page).cards()[upper].workflow_card;
    ASSERT_NE(start, nullptr);
    QWidget* first_stop = nullptr;
    for (QWidget* w = start->nextInFocusChain(); w != start && start->isAncestorOf(w);
         w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible()) {
            first_stop = w;
            break;
        }
    }
    ASSERT_NE(first_stop, nullptr);
    first_stop->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(first_stop->hasFocus());
    int previous = static_cast<int>(upper);
    int presses = 0;
    const int goal = static_cast<int>(lower) + 4;
    while (previous < goal && presses < 600) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ++presses;
        ASSERT_TRUE(settle(*page));
        const int row = row_of(QApplication::focusWidget());
        ASSERT_GE(row, previous) << "Tab left the cards or went back, after " << presses << " presses";
        ASSERT_LE(row, previous + 1) << "Tab skipped a card, after " << presses << " presses";
        previous = row;
    }
    EXPECT_GE(previous, goal);
    EXPECT_TRUE(near_view(*page, Face(page).cards()[previous].workflow_card, 0));
}

// Whatever waits at once (cards to build, far ones to release, the scroll
// position to follow, old cards to delete), the page takes one turn of the
// event loop at a time: turns waiting side by side all run in the same pass,
// back to back, and the window answers nothing between them.
TEST_F(WorkflowsTabLongListTest, ThePageTakesOneTurnInEachPassOfTheEventLoop) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    PerPass turns;
    class TurnCounter : public QObject {
    public:
        TurnCounter(WorkflowsTab* page, PerPass& turns) : page_(page), turns_(turns) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Timer && watched->parent() == page_ &&
                qobject_cast<QTimer*>(watched)) {
                turns_.count();
            }
            return false;
        }

    private:
        WorkflowsTab* page_;
        PerPass& turns_;
    } counter(page.get(), turns);
    qApp->installEventFilter(&counter);

    // Scrolling down in steps while the cards come, then a relisting there.
    for (int step = 1; step <= 12; ++step) {
        bar(*page)->setValue(bar(*page)->maximum() * step / 12);
        for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
    }
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    Face(page).refresh_btn()->click();
    ASSERT_TRUE(listed.wait(60000));
    ASSERT_TRUE(settle(*page));
    qApp->removeEventFilter(&counter);

    EXPECT_GT(turns.total, 12);
    EXPECT_EQ(turns.most, 1);
    WorkflowCard* last = Face(page).cards()[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->isVisible());
}

// A listing again (Refresh, a Setup saved, the folder changed) leaves the
// page where the user had scrolled it, with the cards there built: also
// when the texts of the cards left to follow the listing come only after
// the cards in view are built (their worker busy, on a machine of few
// cores), as the cards there come with theirs.
TEST_F(WorkflowsTabLongListTest, ARelistingKeepsTheScrollPosition) {
    for (const bool texts_held : {false, true}) {
        SCOPED_TRACE(texts_held ? "texts held" : "texts as they come");
        WorkflowsTab::card_texts_worker_hook() = nullptr;
        const auto page = show_long_list();
        ASSERT_NE(page, nullptr);
        bar(*page)->setValue(bar(*page)->maximum() / 2);
        ASSERT_TRUE(settle(*page));
        const int position = bar(*page)->value();
        ASSERT_GT(position, 0);
        const std::vector<std::size_t> before = built_rows(*page);
        ASSERT_FALSE(before.empty());
        std::vector<QPointer<WorkflowCard>> old_cards;
        for (const std::size_t row : before) old_cards.emplace_back(Face(page).cards()[row].workflow_card);
        const QString status = old_cards.front()->status_lbl->text();
        ASSERT_FALSE(status.isEmpty());
        test::Gate texts;
        if (texts_held) WorkflowsTab::card_texts_worker_hook() = [&texts] { texts.wait(); };

        int lowest = position;
        QTimer watcher;
        watcher.setInterval(0);
        QObject::connect(&watcher, &QTimer::timeout, [&] { lowest = std::min(lowest, bar(*page)->value()); });
        watcher.start();
        QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
        Face(page).refresh_btn()->click();
        if (texts_held) {
            // The new cards in view stand, shown, while the others' texts wait.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                    for (std::size_t i = 0; i < before.size(); ++i) {
                        WorkflowCard* card = Face(page).cards()[before[i]].workflow_card;
                        if (!card || card == old_cards[i].data() || !card->isVisible()) return false;
                    }
                    return true;
                },
                60000));
            EXPECT_EQ(bar(*page)->value(), position);
            EXPECT_EQ(Face(page).cards()[before.front()].workflow_card->status_lbl->text(), status);
            EXPECT_EQ(listed.count(), 0);
            texts.open();
        }
        ASSERT_TRUE(listed.wait(60000));
        ASSERT_TRUE(settle(*page));
        watcher.stop();
        EXPECT_EQ(bar(*page)->value(), position);
        EXPECT_EQ(lowest, position);
        EXPECT_TRUE(Face(page).user_section()->header()->text().endsWith(QStringLiteral("(%1)").arg(kCount)));
        EXPECT_EQ(built_rows(*page), before);
        for (const std::size_t row : built_rows(*page))
            EXPECT_TRUE(Face(page).cards()[row].workflow_card->isVisible()) << row;
        EXPECT_EQ(Face(page).cards()[before.front()].workflow_card->status_lbl->text(), status);
    }
}

}  // namespace
}  // namespace ostrevan
