// The editor page in a real browser: headless Chromium opens the page that
// the manager uploaded to a fake ComfyUI, whose "/" stands in for the editor,
// and the page's status box tells how loading went.

#include "manager/workflows/edit_in_comfyui.h"

#include "manager/app/process.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace ostrevan {
namespace {

using test::FakeComfyUI;
using test::FakeReply;

// Looks on the PATH for either name, in this order, and returns an empty string when neither is
// found.
QString chromium_program() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty()) return found;
    }
    return {};
}

// The page's DOM once its scripts ran; virtual time lets its timers run at
// once while network fetches still complete.
ProcessResult dump_dom(const QString& program, const QString& url, const QString& profile_dir) {
    ProcessOptions options;
    options.program = program;
    // Each caller passes its own profile directory, since Chromium locks a profile while it is in
    // use. The virtual budget of 60000 ms is larger than the page's default editor wait of 25000
    // ms, so even a page that gives up has shown its error before the DOM is dumped.
    options.arguments = {QStringLiteral("--headless"),
                         QStringLiteral("--no-sandbox"),
                         QStringLiteral("--disable-background-networking"),
                         QStringLiteral("--disable-component-update"),
                         QStringLiteral("--disable-crash-reporter"),
                         QStringLiteral("--disable-extensions"),
                         QStringLiteral("--disable-gpu"),
                         QStringLiteral("--disable-dev-shm-usage"),
                         QStringLiteral("--no-first-run"),
                         QStringLiteral("--user-data-dir=") + profile_dir,
                         QStringLiteral("--virtual-time-budget=60000"),
                         QStringLiteral("--dump-dom"),
                         url};
    options.merge_stderr = false;  // its log lines are no part of the DOM
    // This limit counts real time, unlike the virtual budget above, and ends a browser that hangs.
    options.timeout = std::chrono::minutes(4);
    return run_process(options);
}

// Turns the entities of dumped text back into characters. The ampersand has to come last:
// "&amp;lt;" stands for the text "&lt;", and replacing "&amp;" first would let a later step turn
// it into "<".
QString html_text(QString text) {
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&nbsp;"), QString(QChar(0xA0)));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

// The class is empty when the box has no class attribute.
struct StatusBox {
    QString css_class;
    QString text;
};

// Finds the box only if id is its first attribute and it holds plain text without child elements;
// otherwise the result is empty. Attributes after the id are captured apart from the text, so `
// class="ok"` yields "ok".
std::optional<StatusBox> status_box(const QString& dom) {
    static const QRegularExpression re(QStringLiteral("<div id=\"status\"([^>]*)>([^<]*)</div>"));
    const auto match = re.match(dom);
    if (!match.hasMatch()) return std::nullopt;
    static const QRegularExpression class_re(QStringLiteral("class=\"([^\"]*)\""));
    const auto cls = class_re.match(match.captured(1));
    return StatusBox{cls.hasMatch() ? cls.captured(1) : QString(), html_text(match.captured(2))};
}

// A missing title gives an empty string, which the caller's comparison with a non-empty title then
// reports.
QString title_text(const QString& dom) {
    static const QRegularExpression re(QStringLiteral("<title>([^<]*)</title>"));
    const auto match = re.match(dom);
    return match.hasMatch() ? html_text(match.captured(1)) : QString();
}

FakeReply editor_page(const std::string& script) {
    FakeReply reply;
    reply.content_type = "text/html; charset=utf-8";
    reply.body =
        "<!doctype html><html><head><title>ComfyUI</title></head><body><script>\n"
        "var STORE = \"/api/userdata/\" + encodeURIComponent(\"ostrevan/loaded.json\") + "
        "\"?overwrite=true\";\n" +
        script + "\n</script></body></html>";
    return reply;
}

// One browser run: the fields down to `loaded` are input and expectation, the last three are
// filled or used while it runs. Every case owns its fake ComfyUI, so a file stored by one editor
// cannot satisfy another case. Holding it by unique_ptr keeps the case movable into the vector.
struct BrowserCase {
    const char* what;
    QString name;
    Json workflow;
    std::optional<FakeReply> editor;  // none: the fake's own editor page
    EditInComfyUITimings timings;
    QString status_class;
    QString status_text;
    std::optional<Json> loaded;  // what the editor must have been given

    std::unique_ptr<FakeComfyUI> fake = std::make_unique<FakeComfyUI>();
    ComfyEditResult prepared;
    ProcessResult browser;
};

TEST(EditInComfyUIBrowser, EditorPageLoadsTheWorkflowIntoTheEditor) {
    test::TestHome home;
    const QString chromium = chromium_program();
    ASSERT_FALSE(chromium.isEmpty()) << "chromium is installed by scripts/install-deps.sh";

    // The name carries tags, quotes, an ampersand and a closing script tag, so it has to survive
    // the title, the script literal and the status box unchanged.
    const QString tricky = QStringLiteral("Flow \"<b>one</b>\" & </script> 'x'");
    const Json graph = test::J(
        R"({"last_node_id": 1, "nodes": [{"id": 1, "type": "KSampler", "title": "Ünï"}], "links": []})");
    const Json api_prompt = test::J(R"({"3": {"class_type": "KSampler", "inputs": {"seed": 5}}})");

    std::vector<BrowserCase> cases;
    {
        BrowserCase c{"graph form through loadGraphData", tricky, graph};
        c.status_class = "ok";
        c.status_text = QStringLiteral("Loaded \"%1\" into local ComfyUI.").arg(tricky);
        c.loaded = graph;
        cases.push_back(std::move(c));
    }
    {
        // The graph loader rejects on purpose, so the status can become "ok" only if the page
        // unwraps `prompt` and calls loadApiJson. That loader also stores the name it received.
        BrowserCase c{"API form inside `prompt` through loadApiJson", QStringLiteral("API <flow>"),
                      Json{{"prompt", api_prompt}}};
        c.editor = editor_page(R"(
window.app = {
  graph: { clear: function () {} },
  loadGraphData: function () { return Promise.reject(new Error("graph loader used")); },
  loadApiJson: function (workflow, name) {
    return fetch(STORE, { method: "POST", body: JSON.stringify({ workflow: workflow, name: name }) });
  }
};)");
        c.status_class = "ok";
        c.status_text = QStringLiteral("Loaded \"API <flow>\" into local ComfyUI.");
        c.loaded = Json{{"workflow", api_prompt}, {"name", "API <flow>"}};
        cases.push_back(std::move(c));
    }
    {
        // The loader's rejection must reach the status box word for word. `loaded` stays unset, so
        // the test also expects that nothing was stored.
        BrowserCase c{"a failing loader shows its error", QStringLiteral("Failing"), graph};
        c.editor = editor_page(R"(
window.app = {
  graph: { clear: function () {} },
  loadGraphData: function () { return Promise.reject(new Error("Graph rejected by the editor")); }
};)");
        c.status_class = "error";
        c.status_text = QStringLiteral("Graph rejected by the editor");
        cases.push_back(std::move(c));
    }
    {
        // The app object exists but has no load function, so the page keeps waiting. The limit
        // drops to 1000 ms, far inside the browser's virtual budget.
        BrowserCase c{"an editor that never gets ready", QStringLiteral("Never"), graph};
        c.editor = editor_page("window.app = { graph: {} };");
        c.timings.editor_wait_limit = std::chrono::milliseconds(1000);
        c.status_class = "error";
        c.status_text = QStringLiteral("Timed out waiting for the ComfyUI editor to initialize.");
        cases.push_back(std::move(c));
    }

    // All pages are prepared before the first thread starts. A failing ASSERT returns from the
    // test, and leaving with a joinable std::thread would terminate the program.
    for (BrowserCase& c : cases) {
        if (c.editor) c.fake->set_reply(test::kRouteIndex, *c.editor);
        c.fake->start();
        c.prepared = prepare_workflow_edit_in_comfy(c.fake->url(), c.name, "flow id", c.workflow, c.timings);
        ASSERT_TRUE(c.prepared.ok) << c.what << ": " << c.prepared.warning.toStdString();
        ASSERT_TRUE(comfyui_page_url_allowed(c.prepared.page_url)) << c.prepared.page_url.toStdString();
    }
    // The browsers run side by side: each takes a while to start.
    std::vector<std::thread> browsers;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element, and the vector no longer grows, so the references stay valid.
        browsers.emplace_back([&, i] {
            cases[i].browser = dump_dom(chromium, cases[i].prepared.page_url,
                                        home.file(QStringLiteral("profile-%1").arg(i)));
        });
    }
    // Joining comes before any check, both to have the results complete and because the ASSERTs
    // below may return early.
    for (std::thread& t : browsers) t.join();

    for (const BrowserCase& c : cases) {
        ASSERT_TRUE(c.browser.ok()) << c.what << ": exit " << c.browser.exit_code << " "
                                    << c.browser.error.toStdString();
        const std::optional<StatusBox> box = status_box(c.browser.output);
        ASSERT_TRUE(box) << c.what << ":\n" << c.browser.output.toStdString();
        EXPECT_EQ(box->css_class, c.status_class) << c.what;
        EXPECT_EQ(box->text, c.status_text) << c.what;
        EXPECT_EQ(title_text(c.browser.output), QStringLiteral("Ostrevan Edit: ") + c.name) << c.what;
        const auto loaded = c.fake->userdata_file(test::kEditorLoadedPath);
        // JSON is compared as parsed values, so key order and spacing in the editor's upload do
        // not matter.
        if (c.loaded) {
            ASSERT_TRUE(loaded) << c.what;
            EXPECT_EQ(parse_json(*loaded), std::optional<Json>(*c.loaded)) << c.what;
        } else {
            EXPECT_FALSE(loaded) << c.what;
        }
    }
}

}  // namespace
}  // namespace ostrevan
