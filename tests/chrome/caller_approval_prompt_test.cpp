#include "manager/shell/ui/caller_approval_prompt.h"

#include "manager/app/translations.h"
#include "tests/support/test_home.h"

#include <QAbstractButton>
#include <QMessageBox>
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

const QString kQuestion =
    QStringLiteral("A Figma plug-in or a web page asks to use ComfyUI through Ostrevan Manager. Allow it?");
const QString kKeyNote = QStringLiteral("It would use your ComfyUI API key.");

// A request held on a worker, as the manager API holds one.
class HeldRequest {
public:
    HeldRequest(CallerApproval& approval, bool mentions_key)
        : thread_([this, &approval, mentions_key] {
              allowed_ = approval.admit(mentions_key, stopping_);
              done_ = true;
          }) {}
    ~HeldRequest() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The answer, once the request has one.
    std::optional<bool> allowed() {
        if (!QTest::qWaitFor([this] { return done_.load(); }, 15000)) return std::nullopt;
        return allowed_.load();
    }

private:
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> allowed_{false};
    std::thread thread_;
};

struct LanguageReset {
    ~LanguageReset() { init_language(QStringLiteral("en")); }
};

TEST(CallerApprovalPrompt, TheWindowComesForwardAndTheAnswerReachesTheHeldRequest) {
    enum class Act { Allow, Deny, Close, Escape };
    struct Case {
        const char* what;
        Act act;
        bool mentions_key;
        bool allowed;
    };
    const Case cases[] = {
        {"allow", Act::Allow, true, true},
        {"deny", Act::Deny, false, false},
        {"close the dialog", Act::Close, true, false},
        {"escape", Act::Escape, false, false},
    };
    for (const Case& c : cases) {
        QWidget window;
        window.showMinimized();
        window.hide();  // closed to the tray
        CallerApprovalPrompt prompt(&window);
        CallerApproval approval({20s}, prompt.asker(), [] { return 1'700'000'000.0; });
        HeldRequest request(approval, c.mentions_key);
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() && prompt.dialog()->isVisible(); }, 15000))
            << c.what;

        EXPECT_TRUE(window.isVisible()) << c.what;
        EXPECT_FALSE(window.windowState() & Qt::WindowMinimized) << c.what;
        QMessageBox* box = prompt.dialog();
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), c.mentions_key ? kQuestion + QStringLiteral("\n\n") + kKeyNote : kQuestion)
            << c.what;
        EXPECT_EQ(prompt.allow_button()->text(), QStringLiteral("Allow"));
        EXPECT_EQ(prompt.deny_button()->text(), QStringLiteral("Deny"));
        EXPECT_EQ(box->defaultButton(), prompt.deny_button()) << "a stray Enter must not allow";

        switch (c.act) {
            case Act::Allow:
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
        EXPECT_EQ(prompt.dialog(), nullptr) << c.what;
    }
}

TEST(CallerApprovalPrompt, AQuestionNobodyAnswersGoesWithItsRequest) {
    QWidget window;
    CallerApprovalPrompt prompt(&window);
    CallerApproval approval({300ms}, prompt.asker(), [] { return 1'700'000'000.0; });
    {
        HeldRequest request(approval, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000));
        EXPECT_EQ(request.allowed(), std::optional<bool>(false));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() == nullptr; }, 15000));
    // The next caller gets a new question.
    HeldRequest next(approval, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.dialog() != nullptr; }, 15000));
}

TEST(CallerApprovalPrompt, TheQuestionSpeaksTheUsersLanguage) {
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
    QTest::mouseClick(prompt.deny_button(), Qt::LeftButton);
    EXPECT_EQ(request.allowed(), std::optional<bool>(false));
}

}  // namespace
}  // namespace ostrevan
