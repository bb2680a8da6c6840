// Notices: the poll against the stand-in service with its seen-state file,
// the display through the tray or the system notifier (a fake notify-send
// first on PATH), the notifiers' text escaping, and the device registration.
#include "manager/updates/notifications.h"
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/shell/ui/tray.h"
#include "manager/updates/ui/tray_notices.h"
#include "tests/support/json_helpers.h"
#include "tests/updates/updater_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

// GCC 12 at -O3 sees an impossible memcpy size in std::string's
// operator+(const char*, std::string&&) once inlined, which these tests use
// to build texts: a false positive of GCC 12's -Wstringop-overflow (the kind its
// meta-bug 88443 collects). Only this warning is off, and only in this file
// (popped at its end, as the unity build joins files).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace ostrevan::test {
namespace {

using namespace std::chrono_literals;

// A notify-send of the test's own, first on PATH while it lives: each call
// appends its argument count and arguments, NUL-terminated, to a file.
class FakeNotifySend {
public:
    // The script relies on printf reusing its format for each argument. A call with title "Title
    // a" and message "Message a" appends the fields 4, --app-name=Ostrevan, --, Title a and
    // Message a, each ended by a NUL. The log path stands in single quotes in the script, so the
    // home path must not hold one.
    explicit FakeNotifySend(const TestHome& home) : log_(home.file(QStringLiteral("notify-send.calls"))) {
        const QString dir = home.file(QStringLiteral("fakebin"));
        QDir().mkpath(dir);
        const QString script = dir + QStringLiteral("/notify-send");
        QFile f(script);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> '%1'\n").arg(log_).toUtf8());
        f.close();
        // Without the execute bit the search along PATH would pass over this script and find the
        // system's own tool.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        old_path_ = qgetenv("PATH");
        // The old PATH stays behind the new folder, so other programs are still found; the
        // destructor puts the saved value back.
        qputenv("PATH", dir.toUtf8() + ':' + old_path_);
    }
    ~FakeNotifySend() { qputenv("PATH", old_path_); }

    // Gives the calls in the order they were made, and an empty list when the script has not run
    // yet, as the log file is made by the first call.
    std::vector<QStringList> calls() const {
        QFile f(log_);
        std::vector<QStringList> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        QList<QByteArray> fields = f.readAll().split('\0');
        if (!fields.isEmpty()) fields.removeLast();  // after the last terminator
        // Each record starts with its argument count, which is what separates one call from the
        // next: arguments may be empty or hold line breaks, so no separator in the text could do
        // it. The bound on the inner loop ends a record that was cut short.
        for (qsizetype i = 0; i < fields.size();) {
            const int count = fields[i++].toInt();
            QStringList args;
            for (int k = 0; k < count && i < fields.size(); ++k) args << QString::fromUtf8(fields[i++]);
            out.push_back(args);
        }
        return out;
    }
    QStringList titles() const {
        QStringList t;
        // The title is the third argument, after the application name and the "--". A call with
        // fewer arguments gives an empty title, so the list keeps one entry per call.
        for (const QStringList& call : calls()) t << (call.size() > 2 ? call[2] : QString());
        return t;
    }

private:
    QString log_;
    QByteArray old_path_;
};

// The "--" ends the options, so a title such as "-n title" reaches the tool as text.
QStringList expected_call(const QString& title, const QString& message) {
    return {QStringLiteral("--app-name=Ostrevan"), QStringLiteral("--"), title, message};
}

// The default time lies far in the past, so a poll that sends a recent "since" no longer gets such
// a notice from the server. The id is repeated in the title and message, which lets a test tell
// from the shown text which notice it was.
Json notice(const std::string& id, const std::string& created_at = "2020-01-01T00:00:00Z") {
    Json n = Json::object();
    n["id"] = id;
    n["title"] = "Title " + id;
    n["message"] = "Message " + id;
    n["created_at"] = created_at;
    return n;
}

FakeReply json_reply(const Json& body, int status = 200) {
    FakeReply r;
    r.status = status;
    r.body = compact(body);
    return r;
}

// Adds short time-outs and the fake notifier to the updater fixture. A reply that hangs then costs
// 400 ms, while the notifier process gets a roomy 5 seconds so that a slow machine does not fail
// the tests.
class NotificationsTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        NotificationTimings t;
        t.fetch = 400ms;
        t.registration = 400ms;
        t.linux_tool = 5s;
        set_notification_timings(t);
        // Starts each test with no shower and no probe override, so notices go to the fake
        // notify-send unless the test sets up a tray or a shower.
        set_notice_shower({});
        set_tray_messages_probe({});
    }
    void TearDown() override {
        // Requests held open by a hanging reply are let go before the base fixture takes the
        // server down.
        server.release_hanging();
        set_notice_shower({});
        set_tray_messages_probe({});
        // An empty value restores the default timings, which are shared by the whole process.
        set_notification_timings({});
        UpdaterTest::TearDown();
    }

    QString state_path() const {
        return home.file(QStringLiteral(".config/ostrevan-comfyui-bridge/notifications.json"));
    }
    Json state_json() const {
        auto doc = read_json_file(state_path());
        return doc.value_or(Json());
    }
    QStringList seen_ids() const { return load_notification_state().seen_ids; }
    std::vector<RecordedRequest> polls() const { return server.requests_to(kNotifications); }

    // The home belongs to a base class, so it exists before this member is built and outlives it.
    // Being a member, the fake is on PATH before SetUp runs.
    FakeNotifySend notify_send{home};
};

// A shower that takes every notice, as a tray would.
struct RecordingShower {
    // The installed function holds its own copies of both pointers, so it stays valid after the
    // test's local shower is gone and until TearDown removes it.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<QStringList> titles = std::make_shared<QStringList>();
    void install() const {
        set_notice_shower([m = mutex, t = titles](const QString& title, const QString&) {
            // The lock covers a poll that runs on another thread while the test reads the list
            // through taken().
            std::lock_guard lock(*m);
            *t << title;
            // True means the notice was taken, so it does not go on to the system notifier as
            // well.
            return true;
        });
    }
    QStringList taken() const {
        std::lock_guard lock(*mutex);
        return *titles;
    }
};

TEST_F(NotificationsTest, FirstPollHasNoSinceAndLaterPollsSendTheLastCheck) {
    server.set_notices({notice("a", "2020-01-01T00:00:00Z")});
    EXPECT_EQ(check_and_show_notifications(), 1);
    ASSERT_EQ(polls().size(), 1u);
    // With no state file there is no last check to send, so the parameter is absent rather than
    // empty.
    EXPECT_EQ(polls()[0].params.count("since"), 0u);
    EXPECT_EQ(polls()[0].header("User-Agent"), "BridgeManager");
    EXPECT_EQ(notify_send.calls(), (std::vector<QStringList>{expected_call("Title a", "Message a")}));

    const NotificationState state = load_notification_state();
    // The stored time is UTC to the second with a closing Z, the same text that the next poll
    // sends as "since".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(state.last_checked)
                    .hasMatch())
        << state.last_checked.toStdString();
    EXPECT_EQ(state.seen_ids, QStringList{"a"});

    // The next poll asks only for what came after; the service has nothing newer.
    EXPECT_EQ(check_and_show_notifications(), 0);
    ASSERT_EQ(polls().size(), 2u);
    EXPECT_EQ(QString::fromStdString(polls()[1].param("since")), state.last_checked);
    EXPECT_EQ(notify_send.calls().size(), 1u);
}

TEST_F(NotificationsTest, ALastCheckAheadOfTheClockCountsAsNow) {
    // Stored by a poll while the clock ran a day ahead.
    NotificationState state;
    // Example: at 12:00 today the stored time is 12:00 tomorrow and the notice is dated 13:00
    // today. Sending the stored time would leave the notice out for a day; sending the present
    // time brings it in.
    state.last_checked =
        QDateTime::currentDateTimeUtc().addDays(1).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    ASSERT_TRUE(save_notification_state(state));
    // Published after the poll asks, well before the stored time.
    const std::string soon = QDateTime::currentDateTimeUtc()
                                 .addSecs(3600)
                                 .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))
                                 .toStdString();
    server.set_notices({notice("new", soon)});
    EXPECT_EQ(check_and_show_notifications(), 1) << "held back until the clock reaches the stored time";
    ASSERT_EQ(polls().size(), 1u);
    const QDateTime since =
        QDateTime::fromString(QString::fromStdString(polls()[0].param("since")), Qt::ISODate);
    // A missing or malformed "since" parses to an invalid date, so validity is checked before the
    // comparison means anything.
    ASSERT_TRUE(since.isValid()) << polls()[0].param("since");
    EXPECT_LE(since, QDateTime::currentDateTimeUtc());
}

TEST_F(NotificationsTest, FiveNewNoticesShowThreeInOrderAndTheOtherTwoAtTheNextPoll) {
    server.set_notices({notice("n1"), notice("n2"), notice("n3"), notice("n4"), notice("n5")});
    // A poll shows at most three notices, in the order of the answer, and records only the ids it
    // has shown. Had n4 and n5 been recorded too, they would be lost.
    EXPECT_EQ(check_and_show_notifications(), 3);
    EXPECT_EQ(notify_send.titles(), (QStringList{"Title n1", "Title n2", "Title n3"}));
    EXPECT_EQ(seen_ids(), (QStringList{"n1", "n2", "n3"}));
    // The time stays, so the service sends the last two again.
    EXPECT_EQ(load_notification_state().last_checked, QString());

    EXPECT_EQ(check_and_show_notifications(), 2);
    // All five notices come again. The seen ids drop n1 to n3, which leaves n4 and n5; with
    // nothing left over, this poll may store the time.
    EXPECT_EQ(polls()[1].params.count("since"), 0u);
    EXPECT_EQ(notify_send.titles(),
              (QStringList{"Title n1", "Title n2", "Title n3", "Title n4", "Title n5"}));
    EXPECT_EQ(seen_ids(), (QStringList{"n1", "n2", "n3", "n4", "n5"}));
    EXPECT_FALSE(load_notification_state().last_checked.isEmpty());

    EXPECT_EQ(check_and_show_notifications(), 0);
    EXPECT_EQ(notify_send.calls().size(), 5u);
}

TEST_F(NotificationsTest, ABacklogLargerThanTheSeenListMovesTheTimeOn) {
    // Keeping the time would bring back notices whose ids the list no longer holds.
    std::vector<Json> many;
    // One notice more than the list of seen ids can hold is enough to make the poll give up on
    // repeating the answer.
    for (int i = 0; i < SEEN_IDS_KEPT + 1; ++i) many.push_back(notice("b" + std::to_string(i)));
    server.set_notices(many);
    RecordingShower shower;
    // Taking the notices in memory spares the test the notifier processes.
    shower.install();
    EXPECT_EQ(check_and_show_notifications(), 3);
    // The first poll stores the time although it showed only three notices, unlike the case of
    // five. The rest are dated before that time, so the second poll gets none of them.
    EXPECT_FALSE(load_notification_state().last_checked.isEmpty());
    EXPECT_EQ(check_and_show_notifications(), 0);
}

TEST_F(NotificationsTest, MissingFieldsAndNoticesSeenBefore) {
    // A missing id is read as the empty id and a missing title as "Ostrevan". The number 7 and the
    // string "7" count as the same id, so nothing in the second answer is new.
    server.queue_replies(kNotifications,
                         {json_reply(J(R"([{"message": "no id, no title"}, {"id": 7, "title": "Seven"}])")),
                          json_reply(J(R"([{"message": "another without id"}, {"id": "7"}])"))});
    EXPECT_EQ(check_and_show_notifications(), 2);
    EXPECT_EQ(notify_send.calls(), (std::vector<QStringList>{expected_call("Ostrevan", "no id, no title"),
                                                             expected_call("Seven", "")}));
    EXPECT_EQ(seen_ids(), (QStringList{"", "7"}));
    // Touch the time, to see that a poll of notices all shown before still moves it.
    NotificationState state = load_notification_state();
    // Only the time is replaced; the loaded ids go back unchanged, or the next poll would show the
    // notices again.
    state.last_checked = QStringLiteral("2000-01-01T00:00:00Z");
    ASSERT_TRUE(save_notification_state(state));

    EXPECT_EQ(check_and_show_notifications(), 0);
    EXPECT_EQ(notify_send.calls().size(), 2u);
    // Having nothing new to show is still a complete poll, so the time moves on and the ids stay
    // without duplicates.
    EXPECT_NE(load_notification_state().last_checked, QStringLiteral("2000-01-01T00:00:00Z"));
    EXPECT_EQ(seen_ids(), (QStringList{"", "7"}));
}

TEST_F(NotificationsTest, SeenIdsKeepTheLastTwoHundredInTheOrderShown) {
    std::vector<FakeReply> answers;
    int next = 1;
    // Each answer holds no more than one poll may show, so no notice is left over. At three per
    // answer, 250 notices take 84 polls, the last with a single one.
    while (next <= 250) {
        Json batch = Json::array();
        for (int k = 0; k < NOTICES_PER_POLL && next <= 250; ++k)
            batch.push_back(notice(std::to_string(next++)));
        answers.push_back(json_reply(batch));
    }
    // The count is taken before the vector is moved into the server, after which its size can't be
    // relied on.
    const size_t poll_count = answers.size();
    server.queue_replies(kNotifications, std::move(answers));
    RecordingShower shower;
    shower.install();
    int shown = 0;
    for (size_t i = 0; i < poll_count; ++i) shown += check_and_show_notifications();
    EXPECT_EQ(shown, 250);
    EXPECT_EQ(shower.taken().size(), 250);
    QStringList expected;
    // Of 250 ids the oldest 50 have been pushed out, which leaves 51 to 250, oldest first.
    for (int i = 51; i <= 250; ++i) expected << QString::number(i);
    EXPECT_EQ(seen_ids(), expected);
    EXPECT_TRUE(notify_send.calls().empty());
}

TEST_F(NotificationsTest, AnswersWithoutNoticesLeaveTheFileByteIdentical) {
    // The uneven spacing is deliberate test data: writing the same values back in the usual layout
    // would change the bytes, so the comparison catches any rewrite and not just changed values.
    const QByteArray written = "{\"last_checked\":\"2021-05-05T05:05:05Z\",   \"seen_ids\": [\"x\"]}";
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/notifications.json"), written);
    struct Case {
        const char* name;
        FakeReply reply;
        bool logged;  // a failure, logged at debug level
    };
    FakeReply hang;
    hang.hang = true;
    FakeReply dropped;
    dropped.close = true;
    FakeReply not_json;
    not_json.body = "not json";
    // One wrong element fails the whole answer: in the list that holds an object and a string, the
    // object is not shown either. The empty list is the one case here that is a valid answer, so
    // it logs nothing, yet it leaves the stored time alone too.
    const Case cases[] = {
        {"empty list", json_reply(Json::array()), false},
        {"500", json_reply(J(R"({"error": "boom"})"), 500), true},
        {"not json", not_json, true},
        {"an object", json_reply(J(R"({"id": "1"})")), true},
        {"not a list of objects", json_reply(J(R"([{"id": "1"}, "2"])")), true},
        {"dropped", dropped, true},
        {"hang", hang, true},
    };
    size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_reply(kNotifications, c.reply);
        // Failures of every kind in the table end as a count of 0, not as an exception that the
        // caller would have to handle.
        EXPECT_EQ(check_and_show_notifications(), 0);
        EXPECT_EQ(home.read(QStringLiteral(".config/ostrevan-comfyui-bridge/notifications.json")), written);
        server.release_hanging();
        // Each case adds exactly one request, so the wait asks for one more each time round. This
        // makes sure that the last poll read below belongs to this case and not to the one before.
        ASSERT_TRUE(server.wait_for_requests(kNotifications, ++asked, 5s));
        EXPECT_EQ(polls().back().param("since"), "2021-05-05T05:05:05Z");
    }
    EXPECT_TRUE(notify_send.calls().empty());
    // The log gathers over the whole loop: seven cases less the empty list make six failures.
    EXPECT_EQ(
        log_text().count(QStringLiteral("[DEBUG] ostrevan.notifications: Failed to fetch notifications: ")),
        6);
}

// Notices that never stop coming end at the answer's limit, well before
// the time-out, as a failed poll that shows nothing and keeps the state.
TEST_F(NotificationsTest, AnAnswerThatNeverEndsIsAFailedPollAtItsLimit) {
    NotificationTimings t = notification_timings();
    // The time-out is raised far above the fixture's 400 ms, so that the size limit is what ends
    // the poll.
    t.fetch = 60s;
    // 64 times 1024 is the 65536 named in the expected log line, so the two must change together.
    t.max_answer_bytes = 64 * 1024;
    set_notification_timings(t);
    FakeReply endless;
    endless.endless = true;
    server.set_reply(kNotifications, endless);
    EXPECT_EQ(check_and_show_notifications(), 0);
    // There was no state before the poll, and a failed one must not create the file.
    EXPECT_FALSE(QFile::exists(state_path()));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Failed to fetch notifications: The answer is larger than 65536 bytes")))
        << log_text().toStdString();
}

TEST_F(NotificationsTest, TheServiceOutOfReachShowsNothingAndKeepsTheState) {
    AppContext context = AppContext::current();
    // The context is copied, changed and installed whole. The service addresses are derived from
    // this base, so changing it redirects the polls as well.
    context.env.update_base_url = closed_url() + QStringLiteral("/api/updates");
    AppContext::install(context);
    EXPECT_TRUE(fetch_notifications().empty());
    // The fetch reports a failure as an empty list, which the poll must not take for a successful
    // check: no time is stored.
    EXPECT_EQ(check_and_show_notifications(), 0);
    EXPECT_FALSE(QFile::exists(state_path()));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Failed to fetch notifications: ")));
}

TEST_F(NotificationsTest, ServiceAddressesFollowTheUpdateServersHost) {
    struct Case {
        const char* base;
        const char* notices;
        const char* registration;
    };
    // Scheme, host and port are kept and the path is replaced. The port 8123 survives, a closing
    // slash makes no difference, and a base path without "/api" still leads to
    // "/api/notifications".
    const Case cases[] = {
        {"https://updates.ostrevan.com/api/updates", "https://updates.ostrevan.com/api/notifications",
         "https://updates.ostrevan.com/api/devices/register"},
        {"http://127.0.0.1:8123/api/updates/", "http://127.0.0.1:8123/api/notifications",
         "http://127.0.0.1:8123/api/devices/register"},
        {"https://mirror.example/updates", "https://mirror.example/api/notifications",
         "https://mirror.example/api/devices/register"},
    };
    for (const Case& c : cases) {
        AppContext context = AppContext::current();
        context.env.update_base_url = QString::fromLatin1(c.base);
        AppContext::install(context);
        EXPECT_EQ(NOTIFICATIONS_URL(), QString::fromLatin1(c.notices)) << c.base;
        EXPECT_EQ(DEVICE_REGISTER_URL(), QString::fromLatin1(c.registration)) << c.base;
    }
}

TEST_F(NotificationsTest, PlainHttpAwayFromThisMachineIsNeverAsked) {
    AppContext context = AppContext::current();
    context.env.update_base_url = QStringLiteral("http://updates.example/api/updates");
    AppContext::install(context);
    EXPECT_TRUE(fetch_notifications().empty());
    // Registration makes the same check as the poll, but reports it as false where the fetch gives
    // an empty list.
    EXPECT_FALSE(register_device(QStringLiteral("m")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Failed to fetch notifications: not an https address")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Failed to register device: not an https address")));
}

TEST_F(NotificationsTest, SeenStateReadsLeniently) {
    struct Case {
        const char* name;
        QByteArray bytes;  // empty: no file
        QString last_checked;
        QStringList seen;
    };
    // A file that can't be used as an object gives the empty state, as if it were missing. Within
    // a usable object, a byte that is not valid UTF-8 is dropped, so "T" followed by 0xFF reads as
    // "T", and a field of the wrong type counts as empty.
    const Case cases[] = {
        {"missing", {}, {}, {}},
        {"a list", "[1, 2]", {}, {}},
        {"broken", "{\"last_checked\": ", {}, {}},
        {"byte-order mark",
         "\xEF\xBB\xBF{\"last_checked\": \"T\", \"seen_ids\": [\"a\", \"b\"]}",
         "T",
         {"a", "b"}},
        {"undecodable bytes",
         "{\"last_checked\": \"T\xFF\", \"seen_ids\": [\"a\xFE\", \"c\"]}",
         "T",
         {"a", "c"}},
        {"wrong types", "{\"last_checked\": 5, \"seen_ids\": \"a\"}", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the case before is removed, as a case with no bytes writes none and would
        // otherwise read the old one.
        QFile::remove(state_path());
        if (!c.bytes.isEmpty())
            home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/notifications.json"), c.bytes);
        const NotificationState state = load_notification_state();
        EXPECT_EQ(state.last_checked, c.last_checked);
        EXPECT_EQ(state.seen_ids, c.seen);
    }
}

TEST_F(NotificationsTest, SeenStateIsWrittenIndentedByTwo) {
    ASSERT_TRUE(save_notification_state({QStringLiteral("2024-01-02T03:04:05Z"), {"a", "b"}}));
    // The text is compared byte for byte, which fixes the key order, the indent inside the list
    // and the absence of a closing line break.
    EXPECT_EQ(home.read(QStringLiteral(".config/ostrevan-comfyui-bridge/notifications.json")),
              QByteArray("{\n  \"last_checked\": \"2024-01-02T03:04:05Z\",\n  \"seen_ids\": [\n    \"a\",\n  "
                         "  \"b\"\n  ]\n}"));
}

TEST_F(NotificationsTest, OnlyTheLegacySettingsFolderIsUsedWhileOnlyItExists) {
    // The bare folder is enough to direct the settings there; it needs no file inside.
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".config/kelvarro-comfyui-bridge"))));
    server.set_notices({notice("legacy")});
    EXPECT_EQ(check_and_show_notifications(), 1);
    EXPECT_TRUE(
        QFile::exists(home.file(QStringLiteral(".config/kelvarro-comfyui-bridge/notifications.json"))));
    // The check is on the folder and not on a file in it, so that even an empty new folder would
    // fail the test.
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".config/ostrevan-comfyui-bridge"))));
    EXPECT_EQ(load_notification_state().seen_ids, QStringList{"legacy"});
}

TEST_F(NotificationsTest, WithoutATrayTheSystemNotifierGetsThePlainTitleAndAnEscapedMessage) {
    // The title is plain text by the notification protocol and goes as
    // written; the server may read the message as markup, so its &, < and >
    // go as references.
    struct Text {
        QString title;
        QString message;
        QString sent_message;
    };
    // Quotes, backslashes, dollar signs and line breaks pass unchanged, since the text goes as a
    // program argument and not through a shell. Text that already holds references is escaped once
    // more: "&amp;" is sent as "&amp;amp;", so a reader of markup shows what the notice said.
    const Text texts[] = {
        {"Plain", "Text", "Text"},
        {"\"Quoted\" \\ back", "it's $(rm -rf ~); `id` && echo $HOME",
         "it's $(rm -rf ~); `id` &amp;&amp; echo $HOME"},
        {"-n title that looks like an option", "--urgency=critical", "--urgency=critical"},
        {"Line\nbreak", "Tab\there\r\n", "Tab\there\r\n"},
        {"Ünïcödé ✓ 漢字 🎉", "", ""},
        {"<b>markup</b> & more", "%s %n %x", "%s %n %x"},
        {"Links", "<a href='file:///etc/passwd'>open</a> <img src='/dev/zero'/>",
         "&lt;a href='file:///etc/passwd'&gt;open&lt;/a&gt; &lt;img src='/dev/zero'/&gt;"},
        {"Entities", "&amp; &lt;b&gt; <b>bold</b>", "&amp;amp; &amp;lt;b&amp;gt; &lt;b&gt;bold&lt;/b&gt;"},
    };
    struct Channel {
        const char* name;
        std::function<void()> set_up;
    };
    // A raw pointer shared with the channel's function below; this test owns the tray and deletes
    // it at the end.
    auto* no_messages_tray = new QSystemTrayIcon();
    // Three ways to have no usable tray: no shower at all, a shower without an icon, and an icon
    // on a desktop that shows no tray messages. The notifier must get the same calls in each.
    const Channel channels[] = {
        {"no channel", [] { set_notice_shower({}); }},
        {"no tray", [] { set_tray_icon(static_cast<QSystemTrayIcon*>(nullptr)); }},
        {"a tray without messages",
         [no_messages_tray] {
             set_tray_messages_probe([] { return false; });
             set_tray_icon(no_messages_tray);
         }},
    };
    std::vector<QStringList> expected;
    for (const Channel& channel : channels) {
        SCOPED_TRACE(channel.name);
        channel.set_up();
        for (const Text& text : texts) {
            show_system_notification(text.title, text.message);
            // The expected calls pile up across the channels, as the log is never emptied: three
            // channels with eight texts make 24 calls, compared once in order after the loops.
            expected.push_back(expected_call(text.title, text.sent_message));
        }
    }
    EXPECT_EQ(notify_send.calls(), expected);
    delete no_messages_tray;
}

// A notice far longer than a desktop notice can hold: 300 title and 1 MiB
// message characters, more than one program argument may hold.
const QString kLongTitle = QString(100, QLatin1Char('T')) + QString(200, QLatin1Char('t'));
// The markup sits across the characters 1001 to 1003, well inside the part that is kept, so both
// the cut and the escaping can be seen in one result.
const QString kLongMessage =
    QString(1'000, QLatin1Char('M')) + QStringLiteral("<b>") + QString(1 << 20, QLatin1Char('m'));
// 100 and 99 letters and the ellipsis make 200: the ellipsis counts towards the limit.
const QString kCutTitle =
    QString(100, QLatin1Char('T')) + QString(99, QLatin1Char('t')) + QStringLiteral("\u2026");
// 1000 letters, the 3 characters of "<b>", 996 letters and the ellipsis make 2000, counted before
// any escaping.
const QString kCutMessage = QString(1'000, QLatin1Char('M')) + QStringLiteral("<b>") +
                            QString(996, QLatin1Char('m')) + QStringLiteral("\u2026");

TEST_F(NotificationsTest, ALongNoticeReachesTheSystemNotifierCut) {
    show_system_notification(kLongTitle, kLongMessage);
    QString sent = kCutMessage;
    // The cut comes first and the escaping after it, so the sent text may pass the limit: "<b>"
    // grows from 3 characters to 9, which makes 2006 here. The other order could cut a reference
    // in half.
    sent.replace(QStringLiteral("<b>"), QStringLiteral("&lt;b&gt;"));
    EXPECT_EQ(notify_send.calls(), (std::vector<QStringList>{expected_call(kCutTitle, sent)}));
    // An argument too long for the system would keep the process from starting, and that failure
    // would be logged.
    EXPECT_FALSE(log_text().contains(QStringLiteral("Failed to show Linux notification")));
}

TEST_F(NotificationsTest, ALongNoticeReachesTheTrayCut) {
    // The probe's answer stands in for the desktop's, so the test needs no real tray area.
    set_tray_messages_probe([] { return true; });
    auto tray = std::make_unique<OstrevanTray>(nullptr);
    QSignalSpy balloons(tray.get(), &OstrevanTray::balloon_shown);
    set_tray_icon(tray.get());
    show_system_notification(kLongTitle, kLongMessage);
    // The balloon may arrive by way of the event loop, so the test waits for it instead of reading
    // the spy at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return balloons.count() == 1; }, 5000));
    // Qt's own balloon shows plain text: the message is cut, not escaped.
    EXPECT_EQ(balloons.at(0).at(0).toString(), kCutTitle);
    EXPECT_EQ(balloons.at(0).at(1).toString(), kCutMessage);
}

// These functions build their text without showing anything, so the Windows and macOS forms can be
// checked on Linux and without a fixture.
TEST(NotifierText, EverySystemsNotifierGetsTheTextCut) {
    const QString title = QString(300, QLatin1Char('T'));
    const QString message = QString(5'000, QLatin1Char('M'));
    // The longest title is 200 characters: 199 of the text and the ellipsis. The message below
    // follows the same sum with 2000.
    const QString cut_title = QString(199, QLatin1Char('T')) + QStringLiteral("\u2026");
    const QString cut_message = QString(1'999, QLatin1Char('M')) + QStringLiteral("\u2026");
    EXPECT_EQ(linux_notify_arguments(title, message), expected_call(cut_title, cut_message));
    EXPECT_EQ(
        windows_toast_xml(title, message),
        QStringLiteral("<toast><visual><binding template=\"ToastGeneric\"><text>%1</text><text>%2</text>"
                       "</binding></visual></toast>")
            .arg(cut_title, cut_message));
    // The AppleScript command names the message before the title, the reverse of the other two
    // notifiers.
    EXPECT_EQ(macos_notification_script(title, message),
              QStringLiteral("display notification \"%1\" with title \"%2\"").arg(cut_message, cut_title));
    // A text at the limit goes whole.
    EXPECT_EQ(linux_notify_arguments(title.left(200), message.left(2000)),
              expected_call(title.left(200), message.left(2000)));
}

TEST_F(NotificationsTest, AFailingNotifierStillCountsTheNoticeAsShown) {
    QFile script(home.file(QStringLiteral("fakebin/notify-send")));
    // Truncating the existing file keeps its permissions, so the new script is still executable.
    ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write("#!/bin/sh\nexit 3\n");
    script.close();
    server.set_notices({notice("f")});
    // Showing is tried once: the id is stored despite the exit code 3, so a broken notifier does
    // not bring the same notice back at each poll.
    EXPECT_EQ(check_and_show_notifications(), 1);
    EXPECT_EQ(seen_ids(), QStringList{"f"});
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("[DEBUG] ostrevan.notifications: Failed to show Linux notification")));
}

TEST_F(NotificationsTest, WithATrayTheNoticeBecomesItsBalloon) {
    set_tray_messages_probe([] { return true; });
    auto tray = std::make_unique<OstrevanTray>(nullptr);
    QSignalSpy balloons(tray.get(), &OstrevanTray::balloon_shown);
    set_tray_icon(tray.get());
    server.set_notices({notice("t")});

    // The poll runs on a worker; the balloon comes on the GUI thread.
    int shown = -1;
    // The poll runs off the GUI thread, as the tray must be able to take a notice from any thread.
    std::thread worker([&] { shown = check_and_show_notifications(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return balloons.count() == 1; }, 5000));
    // The join comes after the wait, because this thread has to keep its event loop turning for
    // the balloon to appear. It also has to come before the worker's result is read.
    worker.join();
    EXPECT_EQ(shown, 1);
    const QList<QVariant> args = balloons.takeFirst();
    EXPECT_EQ(args.at(0).toString(), QStringLiteral("Title t"));
    EXPECT_EQ(args.at(1).toString(), QStringLiteral("Message t"));
    EXPECT_EQ(args.at(2).toInt(), int(QSystemTrayIcon::Information));
    EXPECT_EQ(args.at(3).toInt(), 5000);
    // A notice that the tray has taken must not be shown a second time by the system notifier.
    EXPECT_TRUE(notify_send.calls().empty());

    // Once the tray is gone, notices go to the system notifier again.
    tray.reset();
    // The test does not unset the icon, so the tray's destruction alone has to end its use.
    show_system_notification(QStringLiteral("After"), QStringLiteral("the tray"));
    EXPECT_EQ(notify_send.calls(), (std::vector<QStringList>{expected_call("After", "the tray")}));
}

TEST(NotifierText, AppleScriptStringsKeepTheirText) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    // Backslashes must be doubled before quotes are escaped, or the added ones would be doubled
    // too. A backslash and a quote thus become four characters: two backslashes, then a backslash
    // and the quote. An escaped quote can't end the string, so the text after it stays text and is
    // not run as script.
    const Case cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\\\"", "\\\\\\\""},
        {"two\nlines\r", "two\\nlines\\r"},
        {"\" & do shell script \"id", "\\\" & do shell script \\\"id"},
        {"Ünïcödé ✓", "Ünïcödé ✓"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(applescript_escape(QString::fromUtf8(c.text)), QString::fromUtf8(c.escaped)) << c.text;
    // A message that ends in a backslash is the hard case: left single, it would escape the
    // closing quote and pull the rest of the command into the string.
    EXPECT_EQ(macos_notification_script(QStringLiteral("T \"1\""), QStringLiteral("M\\")),
              QStringLiteral("display notification \"M\\\\\" with title \"T \\\"1\\\"\""));
}

TEST(NotifierText, ToastTextIsEscapedForXml) {
    struct Case {
        QString text;
        QString escaped;
    };
    // Control characters that XML 1.0 does not allow, such as the bell and the NUL, are dropped,
    // since even a reference to them would make the document unreadable. Tab, line feed and
    // carriage return are allowed and stay. Escaping "<" keeps a text from closing its element and
    // adding another.
    const Case cases[] = {
        {"plain", "plain"},
        {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"\"q\" 'a'", "&quot;q&quot; &#x27;a&#x27;"},
        {"$(Get-Process) `whoami`", "$(Get-Process) `whoami`"},
        {"</text><text>injected", "&lt;/text&gt;&lt;text&gt;injected"},
        {QStringLiteral("bell\a nul") + QChar(0) + QStringLiteral("end"), "bell nulend"},
        {"tab\tline\nret\r", "tab\tline\nret\r"},
        {QString::fromUtf8("Ünïcödé 🎉"), QString::fromUtf8("Ünïcödé 🎉")},
    };
    for (const Case& c : cases) EXPECT_EQ(xml_escape_text(c.text), c.escaped) << c.text.toStdString();
    // Title and message are escaped separately before they enter the template, whose own tags must
    // stay as they are.
    EXPECT_EQ(windows_toast_xml(QStringLiteral("T&"), QStringLiteral("<M>")),
              QStringLiteral("<toast><visual><binding template=\"ToastGeneric\"><text>T&amp;</text>"
                             "<text>&lt;M&gt;</text></binding></visual></toast>"));
    // The script reads the document as data; it holds no notice text of its own.
    const QString script = windows_toast_script();
    EXPECT_TRUE(script.contains(QStringLiteral("LoadXml($env:OSTREVAN_TOAST_XML)")));
    EXPECT_TRUE(script.contains(QStringLiteral("CreateToastNotifier('Ostrevan')")));
}

TEST(DeviceIdentity, TheMachineIdIsSentOnlyAsItsKeyedHash) {
    // HMAC-SHA256 under the application key, worked out independently
    // (python3's hmac module).
    struct Case {
        QByteArray raw;
        const char* sent;
    };
    // The expected values are fixed text, so a change of the key or of the hash shows here; every
    // machine would then register under a different id.
    const Case cases[] = {
        {"abc", "ebfde14e39408e536664d38cb923471c8f29dd2840b33d4d89d89d737776751f"},
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f0",
         "56d233882e7bb086cfd3f7e28357b27fa72f73e2aaa89692f20d9319be355f63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.toStdString());
        EXPECT_EQ(hashed_machine_id(c.raw), QString::fromLatin1(c.sent));
        // An id that is given and not empty is hashed as it is, with no kept id involved.
        EXPECT_EQ(registration_machine_id(c.raw), QString::fromLatin1(c.sent));
    }
    EXPECT_EQ(device_platform(), QStringLiteral("linux"));
}

class DeviceIdentityTest : public HomeTest {};

TEST_F(DeviceIdentityTest, WithoutASystemIdAKeptRandomIdStandsIn) {
    // The hash of an empty id, which every such machine would otherwise send.
    const QString of_nothing =
        QStringLiteral("4a3fb58210bc07ffa8aecdf77756488a2dd146cab66fed6b881c6f8b75c92ff8");
    // Checked first because the comparison below depends on it: were this constant out of date, an
    // id made from nothing would pass as different.
    ASSERT_EQ(hashed_machine_id(QByteArray()), of_nothing);
    const QString id = registration_machine_id(QByteArray());
    EXPECT_NE(id, of_nothing);
    // A SHA-256 result is 32 bytes, hence 64 lowercase hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(id).hasMatch())
        << id.toStdString();
    // Made once, kept owner-only in the settings folder, and used again.
    const QString kept = machine_id_path();
    EXPECT_TRUE(kept.startsWith(get_config_dir() + QLatin1Char('/'))) << kept.toStdString();
    ASSERT_TRUE(QFileInfo::exists(kept));
    // Qt reports the current user's rights beside the owner's, so the user bits are masked out.
    // What remains must be the owner's read and write, with nothing for group or others.
    EXPECT_EQ(QFile::permissions(kept) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The second call must read the kept file; a fresh random id at each start would register the
    // machine as a new device every time.
    EXPECT_EQ(registration_machine_id(QByteArray()), id);
    // A kept id is what is hashed: a known one gives its known answer.
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The line break is not part of the id: the result is the hash of "abc" alone, so a file
    // edited by hand still works.
    file.write("abc\n");
    file.close();
    EXPECT_EQ(registration_machine_id(QByteArray()),
              QStringLiteral("ebfde14e39408e536664d38cb923471c8f29dd2840b33d4d89d89d737776751f"));
    // Another installation (another home) makes its own.
    TestHome other;
    // The new home has no kept id, so one is made there, which also differs from the first by
    // being random.
    EXPECT_NE(registration_machine_id(QByteArray()), id);
    // A machine that has a system id sends its hash, not the kept one.
    EXPECT_EQ(registration_machine_id(QByteArray("abc")),
              QStringLiteral("ebfde14e39408e536664d38cb923471c8f29dd2840b33d4d89d89d737776751f"));
}

TEST_F(NotificationsTest, RegistrationSendsPlatformHashedIdAndToken) {
    const QString id = registration_machine_id();
    EXPECT_TRUE(register_device(id));
    // The token is optional: the call before leaves it out and sends an empty string, not a
    // missing field.
    EXPECT_TRUE(register_device(id, QStringLiteral("0a1b2c")));
    const auto sent = server.requests_to(kDeviceRegister);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("User-Agent"), "BridgeManager");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The body is compared as text, so the field order and the spaces after colons and commas
    // count as well.
    EXPECT_EQ(sent[0].body, "{\"platform\": \"linux\", \"machine_id\": \"" + id.toStdString() +
                                "\", \"device_token\": \"\"}");
    EXPECT_EQ(J(sent[1].body)["device_token"], "0a1b2c");
}

TEST_F(NotificationsTest, RegistrationResultIsTheServicesOk) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool ok;
        bool logged;
    };
    FakeReply hang;
    hang.hang = true;
    FakeReply not_json;
    not_json.body = "<html>";
    // Only an object whose "ok" is true counts as success. An answer without it is a valid refusal
    // and goes unlogged, while a bad status, unreadable text, a list or a time-out is a failure to
    // log. The status outranks the body: "ok" with a 500 is still false.
    const Case cases[] = {
        {"ok true", json_reply(J(R"({"ok": true, "id": 5})")), true, false},
        {"ok false", json_reply(J(R"({"ok": false})")), false, false},
        {"no ok", json_reply(J(R"({"registered": true})")), false, false},
        {"500", json_reply(J(R"({"ok": true})"), 500), false, true},
        {"not json", not_json, false, true},
        {"a list", json_reply(J(R"([{"ok": true}])")), false, true},
        {"hang", hang, false, true},
    };
    int logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_reply(kDeviceRegister, c.reply);
        EXPECT_EQ(register_device(QStringLiteral("m")), c.ok);
        // The hanging request is let go before the next case sets its reply.
        server.release_hanging();
        // The log is not cleared between cases, so the expected count is a running total that ends
        // at four.
        if (c.logged) ++logged;
        EXPECT_EQ(
            log_text().count(QStringLiteral("[DEBUG] ostrevan.notifications: Failed to register device: ")),
            logged);
    }
}

}  // namespace
}  // namespace ostrevan::test

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
