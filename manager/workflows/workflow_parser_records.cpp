// The records of a prompt that a mapping can target: the literal inputs
// as parameters, the image and video loaders and the output nodes; and the
// parse result of a workflow file, which gathers them.

#include "manager/workflows/workflow_parser.h"

#include "manager/app/files.h"
#include "manager/workflows/workflow_node_rules.h"

#include <string>
#include <utility>

namespace ostrevan {

namespace workflow_detail {
namespace {

// A title that is missing, not text or only spaces falls back to the class type, which is itself
// empty when the node has none.
std::string prompt_node_title(const Json& node) {
    if (const Json* meta = object_member(node, "_meta"); meta && meta->is_object()) {
        std::string t = trimmed(member_text(*meta, "title"));
        if (!t.empty()) return t;
    }
    return member_text(node, "class_type");
}

// Told by the stored kind, not the amount: 5 gives INT and 5.0 gives FLOAT. The integer test also
// takes in big integers, which are held as binary values and would otherwise end up as STRING.
Json value_type_of(const Json& value) {
    if (value.is_boolean()) return "BOOLEAN";
    if (is_integer(value)) return "INT";
    if (value.is_number_float()) return "FLOAT";
    return "STRING";
}

bool is_output_node(const Json& defs, const std::string& class_type) {
    // A known definition settles the matter alone; a missing or non-boolean flag means no output,
    // whatever the class is called.
    if (const Json* def = find_definition(defs, class_type)) {
        const Json* flag = object_member(*def, "output_node");
        return flag && flag->is_boolean() && flag->get<bool>();
    }
    // Without a definition the name decides. "save" and "videocombine" count anywhere in it, but
    // "preview" only at the start: "PreviewImage" is an output, "ImagePreview" is not.
    const std::string lower = lowered(class_type);
    return lower.find("save") != std::string::npos || lower.rfind("preview", 0) == 0 ||
           lower.find("videocombine") != std::string::npos;
}

// The three fields shared by output and loader records; loader_inputs lets its callback add more.
Json node_record(const std::string& key, const Json& node) {
    Json r = Json::object();
    r["node_key"] = key;
    r["node_title"] = prompt_node_title(node);
    r["node_type"] = member_text(node, "class_type");
    return r;
}

Json find_outputs(const Json& prompt, const Json& defs) {
    Json out = Json::array();
    if (!prompt.is_object()) return out;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        // An API-form prompt is passed on as read, so it can hold entries that are not nodes.
        if (!it.value().is_object()) continue;
        if (is_output_node(defs, member_text(it.value(), "class_type")))
            out.push_back(node_record(it.key(), it.value()));
    }
    return out;
}

}  // namespace
}  // namespace workflow_detail

// Walks nodes and their inputs in prompt order and writes one record per literal input. The
// definition, if found, decides which inputs count, their type, options and limits; otherwise the
// value alone supplies the type, and options and limits stay empty.
Json extract_params(const Json& prompt, const Json& node_definitions) {
    using namespace workflow_detail;
    Json params = Json::array();
    if (!prompt.is_object()) return params;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        const Json& node = it.value();
        if (!node.is_object()) continue;
        const Json* inputs = object_member(node, "inputs");
        if (!inputs || !inputs->is_object()) continue;
        const std::string type = member_text(node, "class_type");
        const std::string title = prompt_node_title(node);
        const Json* def = find_definition(node_definitions, type);
        const bool loader = lowered(type).find("load") != std::string::npos;
        for (auto in = inputs->begin(); in != inputs->end(); ++in) {
            const Json& value = in.value();
            // Links are arrays, so this test drops them together with lists, objects and nulls,
            // none of which is a single value to map.
            if (value.is_array() || value.is_object() || value.is_null()) continue;
            // A big integer is stored as a binary value and has to get past this test; other
            // binary data is skipped.
            if (value.is_binary() && !is_big_integer(value)) continue;
            // A null `spec` has two meanings, no definition or an undeclared input, so the two
            // tests below look at `def` as well.
            const Json* spec = def ? declared_input(*def, in.key()) : nullptr;
            // The server ignores inputs that the node does not declare (the
            // upload button that older editors wrote, for one).
            if (def && !spec) continue;
            // With no definition to consult, the upload entry is recognised by its name, and only
            // on classes with "load" in theirs. On other classes an input called "upload" remains
            // a parameter.
            if (!def && loader && in.key() == "upload") continue;
            Json record = Json::object();
            record["node_key"] = it.key();
            record["input_name"] = in.key();
            record["node_title"] = title;
            record["node_type"] = type;
            Json options = Json::array();
            // Both stay null unless the definition gives a limit, so a record has the same keys
            // either way.
            Json min_val, max_val;
            if (spec) {
                // A combo is tested first because its type need not be a text: it then has no name
                // to put in upper case. Other types are named by the definition, so a value of 5
                // for a declared FLOAT is recorded as FLOAT, not INT.
                if (is_combo(*spec)) {
                    record["value_type"] = "COMBO";
                    options = combo_options(*spec);
                } else {
                    const Json& t = spec_type(*spec);
                    record["value_type"] = t.is_string()
                                               ? Json(qstr(t.get<std::string>()).toUpper().toStdString())
                                               : value_type_of(value);
                }
                const Json& config = spec_config(*spec);
                if (const Json* v = object_member(config, "min")) min_val = *v;
                if (const Json* v = object_member(config, "max")) max_val = *v;
            } else {
                record["value_type"] = value_type_of(value);
            }
            // This is the value found in the prompt, not the default that the definition declares.
            record["default_value"] = value;
            record["options"] = std::move(options);
            record["min_val"] = std::move(min_val);
            record["max_val"] = std::move(max_val);
            params.push_back(std::move(record));
        }
    }
    return params;
}

namespace {

// The nodes whose class type names `loader` (any case), each as a record;
// `extend` adds what the kind of input needs, or refuses the node.
template <typename Extend>
Json loader_inputs(const Json& prompt, std::string_view loader, Extend extend) {
    using namespace workflow_detail;
    Json out = Json::array();
    if (!prompt.is_object()) return out;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        const Json& node = it.value();
        if (!node.is_object()) continue;
        // The class type is put in lower case before the search, so `loader` must be given in
        // lower case or nothing will match.
        if (lowered(member_text(node, "class_type")).find(loader) == std::string::npos) continue;
        Json record = node_record(it.key(), node);
        // The callback gets the record before it is stored: it may add fields, and by returning
        // false it leaves the node out.
        if (extend(node, record)) out.push_back(std::move(record));
    }
    return out;
}

}  // namespace

Json find_image_inputs(const Json& prompt) {
    return loader_inputs(prompt, "loadimage", [](const Json& node, Json& record) {
        using namespace workflow_detail;
        const Json* inputs = object_member(node, "inputs");
        const Json* image = inputs ? object_member(*inputs, "image") : nullptr;
        // An image fed by a link is an array here, so such a loader is refused, as is one without
        // the input.
        if (!image || !image->is_string()) return false;
        record["current_image"] = *image;
        return true;
    });
}

Json find_video_inputs(const Json& prompt) {
    // Accepts each matching node without looking at its inputs, so a linked or missing video does
    // not exclude it.
    return loader_inputs(prompt, "loadvideo", [](const Json&, Json&) { return true; });
}

std::optional<Json> parse_workflow(const QString& path, const Json& node_definitions, QString* error,
                                   WorkflowIssues* issues) {
    using namespace workflow_detail;
    // Needed here too, because a failed read returns before workflow_to_prompt gets to clear the
    // issues.
    if (issues) *issues = {};
    std::string why;
    // The size limit for workflow files is passed to the reader, whose reason for a failure is put
    // into the error together with the path.
    std::optional<Json> workflow = read_json_file(path, &why, file_read_limits().workflow_bytes);
    if (!workflow) {
        if (error) *error = QStringLiteral("Cannot read %1: %2").arg(path, qstr(why));
        return std::nullopt;
    }
    // On failure `error` has already been set by the conversion, so it is passed up without
    // further wording.
    std::optional<Json> prompt = workflow_to_prompt(*workflow, node_definitions, error, issues);
    if (!prompt) return std::nullopt;
    Json result = Json::object();
    result["params"] = extract_params(*prompt, node_definitions);
    result["image_inputs"] = find_image_inputs(*prompt);
    result["video_inputs"] = find_video_inputs(*prompt);
    result["outputs"] = find_outputs(*prompt, node_definitions);
    // Moved last because the four searches above still read the prompt. That makes it the last key
    // added to `result`, hence the second object below.
    result["prompt"] = std::move(*prompt);
    // Keys in the documented order.
    Json ordered = Json::object();
    for (const char* key : {"prompt", "params", "image_inputs", "video_inputs", "outputs"}) {
        ordered[key] = std::move(result[key]);
    }
    return ordered;
}

}  // namespace ostrevan
