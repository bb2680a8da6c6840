/*
 * Queries a ComfyUI server over HTTP, reads workflow files and installs custom-node packs with git
 * and pip. Both workflow readers go through read_workflow, collect the instance types of the file
 * and then let walk hand them each real node, so they agree on what a node is. An install checks
 * the URL and folder name first, clones, and then runs pip; a marker file in the pack folder
 * carries the unfinished state from one run to the next. Failures come back as an error text or a
 * Status.
 */
#include "manager/engine/comfy_api.h"

#include "manager/app/files.h"
#include "manager/app/fs_path.h"
#include "manager/app/http_client.h"
#include "manager/app/output_lines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace ostrevan {

namespace {

std::chrono::milliseconds seconds_to_ms(double seconds) {
    // The negated comparison also catches NaN, which would fail a plain "seconds <= 0" test and
    // reach the integer cast. Adding 0.5 rounds to the nearest millisecond: 0.0126 s gives 12.6,
    // then 13.1, which is cut to 13.
    if (!(seconds > 0)) return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(static_cast<qint64>(seconds * 1000.0 + 0.5));
}

std::optional<Json> fetch_object_info(const QString& url, double timeout, QString* error) {
    HttpRequest req;
    req.url = url + QStringLiteral("/object_info");
    req.timeout = seconds_to_ms(timeout);
    req.connect_timeout = req.timeout;
    const HttpResponse resp = http_request(req);
    QString why;
    // Three kinds of failure end in one text: no usable response, a status of 400 or more, and a
    // body that does not parse. The caller gets the text only if it passed `error`.
    if (resp.error_kind != HttpError::None) {
        why = resp.error;
    } else if (resp.status >= 400) {
        why = QStringLiteral("HTTP Error %1").arg(resp.status);
    } else {
        std::string parse_error;
        auto parsed = parse_json(
            std::string_view(resp.body.constData(), static_cast<size_t>(resp.body.size())), &parse_error);
        if (parsed) return parsed;
        why = QStringLiteral("Invalid JSON from %1: %2").arg(req.url, qstr(parse_error));
    }
    if (error) *error = why;
    return std::nullopt;
}

// Types that extract_workflow_node_types leaves out of its list. extract_node_pack_info does not
// consult them.
const QStringList& pseudo_nodes() {
    static const QStringList names = {QStringLiteral("Note"), QStringLiteral("Reroute"),
                                      QStringLiteral("MarkdownNote"), QStringLiteral("PrimitiveNode")};
    return names;
}

// "type" is text with a non-blank character and one of the marker keys is present.
bool is_node_like(const Json& value) {
    // Visitors rely on this test: they dereference the "type" entry and read it as a string
    // without checking again, so loosening it here would break them.
    if (!value.is_object()) return false;
    const Json* type = json_find(value, "type");
    if (!type || !type->is_string() || qstr(type->get<std::string>()).trimmed().isEmpty()) return false;
    for (const char* key : {"id", "inputs", "outputs", "properties", "widgets_values"}) {
        if (value.contains(key)) return true;
    }
    return false;
}

// The nodes of a graph-form workflow: those of the root, then those of each
// subgraph definition (and of definitions inside it), then those of each
// group node. Links, subgraph input and output slots, reroute points and
// whatever else carries a "type" are no nodes.
void walk_graph(const Json& graph, const std::function<void(const Json&)>& visit, int depth) {
    if (const Json* nodes = json_find(graph, "nodes"); nodes && nodes->is_array()) {
        for (const Json& node : *nodes) {
            if (is_node_like(node)) visit(node);
        }
    }
    const Json* definitions = json_find(graph, "definitions");
    const Json* subgraphs = definitions ? json_find(*definitions, "subgraphs") : nullptr;
    // The depth test bounds the recursion on deeply nested input. It comes after the nodes were
    // visited, so with the root at depth 0 definitions down to depth 33 still give their nodes and
    // deeper ones are skipped.
    if (!subgraphs || !subgraphs->is_array() || depth > 32) return;
    for (const Json& def : *subgraphs) walk_graph(def, visit, depth + 1);
}

// The result points into `doc` and is valid only while that document lives unchanged. It is null
// when there is no "groupNodes" object.
const Json* group_nodes_of(const Json& doc) {
    const Json* extra = json_find(doc, "extra");
    const Json* groups = extra ? json_find(*extra, "groupNodes") : nullptr;
    return groups && groups->is_object() ? groups : nullptr;
}

// Group nodes are read from the root's "extra" only, so they are handled here once and not in the
// recursive walk_graph.
void walk(const Json& doc, const std::function<void(const Json&)>& visit) {
    walk_graph(doc, visit, 0);
    if (const Json* groups = group_nodes_of(doc)) {
        for (const auto& entry : groups->items()) {
            const Json* nodes = json_find(entry.value(), "nodes");
            if (!nodes || !nodes->is_array()) continue;
            for (const Json& node : *nodes) {
                if (is_node_like(node)) visit(node);
            }
        }
    }
}

// Types that name a subgraph definition or a group node of the file: their
// instances count as the nodes inside them, which the walk visits.
QSet<QString> instance_types(const Json& doc) {
    QSet<QString> types;
    std::function<void(const Json&, int)> add_definitions = [&](const Json& graph, int depth) {
        const Json* definitions = json_find(graph, "definitions");
        const Json* subgraphs = definitions ? json_find(*definitions, "subgraphs") : nullptr;
        // The same limit as in walk_graph, so the definitions whose ids are collected are the ones
        // whose nodes get visited. With different limits an instance could be dropped without its
        // inner nodes being counted.
        if (!subgraphs || !subgraphs->is_array() || depth > 32) return;
        for (const Json& def : *subgraphs) {
            const Json* id = json_find(def, "id");
            if (id && (id->is_string() || id->is_number())) types.insert(json_to_text(*id).trimmed());
            add_definitions(def, depth + 1);
        }
    };
    add_definitions(doc, 0);
    if (const Json* groups = group_nodes_of(doc)) {
        for (const auto& entry : groups->items()) {
            // Both spellings of the prefix are entered, so a group called Upscale is recognised as
            // "workflow>Upscale" and as "workflow/Upscale".
            types.insert(QStringLiteral("workflow>") + qstr(entry.key()));
            types.insert(QStringLiteral("workflow/") + qstr(entry.key()));
        }
    }
    return types;
}

// A "nodes" array at the top marks the graph form. Without it, extract_workflow_node_types treats
// each top-level entry as a possible node with a "class_type".
bool is_ui_form(const Json& doc) {
    const Json* nodes = json_find(doc, "nodes");
    return nodes && nodes->is_array();
}

std::optional<Json> read_workflow(const QString& path, QString* error) {
    // The size limit applies before parsing. When reading fails, read_regular_file is given
    // `error` to fill; the message below covers parse failures only.
    const auto bytes = read_regular_file(path, file_read_limits().workflow_bytes, error);
    if (!bytes) return std::nullopt;
    std::string parse_error;
    auto doc =
        parse_json(std::string_view(bytes->constData(), static_cast<size_t>(bytes->size())), &parse_error);
    if (!doc && error)
        *error = QStringLiteral("Invalid workflow JSON in %1: %2").arg(path, qstr(parse_error));
    return doc;
}

std::optional<QString> pack_id_of(const Json& node) {
    const Json* props = json_find(node, "properties");
    if (!props || !props->is_object()) return std::nullopt;
    const Json* chosen = json_find(*props, "aux_id");
    // cnr_id is only a fallback: it is looked up when aux_id is absent or not truthy. If both are
    // usable, aux_id wins.
    if (!chosen || !truthy(*chosen)) chosen = json_find(*props, "cnr_id");
    if (!chosen || !truthy(*chosen)) return std::nullopt;
    const QString text = json_to_text(*chosen).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

void send(const std::function<void(const QString&)>& on_output, const QString& line) {
    if (!on_output) return;
    try {
        on_output(line);
    } catch (...) {
        // A failing receiver never stops the install.
    }
}

// `error` stays empty on success. On failure it holds one line fit for a Status message.
struct CommandOutcome {
    bool ok = false;
    QString error;
};

// Runs a child process to its end, passing its output on line by line. `words` is the command as
// the log shows it, so its first entry is the program's display name; `program` is what is
// actually started.
CommandOutcome run_command(const QString& program, const QStringList& words, const QString& working_dir,
                           const ProcessEnvironment& env,
                           const std::function<void(const QString&)>& on_output) {
    send(on_output, QStringLiteral("$ ") + words.join(QLatin1Char(' ')));
    ProcessOptions opts;
    opts.program = program;
    // Drops the display name: {"git", "clone", ...} becomes {"clone", ...}, since the program is
    // given separately.
    opts.arguments = words.mid(1);
    opts.working_dir = working_dir;
    opts.environment = env;
    // With no input to read, a child that asks a question meets end of file instead of waiting for
    // an answer nobody can type.
    opts.null_stdin = true;
    // Errors usually arrive on stderr; merging it lets last_line pick them up as the failure
    // reason.
    opts.merge_stderr = true;
    QString last_line;
    const ProcessResult r = run_process(opts, [&](const QString& raw) {
        const QString text = without_redraw_mark(raw);
        qsizetype end = text.size();
        while (end > 0 && text.at(end - 1).isSpace()) --end;
        // Blank lines are neither passed on nor remembered, so an empty line after an error
        // message does not erase it from last_line.
        if (end == 0) return;
        last_line = text.left(end);
        // A progress meter's state keeps its mark, so the log shows the latest.
        send(on_output, is_redrawn_line(raw) ? last_line + QChar(kRedrawMark) : last_line);
    });
    // The order decides which reason is reported: a failed start first, then the child's last
    // words, and the bare exit code only when it printed nothing. A crash is reported as -1.
    if (!r.started) return {false, r.error};
    if (r.ok()) return {true, {}};
    if (!last_line.isEmpty()) return {false, last_line};
    const int code = r.crashed ? -1 : r.exit_code;
    return {false, QStringLiteral("Command failed with exit code %1").arg(code)};
}

bool path_exists(const QString& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. A plain exists
    // check would call that name free.
    return std::filesystem::exists(std::filesystem::symlink_status(to_fs_path(path), ec));
}

void remove_tree(const QString& path) {
    std::error_code ec;
    // Errors are swallowed because this is cleanup after a failed clone, whose own error is what
    // the user should see. A link inside the tree is removed itself, not the folder it points to.
    std::filesystem::remove_all(to_fs_path(path), ec);
}

// The scheme and host name as Python's urllib.parse.urlsplit gives them.
struct UrlParts {
    QString scheme;
    QString hostname;
};

UrlParts split_url(QString url) {
    // urlsplit drops leading C0 controls and blanks, and tabs and line breaks anywhere.
    qsizetype start = 0;
    while (start < url.size() && url.at(start).unicode() <= 0x20) ++start;
    url = url.mid(start);
    url.remove(QLatin1Char('\t')).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    UrlParts out;
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    // A scheme must start with an ASCII letter and hold only letters, digits, "+", "-" and "." up
    // to the colon. In "git@host:a/b" the "@" breaks that rule, so the scheme stays empty and the
    // install refuses the URL.
    if (colon > 0 && url.at(0).unicode() < 128 && url.at(0).isLetter()) {
        bool valid = true;
        for (qsizetype i = 0; i < colon; ++i) {
            const QChar c = url.at(i);
            if (!(c.unicode() < 128 && (c.isLetterOrNumber() || c == QLatin1Char('+') ||
                                        c == QLatin1Char('-') || c == QLatin1Char('.')))) {
                valid = false;
                break;
            }
        }
        if (valid) {
            out.scheme = url.left(colon).toLower();
            url = url.mid(colon + 1);
        }
    }
    if (url.startsWith(QStringLiteral("//"))) {
        QString netloc = url.mid(2);
        const qsizetype end = netloc.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
        if (end >= 0) netloc = netloc.left(end);
        // Everything up to the last "@" is user information. From "//me@Host:8443/x" this leaves
        // "Host:8443", and cutting the port and lowering the case gives "host".
        QString host = netloc.mid(netloc.lastIndexOf(QLatin1Char('@')) + 1);
        if (host.startsWith(QLatin1Char('['))) {
            const qsizetype close = host.indexOf(QLatin1Char(']'));
            // An address in brackets contains colons itself, so it ends at the bracket and not at
            // the first colon: "[::1]:443" gives "::1". Without a closing bracket the rest is
            // taken whole.
            host = host.mid(1, close < 0 ? -1 : close - 1);
        } else {
            const qsizetype port = host.indexOf(QLatin1Char(':'));
            if (port >= 0) host = host.left(port);
        }
        out.hostname = host.toLower();
    }
    return out;
}

// Derives the folder name from the URL: ".../owner/Pack.git/" loses its trailing slash, is cut to
// "Pack.git" and ends as "Pack". The result may be empty or "..", which the caller has to reject.
QString repository_folder_name(const QString& git_url) {
    QString trimmed = git_url;
    while (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    QString name = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.endsWith(QStringLiteral(".git"))) name.chop(4);
    // Only the last path component, whatever separator the system knows.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
#ifdef Q_OS_WIN
    name = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
#endif
    return name;
}

QString pip_for(const QString& comfyui_path, const QString& search_path) {
#ifdef Q_OS_WIN
    const QString venv_pip = comfyui_path + QStringLiteral("/.venv/Scripts/pip.exe");
#else
    const QString venv_pip = comfyui_path + QStringLiteral("/.venv/bin/pip");
#endif
    // The pip of ComfyUI's own .venv goes first, so packages land in the Python that ComfyUI uses
    // there. A pip from the search path is the fallback, and an empty result means neither exists.
    if (QFileInfo(venv_pip).isFile()) return venv_pip;
    return find_program_on_path(QStringLiteral("pip"), search_path);
}

// Second half of an install, used after a fresh clone and to resume an unfinished one. A pack
// without requirements.txt succeeds at once.
Status install_requirements(const QString& comfyui_path, const QString& name, const QString& target,
                            const ProcessEnvironment& env,
                            const std::function<void(const QString&)>& on_output) {
    const QString requirements = target + QStringLiteral("/requirements.txt");
    const QString marker = target + QLatin1Char('/') + QLatin1String(kIncompleteInstallMarker);
    if (QFileInfo(requirements).isFile()) {
        // Until pip succeeds the pack is not installed, whatever a later run finds on disk.
        if (!QFileInfo::exists(marker)) {
            const Status written = write_file_atomic(marker, QByteArray("requirements not installed yet\n"));
            // Without the marker pip is not even started: if pip then failed, the next run would
            // find a folder without a marker and report it as already installed.
            if (!written)
                return Status::failure(QStringLiteral("Installed %1, but requirements install failed: %2")
                                           .arg(name, written.message));
        }
        const QString pip = pip_for(comfyui_path, env.value(QStringLiteral("PATH")));
        send(on_output, QStringLiteral("Installing Python requirements from %1").arg(requirements));
        CommandOutcome outcome;
        if (pip.isEmpty()) {
            // Without a pip there is nothing that could install into ComfyUI's Python.
            outcome = {false, QStringLiteral("pip executable not found")};
        } else {
            outcome = run_command(pip, {pip, QStringLiteral("install"), QStringLiteral("-r"), requirements},
                                  target, env, on_output);
        }
        if (!outcome.ok) {
            return Status::failure(
                QStringLiteral("Installed %1, but requirements install failed: %2").arg(name, outcome.error));
        }
    }
    // Reached only when pip succeeded or there is nothing to install. Failures return earlier and
    // leave the marker, which makes the next run try again.
    QFile::remove(marker);
    return Status::success(QStringLiteral("Installed: %1").arg(name));
}

}  // namespace

bool check_server(const QString& url, double timeout) {
    HttpRequest req;
    req.url = url + QStringLiteral("/system_stats");
    req.timeout = seconds_to_ms(timeout);
    req.connect_timeout = req.timeout;
    const HttpResponse resp = http_request(req);
    // Only a plain 200 counts as up; any other status, even another success code, reads as not
    // running.
    return resp.error_kind == HttpError::None && resp.status == 200;
}

std::optional<QStringList> get_installed_node_types(const QString& url, double timeout, QString* error) {
    auto info = fetch_object_info(url, timeout, error);
    if (!info) return std::nullopt;
    if (!info->is_object()) {
        // An answer that parses but is no object is a failure here, whereas get_node_definitions
        // turns it into an empty object and leaves `error` alone.
        if (error) *error = QStringLiteral("Unexpected /object_info answer: not an object");
        return std::nullopt;
    }
    QStringList types;
    types.reserve(static_cast<qsizetype>(info->size()));
    for (const auto& item : info->items()) types << qstr(item.key());
    return types;
}

std::optional<Json> get_node_definitions(const QString& url, double timeout, QString* error) {
    auto info = fetch_object_info(url, timeout, error);
    if (!info) return std::nullopt;
    if (!info->is_object()) return Json::object();
    return info;
}

bool is_ignorable_node_type(const QString& type) {
    static const QRegularExpression uuid(
        QStringLiteral("\\A[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\z"));
    const QString trimmed = type.trimmed();
    return trimmed.isEmpty() || uuid.match(trimmed).hasMatch();
}

bool is_ignorable_node_type(const Json& type) {
    // Null is settled before the conversion, so the result does not depend on how json_to_text
    // writes it.
    if (type.is_null()) return true;
    return is_ignorable_node_type(json_to_text(type));
}

std::optional<QStringList> extract_workflow_node_types(const QString& path, QString* error) {
    const auto doc = read_workflow(path, error);
    if (!doc) return std::nullopt;
    if (!doc->is_object()) {
        if (error) *error = QStringLiteral("Workflow %1 is not a JSON object").arg(path);
        return std::nullopt;
    }
    QStringList types;
    QSet<QString> seen;
    // The set answers whether a type was seen, and the list keeps the document order, which a QSet
    // does not.
    auto add = [&](const QString& type) {
        if (is_ignorable_node_type(type) || seen.contains(type)) return;
        seen.insert(type);
        types << type;
    };
    if (is_ui_form(*doc)) {
        const QSet<QString> instances = instance_types(*doc);
        walk(*doc, [&](const Json& node) {
            const QString type = qstr((*json_find(node, "type")).get<std::string>()).trimmed();
            // An instance of a subgraph or group node is skipped because walk also visits the
            // nodes inside its definition.
            if (!pseudo_nodes().contains(type) && !instances.contains(type)) add(type);
        });
    } else {
        for (const auto& item : doc->items()) {
            const Json& value = item.value();
            if (!value.is_object() || !value.contains("class_type")) continue;
            const Json& cls = value["class_type"];
            // A null class_type becomes empty text, which `add` ignores.
            add(cls.is_null() ? QString() : json_to_text(cls).trimmed());
        }
    }
    return types;
}

std::optional<NodePackInfo> extract_node_pack_info(const QString& path, QString* error) {
    const auto doc = read_workflow(path, error);
    if (!doc) return std::nullopt;
    NodePackInfo info;
    // A workflow in the other form gives an empty list and not a failure, so callers can tell it
    // from an unreadable file.
    if (!doc->is_object() || !is_ui_form(*doc)) return info;
    const QSet<QString> instances = instance_types(*doc);
    walk(*doc, [&](const Json& node) {
        const QString type = qstr((*json_find(node, "type")).get<std::string>()).trimmed();
        if (is_ignorable_node_type(type) || instances.contains(type)) return;
        const std::optional<QString> pack = pack_id_of(node);
        // Overwriting in place keeps the position of the first appearance. Nodes A with pack x, B
        // with y, then A without a pack give A with none, then B with y.
        for (auto& entry : info) {
            if (entry.first == type) {
                entry.second = pack;  // the last node of a type decides
                return;
            }
        }
        info.emplace_back(type, pack);
    });
    return info;
}

QString extended_search_path(const QString& path, QChar separator) {
    // Judged per entry: "/bin" inside "/usr/bin" or "/home/u/bin" is no "/bin".
    const QStringList entries = path.split(separator, Qt::SkipEmptyParts);
    // With ":" as separator, "/usr/bin:/home/u/bin" lacks three folders and becomes
    // "/opt/homebrew/bin:/usr/local/bin:/bin:/usr/bin:/home/u/bin".
    QStringList missing;
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
        if (!entries.contains(QLatin1String(dir))) missing << QLatin1String(dir);
    }
    // An empty PATH is not appended, as it would leave a trailing separator, which Unix systems
    // read as the current folder.
    if (!path.isEmpty()) missing << path;
    return missing.join(separator);
}

ProcessEnvironment installer_environment(bool for_git) {
    ProcessEnvironment env = current_process_environment();
    env.insert(QStringLiteral("PATH"), extended_search_path(env.value(QStringLiteral("PATH"))));
    // Makes Python children write their output at once, so progress lines do not sit in a buffer
    // until the end.
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    // git then fails on a repository that needs a login instead of asking for one.
    if (for_git) env.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    return env;
}

QString find_program_on_path(const QString& name, const QString& path) {
#ifdef Q_OS_WIN
    const QStringList suffixes = {QStringLiteral(".exe"), QStringLiteral(".cmd"), QStringLiteral(".bat"),
                                  QString()};
#else
    const QStringList suffixes = {QString()};
#endif
    for (const QString& dir : path.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        for (const QString& suffix : suffixes) {
            const QFileInfo candidate(dir + QLatin1Char('/') + name + suffix);
            // Folder order beats suffix order: every suffix is tried in one folder before the
            // next. The absolute path matters because the child starts in another working
            // directory, where a relative PATH entry would lead elsewhere.
            if (candidate.isFile() && candidate.isExecutable()) return candidate.absoluteFilePath();
        }
    }
    return {};
}

Status install_custom_node_from_git(const QString& comfyui_path, const QString& git_url,
                                    const std::function<void(const QString&)>& on_output) {
    const UrlParts parts = split_url(git_url);
    // Checked before anything touches the disk or starts a process. "HTTPS" passes too, since
    // split_url lowers the scheme.
    if (parts.scheme != QLatin1String("https")) {
        return Status::failure(
            QStringLiteral("Only HTTPS git URLs are allowed (got %1://)").arg(parts.scheme));
    }
    if (parts.hostname.isEmpty()) return Status::failure(QStringLiteral("Invalid git URL: no hostname"));

    const ProcessEnvironment env = installer_environment(true);
    const QString git = find_program_on_path(QStringLiteral("git"), env.value(QStringLiteral("PATH")));
    if (git.isEmpty()) return Status::failure(QStringLiteral("git executable not found in PATH"));

    const QString custom_nodes = comfyui_path + QStringLiteral("/custom_nodes");
    if (const Status made = ensure_dir(custom_nodes); !made) return made;

    const QString name = repository_folder_name(git_url);
    // "." would make custom_nodes itself the target and ".." its parent, and a failed clone
    // deletes its target.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return Status::failure(QStringLiteral("Invalid repository name: %1").arg(name));
    }
    const std::optional<QString> safe_target = safe_child_path(custom_nodes, name);
    if (!safe_target) return Status::failure(QStringLiteral("Invalid repository name: %1").arg(name));
    const QString target = QDir::toNativeSeparators(*safe_target);

    // An existing target is never cloned over or updated. Only a folder with the marker gets more
    // work; anything else under that name is reported as success and left as it is.
    if (path_exists(target)) {
        if (QFileInfo(target).isDir() &&
            QFileInfo::exists(target + QLatin1Char('/') + QLatin1String(kIncompleteInstallMarker))) {
            // An earlier run cloned it but did not finish the requirements.
            send(on_output,
                 QStringLiteral("Completing the unfinished install of %1 at %2").arg(name, target));
            return install_requirements(comfyui_path, name, target, env, on_output);
        }
        send(on_output, QStringLiteral("%1 already exists at %2").arg(name, target));
        return Status::success(QStringLiteral("Already exists: %1").arg(name));
    }

    send(on_output, QStringLiteral("Cloning %1 -> %2").arg(git_url, target));
    const CommandOutcome cloned =
        run_command(git,
                    {QStringLiteral("git"), QStringLiteral("clone"), QStringLiteral("--depth"),
                     QStringLiteral("1"), git_url, target},
                    custom_nodes, env, on_output);
    if (!cloned.ok) {
        // The target did not exist before this clone, so what is there now is a partial checkout.
        // Left in place, it would make the next attempt answer "Already exists".
        if (path_exists(target)) remove_tree(target);
        return Status::failure(QStringLiteral("Failed to clone %1: %2").arg(name, cloned.error));
    }
    return install_requirements(comfyui_path, name, target, env, on_output);
}

}  // namespace ostrevan
