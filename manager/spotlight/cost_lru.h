#pragma once

// A map bounded by the total cost of its values: a store beyond the bound
// evicts the least recently used entries first. Not synchronised; its owner
// locks when threads share it.

#include <QHash>
#include <QString>

#include <list>
#include <optional>
#include <utility>

namespace ostrevan {

template <class Value>
class CostLru {
public:
    explicit CostLru(qint64 capacity) : capacity_(capacity) {}

    // The value, marked as just used.
    std::optional<Value> find(const QString& key) {
        const auto it = index_.constFind(key);
        if (it == index_.constEnd()) return std::nullopt;
        order_.splice(order_.end(), order_, it.value());
        return it.value()->value;
    }
    bool contains(const QString& key) const { return index_.contains(key); }

    // Replaces an entry of the same key. A value that alone exceeds the
    // capacity is not kept (and the old entry goes).
    void store(const QString& key, Value value, qint64 cost) {
        remove(key);
        if (cost > capacity_) return;
        order_.push_back(Entry{key, std::move(value), cost});
        index_.insert(key, std::prev(order_.end()));
        total_ += cost;
        trim();
    }
    void remove(const QString& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return;
        total_ -= it.value()->cost;
        order_.erase(it.value());
        index_.erase(it);
    }
    void clear() {
        order_.clear();
        index_.clear();
        total_ = 0;
    }
    void set_capacity(qint64 capacity) {
        capacity_ = capacity;
        trim();
    }

    qint64 capacity() const { return capacity_; }
    qint64 total_cost() const { return total_; }
    qsizetype size() const { return index_.size(); }

private:
    struct Entry {
        QString key;
        Value value;
        qint64 cost = 0;
    };
    void trim() {
        while (total_ > capacity_ && !order_.empty()) {
            const QString oldest = order_.front().key;
            remove(oldest);
        }
    }

    qint64 capacity_;
    qint64 total_ = 0;
    std::list<Entry> order_;  // least recently used first
    QHash<QString, typename std::list<Entry>::iterator> index_;
};

}  // namespace ostrevan
