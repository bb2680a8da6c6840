/*
 * Drives the approval question end to end: a worker thread waits in CallerApproval while the
 * test's own thread runs the Qt event loop, finds the message box through the prompt and answers
 * it by mouse, key or close. The objects are built in the order window, prompt, approval, request,
 * so the request goes first and its worker is joined before anything it uses is destroyed. Results
 * are awaited with QTest::qWaitFor, because the box needs this thread's events to keep running.
 * The approval's clock is a fixed number throughout, while delays, calling program and language
 * vary from test to test.
 */
#include "manager/shell/ui/caller_approval_prompt.h"

#include "manager/app/translations.h"
#include "tests/support/test_home.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// The wording when the request carries no program name; with one, the sentence reads "a web page
// in chromium" instead.
const QString kQuestion =
    QStringLiteral("A Figma plug-in or a web page asks to use ComfyUI through Ostrevan Manager. Allow it?");
const QString kKeyNote = QStringLiteral("It would use your ComfyUI API key.");

// A request held on a worker, as the manager API holds one.
class HeldRequest {
public:
    // The worker starts before the constructor's body runs. It holds `approval` by reference, so
    // that object must outlive the request, but has its own copy of `program`.
    HeldRequest(CallerApproval& approval, bool mentions_key, CallerProgram program = {})
        : thread_([this, &approval, mentions_key, program] {
              allowed_ = approval.admit(program, mentions_key, stopping_);
              // Set after allowed_, so a reader that sees done_ true also reads the final answer.
              // The other way round, an allowed request could be read as refused.
              done_ = true;
          }) {}
    // The flag goes up before the join, so a request still unanswered is told to stop. Without the
    // join, destroying a running std::thread would end the process.
    ~HeldRequest() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The answer, once the request has one.
    std::optional<bool> allowed() {
        // No answer within 15 s gives nullopt, which differs from a refusal, so a stuck request
        // also fails the tests that expect false. The limit is shorter than the 20 s most tests
        // give the approval. Waiting this way keeps the prompt's events running on this thread.
        if (!QTest::qWaitFor([this] { return done_.load(); }, 15000)) return std::nullopt;
        return allowed_.load();
    }

private:
    // Atomic because the worker and the test's thread both touch these flags without a lock.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> allowed_{false};
    // Declared last, so the flags above are initialised before the worker can read or write them.
    std::thread thread_;
};

// Allow answers as soon as the question is up, for the tests of what the
// answer does.
constexpr CallerApprovalPromptTimings kAllowAtOnce{0ms};

// Waits until Allow can be pressed.
bool allow_ready(const CallerApprovalPrompt& prompt) {
    // The button pointer is tested first, since there may be no question up yet. Tests wait here
    // before clicking Allow because a click on a disabled button is dropped.
    return QTest::qWaitFor([&] { return prompt.allow_button() && prompt.allow_button()->isEnabled(); },
                           15000);
}

// The language is set for the whole process, so a test must put English back for those that
// follow. A destructor does it even when an ASSERT leaves the test early.
struct LanguageReset {
    ~LanguageReset() { init_language(QStringLiteral("en")); }
};

TEST(CallerApprovalPrompt, TheWindowShowsWithoutFocusAndTheAnswerReachesTheHeldRequest) {
    enum class Act { Allow, Deny, Close, Escape };
    struct Case {
        const char* what;
        Act act;
        bool mentions_key;
        bool allowed;
    };
    // One row for each way to end the question; only pressing Allow may admit the caller. The key
    // flag alternates so that both texts are checked.
    const Case cases[] = {
        {"allow", Act::Allow, true, true},
        {"deny", Act::Deny, false, false},
        {"close the dialog", Act::Close, true, false},
        {"escape", Act::Escape, false, false},
    };
    for (const Case& c : cases) {
        QWidget window;
        // Minimized and then hidden, so the checks below show that a question undoes both states.
        window.showMinimized();
        window.hide();  // closed to the tray
        CallerApprovalPrompt prompt(&window, kAllowAtOnce);
        QStringList attention;
        prompt.set_attention([&](const QString& text) { attention << text; });
        CallerApproval approval({20s}, prompt.asker(), [] { return 1'700'000'000.0; });
        HeldRequest request(approval, c.mentions_key);
        // The question starts on the worker, so the box appears some time later. This has to be an
        // ASSERT, as the lines after it dereference the dialog.
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() && prompt.dialog()->isVisible(); }, 15000))
            << c.what;

        EXPECT_TRUE(window.isVisible()) << c.what;
        // The box must come up without taking keyboard focus from the program the user is typing
        // in.
        EXPECT_TRUE(prompt.dialog()->testAttribute(Qt::WA_ShowWithoutActivating)) << c.what;
        // Attention is asked for once, with the bare question: the key note is left out even in
        // the cases whose dialog shows it.
        EXPECT_EQ(attention, QStringList{kQuestion}) << c.what;
        EXPECT_FALSE(window.windowState() & Qt::WindowMinimized) << c.what;
        QMessageBox* box = prompt.dialog();
        // Plain text keeps any markup in the shown text from being rendered.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), c.mentions_key ? kQuestion + QStringLiteral("\n\n") + kKeyNote : kQuestion)
            << c.what;
        EXPECT_EQ(prompt.allow_button()->text(), QStringLiteral("Allow"));
        EXPECT_EQ(prompt.deny_button()->text(), QStringLiteral("Deny"));
        EXPECT_EQ(box->defaultButton(), prompt.deny_button()) << "a stray Enter must not allow";

        switch (c.act) {
            case Act::Allow:
                // Needed even with a zero delay: the click counts only once the button is enabled.
                ASSERT_TRUE(allow_ready(prompt));
                QTest::mouseClick(prompt.allow_button(), Qt::LeftButton);
                break;
            case Act::Deny:
                QTest::mouseClick(prompt.deny_button(), Qt::LeftButton);
                break;
            case Act::Close:
                box->close();
                break;
            case Act::Escape:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
        }
        EXPECT_EQ(request.allowed(), std::optional<bool>(c.allowed)) << c.what;
        // Checked without waiting: once the request has its answer from a button, close or Escape,
        // the prompt must already have dropped the dialog.
        EXPECT_EQ(prompt.dialog(), nullptr) << c.what;
    }
}

TEST(CallerApprovalPrompt, AllowTakesNoKeyOrClickUntilTheQuestionHasBeenUpAMoment) {
    QWidget window;
    window.show();
    // Long enough that no slow run reaches it.
    CallerApprovalPrompt prompt(&window, {std::chrono::hours(1)});
    CallerApproval approval({20s}, prompt.asker(), [] { return 1'700'000'000.0; });
    HeldRequest request(approval, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() && prompt.dialog()->isVisible(); }, 15000));
    QMessageBox* box = prompt.dialog();
    EXPECT_FALSE(prompt.allow_button()->isEnabled());
    // The button is disabled for the next hour, so this click must have no effect.
    QTest::mouseClick(prompt.allow_button(), Qt::LeftButton);
    // Keys typed for another program: moving to a button and pressing it.
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Left, Qt::Key_Space, Qt::Key_Backtab}) {
        QTest::keyClick(box, key);
        if (!prompt.dialog()) break;
    }
    // Fetched anew, since `box` may be gone after the keys above. Return goes to the default
    // button, Deny, so the request is refused here if a Space has not done it already.
    if (prompt.dialog()) QTest::keyClick(prompt.dialog(), Qt::Key_Return);
    // Whatever reached it, nothing allowed the caller.
    EXPECT_EQ(request.allowed(), std::optional<bool>(false));
}

TEST(CallerApprovalPrompt, AllowIsPressedOnceItIsEnabled) {
    QWidget window;
    // A short but real delay, so the button has to become enabled by itself while the test waits.
    CallerApprovalPrompt prompt(&window, {50ms});
    CallerApproval approval({20s}, prompt.asker(), [] { return 1'700'000'000.0; });
    HeldRequest request(approval, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000));
    ASSERT_TRUE(allow_ready(prompt));
    QTest::mouseClick(prompt.allow_button(), Qt::LeftButton);
    EXPECT_EQ(request.allowed(), std::optional<bool>(true));
}

TEST(CallerApprovalPrompt, EachProgramIsAskedByNameOneQuestionAtATime) {
    QWidget window;
    CallerApprovalPrompt prompt(&window, kAllowAtOnce);
    CallerApproval approval({20s}, prompt.asker(), [] { return 1'700'000'000.0; });
    const std::string long_name(300, 'x');
    HeldRequest first(approval, false, {"/usr/bin/chromium", "chromium"});
    // The first question must be up before the second request starts, or either could be shown
    // first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000));
    HeldRequest second(approval, false, {"/opt/" + long_name, long_name});
    // queued() leaves out the question on screen: two requests are open here and the count is 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.queued() == 1; }, 15000));
    EXPECT_EQ(prompt.dialog()->text(),
              QStringLiteral("A Figma plug-in or a web page in chromium asks to use ComfyUI through Ostrevan "
                             "Manager. Allow it?"));
    ASSERT_TRUE(allow_ready(prompt));
    QTest::mouseClick(prompt.allow_button(), Qt::LeftButton);
    EXPECT_EQ(first.allowed(), std::optional<bool>(true));

    // The second comes up once the first is answered, its long name cut.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() && prompt.queued() == 0; }, 15000));
    const QString text = prompt.dialog()->text();
    // The 300-letter name is cut to 59 letters and an ellipsis, 60 characters together. The next
    // check proves no 60th letter stays, which also rules out the long path being shown.
    EXPECT_TRUE(text.contains(QString(59, QLatin1Char('x')) + QChar(0x2026) + QStringLiteral(" asks")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QString(60, QLatin1Char('x'))));
    QTest::mouseClick(prompt.deny_button(), Qt::LeftButton);
    EXPECT_EQ(second.allowed(), std::optional<bool>(false));
}

TEST(CallerApprovalPrompt, AQuestionNobodyAnswersGoesWithItsRequest) {
    QWidget window;
    CallerApprovalPrompt prompt(&window);
    // With 300 ms the request is refused on its own, long before the 15 s limit in allowed().
    CallerApproval approval({300ms}, prompt.asker(), [] { return 1'700'000'000.0; });
    {
        HeldRequest request(approval, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000));
        EXPECT_EQ(request.allowed(), std::optional<bool>(false));
    }
    // Waited for, unlike after a click: here the request ends without any input on this thread, so
    // the box may stay a moment longer than the answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() == nullptr; }, 15000));
    // Another program's caller gets a new question.
    HeldRequest next(approval, true, {"/usr/bin/other", "other"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000));
}

TEST(CallerApprovalPrompt, TheQuestionSpeaksTheUsersLanguage) {
    // Declared first and so destroyed last, after the prompt and the request are gone.
    LanguageReset reset;
    init_language(QStringLiteral("de"));
    QWidget window;
    CallerApprovalPrompt prompt(&window);
    CallerApproval approval({20s}, prompt.asker(), [] { return 1'700'000'000.0; });
    HeldRequest request(approval, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000));
    EXPECT_TRUE(prompt.dialog()->text().startsWith(QStringLiteral("Ein Figma-Plug-in")))
        << prompt.dialog()->text().toStdString();
    EXPECT_EQ(prompt.allow_button()->text(), QStringLiteral("Zulassen"));
    // Deny is pressed with no wait although this prompt keeps its default delay: the delay holds
    // back Allow only.
    QTest::mouseClick(prompt.deny_button(), Qt::LeftButton);
    EXPECT_EQ(request.allowed(), std::optional<bool>(false));
}

TEST(CallerApprovalPrompt, EveryLanguageNamesTheProgram) {
    LanguageReset reset;
    for (const auto& language : LANGUAGES) {
        const QString code = QString::fromLatin1(language.code);
        init_language(code);
        // Window and prompt are built anew after each language change, so the question is made in
        // that language.
        QWidget window;
        CallerApprovalPrompt prompt(&window, kAllowAtOnce);
        CallerApproval approval({20s}, prompt.asker(), [] { return 1'700'000'000.0; });
        HeldRequest request(approval, false, {"/usr/bin/chromium", "chromium"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000)) << language.code;
        const QString text = prompt.dialog()->text();
        EXPECT_TRUE(text.contains(QStringLiteral("chromium"))) << language.code << " " << text.toStdString();
        // A remaining %1 would mean the program's name was never put into that translation.
        EXPECT_FALSE(text.contains(QStringLiteral("%1"))) << language.code;
        EXPECT_TRUE(text.contains(QStringLiteral("Figma"))) << language.code;
        QTest::mouseClick(prompt.deny_button(), Qt::LeftButton);
        EXPECT_EQ(request.allowed(), std::optional<bool>(false)) << language.code;
    }
}

}  // namespace
}  // namespace ostrevan
