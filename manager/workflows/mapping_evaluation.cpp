// The mapping editor model's live evaluation: what the editor shows after
// each change, and the check after Save.

#include "manager/workflows/mapping_editor_model.h"

#include "manager/workflows/mapping_editor_helpers.h"
#include "manager/workflows/workflow_meta.h"

#include <algorithm>
#include <string_view>

namespace ostrevan {

namespace {

// Turns the editor's current controls into the texts, hints and Save decision the dialog shows.
// evaluate gathers its facts from the controls, the parsed workflow and the setup bits into one
// Derived, and the helpers above it work from that record without reading the control struct
// themselves. Warnings and missing requirements come first, because the blocking problem, the
// coverage and the readiness are built on them. The model status must be written before the
// download button and the field hints, since it fills the catalog matches and the text they reuse.
// Nothing is kept between calls, so a result depends on the controls, the model's fields, the
// catalog and the setup bits read for that call.
QString role_name(std::string_view role) {
    // The length goes along because a string_view need not end in a null character.
    return QString::fromLatin1(role.data(), static_cast<qsizetype>(role.size()));
}

// "<title>.<input> [<key>]", "<key>.<input>", the key, or "none".
QString param_target_text(const Json& target) {
    // A selector left on "None" leads here: its target is not an object, and callers rely on the
    // word "none" instead of testing first.
    if (!target.is_object()) return QStringLiteral("none");
    const QString key = json_field_text(target, "node_key");
    const QString input = json_field_text(target, "input_name");
    const QString title = json_field_text(target, "node_title");
    // The three-argument arg() fills its places in one pass, so a title such as "Mix %2" is kept
    // as it is. Title "Sampler", input "seed" and key "3" give "Sampler.seed [3]"; without the
    // title the next line gives "3.seed".
    if (!title.isEmpty() && !input.isEmpty()) return QStringLiteral("%1.%2 [%3]").arg(title, input, key);
    if (!key.isEmpty() && !input.isEmpty()) return QStringLiteral("%1.%2").arg(key, input);
    return key.isEmpty() ? QStringLiteral("none") : key;
}

// Same fallback order as for parameters but without an input name: title "Load Image" with key
// "12" reads "Load Image [12]", a missing title leaves "12", and a missing key leaves "none"
// whatever the title is.
QString image_target_text(const Json& target) {
    if (!target.is_object()) return QStringLiteral("none");
    const QString key = json_field_text(target, "node_key");
    const QString title = json_field_text(target, "node_title");
    if (!title.isEmpty() && !key.isEmpty()) return QStringLiteral("%1 [%2]").arg(title, key);
    return key.isEmpty() ? QStringLiteral("none") : key;
}

// What one evaluation derives from the controls, each value once.
struct Derived {
    QStringList expected, optional;
    Json prompt, seed, model, width, height;
    // Owners and mode are held after owner_of and mode_of, so the rules below compare them with
    // the MAPPING_ constants directly.
    QString prompt_owner, seed_owner, model_owner;
    QString mode;
    // These follow the selector values being non-empty, not whether width and height became target
    // objects.
    bool width_chosen = false, height_chosen = false;
    QStringList set_roles;  // role names in form order
    // Grows together with set_roles, one "role → target" text for each role name.
    QStringList set_role_texts;
    Json outputs;  // selected output entries
    // One role for each entry of outputs, in the same order, including "auto" where the entry says
    // so.
    QStringList output_roles;
    int video_checked = 0, video_total = 0;
    int controls_checked = 0, controls_total = 0;
    // The number of image inputs the parser found, not the number mapped; set_roles tells how many
    // roles are filled.
    int image_inputs = 0;
    bool has_outputs = false;
    // Points into the model's parameter index and owns nothing. It is null without a selected
    // model, so each reader tests it first.
    const Json* model_param = nullptr;
    QString policy_mode;

    // Compares the whole string, so a bit must be spelled exactly as the setup lists hold it, for
    // example "image roles" with a space.
    bool expects(const char* bit) const { return expected.contains(QLatin1String(bit)); }
    // Workflow-owned resolution counts as done with no targets, because then there is nothing to
    // patch. In the other modes both sides are needed; width alone is not enough.
    bool res_done() const {
        return mode == QLatin1String(MAPPING_MODE_WORKFLOW) || (width_chosen && height_chosen);
    }
    // Resolution has no owner selector, so its owner follows from the mode: workflow-owned gives
    // "workflow", while patch and legacy modes both give "houdini".
    QString res_owner() const {
        return QString::fromLatin1(mode == QLatin1String(MAPPING_MODE_WORKFLOW) ? MAPPING_OWNER_WORKFLOW
                                                                                : MAPPING_OWNER_HOST);
    }
};

// Trims each option and drops blank ones, so that a default value trimmed the same way can be
// compared with contains(). A list holding only blanks comes back empty.
QStringList model_options(const Json& param) {
    QStringList out;
    for (const Json& option : mapping_detail::list_of(param, "options")) {
        if (const QString text = json_to_text(&option).trimmed(); !text.isEmpty()) out << text;
    }
    return out;
}

// Collects conditions that are worth a look but do not block by themselves. They do keep the
// coverage from being called solid and turn the readiness from "ready" to "warnings".
QStringList live_warnings(const Derived& d) {
    QStringList w;
    if (d.prompt_owner == QLatin1String(MAPPING_OWNER_WORKFLOW) && !d.prompt.is_object()) {
        w << QStringLiteral("prompt is workflow-owned but not explicitly mapped");
    }
    if (d.seed_owner == QLatin1String(MAPPING_OWNER_WORKFLOW) && !d.seed.is_object()) {
        w << QStringLiteral("seed is workflow-owned but not explicitly mapped");
    }
    if (d.model_owner == QLatin1String(MAPPING_OWNER_WORKFLOW) && !d.model.is_object()) {
        w << QStringLiteral("model is workflow-owned but not explicitly mapped");
    }
    if (d.model_param) {
        const QStringList options = model_options(*d.model_param);
        const QString def = json_field_text(*d.model_param, "default_value").trimmed();
        // Tests the list as the engine gave it, before blanks are dropped. With no options there
        // is nothing to compare the default with, so just one of the two model warnings can
        // appear.
        if (mapping_detail::list_of(*d.model_param, "options").empty()) {
            w << QStringLiteral(
                "active engine did not provide live model options for the selected model target");
        } else if (!def.isEmpty() && !options.contains(def)) {
            w << QStringLiteral("workflow model is not available on the active engine");
        }
    }
    // Fires when either side is missing, but not under a locked policy, where the user cannot
    // change the selectors. With both sides empty this remains a warning; with one side chosen,
    // missing_requirements also reports it and Save is blocked.
    if (d.mode == QLatin1String(MAPPING_MODE_PATCH) && !(d.width_chosen && d.height_chosen) &&
        !mapping_detail::is_locked_mode(d.policy_mode)) {
        w << QStringLiteral("resolution patch mode is active without both width and height targets");
    }
    if (d.image_inputs > 0 && d.set_roles.isEmpty())
        w << QStringLiteral("no workflow image inputs are mapped");
    return w;
}

// Names what must be filled before saving. Apart from the resolution pair, an entry needs its bit
// in the expected list, so an optional field left empty adds nothing here.
QStringList missing_requirements(const Derived& d) {
    QStringList m;
    if (d.expects("prompt") && !d.prompt.is_object()) m << QStringLiteral("prompt target");
    if (d.expects("seed") && !d.seed.is_object()) m << QStringLiteral("seed target");
    if (d.expects("model") && !d.model.is_object()) m << QStringLiteral("model target");
    // Other roles do not satisfy this: with "style" and "depth" mapped but no "primary", the
    // primary image is still missing.
    if (d.expects("image roles") && !d.set_roles.contains(QLatin1String("primary")))
        m << QStringLiteral("primary image");
    if (d.expects("video inputs") && d.video_checked == 0) m << QStringLiteral("video input");
    if (d.expects("outputs") && d.outputs.empty()) m << QStringLiteral("outputs");
    // The inequality is true when exactly one side is chosen. Half a resolution cannot be patched,
    // whereas none at all is left to the warning, and this holds whether or not resolution is
    // expected.
    if (d.mode == QLatin1String(MAPPING_MODE_PATCH) && d.width_chosen != d.height_chosen) {
        m << QStringLiteral("resolution width+height");
    }
    return m;
}

// Returns the first problem found, so the order decides which message the user sees. The missing
// list goes first because it names several gaps at once; the later checks catch what the expected
// bits do not cover.
QString blocking_problem(const Derived& d, const QStringList& missing, const QString& hero,
                         bool hero_selected) {
    if (!missing.isEmpty())
        return QStringLiteral("Missing required mapping: %1.").arg(missing.join(QStringLiteral(", ")));
    // Applies even when the prompt is not expected: an owner of "houdini" promises that the DCC
    // writes the value, which needs a target. Setting the owner to "workflow" lifts this check,
    // and the seed and model checks below work alike.
    if (d.prompt_owner == QLatin1String(MAPPING_OWNER_HOST) && !d.prompt.is_object()) {
        return QStringLiteral("Prompt ownership is set to DCC Override, but no prompt target is mapped.");
    }
    if (d.seed_owner == QLatin1String(MAPPING_OWNER_HOST) && !d.seed.is_object()) {
        return QStringLiteral("Seed ownership is set to DCC Override, but no seed target is mapped.");
    }
    if (d.model_owner == QLatin1String(MAPPING_OWNER_HOST) && !d.model.is_object()) {
        return QStringLiteral("Model ownership is set to DCC Override, but no model target is mapped.");
    }
    // Tests what the workflow offers rather than what it is expected to have, so a workflow
    // without any outputs passes here while one with outputs needs at least one selected.
    if (d.has_outputs && d.outputs.empty())
        return QStringLiteral("Select at least one output so the DCC knows what to collect.");
    // An empty hero means the automatic choice and needs no matching entry. A named hero must be
    // among the selected outputs, or its result would not be collected.
    if (!hero.isEmpty() && !hero_selected)
        return QStringLiteral("The selected hero output must also be enabled in Outputs.");
    return {};
}

// Shared by prompt and seed. A mapped target is confirmed whether or not it is expected; without
// one, an unexpected field gets its optional text and an expected one gets a warning worded for
// its owner.
MappingHint owned_target_hint(const Json& target, const QString& owner, bool expected, const char* name,
                              const char* optional_text, const char* missing_host,
                              const char* missing_workflow) {
    if (target.is_object()) {
        // The kind is "ok" when the DCC drives the value and "info" when the workflow keeps it,
        // since in that case the mapping is a record and not something to patch.
        return {owner == QLatin1String(MAPPING_OWNER_HOST) ? QStringLiteral("ok") : QStringLiteral("info"),
                QStringLiteral("%1 target confirmed: %2. Owner: %3.")
                    .arg(QString::fromLatin1(name), param_target_text(target), owner)};
    }
    if (!expected) return {QStringLiteral("info"), QString::fromUtf8(optional_text)};
    return {QStringLiteral("warn"),
            QString::fromUtf8(owner == QLatin1String(MAPPING_OWNER_HOST) ? missing_host : missing_workflow)};
}

// 1-3: the preview line, the ownership line and the mapped targets.
void describe_mapping(MappingEvaluation& e, const Derived& d, const QString& hero_text,
                      const QString& engine_label) {
    // The mode is tested before the targets, so leftover width and height values do not change the
    // text in workflow-owned or legacy mode. In patch mode "partial mapped" covers one side chosen
    // as well as none.
    const QString res_preview =
        d.mode == QLatin1String(MAPPING_MODE_WORKFLOW) ? QStringLiteral("workflow-owned")
        : d.mode == QLatin1String(MAPPING_MODE_LEGACY) ? QStringLiteral("legacy auto patch")
        : (d.width_chosen && d.height_chosen)          ? QStringLiteral("mapped width+height")
                                                       : QStringLiteral("partial mapped");
    const QString none = QStringLiteral("none");
    // One pass over the pattern: titles may hold "%" followed by digits.
    e.preview =
        QStringLiteral(
            "Preview: images [%1] • videos [%2] • outputs [%3: %4] • hero [%5] • exposed params [%6] • "
            "resolution [%7] • ownership [%8]")
            .arg(d.set_roles.isEmpty() ? none : d.set_roles.join(QStringLiteral(", ")),
                 QString::number(d.video_checked), QString::number(d.outputs.size()),
                 d.output_roles.isEmpty() ? none : d.output_roles.join(QStringLiteral(", ")), hero_text,
                 QString::number(d.controls_checked), res_preview,
                 QStringLiteral("prompt=%1, seed=%2, model=%3, res=%4")
                     .arg(d.prompt_owner, d.seed_owner, d.model_owner, d.res_owner()));
    e.ownership = QStringLiteral("Source of truth: prompt=%1  |  seed=%2  |  model=%3  |  res=%4")
                      .arg(d.prompt_owner, d.seed_owner, d.model_owner, d.res_owner());

    const QString bar = QStringLiteral("  |  ");
    // These three pieces are present even when unmapped, then reading "none", while the later
    // pieces appear when they apply.
    QStringList pieces{QStringLiteral("prompt → ") + param_target_text(d.prompt),
                       QStringLiteral("seed → ") + param_target_text(d.seed),
                       QStringLiteral("model → ") + param_target_text(d.model)};
    if (d.model_param) {
        const auto n = mapping_detail::list_of(*d.model_param, "options").size();
        // The number is filled in by a separate call, which is harmless because its digits cannot
        // hold a place marker. The engine label goes in with the last call, so its text is not
        // scanned again.
        pieces << QStringLiteral("engine models → %1 %2 on %3")
                      .arg(n)
                      .arg(n == 1 ? QStringLiteral("option") : QStringLiteral("options"), engine_label);
    }
    if (d.mode == QLatin1String(MAPPING_MODE_PATCH)) {
        pieces
            << QStringLiteral("res → %1 / %2").arg(param_target_text(d.width), param_target_text(d.height));
    }
    if (!d.set_role_texts.isEmpty())
        pieces << QStringLiteral("images: ") + d.set_role_texts.join(QStringLiteral("; "));
    e.targets = QStringLiteral("Mapped targets: ") + pieces.join(bar);
}

// 4: what the model target's status line says; `matches` receives the
// catalog's matches of the target's default model.
MappingHint model_status(const Derived& d, const MappingEditorInputs& inputs,
                         const MappingModelCatalog& catalog, Json& matches) {
    if (!d.model_param) return {QStringLiteral("info"), QStringLiteral("Model target: none selected yet.")};
    const Json& param = *d.model_param;
    const QString def = json_field_text(param, "default_value").trimmed();
    const QStringList options = model_options(param);
    const QString label = _param_label(param);
    // Either catalog function may be unset, and calling an empty std::function throws, hence the
    // test. Without a default model there is nothing to look up and matches keeps the empty array
    // it came with.
    if (!def.isEmpty() && catalog.find_matches) {
        Json found = catalog.find_matches(def);
        // A result that is not an array is dropped, so later code can treat matches as a list.
        if (found.is_array()) matches = std::move(found);
    }
    const QString hint = catalog.describe && !matches.empty() ? catalog.describe(matches) : QString();
    const QString suffix = hint.isEmpty() ? QString() : QStringLiteral(" ") + hint;
    // Looks at the first match alone, which is the best one. The emptiness test must stay in front
    // of front().
    const bool api_only =
        !matches.empty() && mapping_detail::lowered(json_field_text(matches.front(), "availability")) ==
                                QLatin1String("api_only");
    const QString& engine = inputs.engine_label;
    const QString& url = inputs.engine_url;
    // Has to come before the next test, which would also accept this case. A hosted model is not
    // expected among the local options, so their absence is information and not a warning.
    if (options.isEmpty() && !def.isEmpty() && api_only) {
        return {
            QStringLiteral("info"),
            QStringLiteral("Model target \"%1\" uses \"%2\". %3 did not expose local model options at %4.")
                    .arg(label, def, engine, url) +
                suffix};
    }
    if (options.isEmpty() && !def.isEmpty()) {
        return {
            QStringLiteral("warn"),
            QStringLiteral("Model target \"%1\" uses \"%2\", but %3 did not expose live model options at %4.")
                    .arg(label, def, engine, url) +
                suffix};
    }
    // Only targets without a default model get this far with no options, so the text names no
    // model. It needs no suffix either, because the catalog was not asked.
    if (options.isEmpty()) {
        return {
            QStringLiteral("warn"),
            QStringLiteral("Model target \"%1\" is mapped, but %2 did not expose live model options at %3.")
                .arg(label, engine, url)};
    }
    // Options exist but the workflow names no model, so availability cannot be judged and the
    // count is shown instead. Three usable options read "has 3 engine option(s)".
    if (def.isEmpty()) {
        return {QStringLiteral("info"),
                QStringLiteral("Model target \"%1\" has %2 engine option(s) available on %3.")
                    .arg(label, QString::number(options.size()), engine)};
    }
    // An exact, case-sensitive comparison of trimmed texts: "Base.ckpt" does not match
    // "base.ckpt".
    if (options.contains(def)) {
        return {QStringLiteral("ok"),
                QStringLiteral("Model \"%1\" is available on %2 for target \"%3\".").arg(def, engine, label) +
                    suffix};
    }
    return {QStringLiteral("warn"),
            QStringLiteral("Model \"%1\" is not currently available on %2 for target \"%3\".")
                    .arg(def, engine, label) +
                suffix};
}

// 4: the download button, from the first catalog match.
void describe_download(MappingEvaluation& e) {
    // Relies on model_status having filled the matches. With none, an empty object stands in for
    // the first match, so both field lookups below find nothing and the state ends as "missing".
    const Json first_match = e.model_matches.empty() ? Json::object() : e.model_matches.front();
    // A URL is tested before the availability, so a match that has one offers the download even if
    // it is also marked as API-only.
    if (const QString url = json_field_text(first_match, "url").trimmed(); !url.isEmpty()) {
        e.download_state = QStringLiteral("download");
        e.download_tooltip = url;
        e.download_url = url;
    } else if (mapping_detail::lowered(json_field_text(first_match, "availability")) ==
               QLatin1String("api_only")) {
        e.download_state = QStringLiteral("api");
        e.download_tooltip =
            QStringLiteral("This model is hosted/API-only and is not expected as a local ComfyUI download.");
    } else {
        e.download_state = QStringLiteral("missing");
        e.download_tooltip =
            QStringLiteral("No downloadable catalog match available for the currently selected model.");
    }
}

// 5: how much of what the workflow expects is mapped.
QString coverage_text(const Derived& d, int outputs_total, const QStringList& warnings) {
    int core_total = 0;
    int core_done = 0;
    // Counts a bit in both totals only if it is expected. With prompt and seed expected and just
    // the prompt mapped, this gives "core 1/2"; a mapped but unexpected model changes neither
    // number.
    const auto core = [&](const char* bit, bool done) {
        if (!d.expects(bit)) return;
        ++core_total;
        if (done) ++core_done;
    };
    core("prompt", d.prompt.is_object());
    core("seed", d.seed.is_object());
    core("model", d.model.is_object());
    core("resolution", d.res_done());
    const int roles_done = static_cast<int>(d.set_roles.size());
    // Keeps the total at one or more, so an expected role on a workflow without image inputs reads
    // "0/1" and not "0/0".
    const int roles_total = std::max(1, d.image_inputs);
    const int outputs_done = static_cast<int>(d.outputs.size());
    int explicit_roles = 0;
    for (const QString& role : d.output_roles) {
        if (!role.isEmpty() && role != QLatin1String("auto")) ++explicit_roles;
    }
    // Two zero core counts are equal, so a workflow that expects nothing is solid as long as no
    // warning stands. A single warning lowers it, even with every expected part mapped.
    const bool solid = core_done == core_total && (!d.expects("outputs") || outputs_done > 0) &&
                       (!d.expects("image roles") || roles_done > 0) &&
                       (!d.expects("video inputs") || d.video_checked > 0) && warnings.isEmpty();
    // Workflow-owned resolution counts as core work done when it is expected, so this can read
    // "partial" before any selector is filled.
    const bool partial = core_done > 0 || roles_done > 0 || outputs_done > 0 || d.video_checked > 0;
    QStringList parts{QStringLiteral("Coverage: ") + (solid     ? QStringLiteral("solid")
                                                      : partial ? QStringLiteral("partial")
                                                                : QStringLiteral("minimal"))};
    if (core_total > 0) parts << QStringLiteral("core %1/%2").arg(core_done).arg(core_total);
    if (d.expects("image roles"))
        parts << QStringLiteral("image roles %1/%2").arg(roles_done).arg(roles_total);
    if (d.expects("video inputs"))
        parts << QStringLiteral("video %1/%2").arg(d.video_checked).arg(d.video_total);
    if (d.expects("outputs")) parts << QStringLiteral("outputs %1/%2").arg(outputs_done).arg(outputs_total);
    if (explicit_roles > 0) parts << QStringLiteral("explicit roles %1").arg(explicit_roles);
    if (d.controls_total > 0)
        parts << QStringLiteral("controls %1/%2").arg(d.controls_checked).arg(d.controls_total);
    if (!d.optional.isEmpty()) {
        // Sorts a copy because the derived values are read-only here; the readiness text shows the
        // same bits in their original order.
        QStringList sorted = d.optional;
        std::sort(sorted.begin(), sorted.end());
        parts << QStringLiteral("optional ") + sorted.join(QStringLiteral(", "));
    }
    return parts.join(QStringLiteral("  |  "));
}

// 6: the hint under each field.
void describe_fields(MappingEvaluation& e, const Derived& d, bool has_video_inputs) {
    e.prompt_hint = owned_target_hint(
        d.prompt, d.prompt_owner, d.expects("prompt"), "Prompt",
        "Prompt mapping is optional for this workflow.",
        "Prompt target missing. Pick the upstream text field that actually drives image generation.",
        "No explicit prompt target selected yet. Map the real upstream prompt field before saving.");
    e.seed_hint = owned_target_hint(
        d.seed, d.seed_owner, d.expects("seed"), "Seed", "Seed mapping is optional for this workflow.",
        "Seed target missing. Pick the workflow field that controls randomness.",
        "No explicit seed target selected yet. Map it if this workflow should sync seeds with the DCC.");
    // Reuses the status line, so model_status must have run before. The optional text replaces it
    // only for a model that is neither expected nor mapped.
    e.model_hint = (!d.expects("model") && !d.model.is_object())
                       ? MappingHint{QStringLiteral("info"),
                                     QStringLiteral("Model mapping is optional for this workflow.")}
                       : e.model_status;
    if (d.image_inputs > 0) {
        e.images_hint =
            d.set_roles.isEmpty()
                ? MappingHint{QStringLiteral("warn"),
                              QStringLiteral(
                                  "No workflow image roles are mapped yet. Start with Primary Image, then "
                                  "add reference/style/AOV roles if this workflow needs them.")}
                : MappingHint{d.set_roles.contains(QLatin1String("primary")) ? QStringLiteral("ok")
                                                                             : QStringLiteral("info"),
                              QStringLiteral("Image roles confirmed: %1.")
                                  .arg(d.set_roles.join(QStringLiteral(", ")))};
    } else {
        e.images_hint = {QStringLiteral("info"),
                         QStringLiteral("This workflow has no image loader nodes to map.")};
    }
    if (has_video_inputs) {
        e.video_hint =
            d.video_checked > 0
                ? MappingHint{QStringLiteral("ok"),
                              QStringLiteral("Video inputs confirmed: %1 selected.").arg(d.video_checked)}
                : MappingHint{QStringLiteral("warn"),
                              QStringLiteral("No video inputs selected yet. Check the video nodes "
                                             "the DCC should drive for this workflow.")};
    } else {
        e.video_hint = {QStringLiteral("info"), QStringLiteral("This workflow has no video inputs to map.")};
    }
    // Comes before the mode test, so an untouched optional resolution gets this text in every
    // mode. Choosing either side passes control to the branches below.
    if (!d.expects("resolution") && d.optional.contains(QLatin1String("resolution")) && !d.width_chosen &&
        !d.height_chosen) {
        e.resolution_hint = {QStringLiteral("info"),
                             QStringLiteral("Resolution mapping is optional here. This workflow already "
                                            "carries its own policy/lock behavior.")};
    } else if (d.mode == QLatin1String(MAPPING_MODE_WORKFLOW)) {
        e.resolution_hint = {QStringLiteral("info"),
                             QStringLiteral("Resolution is workflow-owned here. The DCC will not patch "
                                            "width or height for this workflow.")};
    } else if (d.width_chosen && d.height_chosen) {
        // Both sides are tested before either one: width alone fails here and reaches the
        // incomplete warning, while no side at all falls through to the last branch.
        e.resolution_hint = {QStringLiteral("ok"),
                             QStringLiteral("Resolution targets confirmed: %1 / %2.")
                                 .arg(param_target_text(d.width), param_target_text(d.height))};
    } else if (d.width_chosen || d.height_chosen) {
        e.resolution_hint = {QStringLiteral("warn"),
                             QStringLiteral("Resolution mapping is incomplete. Select both width and "
                                            "height targets, or switch to Workflow-owned.")};
    } else {
        e.resolution_hint = {QStringLiteral("warn"),
                             QStringLiteral("Resolution targets are not mapped yet. Select both width "
                                            "and height, or switch to Workflow-owned.")};
    }
    e.outputs_hint =
        d.outputs.empty()
            ? MappingHint{QStringLiteral("warn"),
                          QStringLiteral("No outputs selected yet. Choose at least one output "
                                         "so the DCC knows what to collect.")}
            : MappingHint{QStringLiteral("ok"), QStringLiteral("Outputs confirmed: %1 selected • roles: %2.")
                                                    .arg(d.outputs.size())
                                                    .arg(d.output_roles.join(QStringLiteral(", ")))};
}

// 7-8: the warnings line, the readiness and whether Save is allowed.
void describe_readiness(MappingEvaluation& e, const Derived& d) {
    // Filled even when saving is blocked, because the blocked readiness text below does not repeat
    // the warnings.
    if (!e.warnings.isEmpty()) {
        e.warnings_text = QStringLiteral("Review before save:");
        for (const QString& w : e.warnings) e.warnings_text += QStringLiteral("\n• ") + w;
    }

    QStringList lines;
    const QString optional_line =
        d.optional.isEmpty() ? QString()
                             : QStringLiteral("• Optional: ") + d.optional.join(QStringLiteral(", "));
    // A blocking problem outranks warnings, and the first branch that applies sets the state.
    if (!e.blocking.isEmpty()) {
        e.readiness_state = QStringLiteral("blocked");
        lines << QStringLiteral("Blocked before save:");
        // Any missing entry also makes the blocking text, so it is listed once here rather than
        // shown in both forms. The other branch holds the problems with owners, outputs or the
        // hero.
        if (!e.missing.isEmpty()) {
            lines << QStringLiteral("• Missing: ") + e.missing.join(QStringLiteral(", "))
                  << QStringLiteral("• Next: finish the mapped fields above, then Save.");
        } else {
            lines << QStringLiteral("• ") + e.blocking;
        }
        if (!d.expected.isEmpty())
            lines << QStringLiteral("• Required: ") + d.expected.join(QStringLiteral(", "));
        // The one place that turns Save off; the other branches rely on the default of true. A
        // ready mapping also leaves the tooltip empty.
        e.save_enabled = false;
        e.save_tooltip = e.blocking;
    } else if (!e.warnings.isEmpty()) {
        e.readiness_state = QStringLiteral("warnings");
        lines << QStringLiteral("Ready to save, but review these warnings:");
        for (const QString& w : e.warnings) lines << QStringLiteral("• ") + w;
        e.save_tooltip = QStringLiteral("Save is allowed, but review the warnings above.");
    } else {
        e.readiness_state = QStringLiteral("ready");
        lines << QStringLiteral("Ready to save. The current mapping is complete enough for DCCs to use.");
    }
    if (!optional_line.isEmpty()) lines << optional_line;
    e.readiness_text = lines.join(QLatin1Char('\n'));
}

}  // namespace

MappingEvaluation MappingEditorModel::evaluate(const MappingControls& c) const {
    MappingEvaluation e;
    Derived d;
    d.expected = _workflow_expected_setup_bits(inputs_.workflow_path, inputs_.workflow_info);
    d.optional = _workflow_optional_setup_bits(inputs_.workflow_path, inputs_.workflow_info);
    e.expected_bits = d.expected;
    e.optional_bits = d.optional;

    d.prompt = param_target(c.prompt, true);
    d.seed = param_target(c.seed);
    d.model = param_target(c.model);
    d.width = param_target(c.width);
    d.height = param_target(c.height);
    d.prompt_owner = mapping_detail::owner_of(c.prompt_owner);
    d.seed_owner = mapping_detail::owner_of(c.seed_owner);
    d.model_owner = mapping_detail::owner_of(c.model_owner);
    d.mode = mapping_detail::mode_of(c.resolution_mode);
    d.width_chosen = !c.width.isEmpty();
    d.height_chosen = !c.height.isEmpty();
    // The index ties the two arrays together: slot i of the controls holds the node for role i, so
    // reordering the roles would move every saved choice to another role.
    for (std::size_t i = 0; i < MAPPING_IMAGE_ROLES.size(); ++i) {
        if (c.image_roles[i].isEmpty()) continue;
        const QString role = role_name(MAPPING_IMAGE_ROLES[i]);
        d.set_roles << role;
        d.set_role_texts << QStringLiteral("%1 → %2").arg(
            role, image_target_text(_image_target(c.image_roles[i], image_inputs_)));
    }
    d.outputs = selected_outputs(c);
    bool hero_selected = false;
    // Goes through the selected entries, not all outputs of the workflow, which is what makes an
    // unchecked hero count as not selected.
    for (const Json& entry : d.outputs) {
        d.output_roles << json_field_text(entry, "role");
        if (json_field_text(entry, "node_key") == c.hero_output) hero_selected = true;
    }
    d.video_total = static_cast<int>(video_items_.size());
    for (std::size_t i = 0; i < video_items_.size(); ++i) {
        // The size test lets a shorter list of checks count as unchecked instead of reading past
        // its end. A checked item without a value is not counted, so it cannot satisfy an expected
        // video input.
        if (i < c.video_checked.size() && c.video_checked[i] && !video_items_[i].value.isEmpty())
            ++d.video_checked;
    }
    d.controls_total = static_cast<int>(control_items_.size());
    for (std::size_t i = 0; i < control_items_.size(); ++i) {
        if (i < c.control_checked.size() && c.control_checked[i] && !control_items_[i].value.isEmpty())
            ++d.controls_checked;
    }
    // Image inputs and outputs are counted from the parser's result, so these facts do not change
    // with the selections.
    d.image_inputs = static_cast<int>(mapping_detail::list_of(inputs_.parsed, "image_inputs").size());
    d.has_outputs = !mapping_detail::list_of(inputs_.parsed, "outputs").empty();
    d.model_param = c.model.isEmpty() ? nullptr : index_.find(c.model);
    d.policy_mode = mapping_detail::lowered(json_field_text(policy_, "mode"));

    const QStringList warnings = live_warnings(d);
    const QStringList missing = missing_requirements(d);
    // Takes the missing list as input, so it cannot be worked out before the line above.
    const QString blocking = blocking_problem(d, missing, c.hero_output.trimmed(), hero_selected);
    e.warnings = warnings;
    e.missing = missing;
    e.blocking = blocking;

    // Shows "auto" for no choice, then the node's title, and falls back to the key when the record
    // is not found or has no title.
    QString hero_text = QStringLiteral("auto");
    if (!c.hero_output.isEmpty()) {
        const Json* hero = mapping_detail::record_by_key(outputs_, c.hero_output.trimmed());
        const QString title = hero ? json_field_text(*hero, "node_title") : QString();
        hero_text = title.isEmpty() ? c.hero_output : title;
    }
    describe_mapping(e, d, hero_text, inputs_.engine_label);
    // Must precede the next call and describe_fields: it fills the matches behind the download
    // button and the status that the model hint copies.
    e.model_status = model_status(d, inputs_, catalog_, e.model_matches);
    describe_download(e);
    e.coverage = coverage_text(d, static_cast<int>(output_items_.size()), warnings);
    describe_fields(e, d, !mapping_detail::list_of(inputs_.parsed, "video_inputs").empty());
    describe_readiness(e, d);
    return e;
}

QString MappingEditorModel::validate_before_save(const MappingControls& controls) const {
    // Runs the full evaluation, including the reading of the setup bits, so the check after Save
    // applies the same rules as the button and sees manifest or workflow edits made since the last
    // change.
    return evaluate(controls).blocking;
}

}  // namespace ostrevan
