#include "manager/workflows/workflow_listing.h"

#include "manager/app/app_context.h"
#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/settings.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_meta.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace ostrevan {

namespace {

// The resolved form of a folder for comparisons; the text itself when it
// cannot be resolved.
QString resolved_or_text(const QString& path) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

QString first_text(const Json& object, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const Json* value = json_find(object, key);
        if (value && value->is_string()) {
            const QString text = qstr(value->get_ref<const std::string&>()).trimmed();
            if (!text.isEmpty()) return text;
        }
    }
    return {};
}

#ifdef Q_OS_UNIX
// Whether a folder listing of files offers `entry` of `dir`: a
// regular file, or a link to anything but a folder (a link to a device or
// a FIFO is offered and refused when it is read).
bool offered_as_file(DIR* dir, const dirent* entry) {
    struct stat info {};
    switch (entry->d_type) {
        case DT_REG:
            return true;
        case DT_LNK:
            return ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && !S_ISDIR(info.st_mode);
        case DT_UNKNOWN:
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISREG(info.st_mode)) return true;
            if (!S_ISLNK(info.st_mode)) return false;
            return ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && !S_ISDIR(info.st_mode);
        default:
            return false;
    }
}
#endif

// A workflow file a folder offers: its path, and its id (the name without
// ".json").
struct JsonFile {
    QString path;
    QString id;
};

// The visible *.json files in `folder` (see offered_as_file()), mapping
// sidecars left out, sorted by their names' code points as a plain string
// sort would. A name that is not valid UTF-8 has no text to name it and is
// left out too; with `tell`, the log says it was skipped. The system's own
// list is read once: a folder of thousands took Qt's listing (a file
// information object per name) a good part of a listing's time. With
// `temporaries`, it is set when a name may be that of a temporary file
// (always where the list is Qt's).
std::vector<JsonFile> json_files_in(const QString& folder, bool tell = false, bool* temporaries = nullptr) {
    const QDir at(folder);
    QStringList names;
#ifdef Q_OS_UNIX
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return {};
    const std::string_view sidecar(WORKFLOW_SIDECAR_SUFFIX);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (temporaries && name.find(".tmp-") != std::string_view::npos) *temporaries = true;
        if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
        const QByteArrayView bytes(name.data(), static_cast<qsizetype>(name.size()));
        if (!bytes.isValidUtf8()) {
            if (tell) {
                log_workflow_file_passed_over(at.filePath(QString::fromUtf8(bytes)),
                                              QStringLiteral("its name is not valid UTF-8; skipped"));
            }
            continue;
        }
        if (name.front() == '.') continue;  // hidden
        if (name.size() >= sidecar.size() && name.substr(name.size() - sidecar.size()) == sidecar) continue;
        if (offered_as_file(dir, entry)) names << QString::fromUtf8(bytes);
    }
    ::closedir(dir);
#else
    Q_UNUSED(tell);  // names there are UTF-16, always text
    if (temporaries) *temporaries = true;
    names = at.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::CaseSensitive, QDir::Unsorted);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& name) { return _is_workflow_mapping_sidecar_file(name); }),
                names.end());
#endif
    std::sort(names.begin(), names.end());
    std::vector<JsonFile> files;
    files.reserve(static_cast<std::size_t>(names.size()));
    for (const QString& name : names) {
        // As workflow_file_stem() has it: the last dot is that of ".json".
        files.push_back({at.filePath(name), name.size() > 5 ? name.chopped(5) : name});
    }
    return files;
}

// Mapping-sidecar saves cut by a kill leave their temporaries beside the
// workflows; one a save of this run writes now is younger than a minute.
void remove_leftover_sidecar_temp_files(const QString& folder) {
    remove_leftover_temp_files(
        folder, [](const QString& name) { return _is_workflow_mapping_sidecar_file(name); },
        std::chrono::seconds(60));
}

// The cache file of a workflow id; none for an id that is never cached.
std::optional<QString> cache_path_for(const QString& id) {
    if (id.isEmpty() || is_reserved_cache_id(id)) return std::nullopt;
    return get_cached_workflow_path(id);
}

std::optional<QString> cache_path_for(const WorkflowCachePaths& paths, const QString& id) {
    if (id.isEmpty() || is_reserved_cache_id(id)) return std::nullopt;
    return paths.path_for(id);
}

void write_cached(const QString& cached, const Json& workflow) {
    // Every listing walks every workflow: an unchanged cache file is left
    // alone instead of being written (and synced) again. The bytes it would
    // get are compared, which costs less than parsing the file it has.
    const std::string text = dump_json(workflow, kJsonPretty);
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    if (const std::optional<QByteArray> current =
            read_regular_file(cached, file_read_limits().workflow_bytes);
        current && *current == bytes)
        return;
    write_file_atomic(cached, bytes);
}

void cache_workflow(const QString& id, const Json& workflow) {
    if (const std::optional<QString> cached = cache_path_for(id)) write_cached(*cached, workflow);
}

// The manifest entries' own files go into the cache; unreadable ones are
// passed over.
void cache_manifest_files(const QString& manifest_dir, const std::vector<Json>& entries) {
    for (const Json& entry : entries) {
        const QString id = workflow_entry_id(entry);
        if (id.isEmpty()) continue;
        const std::optional<QString> file = manifest_workflow_file(manifest_dir, id);
        if (!file || !QFileInfo(*file).isFile()) continue;
        if (const std::optional<Json> workflow = read_workflow_json(*file)) cache_workflow(id, *workflow);
    }
}

}  // namespace

QStringList collect_local_workflow_dirs(const Json& settings, const QString& comfyui_dir) {
    QStringList candidates;
    const QString linked = settings::local_workflows_dir.read(settings);
    if (!linked.isEmpty()) candidates << linked;
    const QStringList subfolders = {QStringLiteral("user/default/workflows"),
                                    QStringLiteral("user/workflows"), QStringLiteral("workflows")};
    QString comfy_root = settings::comfyui_path.read(settings);
    if (comfy_root.isEmpty()) comfy_root = comfyui_dir;
    QStringList roots;
    if (!comfy_root.isEmpty()) roots << comfy_root;
    const QString home = app_context().home;
    roots << home + QStringLiteral("/ComfyUI") << home + QStringLiteral("/Documents/ComfyUI")
          << home + QStringLiteral("/.ostrevan/comfyui_ostrevan");
    for (const QString& root : roots) {
        for (const QString& sub : subfolders) candidates << QDir(expand_home(root)).filePath(sub);
    }
    QStringList out;
    QStringList seen;
    for (const QString& candidate : candidates) {
        const QString path = expand_home(candidate);
        if (!QFileInfo(path).isDir()) continue;
        const QString key = resolved_or_text(path);
        if (seen.contains(key)) continue;
        seen << key;
        out << path;
    }
    return out;
}

QString workflow_name_from_id(const QString& id) {
    QString text = id;
    text.replace(QLatin1Char('_'), QLatin1Char(' ')).replace(QLatin1Char('-'), QLatin1Char(' '));
    bool in_letters = false;
    for (QChar& c : text) {
        if (c.isLetter()) {
            c = in_letters ? c.toLower() : c.toUpper();
            in_letters = true;
        } else {
            in_letters = false;
        }
    }
    return text;
}

WorkflowListingMemo::Stamp WorkflowListingMemo::stamp(const QString& path) {
    Stamp stamp;
#ifdef Q_OS_UNIX
    // A write in place of the same size within the clock's tick keeps the
    // time; the file's number tells a replaced file (every atomic write).
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return stamp;
    stamp.size = static_cast<qint64>(info.st_size);
    stamp.modified = static_cast<qint64>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    stamp.file = static_cast<quint64>(info.st_ino);
    const qint64 changed = static_cast<qint64>(info.st_ctim.tv_sec) * 1000 + info.st_ctim.tv_nsec / 1000000;
#else
    const QFileInfo info(path);
    if (!info.isFile()) return stamp;
    stamp.size = info.size();
    stamp.modified = info.lastModified().toMSecsSinceEpoch();
    const qint64 changed = info.metadataChangeTime().toMSecsSinceEpoch();
    stamp.file = static_cast<quint64>(changed);
#endif
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    stamp.settled = now - std::max(stamp.modified, changed) >= settle_time().count();
    return stamp;
}

std::chrono::milliseconds& WorkflowListingMemo::settle_time() {
    static std::chrono::milliseconds time{2000};
    return time;
}

std::optional<WorkflowListingMemo::File> WorkflowListingMemo::find(
    const QString& path, const Stamp& workflow, const Stamp& sidecar,
    const std::optional<QString>& cached) const {
    std::optional<File> found;
    {
        const std::shared_lock lock(mutex_);
        const auto it = files_.constFind(path);
        if (it == files_.constEnd() || it->workflow != workflow || it->sidecar != sidecar)
            return std::nullopt;
        if (!it->workflow.settled || (it->sidecar.size >= 0 && !it->sidecar.settled)) return std::nullopt;
        found = *it;
    }
    // The cached copy may have been removed or rewritten since.
    if (found->in_cache) {
        // Its place is worked out again (by the caller) rather than kept: a
        // path per file took more than the rest of what is kept of it.
        if (!cached || !found->cached.settled || stamp(*cached) != found->cached) return std::nullopt;
    }
    return found;
}

namespace {

// The texts of a report, or of a report that may not be changed.
template <class Report>
auto report_texts(Report& report) {
    return std::array{&report.status.kind, &report.status.text, &report.tooltip_details, &report.callout_text,
                      &report.callout_kind};
}

// What tells two reports apart.
QString report_key(const WorkflowMappingReport& report) {
    QString key;
    for (const QString* text : report_texts(report)) {
        key += *text;
        key += QChar(0x1f);
    }
    key += report.ready ? QLatin1Char('1') : QLatin1Char('0');
    return key;
}

}  // namespace

void WorkflowListingMemo::replace(QHash<QString, File> files, std::shared_ptr<const Json> definitions) {
    // Only the reports and texts of the files kept stay in the pools.
    QHash<QString, SharedMappingReport> reports;
    QSet<QString> texts;
    // Most files share one of a few reports: each is keyed once.
    QSet<const WorkflowMappingReport*> seen;
    for (const File& file : files) {
        if (!file.report || seen.contains(file.report.get())) continue;
        seen.insert(file.report.get());
        reports.insert(report_key(*file.report), file.report);
        for (const QString* text : report_texts(*file.report)) texts.insert(*text);
    }
    QHash<QString, File> old;
    std::shared_ptr<const Json> old_definitions;
    QHash<QString, SharedMappingReport> old_reports;
    QSet<QString> old_texts;
    {
        const std::unique_lock lock(mutex_);
        old = std::exchange(files_, std::move(files));
        old_definitions = std::exchange(definitions_, std::move(definitions));
        old_reports = std::exchange(reports_, std::move(reports));
        old_texts = std::exchange(texts_, std::move(texts));
    }
    // The old ones are freed outside the lock.
}

SharedMappingReport WorkflowListingMemo::shared_report(WorkflowMappingReport report) {
    const QString key = report_key(report);
    const std::unique_lock lock(mutex_);
    if (const auto kept = reports_.constFind(key); kept != reports_.constEnd()) return *kept;
    for (QString* text : report_texts(report)) {
        if (const auto kept = texts_.constFind(*text); kept != texts_.constEnd()) {
            *text = *kept;
        } else {
            texts_.insert(*text);
        }
    }
    auto shared = std::make_shared<const WorkflowMappingReport>(std::move(report));
    reports_.insert(key, shared);
    return shared;
}

namespace {

// The memo's one report with these texts, or a report of their own without a memo.
SharedMappingReport share_report(WorkflowListingMemo* memo, WorkflowMappingReport report) {
    return memo ? memo->shared_report(std::move(report))
                : std::make_shared<const WorkflowMappingReport>(std::move(report));
}

}  // namespace

void WorkflowListingMemo::keep_report(const QString& path, const SharedMappingReport& report,
                                      const Json& definitions) {
    const std::unique_lock lock(mutex_);
    const bool kept_none = !definitions_ || definitions_->empty();
    if (kept_none ? !definitions.empty() : definitions_.get() != &definitions) return;
    if (const auto it = files_.find(path); it != files_.end()) it->report = report;
}

bool WorkflowListingMemo::reports_fit(const std::shared_ptr<const Json>& definitions) const {
    const std::shared_lock lock(mutex_);
    const bool none = !definitions || definitions->empty();
    const bool kept_none = !definitions_ || definitions_->empty();
    if (none || kept_none) return none == kept_none;
    return definitions_ == definitions || *definitions_ == *definitions;
}

bool WorkflowListingMemo::knows(const QString& path) const {
    const std::shared_lock lock(mutex_);
    return files_.contains(path);
}

bool is_reserved_cache_id(const QString& id) {
    const QString lower = id.trimmed().toLower();
    return lower == QLatin1String("manifest") || lower == QLatin1String("workflows");
}

WorkflowListing collect_workflow_listing(const Json& settings, const QString& comfyui_dir, bool with_reports,
                                         const QString& comfyui_url, std::size_t report_limit,
                                         WorkflowListingMemo* memo, const FirstListedRows* first_rows) {
    WorkflowListing listing;
    listing.local_workflows_dir = settings::local_workflows_dir.read(settings);

    const ListingManifest manifest = listing_manifest();
    if (!manifest.path.isEmpty()) {
        for (Json& entry : listing_hosted_entries(manifest.manifest)) {
            listing.hosted.push_back(make_manifest_workflow_entry(entry, QStringLiteral("API")));
        }
        cache_manifest_files(manifest.dir, listing.hosted);
        for (Json& entry : listing_local_entries(manifest.manifest)) {
            listing.local.push_back(make_manifest_workflow_entry(entry, QStringLiteral("OstrevanLocal")));
        }
        cache_manifest_files(manifest.dir, listing.local);
    }
    if (listing.local_workflows_dir.isEmpty()) return listing;

    QSet<QString> known;
    for (const auto* list : {&listing.hosted, &listing.local}) {
        for (const Json& entry : *list) {
            if (const QString id = workflow_entry_id(entry); !id.isEmpty()) known.insert(id);
        }
    }
    // Every file the folders offer, in order; a file whose id came earlier
    // stands in only if every earlier one of that id cannot be read.
    struct Candidate {
        QString path;
        QString id;
        QString tag;
        bool listed = false;  // set once read
        bool has_sidecar = false;
        bool examined = false;
        WorkflowListingMemo::File known;  // what the memo keeps of it
    };
    std::vector<Candidate> candidates;
    const QString linked = resolved_or_text(expand_home(listing.local_workflows_dir));
    for (const QString& folder : collect_local_workflow_dirs(settings, comfyui_dir)) {
        const QString resolved = QFileInfo(folder).canonicalFilePath();
        const QString tag =
            !resolved.isEmpty() && resolved == linked ? QStringLiteral("Local") : QStringLiteral("AutoLocal");
        // The sweep lists the folder again: only when this listing saw a
        // name it may remove (no temporary is ever a workflow).
        bool temporaries = false;
        for (JsonFile& file : json_files_in(folder, true, &temporaries)) {
            if (file.id.isEmpty() || known.contains(file.id)) continue;
            candidates.push_back({std::move(file.path), std::move(file.id), tag});
        }
        if (temporaries) remove_leftover_sidecar_temp_files(folder);
    }
    // The files are read, named and cached side by side: each is its own
    // work, and a folder of hundreds would otherwise be read one by one.
    const WorkflowCachePaths cache_paths;
    const auto read_candidate = [&candidates, &cache_paths, memo](std::size_t i) {
        Candidate& c = candidates[i];
        c.examined = true;
        WorkflowListingMemo::File& known = c.known;
        const std::optional<QString> cached = cache_path_for(cache_paths, c.id);
        if (memo) {
            // Stamped before reading: a change while it is read shows next time.
            known.workflow = WorkflowListingMemo::stamp(c.path);
            known.sidecar = WorkflowListingMemo::stamp(_workflow_mapping_sidecar_path(c.path));
            if (std::optional<WorkflowListingMemo::File> found =
                    memo->find(c.path, known.workflow, known.sidecar, cached)) {
                known = std::move(*found);
                c.has_sidecar = known.has_sidecar;
                c.listed = known.listed;
                return;
            }
        }
        QString unread;
        const std::optional<Json> workflow = read_workflow_json(c.path, &unread);
        if (!workflow || !workflow->is_object()) {
            log_workflow_file_passed_over(c.path, workflow ? QStringLiteral("not a JSON object") : unread);
            return;
        }
        const Json sidecar = _load_workflow_mapping_sidecar(c.path);
        QString name = _workflow_display_name_from_sidecar(sidecar);
        if (name.isEmpty()) name = first_text(*workflow, {"name", "title", "workflow_name"});
        if (name.isEmpty()) name = workflow_name_from_id(c.id);
        known.listed = true;
        known.name = name;
        known.version = _workflow_version_from_sidecar(sidecar);
        c.listed = true;
        c.has_sidecar = known.has_sidecar = !sidecar.empty();
        if (cached) {
            write_cached(*cached, *workflow);
            if (memo) {
                known.in_cache = true;
                known.cached = WorkflowListingMemo::stamp(*cached);
            }
        }
    };
    // Of the files before `end`: first the first file of each id; then, for
    // ids whose file could not be read, the next one, until each id has one
    // or none is left. A file read before is not read again. A file stands
    // in only for earlier ones, so the rows before `end` come out as the
    // whole listing has them.
    const auto read_files_before = [&candidates, &read_candidate](std::size_t end) {
        std::vector<std::size_t> round;
        QSet<QString> ids;
        for (std::size_t i = 0; i < end; ++i) {
            if (!ids.contains(candidates[i].id)) {
                ids.insert(candidates[i].id);
                round.push_back(i);
            }
        }
        while (!round.empty()) {
            run_in_parallel(round.size(), [&](std::size_t k) {
                if (!candidates[round[k]].examined) read_candidate(round[k]);
            });
            std::vector<std::size_t> again;
            for (std::size_t i : round) {
                if (candidates[i].listed) continue;
                for (std::size_t j = i + 1; j < end; ++j) {
                    if (candidates[j].id == candidates[i].id) {
                        again.push_back(j);
                        break;
                    }
                }
            }
            round = std::move(again);
        }
    };
    // Asked once per listing, and only when a card has a mapping to check.
    bool definitions_asked = false;
    const auto ask_definitions = [&] {
        if (definitions_asked) return;
        definitions_asked = true;
        if (std::optional<Json> defs = fetch_mapping_node_definitions(comfyui_url)) {
            listing.node_definitions = std::make_shared<const Json>(std::move(*defs));
        }
    };
    if (with_reports && first_rows && first_rows->deliver && first_rows->rows > 0) {
        std::size_t unknown = 0;
        for (const Candidate& c : candidates) unknown += memo && memo->knows(c.path) ? 0 : 1;
        if (unknown > first_rows->unknown_files || candidates.size() > first_rows->files) {
            const std::size_t end = std::min(candidates.size(), first_rows->rows);
            read_files_before(end);
            WorkflowListing first;
            first.local_workflows_dir = listing.local_workflows_dir;
            first.hosted = listing.hosted;
            first.local = listing.local;
            std::vector<std::size_t> rows;
            bool sidecar = false;
            for (std::size_t i = 0; i < end; ++i) {
                if (!candidates[i].listed) continue;
                rows.push_back(i);
                sidecar = sidecar || candidates[i].has_sidecar;
            }
            if (sidecar) ask_definitions();
            first.node_definitions = listing.node_definitions;
            static const Json none;
            const Json& definitions = listing.node_definitions ? *listing.node_definitions : none;
            // A known file's texts are taken as the whole listing will take them.
            const bool kept_texts_fit = memo && memo->reports_fit(listing.node_definitions);
            for (const std::size_t i : rows) {
                const Candidate& c = candidates[i];
                first.user.push_back(make_user_workflow_entry(c.path, c.known.name, c.tag, c.known.version));
                first.user_paths.push_back(c.path);
                first.user_reports.push_back(
                    kept_texts_fit && c.known.report
                        ? c.known.report
                        : share_report(memo, workflow_mapping_report(c.path, definitions)));
            }
            first.reported = rows.size();
            first_rows->deliver(std::move(first));
        }
    }
    read_files_before(candidates.size());
    std::vector<std::size_t> listed;
    bool any_sidecar = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i].listed) continue;
        listed.push_back(i);
        any_sidecar = any_sidecar || candidates[i].has_sidecar;
    }
    // The entries are made once all reads are done, not beside them: made
    // among the reads' scraps, the thousands of entries a page keeps pinned
    // pages of memory that would otherwise go back. They are made side by
    // side too: one after another, thousands took a good part of a listing.
    listing.user.resize(listed.size());
    listing.user_paths.resize(listed.size());
    run_in_parallel(listed.size(), [&](std::size_t k) {
        Candidate& c = candidates[listed[k]];
        // The memo's name is copied here too, also when it came from the
        // memo: kept from an earlier listing, thousands of names pinned the
        // pages of that listing's memory long after the rest was freed.
        c.known.name = QString(c.known.name.constData(), c.known.name.size());
        listing.user[k] = make_user_workflow_entry(c.path, c.known.name, c.tag, c.known.version);
        listing.user_paths[k] = c.path;
    });
    listing.user_reports.resize(listed.size());
    // What the memo keeps for the next listing: the files looked at now.
    const auto keep_in_memo = [memo, &candidates](std::shared_ptr<const Json> definitions, bool with_texts) {
        if (!memo) return;
        QHash<QString, WorkflowListingMemo::File> files;
        files.reserve(static_cast<qsizetype>(candidates.size()));
        for (Candidate& c : candidates) {
            if (!c.examined) continue;
            if (!with_texts) c.known.report.reset();
            files.insert(c.path, std::move(c.known));
        }
        memo->replace(std::move(files), std::move(definitions));
    };
    if (!with_reports) {
        keep_in_memo(nullptr, false);
        return listing;
    }
    if (any_sidecar) ask_definitions();
    static const Json no_definitions;
    const Json& definitions = listing.node_definitions ? *listing.node_definitions : no_definitions;
    const bool kept_texts_fit = memo && memo->reports_fit(listing.node_definitions);
    listing.reported = std::min(report_limit, listed.size());
    run_in_parallel(listed.size(), [&](std::size_t k) {
        WorkflowListingMemo::File& known = candidates[listed[k]].known;
        if (!kept_texts_fit) known.report.reset();
        if (!known.report && k < listing.reported) {
            const QString& path = candidates[listed[k]].path;
            known.report = share_report(memo, workflow_mapping_report(path, definitions));
        }
        listing.user_reports[k] = known.report;
    });
    keep_in_memo(listing.node_definitions, true);
    return listing;
}

std::vector<SharedMappingReport> workflow_user_reports(const std::vector<QString>& paths,
                                                       const Json& node_definitions,
                                                       WorkflowListingMemo* memo) {
    std::vector<SharedMappingReport> reports(paths.size());
    run_in_parallel(paths.size(), [&](std::size_t k) {
        reports[k] = share_report(memo, workflow_mapping_report(paths[k], node_definitions));
        if (memo) memo->keep_report(paths[k], reports[k], node_definitions);
    });
    return reports;
}

QString workflow_listing_status_text(int hosted, int local, int user) {
    QStringList parts;
    if (hosted > 0) parts << QStringLiteral("%1 API").arg(hosted);
    if (local > 0) parts << QStringLiteral("%1 Local").arg(local);
    if (user > 0) parts << QStringLiteral("%1 User").arg(user);
    return QStringLiteral("Loaded ") + parts.join(QStringLiteral(" + ")) + QStringLiteral(" workflow(s).");
}

int count_workflow_files(const QString& folder) {
    return static_cast<int>(json_files_in(folder).size());
}

}  // namespace ostrevan
