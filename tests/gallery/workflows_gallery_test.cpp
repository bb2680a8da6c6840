// The Workflows page in the gallery: a product-local card, hosted cards and
// user cards in their three mapping states, after a real listing of files made here, in both
// themes (build/gallery/workflows_page_<theme>.png).
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/themes.h"
#include "manager/app/translations.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "manager/workflows/workflow_meta.h"
#include "tests/gallery/fit_checks.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"
#include "tests/workflows/ui/workflows_tab_test_face.h"

#include <QApplication>
#include <QDir>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using Face = WorkflowsTabTestFace;

using test::J;

constexpr const char* kManifest = R"({
  "workflows": [
    {"id": "product_shot", "name": "Product Shot Relight", "category": "Image", "version": 3,
     "description": "Relights a product photo with a studio backdrop and soft shadows.",
     "runtime": {"kind": "hosted_api"}},
    {"id": "video_upscale", "name": "Video Upscale 4x", "category": "Video", "version": "2",
     "description": "Upscales a clip to four times its size on the hosted service.",
     "runtime": {"kind": "hosted_api"}}
  ],
  "local_workflows": [
    {"id": "LOCAL_flux_fill", "name": "Flux Fill", "category": "Image", "version": 1,
     "description": "Fills a masked region on this machine's ComfyUI.",
     "models": [{"dest": "checkpoints", "filename": "flux_fill.safetensors",
                 "url": "https://models.example.test/flux_fill.safetensors"}],
     "custom_nodes": ["https://git.example.test/FillNodes.git"]}
  ]
})";

class WorkflowsGallery : public test::HomeTest {
protected:
    // The manifest's cards, the user folder "mine" linked, ComfyUI away.
    void link_user_folder() {
        AppContext ctx = home.context();
        ctx.bridge_dir = home.file("bridge");
        AppContext::install(ctx);
        detail::reset_install_dir_state();
        home.write("bridge/workflows/manifest.json", kManifest);
        ASSERT_TRUE(
            save_config(J(QStringLiteral(R"({"port": %1, "comfyui_path": "%2", "local_workflows_dir": "%3"})")
                              .arg(test::closed_port())
                              .arg(home.file("no_comfy"), home.file("mine"))
                              .toStdString())));
    }

    // The page alone in a window's root, as the app styles it, listed with
    // `count` cards; null when the listing does not come.
    static WorkflowsTab* listed_page(QWidget& root, std::size_t count) {
        root.setObjectName(QStringLiteral("app_root"));
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* page = new WorkflowsTab(nullptr);
        layout->addWidget(page);
        const bool listed = QTest::qWaitFor(
            [&] { return page->_active_signals.isEmpty() && Face(page).cards().size() == count; }, 30000);
        return listed ? page : nullptr;
    }
};

TEST_F(WorkflowsGallery, WorkflowsPageWithLocalHostedAndUserCards) {
    link_user_folder();
    const QByteArray api = test::fixture_bytes("workflow_api.json");
    home.write("mine/portrait_cleanup.json", api);
    home.write("mine/sketch_to_render.json", api);
    home.write("mine/style_transfer.json", api);
    Json ready = J(
        R"({"prompt": {"node_key": "6", "input_name": "text"}, "seed": {"node_key": "3", "input_name": "seed"},
        "outputs": [{"node_key": "9", "role": "primary"}], "ownership": {"prompt": "houdini", "seed": "houdini"},
        "resolution": {"mode": "patch_node_inputs", "targets": []}, "workflow_version": 2,
        "display_name": "Portrait Cleanup"})");
    ASSERT_TRUE(_save_workflow_mapping(home.file("mine/portrait_cleanup.json"), ready).status.ok);
    Json blocked = J(R"({"prompt": {"node_key": "6", "input_name": "text"},
        "outputs": [{"node_key": "9", "role": "beauty"}, {"node_key": "77"}]})");
    ASSERT_TRUE(_save_workflow_mapping(home.file("mine/style_transfer.json"), blocked).status.ok);

    test::for_each_theme([&](const test::ThemeShots& t) {
        auto root = std::make_unique<QWidget>();
        WorkflowsTab* page = listed_page(*root, 6);
        ASSERT_NE(page, nullptr);
        Face(page).user_section()->header()->click();
        Face(page).cloud_section()->header()->click();
        root->resize(860, 1500);
        t.shot(root.get(), QStringLiteral("workflows_page"), 0.98);
        // Listed again: the new cards in the old ones' place, sections as they were.
        QSignalSpy listed(page, &WorkflowsTab::workflows_listed);
        page->_load_workflows();
        ASSERT_TRUE(listed.wait(30000));
        // The listing is reported in the turn that builds its last cards;
        // the window lays them out in its next pass, before it paints.
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->settled(); }, 30000));
        QCoreApplication::processEvents();
        t.shot(root.get(), QStringLiteral("workflows_page_relisted"), 0.98);
    });
}

// A narrow page in English and German with the longest texts its cards
// take: a file name without a blank, a long display name, and a missing-node
// line naming long node types as ComfyUI sent them (with markup in one).
TEST_F(WorkflowsGallery, ANarrowPageHoldsLongNamesAndAMissingNodeLine) {
    link_user_folder();
    const QByteArray api = test::fixture_bytes("workflow_api.json");
    const QString long_file = QStringLiteral(
        "mine/portrait_cleanup_for_the_autumn_catalogue_with_soft_window_light_v2026_final_final.json");
    home.write(long_file, api);
    home.write("mine/sketch_to_render.json", api);
    Json named = J(R"({"prompt": {"node_key": "6", "input_name": "text"},
        "outputs": [{"node_key": "9", "role": "primary"}],
        "display_name": "Porträtretusche für den Herbstkatalog mit weichem Fensterlicht und Hautglättung"})");
    ASSERT_TRUE(_save_workflow_mapping(home.file(long_file), named).status.ok);
    const QString missing = QStringLiteral(
        "Missing 3 node(s): ComfyUI_AdvancedControlNetApplyWithTimestepKeyframesAndLatentKeyframes, "
        "<b>ImpactWildcardEncodeWithRegionalPromptsAndSegmentationDetailer</b>, "
        "VideoHelperSuite_LoadVideoFromPathWithFrameSkippingAndAudio");
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        init_language(QString::fromLatin1(language));
        test::for_each_theme([&](const test::ThemeShots& t) {
            auto root = std::make_unique<QWidget>();
            WorkflowsTab* page = listed_page(*root, 5);
            ASSERT_NE(page, nullptr);
            Face(page).user_section()->header()->click();
            ASSERT_TRUE(Face(page).cards()[3].set_status);
            Face(page).cards()[3].set_status(QStringLiteral("warn"), missing);
            const QSize size(640, 1100);
            root->resize(size);
            root->setAttribute(Qt::WA_DontShowOnScreen);
            root->show();
            ASSERT_TRUE(QTest::qWaitFor([&] { return page->settled(); }, 30000));
            for (int i = 0; i < 8; ++i) QApplication::processEvents();
            t.shot(root.get(),
                   QStringLiteral("workflows_page_long_names_%1").arg(QString::fromLatin1(language)), 0.98);
            EXPECT_EQ(test::misfit_report(root.get()), "");
            EXPECT_EQ(root->size(), size);
            // The node types came from ComfyUI: shown as sent, markup and all.
            WorkflowCard* card = Face(page).cards()[3].workflow_card;
            ASSERT_NE(card, nullptr);
            EXPECT_EQ(card->status_lbl->text(), missing);
            EXPECT_EQ(card->status_lbl->textFormat(), Qt::PlainText);
        });
    }
    init_language(QStringLiteral("en"));
}

}  // namespace
}  // namespace ostrevan
