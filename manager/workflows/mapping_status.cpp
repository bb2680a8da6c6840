/*
 * Checks a workflow's saved mapping sidecar against the workflow as it is now, and turns the
 * result into a status, a tool tip, a callout and a ready flag. read_facts gathers sidecar,
 * identity values, problems and notes into one MappingFacts, from which the text helpers work
 * without reading files again. status_for and callout_for test in the same order: no sidecar,
 * changed structure, problems, then ready. Problems come from parsing the workflow again and
 * looking up mapped targets in that parse, with the server's node definitions when it supplies
 * them. The single-text functions gather facts on each call, while workflow_mapping_report derives
 * everything from one reading.
 */
#include "manager/workflows/mapping_status.h"

#include "manager/app/config.h"
#include "manager/app/settings.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_source.h"
#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"

#include <QSet>

#include <array>

namespace ostrevan {

namespace {

// Joins the parts of the summary and details lines; the parts themselves use commas for their
// inner lists.
const QString kSep = QStringLiteral(" \u2022 ");
const QString kEllipsis = QStringLiteral("\u2026");

// Callers take an empty result as "not set", so a value of blanks counts the same as an absent
// one.
QString trimmed_text_of(const Json& object, std::string_view key) {
    return json_field_text(object, key).trimmed();
}

// A value of another type is treated like a missing one, which lets callers test a single pointer.
// The pointer refers into `object`, so it must not outlive it.
const Json* object_at(const Json& object, std::string_view key) {
    const Json* value = json_find(object, key);
    return value && value->is_object() ? value : nullptr;
}

// Same contract as object_at, for lists: null for a missing key or a value that is no array,
// otherwise a pointer into `object`.
const Json* array_at(const Json& object, std::string_view key) {
    const Json* value = json_find(object, key);
    return value && value->is_array() ? value : nullptr;
}

bool holds_object(const Json& object, std::string_view key) {
    return object_at(object, key) != nullptr;
}

// Both a value that is no object and an object without keys mean that no setup was saved.
bool sidecar_empty(const Json& sidecar) {
    return !sidecar.is_object() || sidecar.empty();
}

// The list under the first of `keys` that holds one.
const Json* first_array(const Json& object, std::initializer_list<std::string_view> keys) {
    // An empty array still counts as found and ends the search, so a later key is not consulted in
    // its place.
    for (std::string_view key : keys) {
        if (const Json* list = array_at(object, key)) return list;
    }
    return nullptr;
}

// Takes null so that the result of array_at or first_array can be passed straight in. Entries that
// are not objects are left out of the count.
int count_objects(const Json* list) {
    if (!list) return 0;
    int n = 0;
    for (const Json& item : *list) n += item.is_object() ? 1 : 0;
    return n;
}

// The image roles other than `reference`, in checking order.
constexpr std::array<std::string_view, 7> kImageRoles = {"primary", "style",      "alpha",  "depth",
                                                         "normal",  "background", "objects"};

// The names are lower case, and the lookup is exact, so a role has to be lower-cased before it is
// tested against this set.
const QSet<QString>& valid_output_roles() {
    static const QSet<QString> roles = {
        QStringLiteral("aux"),     QStringLiteral("alpha"),   QStringLiteral("depth"),
        QStringLiteral("video"),   QStringLiteral("normal"),  QStringLiteral("objects"),
        QStringLiteral("preview"), QStringLiteral("primary"), QStringLiteral("background")};
    return roles;
}

// Distinct non-empty output roles (trimmed, lower-cased) in order.
QStringList output_roles(const Json& sidecar) {
    QStringList roles;
    if (const Json* outputs = array_at(sidecar, "outputs")) {
        for (const Json& item : *outputs) {
            if (!item.is_object()) continue;
            const QString role = trimmed_text_of(item, "role").toLower();
            if (!role.isEmpty() && !roles.contains(role)) roles << role;
        }
    }
    return roles;
}

// Returns the owner in lower case, which lets callers compare it with plain literals such as
// "houdini". Empty means no ownership object or no owner for the field.
QString owner_of(const Json& sidecar, std::string_view field) {
    const Json* ownership = object_at(sidecar, "ownership");
    return ownership ? trimmed_text_of(*ownership, field).toLower() : QString();
}

// Unlike owners and roles, the mode keeps its case, so the comparisons in the summary match only
// the exact spelling.
QString resolution_mode(const Json& sidecar) {
    const Json* resolution = object_at(sidecar, "resolution");
    return resolution ? trimmed_text_of(*resolution, "mode") : QString();
}

// Stored identity values; a `workflow_identity` that is no object is absent.
QString identity_value(const Json& sidecar, std::string_view key) {
    const Json* identity = object_at(sidecar, "workflow_identity");
    return identity ? trimmed_text_of(*identity, key) : QString();
}

// A workflow that cannot be read gives false, the same answer as one in the other format.
bool is_graph_form(const QString& workflow_path) {
    const std::optional<Json> workflow = read_workflow_json(workflow_path);
    return workflow && is_workflow_format(*workflow);
}

// What every text of one workflow rests on, read once.
struct MappingFacts {
    QString path;
    Json sidecar = Json::object();
    bool has_sidecar = false;
    bool changed = false;              // the rule with the hash fallback
    bool fingerprint_changed = false;  // fingerprints only
    // Filled only when there is a sidecar; an empty list therefore means "no problems" only
    // together with has_sidecar.
    QStringList problems;
    QString summary;
    QString details;
    // Worked out once for all texts of the workflow.
    QString current_hash;
    // Like current_hash, stays empty without a sidecar, as there is no stored value to compare it
    // with.
    QString current_fingerprint;
    // What the workflow needs set up; it is listed as missing when no sidecar exists, and decides
    // whether a mapping without a prompt is a problem.
    QStringList expected_bits;
    QStringList setup_notes;
    QString format_note;
};

// Reports a difference only when both values are known. A sidecar without a fingerprint, or a
// workflow for which none could be worked out, is not called changed on that ground.
bool fingerprints_differ(const QString& current, const Json& sidecar) {
    const QString stored = identity_value(sidecar, "graph_fingerprint");
    return !stored.isEmpty() && !current.isEmpty() && current != stored;
}

// Builds one line from the mapping's details, a note on changed structure and the first problems.
// It is empty when none of these applies, and callers then leave the line out.
QString details_for(const MappingFacts& facts) {
    QStringList parts;
    if (!facts.details.isEmpty()) parts << facts.details;
    if (facts.has_sidecar && facts.fingerprint_changed)
        parts << QStringLiteral("Workflow changed structurally");
    if (!facts.problems.isEmpty()) {
        // At most three problems are named: with five, the text is "Issues: a, b, c, …".
        QString issues = QStringLiteral("Issues: ") + facts.problems.mid(0, 3).join(QStringLiteral(", "));
        if (facts.problems.size() > 3) issues += QStringLiteral(", \u2026");
        parts << issues;
    }
    return parts.join(kSep);
}

// Gathers the facts in dependency order: the sidecar first, then the notes that apply without one,
// then the comparisons that need one. Definitions that are null or empty are allowed and make the
// problem check parse without them.
MappingFacts read_facts(const QString& workflow_path, const Json& node_definitions) {
    MappingFacts facts;
    facts.path = workflow_path;
    facts.sidecar = _load_workflow_mapping_sidecar(workflow_path);
    facts.has_sidecar = !sidecar_empty(facts.sidecar);
    facts.expected_bits = _workflow_expected_setup_bits(workflow_path);
    facts.setup_notes = _workflow_setup_notes(workflow_path);
    facts.format_note = _workflow_format_note(workflow_path);
    // Without a sidecar there is nothing to compare or validate, so the costlier parse is skipped.
    // The expected bits and notes are already set because the setup callout needs them.
    if (!facts.has_sidecar) return facts;
    facts.current_hash = _workflow_graph_hash(workflow_path);
    facts.current_fingerprint = _workflow_graph_fingerprint(workflow_path);
    // The stored pair is passed before the current pair; both pairs are hash first, then
    // fingerprint.
    facts.changed = workflow_changed_structurally(identity_value(facts.sidecar, "graph_hash"),
                                                  identity_value(facts.sidecar, "graph_fingerprint"),
                                                  facts.current_hash, facts.current_fingerprint);
    facts.fingerprint_changed = fingerprints_differ(facts.current_fingerprint, facts.sidecar);
    facts.problems = _workflow_mapping_problems(workflow_path, facts.sidecar, node_definitions);
    // A prompt the workflow expects but the mapping leaves out blocks it like
    // a missing target, so the badge, the callout and the buttons agree.
    const QString no_prompt = QStringLiteral("prompt target missing");
    if (facts.expected_bits.contains(QStringLiteral("prompt")) && !holds_object(facts.sidecar, "prompt") &&
        !facts.problems.contains(no_prompt)) {
        // Put in front so that it survives the cuts made later, such as three issues in the
        // details or four labels in the callout. The test above keeps it from being listed twice.
        facts.problems.prepend(no_prompt);
    }
    facts.summary = _workflow_mapping_summary(facts.sidecar);
    facts.details = _workflow_mapping_details(facts.sidecar);
    return facts;
}

// The facts with the definitions of the configured ComfyUI, fetched for this call.
MappingFacts live_facts(const QString& workflow_path) {
    // The sidecar is looked at first because fetching the definitions means asking the server, and
    // read_facts returns before using them when there is no mapping.
    if (sidecar_empty(_load_workflow_mapping_sidecar(workflow_path)))
        return read_facts(workflow_path, Json());
    return read_facts(workflow_path, fetch_mapping_node_definitions().value_or(Json()));
}

// The order of the tests decides the text: a changed structure hides the problems, since they may
// all follow from the change. Only a mapping that passes all three tests gets "ok"; the summary in
// brackets is left out when empty.
MappingStatus status_for(const MappingFacts& facts) {
    if (!facts.has_sidecar) return {QStringLiteral("warn"), QStringLiteral("Setup required")};
    if (facts.changed) {
        QString text = QStringLiteral("Needs review");
        if (!facts.summary.isEmpty()) text += QStringLiteral(" (") + facts.summary + QLatin1Char(')');
        return {QStringLiteral("warn"), text};
    }
    if (!facts.problems.isEmpty()) {
        QString text = QStringLiteral("Still blocked \u2014 mapping needs attention");
        if (!facts.summary.isEmpty()) text += QStringLiteral(" [") + facts.summary + QLatin1Char(']');
        return {QStringLiteral("warn"), text};
    }
    QString text = QStringLiteral("Ready");
    if (!facts.summary.isEmpty()) text += QStringLiteral(" (") + facts.summary + QLatin1Char(')');
    return {QStringLiteral("ok"), text};
}

// A plain comparison: an empty current value against a stored one reads "changed", whereas
// fingerprints_differ takes an empty value as unknown.
QString match_text(const QString& stored, const QString& current) {
    return stored == current ? QStringLiteral("match") : QStringLiteral("changed");
}

QString tooltip_paths(const QString& workflow_path) {
    return QStringLiteral("Workflow: ") + workflow_path + QStringLiteral("\nSidecar: ") +
           _workflow_mapping_sidecar_path(workflow_path);
}

// The tool tip's lines after the two paths.
QString tooltip_details_for(const MappingFacts& facts) {
    // The remaining lines describe a saved mapping, so a workflow without one gets this single
    // line.
    if (!facts.has_sidecar) return QStringLiteral("Status: no DCC setup saved yet");
    QStringList lines;
    if (!facts.summary.isEmpty()) lines << QStringLiteral("Summary: ") + facts.summary;
    if (const QString details = details_for(facts); !details.isEmpty())
        lines << QStringLiteral("Details: ") + details;
    if (const QString stored = identity_value(facts.sidecar, "graph_hash"); !stored.isEmpty()) {
        // This line reports the file hash on its own. The status goes by facts.changed, which
        // weighs hash and fingerprint together, so the two need not say the same.
        lines << QStringLiteral("Exact file hash: ") + match_text(stored, facts.current_hash);
    }
    if (const QString stored = identity_value(facts.sidecar, "graph_fingerprint"); !stored.isEmpty()) {
        lines << QStringLiteral("Semantic fingerprint: ") + match_text(stored, facts.current_fingerprint);
    }
    QStringList owners;
    // Lists only fields with an owner. A seed owned by "houdini" and nothing else set gives
    // "Ownership: seed=houdini".
    for (std::string_view field : {"prompt", "seed", "model", "resolution"}) {
        const QString owner = owner_of(facts.sidecar, field);
        if (!owner.isEmpty())
            owners << QString::fromLatin1(field.data(), static_cast<qsizetype>(field.size())) + '=' + owner;
    }
    if (!owners.isEmpty()) lines << QStringLiteral("Ownership: ") + owners.join(QStringLiteral(", "));
    if (facts.problems.isEmpty()) {
        lines << QStringLiteral("Problems: none");
    } else {
        lines << QStringLiteral("Problems:");
        // Eight problems are written out and the rest counted: eleven give eight lines and then "-
        // +3 more".
        for (const QString& problem : facts.problems.mid(0, 8)) lines << QStringLiteral("- ") + problem;
        if (facts.problems.size() > 8) lines << QStringLiteral("- +%1 more").arg(facts.problems.size() - 8);
    }
    return lines.join(QLatin1Char('\n'));
}

QString tooltip_for(const MappingFacts& facts) {
    return tooltip_paths(facts.path) + QLatin1Char('\n') + tooltip_details_for(facts);
}

// Makes the multi-line text that names what is wrong and the next step. Its tests must stay in
// step with status_for and ready_for, or the callout would contradict the badge and the buttons.
MappingStatus callout_for(const MappingFacts& facts) {
    const QStringList& notes = facts.setup_notes;
    const QString& format_note = facts.format_note;
    QStringList lines;
    // Shared by the three warning cases and left out of the ready one. Only the first setup note
    // is shown, which keeps the callout short.
    const auto add_notes = [&] {
        if (!notes.isEmpty()) lines << notes.first();
        if (!format_note.isEmpty()) lines << format_note;
    };
    const QString warn = QStringLiteral("warn");
    if (!facts.has_sidecar) {
        lines << QStringLiteral("Missing: ") + facts.expected_bits.join(QStringLiteral(", "))
              << QStringLiteral("Next: open Setup, confirm the mapped fields, then Save.");
        add_notes();
        return {warn, lines.join(QLatin1Char('\n'))};
    }
    if (facts.changed) {
        lines << QStringLiteral("Review: workflow structure changed")
              << QStringLiteral("Next: reopen Setup, confirm prompt / model / outputs, then Save.");
        add_notes();
        return {warn, lines.join(QLatin1Char('\n'))};
    }
    if (!facts.problems.isEmpty()) {
        lines << QStringLiteral("Missing: ") +
                     _workflow_mapping_problem_labels(facts.problems).join(QStringLiteral(", "))
              << QStringLiteral("Next: fix the mapping in Setup, then Save again.");
        add_notes();
        return {warn, lines.join(QLatin1Char('\n'))};
    }
    lines << QStringLiteral("Ready: setup confirmed");
    if (const QString details = details_for(facts); !details.isEmpty()) lines << details;
    return {QStringLiteral("ok"), lines.join(QLatin1Char('\n'))};
}

// True exactly when status_for answers "ok": it joins the same three conditions, so a new blocking
// condition has to be added in both places.
bool ready_for(const MappingFacts& facts) {
    return facts.has_sidecar && !facts.changed && facts.problems.isEmpty();
}

// Collects the node keys of one list of the parse for quick lookup. A missing list gives an empty
// set, against which each mapped token counts as missing.
QSet<QString> node_keys(const Json& parsed, std::string_view list_key) {
    QSet<QString> keys;
    if (const Json* list = array_at(parsed, list_key)) {
        for (const Json& item : *list) {
            if (!item.is_object()) continue;
            const QString key = trimmed_text_of(item, "node_key");
            if (!key.isEmpty()) keys.insert(key);
        }
    }
    return keys;
}

using ParamPair = std::pair<QString, QString>;

// A parameter is identified by node and input together, since one node can have several inputs.
// Entries that lack either part cannot be addressed and are skipped.
QSet<ParamPair> param_pairs(const Json& parsed) {
    QSet<ParamPair> pairs;
    if (const Json* params = array_at(parsed, "params")) {
        for (const Json& item : *params) {
            if (!item.is_object()) continue;
            const QString node = trimmed_text_of(item, "node_key");
            const QString input = trimmed_text_of(item, "input_name");
            if (!node.isEmpty() && !input.isEmpty()) pairs.insert({node, input});
        }
    }
    return pairs;
}

// A parameter target that names a pair the workflow does not list.
bool param_missing(const Json& target, const QSet<ParamPair>& pairs) {
    const auto pair = _workflow_param_target(target);
    // A target without both node and input yields no pair and is not counted as missing. Only a
    // complete pair that the parse lacks is a problem.
    return pair && !pairs.contains(*pair);
}

// Non-empty tokens of `list` that are not among `keys`.
int missing_tokens(const Json* list, const QSet<QString>& keys) {
    // A null list means the mapping has no such section and gives zero. Repeated tokens are
    // counted each time, so the same missing node listed twice gives 2.
    if (!list) return 0;
    int n = 0;
    for (const Json& item : *list) {
        const QString token = _workflow_target_token(item);
        if (!token.isEmpty() && !keys.contains(token)) ++n;
    }
    return n;
}

}  // namespace

// Returns a reference to one shared object, so a caller can change the time limits, and fetches
// that start afterwards use the new values.
MappingStatusTimings& mapping_status_timings() {
    static MappingStatusTimings timings;
    return timings;
}

// Gives the node key and input name of a target, or nothing unless both are present, so callers
// never handle half a pair.
std::optional<std::pair<QString, QString>> _workflow_param_target(const Json& target) {
    if (!target.is_object()) return std::nullopt;
    const QString node = mapping_target_node_key(target);
    const QString input = mapping_target_input_name(target);
    if (node.isEmpty() || input.isEmpty()) return std::nullopt;
    return std::make_pair(node, input);
}

// Accepts both forms an entry may have: an object that names its node, or a plain value whose text
// is the key. An empty result means that no node was chosen.
QString _workflow_target_token(const Json& target) {
    if (target.is_object()) return mapping_node_target_key(target);
    return json_to_text(&target).trimmed();
}

std::optional<Json> fetch_mapping_node_definitions(const QString& comfyui_url) {
    // Copied once, so that the server check and the request below work with the same set of
    // limits.
    const MappingStatusTimings timings = mapping_status_timings();
    // An empty address stands for the one in the current settings.
    const QString url =
        comfyui_url.isEmpty() ? comfyui_url_from_settings(settings::Snapshot().object()) : comfyui_url;
    try {
        // The check runs first with its own limit, so a server that does not answer is given up on
        // before the definitions are asked for.
        if (!check_server(url, timings.server_check_seconds)) return std::nullopt;
        std::optional<Json> definitions = get_node_definitions(url, timings.node_definitions_seconds);
        // An empty object is refused like a failed request, so a caller that gets a value can rely
        // on having at least one definition.
        if (definitions && definitions->is_object() && !definitions->empty()) return definitions;
    } catch (...) {
        // An engine that misbehaves only costs the definitions.
    }
    return std::nullopt;
}

// Fetches the definitions for this one call. With several workflows to check, fetch once and use
// the overload that takes them.
QStringList _workflow_mapping_problems(const QString& workflow_path, const Json& sidecar) {
    return _workflow_mapping_problems(workflow_path, sidecar,
                                      fetch_mapping_node_definitions().value_or(Json()));
}

// Parses the workflow and returns one text per kind of mismatch, in a fixed order: parameters,
// images, videos, outputs, exposed controls. An empty list means that nothing mapped was found
// missing. The wording matters to _workflow_mapping_problem_labels, which looks for these phrases.
QStringList _workflow_mapping_problems(const QString& workflow_path, const Json& sidecar,
                                       const Json& node_definitions) {
    // A sidecar that is no object is checked as an empty mapping, which leaves a failed parse as
    // the only possible problem.
    const Json mapping = sidecar.is_object() ? sidecar : Json::object();
    const bool graph_form = is_graph_form(workflow_path);
    const bool with_definitions = node_definitions.is_object() && !node_definitions.empty();
    // The same parse as the editor's, so a mapping saved from its
    // suggestions names targets this parse lists.
    WorkflowIssues issues;
    std::optional<Json> parsed;
    if (with_definitions) parsed = parse_workflow(workflow_path, node_definitions, nullptr, &issues);
    // Runs the plain parse when there are no definitions and also when the parse with them gave
    // nothing usable, so definitions alone cannot make a workflow count as unreadable.
    if (!parsed || !parsed->is_object()) {
        // Cleared because check_params reads the unresolved nodes below; entries left from the
        // first attempt would switch the parameter checks off for a parse they do not belong to.
        issues = WorkflowIssues();
        parsed = parse_workflow(workflow_path, Json(), nullptr, &issues);
    }
    // With no parse there is nothing to look targets up in, so this is the only problem reported.
    if (!parsed || !parsed->is_object()) return {QStringLiteral("workflow could not be parsed")};
    const QSet<ParamPair> pairs = param_pairs(*parsed);
    const QSet<QString> image_keys = node_keys(*parsed, "image_inputs");
    const QSet<QString> video_keys = node_keys(*parsed, "video_inputs");
    const QSet<QString> output_keys = node_keys(*parsed, "outputs");
    // Parameter targets are judged only when the parameter list can be relied on. A graph-form
    // workflow that lists no parameters, or a parse with unresolved nodes, would make good targets
    // look missing. In the other format an empty list is taken as it is: a saved seed target then
    // gives "seed target missing". Images, videos and outputs are checked in either case.
    const bool check_params = !(graph_form && pairs.isEmpty()) && issues.unresolved_nodes.isEmpty();

    QStringList problems;
    if (check_params) {
        for (std::string_view field : {"prompt", "seed", "model"}) {
            const Json* target = json_find(mapping, field);
            if (target && param_missing(*target, pairs)) {
                problems << QString::fromLatin1(field.data(), static_cast<qsizetype>(field.size())) +
                                QStringLiteral(" target missing");
            }
        }
        if (const Json* resolution = object_at(mapping, "resolution")) {
            if (const Json* targets = array_at(*resolution, "targets")) {
                for (const Json& target : *targets) {
                    if (param_missing(target, pairs)) {
                        problems << QStringLiteral("resolution target missing");
                        // One text covers the whole resolution mapping, so the first missing
                        // target settles it.
                        break;
                    }
                }
            }
        }
    }
    if (const Json* images = object_at(mapping, "image_inputs")) {
        for (std::string_view role : kImageRoles) {
            // Roles without a mapped image give an empty token and are passed over; only a chosen
            // node that is gone from the parse counts.
            const QString token = _workflow_target_token(sidecar_image_role_value(*images, role));
            if (!token.isEmpty() && !image_keys.contains(token)) {
                problems << QString::fromLatin1(role.data(), static_cast<qsizetype>(role.size())) +
                                QStringLiteral(" image missing");
            }
        }
        // The list may be stored under either key. If both hold arrays, "reference" is used and
        // the other is ignored, as in the summary.
        const int refs = missing_tokens(first_array(*images, {"reference", "reference_images"}), image_keys);
        if (refs > 0) problems << QStringLiteral("%1 reference image target(s) missing").arg(refs);
    }
    if (const int n = missing_tokens(array_at(mapping, "video_inputs"), video_keys); n > 0) {
        problems << QStringLiteral("%1 video input target(s) missing").arg(n);
    }
    if (const Json* outputs = array_at(mapping, "outputs")) {
        if (const int n = missing_tokens(outputs, output_keys); n > 0) {
            problems << QStringLiteral("%1 output target(s) missing").arg(n);
        }
        // Checks the roles separately from the nodes, so an output can add to both problems. An
        // output without a role is accepted, and the first unknown role ends the search because
        // the text carries no count.
        for (const Json& item : *outputs) {
            if (!item.is_object()) continue;
            const QString role = trimmed_text_of(item, "role").toLower();
            if (!role.isEmpty() && !valid_output_roles().contains(role)) {
                problems << QStringLiteral("invalid output role(s)");
                break;
            }
        }
    }
    // Exposed controls name node and input pairs as well, so they depend on the same condition as
    // the checks above.
    if (check_params) {
        if (const Json* exposed = array_at(mapping, "exposed_params")) {
            int n = 0;
            for (const Json& target : *exposed) n += param_missing(target, pairs) ? 1 : 0;
            if (n > 0) problems << QStringLiteral("%1 exposed control target(s) missing").arg(n);
        }
    }
    return problems;
}

// Shortens problem texts to the names shown in the callout. The phrases have to match those
// written by _workflow_mapping_problems; a changed wording there would fall through to the full
// text.
QStringList _workflow_mapping_problem_labels(const QStringList& problems) {
    static const std::array<std::pair<const char*, const char*>, 17> kLabels = {{
        {"prompt target missing", "prompt"},
        {"seed target missing", "seed"},
        {"model target missing", "model"},
        {"resolution target missing", "resolution"},
        {"primary image missing", "primary image"},
        {"style image missing", "style image"},
        {"alpha image missing", "alpha"},
        {"depth image missing", "depth"},
        {"normal image missing", "normal"},
        {"background image missing", "background"},
        {"objects image missing", "objects"},
        {"reference image target(s) missing", "reference images"},
        {"video input target(s) missing", "video inputs"},
        {"output target(s) missing", "outputs"},
        {"exposed control target(s) missing", "controls"},
        {"invalid output role(s)", "output roles"},
        {"workflow could not be parsed", "workflow parsing"},
    }};
    QStringList labels;
    for (const QString& problem : problems) {
        const QString text = problem.trimmed().toLower();
        // A problem that matches no phrase is shown in its original wording instead of being lost.
        QString label = problem;
        for (const auto& [contained, name] : kLabels) {
            // A search inside the text, not an equality test, because several problems start with
            // a count: "3 exposed control target(s) missing" becomes "controls".
            if (text.contains(QLatin1String(contained))) {
                label = QString::fromLatin1(name);
                break;
            }
        }
        // Duplicates are passed over before the limit is tested, so they do not use up one of the
        // four places.
        if (labels.contains(label)) continue;
        labels << label;
        if (labels.size() == 4) break;
    }
    return labels;
}

// Describes what the sidecar holds without looking at the workflow, so a mapped target counts even
// if its node is gone. A mapped prompt, two images and one output with the role "primary" give
// "prompt • 2 image • 1 output (primary)".
QString _workflow_mapping_summary(const Json& sidecar) {
    if (sidecar_empty(sidecar)) return {};
    QStringList parts;
    for (std::string_view field : {"prompt", "seed", "model"}) {
        if (holds_object(sidecar, field))
            parts << QString::fromLatin1(field.data(), static_cast<qsizetype>(field.size()));
    }
    int images = 0;
    if (const Json* inputs = object_at(sidecar, "image_inputs")) {
        images += holds_object(*inputs, "primary") ? 1 : 0;
        // Each reference object adds one, while any other role adds at most one: a primary, three
        // references and a style give "5 image".
        images += count_objects(first_array(*inputs, {"reference", "reference_images"}));
        for (std::string_view role : {"style", "alpha", "depth", "normal", "background", "objects"}) {
            // A role can be stored under more than one key; the break keeps it from being counted
            // once for each of them.
            for (const QString& key : sidecar_image_role_keys(role)) {
                if (holds_object(*inputs, u8(key))) {
                    ++images;
                    break;
                }
            }
        }
    }
    if (images > 0) parts << QStringLiteral("%1 image").arg(images);
    if (const int videos = count_objects(array_at(sidecar, "video_inputs")); videos > 0) {
        parts << QStringLiteral("%1 video").arg(videos);
    }
    if (const int outputs = count_objects(array_at(sidecar, "outputs")); outputs > 0) {
        QString part = QStringLiteral("%1 output").arg(outputs);
        const QStringList roles = output_roles(sidecar);
        if (!roles.isEmpty()) {
            // The number counts output objects but the names are distinct roles, so two outputs
            // that are both "primary" read "2 output (primary)". After three names an ellipsis
            // stands for the rest.
            part += QStringLiteral(" (") + roles.mid(0, 3).join(QStringLiteral(", "));
            if (roles.size() > 3) part += kEllipsis;
            part += QLatin1Char(')');
        }
        parts << part;
    }
    if (const int controls = count_objects(array_at(sidecar, "exposed_params")); controls > 0) {
        parts << QStringLiteral("%1 control").arg(controls);
    }
    if (const QString mode = resolution_mode(sidecar); !mode.isEmpty()) {
        if (mode == QLatin1String("patch_node_inputs")) {
            parts << QStringLiteral("res mapped");
        } else if (mode == QLatin1String("workflow_owned")) {
            parts << QStringLiteral("res workflow");
        } else if (mode == QLatin1String("legacy_auto_patch")) {
            parts << QStringLiteral("res legacy");
        } else {
            // A mode without a short name is shown as stored, so it stays visible.
            parts << QStringLiteral("res ") + mode;
        }
    }
    QStringList owned;
    for (std::string_view field : {"prompt", "seed", "model"}) {
        // Only fields owned by "houdini" are listed here; the details line names the owner of each
        // field whatever it is.
        if (owner_of(sidecar, field) == QLatin1String("houdini")) {
            owned << QString::fromLatin1(field.data(), static_cast<qsizetype>(field.size()));
        }
    }
    if (!owned.isEmpty()) parts << QStringLiteral("owns ") + owned.join(QStringLiteral(", "));
    return parts.join(kSep);
}

// The longer companion of the summary: owners, up to four distinct output roles and the resolution
// mode. It is empty when the sidecar sets none of these.
QString _workflow_mapping_details(const Json& sidecar) {
    if (sidecar_empty(sidecar)) return {};
    QStringList parts;
    QStringList owners;
    const std::array<std::pair<std::string_view, const char*>, 4> fields = {
        {{"prompt", "prompt="}, {"seed", "seed="}, {"model", "model="}, {"resolution", "res="}}};
    for (const auto& [field, prefix] : fields) {
        const QString owner = owner_of(sidecar, field);
        if (!owner.isEmpty()) owners << QString::fromLatin1(prefix) + owner;
    }
    if (!owners.isEmpty()) parts << QStringLiteral("Ownership: ") + owners.join(QStringLiteral(", "));
    const QStringList roles = output_roles(sidecar);
    if (!roles.isEmpty()) {
        QString part = QStringLiteral("Outputs: ") + roles.mid(0, 4).join(QStringLiteral(", "));
        if (roles.size() > 4) part += kEllipsis;
        parts << part;
    }
    if (const QString mode = resolution_mode(sidecar); !mode.isEmpty())
        parts << QStringLiteral("Resolution mode: ") + mode;
    return parts.join(kSep);
}

// Works on the sidecar handed in, not the one on disk, so it can describe a mapping that is not
// saved. It fills only the facts details_for reads, and its problems lack the missing-prompt entry
// that read_facts may add.
QString _workflow_mapping_details_for_workflow(const QString& workflow_path, const Json& sidecar) {
    MappingFacts facts;
    facts.path = workflow_path;
    facts.sidecar = sidecar.is_object() ? sidecar : Json::object();
    facts.has_sidecar = !sidecar_empty(facts.sidecar);
    facts.details = _workflow_mapping_details(facts.sidecar);
    // For an empty mapping this avoids both the fingerprint and the request for node definitions;
    // the result is then an empty text.
    if (facts.has_sidecar) {
        facts.fingerprint_changed =
            fingerprints_differ(_workflow_graph_fingerprint(workflow_path), facts.sidecar);
        facts.problems = _workflow_mapping_problems(workflow_path, facts.sidecar);
    }
    return details_for(facts);
}

// This and the next four functions each gather the facts anew, including a request to the server
// when a mapping exists. A caller that needs several of the results should take one
// workflow_mapping_report instead.
MappingStatus _workflow_mapping_status(const QString& workflow_path) {
    return status_for(live_facts(workflow_path));
}

QString _workflow_mapping_tooltip(const QString& workflow_path) {
    return tooltip_for(live_facts(workflow_path));
}

QString _workflow_mapping_actionable_card_text(const QString& workflow_path) {
    return callout_for(live_facts(workflow_path)).text;
}

MappingStatus _workflow_mapping_actionable_state(const QString& workflow_path) {
    return callout_for(live_facts(workflow_path));
}

bool _workflow_mapping_ready(const QString& workflow_path) {
    return ready_for(live_facts(workflow_path));
}

// Applies only to graph-form workflows; an empty text tells callout_for to leave the line out.
QString _workflow_format_note(const QString& workflow_path) {
    if (!is_graph_form(workflow_path)) return {};
    return QStringLiteral(
        "Note: this is UI/workflow-format JSON, so matching can depend on the active Engine exposing the "
        "right node "
        "definitions.");
}

// Puts the paths in front of a finished report. The report itself holds no path, so the same
// tooltip_details can be shown with whichever path is passed here.
QString workflow_mapping_tooltip(const QString& workflow_path, const WorkflowMappingReport& report) {
    return tooltip_paths(workflow_path) + QLatin1Char('\n') + report.tooltip_details;
}

WorkflowMappingReport workflow_mapping_report(const QString& workflow_path) {
    return workflow_mapping_report(workflow_path, fetch_mapping_node_definitions().value_or(Json()));
}

// Takes the definitions from the caller, so one fetch can serve many workflows. A null value is
// accepted and means checking without them.
WorkflowMappingReport workflow_mapping_report(const QString& workflow_path, const Json& node_definitions) {
    // Each fact reads the workflow or its sidecar again.
    const WorkflowReadMemo memo;
    // All fields of the report come from this one set of facts, so the badge, the callout and the
    // ready flag cannot reflect different states of the files.
    const MappingFacts facts = read_facts(workflow_path, node_definitions);
    WorkflowMappingReport report;
    report.status = status_for(facts);
    report.tooltip_details = tooltip_details_for(facts);
    const MappingStatus callout = callout_for(facts);
    report.callout_text = callout.text;
    report.callout_kind = callout.kind;
    report.ready = ready_for(facts);
    return report;
}

}  // namespace ostrevan
