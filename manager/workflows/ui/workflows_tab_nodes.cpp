// The Workflows page's check for node types that the running ComfyUI
// does not have, over every card of the listing.

#include "manager/workflows/ui/workflows_tab.h"

#include "manager/app/translations.h"
#include "manager/app/ui/page_host.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_source.h"
#include "manager/workflows/ui/workflows_tab_parts.h"
#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QPushButton>
#include <QSet>
#include <QTextEdit>

#include <map>
#include <stdexcept>

namespace ostrevan {

using workflows_page::existing_file;
using workflows_page::kNodeDefinitionsSeconds;
using workflows_page::kServerCheckSeconds;

namespace {

constexpr int kMaxListedMissingTypes = 5;

// A card's required node types: its `required_nodes` with the node types
// of its workflow file, each once in first-seen order.
QStringList required_node_types(const Json& entry, const std::optional<QString>& file) {
    QStringList types;
    if (const Json* required = json_find(entry, "required_nodes"); required && required->is_array()) {
        for (const Json& node : *required) {
            const QString type =
                (node.is_string() ? qstr(node.get<std::string>()) : json_to_text(node)).trimmed();
            if (!type.isEmpty() && !types.contains(type)) types << type;
        }
    }
    if (file && QFileInfo(*file).isFile()) {
        if (const std::optional<QStringList> found = extract_workflow_node_types(*file)) {
            for (const QString& type : *found) {
                if (!types.contains(type)) types << type;
            }
        }
    }
    return types;
}

struct NodeCheckCard {
    std::size_t card_index = 0;  // in the page's cards
    QString name;                // from the entry, on the worker
    Json entry;
    std::optional<QString> file;
    // A user workflow without a card gives its entry's text and its path
    // instead, read on the worker: thousands of them took the GUI thread
    // tens of ms.
    std::string entry_text;
    QString path;
};

}  // namespace

namespace detail {

struct NodeCheckResult {
    std::map<QString, QStringList> missing;  // type -> workflow names, types ascending
    // Per snapshot card: its page index and its missing types in order.
    std::map<std::size_t, QStringList> card_missing;
};

}  // namespace detail

namespace {

// On the worker: asks the ComfyUI at `url` for its node types and reads
// each card's workflow; throws the reason when the server does not answer.
detail::NodeCheckResult missing_node_types(const QString& url, std::vector<NodeCheckCard>& snapshot,
                                           const QString& not_reachable, quint64 serial) {
    if (!check_server(url, kServerCheckSeconds)) throw std::runtime_error(u8(not_reachable));
    QString error;
    const std::optional<QStringList> listed = get_installed_node_types(url, kNodeDefinitionsSeconds, &error);
    if (!listed) throw std::runtime_error(u8(error.isEmpty() ? not_reachable : error));
    const QSet<QString> installed(listed->begin(), listed->end());
    detail::NodeCheckResult result;
    for (NodeCheckCard& card : snapshot) {
        if (!card.entry_text.empty()) {
            card.entry = parse_json(card.entry_text).value_or(Json::object());
            if (is_hosted_api_entry(card.entry)) continue;
            card.file = existing_file(card.path);
        }
        card.name = json_find(card.entry, "name") ? json_field_text(card.entry, "name") : QStringLiteral("?");
        QStringList& card_missing = result.card_missing[card.card_index];
        for (const QString& type : required_node_types(card.entry, card.file)) {
            if (installed.contains(type)) continue;
            card_missing << type;
            QStringList& users = result.missing[type];
            if (!users.contains(card.name)) users << card.name;
        }
    }
    if (const auto& hook = WorkflowsTab::node_check_worker_hook()) hook(serial);
    return result;
}

}  // namespace

// ------------------------------------------------------------ missing nodes

void WorkflowsTab::_check_missing_nodes() {
    finish_user_cards();
    QString url = without_trailing_slash(_state().comfyui_url.trimmed());
    if (url.isEmpty() && host) {
        if (const std::optional<QString> page_url = host->engine_url())
            url = without_trailing_slash(*page_url);
    }
    check_nodes_btn->setEnabled(false);
    set_info(QStringLiteral("info"), ostrevan::tr(QStringLiteral("workflows.status.checking")));

    // Only the snapshot crosses to the worker; the workflow files are read
    // there, once, and the cards are updated from that single reading.
    std::vector<NodeCheckCard> snapshot;
    std::vector<const UserRow*> unbuilt(cards.size(), nullptr);
    if (user_) {
        for (const std::shared_ptr<UserRow>& row : user_->rows) {
            if (!row->card && row->page_index < unbuilt.size()) unbuilt[row->page_index] = row.get();
        }
    }
    auto hosted = std::make_shared<std::vector<std::size_t>>();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const WorkflowPageCard& card = cards[i];
        if (!card.entry) continue;
        if (const UserRow* row = unbuilt[i]) {
            snapshot.push_back({i, {}, {}, {}, row->entry_text, row->path});
            continue;
        }
        const Json entry = card.entry();
        if (is_hosted_api_entry(entry)) {
            hosted->push_back(i);
            continue;
        }
        snapshot.push_back({i, {}, entry, card.workflow_file ? card.workflow_file() : std::nullopt, {}, {}});
    }
    const quint64 serial = ++node_check_serial_;
    const quint64 generation = cards_generation_;
    const QString not_reachable = ostrevan::tr(QStringLiteral("workflows.status.not_reachable"));
    QPointer<WorkflowsTab> self(this);
    run_in_thread([url, snapshot = std::move(snapshot), not_reachable,
                   serial]() mutable { return missing_node_types(url, snapshot, not_reachable, serial); },
                  std::function<void(detail::NodeCheckResult)>(
                      [self, serial, generation, hosted](const detail::NodeCheckResult& result) {
                          // A newer check owns the button and the texts; it reports itself.
                          if (self && serial == self->node_check_serial_)
                              self->_show_node_check(result, generation, *hosted);
                      }),
                  [self, serial](const QString& error) {
                      if (!self || serial != self->node_check_serial_) return;
                      self->set_info(QStringLiteral("error"), error);
                      self->check_nodes_btn->setEnabled(true);
                      emit self->missing_nodes_checked();
                  },
                  this);
}

// The result of the newest check, on the cards and in the missing nodes' group.
void WorkflowsTab::_show_node_check(const detail::NodeCheckResult& result, quint64 generation,
                                    const std::vector<std::size_t>& hosted) {
    check_nodes_btn->setEnabled(true);
    // A listing replaced the cards meanwhile: the result is about
    // cards that are gone, and the listing's own texts stay.
    if (generation != cards_generation_) {
        emit missing_nodes_checked();
        return;
    }
    for (const std::size_t i : hosted) {
        const WorkflowPageCard& card = cards[i];
        if (card.hide_status) card.hide_status();
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const WorkflowPageCard& card = cards[i];
        const auto found = result.card_missing.find(i);
        if (found == result.card_missing.end() || !card.set_status) continue;
        const QStringList& missing = found->second;
        if (missing.isEmpty()) {
            card.set_status(QStringLiteral("ok"),
                            ostrevan::tr(QStringLiteral("workflows.card.all_installed")));
        } else {
            QString text = QStringLiteral("Missing %1 node(s): ").arg(missing.size()) +
                           missing.mid(0, kMaxListedMissingTypes).join(QStringLiteral(", "));
            if (missing.size() > kMaxListedMissingTypes) text += QStringLiteral("...");
            card.set_status(QStringLiteral("warn"), text);
        }
    }
    if (result.missing.empty()) {
        missing_group->hide();
        set_info(QStringLiteral("ok"), ostrevan::tr(QStringLiteral("workflows.status.all_installed")));
    } else {
        missing_text->clear();
        QStringList lines;
        for (const auto& [type, users] : result.missing) {
            lines << QStringLiteral("  %1  (used by: %2)").arg(type, users.join(QStringLiteral(", ")));
        }
        missing_text->setPlainText(lines.join(QLatin1Char('\n')));
        missing_group->show();
        set_info(QStringLiteral("warn"),
                 QStringLiteral("%1 missing node type(s) found.").arg(result.missing.size()));
    }
    emit missing_nodes_checked();
}

}  // namespace ostrevan
