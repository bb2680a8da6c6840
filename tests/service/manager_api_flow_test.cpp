// The Figma plug-in's whole round trip through the manager: session,
// workflow list, upload, prompt, history and the finished image, against a
// ComfyUI that keeps its guard against web pages on (as it runs with the
// launcher's default arguments).
#include "tests/service/manager_api_fixture.h"

namespace ostrevan {
namespace {

using test::HeaderList;
using test::raw_exchange;
using test::RawReply;
using test::request_text;

// One test walks the plug-in's steps in order, each feeding the next: the session's token goes
// into every later request, the listed workflow's prompt becomes the queued body, and the id that
// comes back keys the history lookup. Steps therefore can't be reordered or run alone, and ASSERT
// stops the chain where a later step would lack its input. Replies show what the plug-in sees,
// while the fake ComfyUI's recorded requests show what the manager passed on.
constexpr char kWorkflow[] = R"({
  "1": {"class_type": "GeminiImage", "_meta": {"title": "Gemini"},
        "inputs": {"prompt": "a cat", "seed": 7, "resolution": "1K", "images": ["2", 0]}},
  "2": {"class_type": "LoadImage", "_meta": {"title": "Input"}, "inputs": {"image": "a.png"}},
  "3": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["1", 0]}}
})";

class FigmaFlow : public test::ManagerApi {
protected:
    // What the plug-in's frame sends with every request.
    HeaderList plugin_headers(const std::string& token = {}) const {
        // Host must stay first, because the direct request to ComfyUI overwrites entry 0. The port
        // is read at call time and restart() may change it, so build these headers after the last
        // restart.
        HeaderList headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                              {"Origin", "null"},
                              {"Sec-Fetch-Site", "cross-site"},
                              {"Sec-Fetch-Mode", "cors"}};
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        return headers;
    }
};

TEST_F(FigmaFlow, GeneratesAnImageThroughTheProxy) {
    comfy.set_origin_guard(true);
    // The file's base name matches the id "cat" saved in the state below. save_state() loads the
    // stored state before changing it, so the URL and API key from SetUp survive.
    home.write(QStringLiteral(".ostrevan/workflows/workflows/cat.json"), kWorkflow);
    save_state([](ServiceState& state) {
        state.workflows = Json::array({Json{{"id", "cat"}, {"name", "Cat"}}});
    });

    // The guard is real: the plug-in's own headers sent straight to ComfyUI are refused.
    {
        HeaderList direct = plugin_headers();
        direct[0].second = "127.0.0.1:" + std::to_string(comfy.port());
        // raw_exchange() reads until the server closes; on a connection kept alive it would sit
        // out its ten-second wait.
        direct.emplace_back("Connection", "close");
        EXPECT_EQ(raw_exchange(comfy.port(), request_text("GET", "/history/x", direct)).status, 403);
    }

    // 1. Session: the plug-in's frame is sandboxed, so the user is asked
    // first and allows it.
    std::atomic<int> asked{0};
    // The test's own thread is blocked in raw_exchange() while the question is answered, so the
    // callback runs on another thread and the counter is atomic.
    restart([&asked](ManagerApiOptions& options) {
        options.ask_user = [&asked](std::shared_ptr<ApprovalQuestion> question) {
            ++asked;
            question->answer(ApprovalAnswer::Allow);
        };
    });
    const RawReply session =
        raw_exchange(port, request_text("GET", "/ostrevan/figma/session", plugin_headers()));
    ASSERT_EQ(session.status, 200) << session.body;
    // Taken from the sandboxed session on purpose: the fixture's token() sends no Origin, so it
    // would get a token without the user being asked.
    const std::string token = session.json()["token"];
    EXPECT_EQ(session.json()["comfyui_url"], u8(comfy.url() + "/"));
    EXPECT_EQ(asked.load(), 1);

    // 2. Workflows.
    const RawReply workflows =
        raw_exchange(port, request_text("GET", "/ostrevan/figma/workflows", plugin_headers(token)));
    ASSERT_EQ(workflows.status, 200);
    const Json list = workflows.json()["workflows"];
    ASSERT_EQ(list.size(), 1u) << workflows.body;
    EXPECT_EQ(list[0]["id"], "cat");

    // 3. Upload, as the plug-in's form.
    const std::string boundary = "----figmaBoundary7";
    // Each delimiter is "--" plus the boundary, so six dashes here against four in the
    // Content-Type header. The CR LF before a delimiter belongs to it, which is why the expected
    // file ends at FRAME. The non-ASCII byte and the line breaks inside the file would expose a
    // proxy that alters the body.
    const std::string form = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"frame.png\"\r\n"
                             "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\nFRAME\r\n--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"overwrite\"\r\n\r\ntrue\r\n--" +
                             boundary + "--\r\n";
    HeaderList upload_headers = plugin_headers(token);
    upload_headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    // request_text() adds no length of its own, so every request with a body must state it.
    upload_headers.emplace_back("Content-Length", std::to_string(form.size()));
    const RawReply upload =
        raw_exchange(port, request_text("POST", "/ostrevan/figma/upload/image", upload_headers, form));
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(upload.json()["name"], "frame.png");
    const auto uploads = comfy.requests_to(test::kRouteUploadImage);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(uploads[0].param("overwrite"), "true");
    EXPECT_EQ(uploads[0].files.at("image").second, "\x89PNG\r\n\x1a\nFRAME");
    // No plug-in header carries this key; the manager adds it from the state saved in SetUp.
    EXPECT_EQ(uploads[0].header("X-API-Key"), "sk-secret");
    EXPECT_EQ(uploads[0].header("Origin"), "");

    // 4. Prompt.
    Json prompt = list[0]["prompt"];
    const std::string prompt_body = dump_json(Json{{"prompt", prompt}, {"client_id", "figma"}}, kJsonCompact);
    HeaderList prompt_headers = plugin_headers(token);
    prompt_headers.emplace_back("Content-Type", "application/json");
    prompt_headers.emplace_back("Content-Length", std::to_string(prompt_body.size()));
    const RawReply queued =
        raw_exchange(port, request_text("POST", "/ostrevan/figma/prompt", prompt_headers, prompt_body));
    ASSERT_EQ(queued.status, 200) << queued.body;
    const std::string prompt_id = queued.json()["prompt_id"];
    ASSERT_EQ(comfy.prompt_ids(), std::vector<std::string>{prompt_id});
    // The plug-in sent only prompt and client_id, so extra_data is the manager's addition, and the
    // exact comparison allows nothing else in it.
    EXPECT_EQ(parse_json(comfy.requests_to(test::kRoutePrompt).front().body).value()["extra_data"],
              (Json{{"api_key_comfy_org", "sk-secret"}}));

    // 5. History, then the finished image.
    const Json output_image = {{"filename", "cat_00001_.png"}, {"subfolder", ""}, {"type", "output"}};
    Json entry = Json::object();
    // Node "3" is the SaveImage node of kWorkflow. The result is planted by hand, under the id
    // just queued.
    entry["outputs"]["3"]["images"] = Json::array({output_image});
    comfy.set_history(prompt_id, entry);
    comfy.set_view_file("cat_00001_.png", "FINISHED-PNG");
    const RawReply history = raw_exchange(
        port, request_text("GET", "/ostrevan/figma/history/" + prompt_id, plugin_headers(token)));
    ASSERT_EQ(history.status, 200);
    const Json image = history.json()[prompt_id]["outputs"]["3"]["images"][0];
    EXPECT_EQ(image["filename"], "cat_00001_.png");
    const RawReply view = raw_exchange(
        port, request_text("GET", "/ostrevan/figma/view?filename=cat_00001_.png&subfolder=&type=output",
                           plugin_headers(token)));
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(view.body, "FINISHED-PNG");
    EXPECT_EQ(view.header("content-type"), "image/png");
    // Without these headers a browser would keep the image from the plug-in's frame, even with
    // status 200.
    test::ManagerApi::expect_cors(view);
}

}  // namespace
}  // namespace ostrevan
