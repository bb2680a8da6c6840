// The heuristics over real ComfyUI graphs, converted by the workflow parser
// with the captured node definitions (the editor's usual path). Expected
// values were worked out by hand from the matching rules, not taken from a run.

#include "manager/workflows/workflow_parser.h"
#include "manager/workflows/workflow_targets.h"

#include "tests/support/test_home.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

const Json& node_definitions() {
    static const Json defs = read_json_file(test::fixture_path("object_info.json")).value_or(Json());
    return defs;
}

struct Expected {
    const char* file;
    QStringList prompt_candidates;  // the prompt search over the converted prompt
    QString prompt, seed, model, width, height;
    QStringList models;  // every model candidate, in order
    QString primary_image;
    QStringList outputs;
    QString hero;
    QStringList exposed;
};

QStringList fixture_values_of(const std::vector<Json>& params) {
    QStringList out;
    for (const Json& p : params) out << mapping_param_value(p);
    return out;
}

TEST(WorkflowTargetFixtures, SuggestionsOnRealGraphs) {
    const QStringList save_images{"106", "107", "108", "109", "110", "121", "132", "149", "165"};
    const Expected cases[] = {
        {"default_graph.json",
         {"6:text", "7:text"},
         "6:text",
         "3:seed",
         "4:ckpt_name",
         "5:width",
         "5:height",
         {"4:ckpt_name"},
         "",
         {"9"},
         "9",
         {"3:steps", "3:cfg", "3:sampler_name", "3:scheduler", "3:denoise"}},
        // The CLIP loader comes before the checkpoint, and its three choices
        // are model candidates by the "loader" type token.
        {"ltxv_i2v_bypassed_guide.json",
         {"6:text", "7:text"},
         "6:text",
         "72:noise_seed",
         "38:clip_name",
         "81:width",
         "81:height",
         {"38:clip_name", "38:type", "38:device", "44:ckpt_name"},
         "78",
         {"41"},
         "41",
         {"41:lossless", "41:method", "71:steps", "71:stretch", "72:add_noise", "72:cfg", "73:sampler_name",
          "78:image"}},
        // Ten width and height candidates: neither is chosen. The two titled
        // text nodes that feed the file names are prompt candidates too.
        {"large_reroutes_groups_primitive.json",
         {"12:text", "13:text", "112:text", "113:text"},
         "12:text",
         "23:seed",
         "10:ckpt_name",
         "",
         "",
         {"10:ckpt_name", "21:model_name", "22:vae_name", "37:model_name", "101:lora_name", "102:lora_name",
          "103:lora_name"},
         "98",
         save_images,
         "106",
         {"23:steps", "23:cfg", "23:sampler_name", "23:scheduler", "23:denoise", "46:steps", "46:cfg",
          "46:sampler_name"}},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.file);
        QString error;
        const std::optional<Json> parsed =
            parse_workflow(test::fixture_path(c.file), node_definitions(), &error);
        ASSERT_TRUE(parsed.has_value()) << error.toStdString();

        QStringList found;
        for (const Json& t : _manager_find_prompt_targets((*parsed)["prompt"]))
            found << mapping_param_value(t);
        EXPECT_EQ(found, c.prompt_candidates);
        EXPECT_EQ(fixture_values_of(_collect_param_items(*parsed).model), c.models);

        const MappingSuggestion s = suggest_mapping_targets(*parsed);
        EXPECT_EQ(s.prompt, c.prompt);
        EXPECT_EQ(s.seed, c.seed);
        EXPECT_EQ(s.model, c.model);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        ASSERT_EQ(s.image_roles.size(), 8u);
        EXPECT_EQ(s.image_roles[0].second, c.primary_image);
        for (std::size_t i = 1; i < s.image_roles.size(); ++i) EXPECT_EQ(s.image_roles[i].second, QString());
        EXPECT_TRUE(s.video_inputs.isEmpty());
        EXPECT_EQ(s.outputs, c.outputs);
        for (const auto& [key, role] : s.output_roles)
            EXPECT_EQ(role, QStringLiteral("aux")) << key.toStdString();
        EXPECT_EQ(s.hero_output, c.hero);
        EXPECT_EQ(s.exposed_params, c.exposed);
    }
}

TEST(WorkflowTargetFixtures, VideoWorkflowInApiForm) {
    QString error;
    const std::optional<Json> parsed =
        parse_workflow(test::fixture_path("liveportrait_vhs_api.json"), Json(), &error);
    ASSERT_TRUE(parsed.has_value()) << error.toStdString();
    const MappingSuggestion s = suggest_mapping_targets(*parsed);
    EXPECT_TRUE(s.prompt.isEmpty());  // no prompt entry input anywhere
    EXPECT_EQ(s.image_roles[0].second, QStringLiteral("4"));
    EXPECT_EQ(s.video_inputs, (QStringList{"8"}));
    EXPECT_EQ(json_string(_video_target("8", (*parsed)["video_inputs"]), "node_type"),
              QStringLiteral("LoadVideo"));
}

}  // namespace
}  // namespace ostrevan
