#pragma once

// The object type of our JSON values: members in insertion order, like
// nlohmann's ordered_map, with a hash index beside them so that a key is
// found in constant time. ComfyUI's node definitions and API-format
// workflows hold thousands of members; a linear scan per lookup made
// reading and converting them quadratic.
//
// Small objects (most of them) keep no index and are scanned: that is
// faster below a few members and costs no memory. Only mutating calls
// change the index, so concurrent readers of a shared value stay safe.

#include <nlohmann/detail/meta/type_traits.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevan {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedObjectMap : std::vector<std::pair<const Key, T>, Allocator> {
    using key_type = Key;
    using mapped_type = T;
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;
    using value_type = typename Container::value_type;
    using key_compare = std::equal_to<>;

    template <class K>
    using usable_key = nlohmann::detail::enable_if_t<
        nlohmann::detail::is_usable_as_key_type<key_compare, key_type, K>::value, int>;

    IndexedObjectMap() noexcept(noexcept(Container())) : Container{} {}
    explicit IndexedObjectMap(const Allocator& alloc) noexcept(noexcept(Container(alloc)))
        : Container{alloc} {}
    template <class It>
    IndexedObjectMap(It first, It last, const Allocator& alloc = Allocator())
        : Container{first, last, alloc} {
        rebuild_index();
    }
    IndexedObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
        : Container{init, alloc} {
        rebuild_index();
    }

    // ---------------------------------------------------------------- lookup

    iterator find(const key_type& key) { return iterator_at(position(key)); }
    template <class K, usable_key<K> = 0>
    iterator find(K&& key) {
        return iterator_at(position(view(key)));
    }
    const_iterator find(const key_type& key) const { return iterator_at(position(key)); }
    template <class K, usable_key<K> = 0>
    const_iterator find(K&& key) const {
        return iterator_at(position(view(key)));
    }

    size_type count(const key_type& key) const { return position(key) == npos ? 0 : 1; }
    template <class K, usable_key<K> = 0>
    size_type count(K&& key) const {
        return position(view(key)) == npos ? 0 : 1;
    }

    T& at(const key_type& key) { return value_at(position(key)); }
    template <class K, usable_key<K> = 0>
    T& at(K&& key) {
        return value_at(position(view(key)));
    }
    const T& at(const key_type& key) const { return value_at(position(key)); }
    template <class K, usable_key<K> = 0>
    const T& at(K&& key) const {
        return value_at(position(view(key)));
    }

    // ------------------------------------------------------------- insertion

    // An existing key keeps its place and its value; the caller assigns.
    // Neither argument is consumed then.
    std::pair<iterator, bool> emplace(const key_type& key, T&& t) { return emplace_key(key, std::move(t)); }
    std::pair<iterator, bool> emplace(key_type&& key, T&& t) {
        return emplace_key(std::move(key), std::move(t));
    }
    template <class K, usable_key<K> = 0>
    std::pair<iterator, bool> emplace(K&& key, T&& t) {
        return emplace_key(std::forward<K>(key), std::move(t));
    }

    T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
    template <class K, usable_key<K> = 0>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key), T{}).first->second;
    }
    const T& operator[](const key_type& key) const { return at(key); }
    template <class K, usable_key<K> = 0>
    const T& operator[](K&& key) const {
        return at(key);
    }

    std::pair<iterator, bool> insert(value_type&& value) {
        return emplace(value.first, std::move(value.second));
    }
    std::pair<iterator, bool> insert(const value_type& value) {
        const auto i = position(value.first);
        if (i != npos) return {iterator_at(i), false};
        make_room();
        Container::push_back(value);
        index_last();
        return {std::prev(Container::end()), true};
    }
    template <
        typename InputIt,
        typename = typename std::enable_if<std::is_convertible<
            typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>::value>::type>
    void insert(InputIt first, InputIt last) {
        for (auto it = first; it != last; ++it) insert(*it);
    }

    // --------------------------------------------------------------- removal

    size_type erase(const key_type& key) { return erase_at(position(key)); }
    template <class K, usable_key<K> = 0>
    size_type erase(K&& key) {
        return erase_at(position(view(key)));
    }

    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }

    // Keys are const, so the members after the gap are rebuilt in place.
    iterator erase(iterator first, iterator last) {
        if (first == last) return first;
        const auto gap = std::distance(first, last);
        const auto offset = std::distance(Container::begin(), first);
        for (auto it = first; std::next(it, gap) != Container::end(); ++it) {
            it->~value_type();
            new (&*it) value_type{std::move(*std::next(it, gap))};
        }
        Container::resize(this->size() - static_cast<size_type>(gap));
        rebuild_index();
        return Container::begin() + offset;
    }

    void clear() noexcept {
        Container::clear();
        slots_.clear();
    }

    // Room for `n` members without moving them again; the vector's own
    // reserve would copy every member (see make_room).
    void reserve(size_type n) {
        if (n > this->capacity()) move_to(n);
    }

private:
    // Calls that would move members behind the index's back.
    using Container::emplace_back;
    using Container::pop_back;
    using Container::push_back;
    using Container::resize;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Below this many members a scan beats hashing.
    static constexpr std::size_t kIndexFrom = 12;

    template <class K>
    static std::string_view view(const K& key) {
        return std::string_view(key);
    }
    static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

    iterator iterator_at(std::size_t i) {
        return i == npos ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(i);
    }
    const_iterator iterator_at(std::size_t i) const {
        return i == npos ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(i);
    }
    T& value_at(std::size_t i) {
        if (i == npos) throw std::out_of_range("key not found");
        return this->data()[i].second;
    }
    const T& value_at(std::size_t i) const {
        if (i == npos) throw std::out_of_range("key not found");
        return this->data()[i].second;
    }
    size_type erase_at(std::size_t i) {
        if (i == npos) return 0;
        erase(iterator_at(i));
        return 1;
    }

    std::size_t position(std::string_view key) const {
        if (slots_.empty()) {
            for (std::size_t i = 0; i < this->size(); ++i) {
                if (std::string_view(this->data()[i].first) == key) return i;
            }
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = hash_of(key) & mask;; s = (s + 1) & mask) {
            const std::uint32_t slot = slots_[s];
            if (slot == 0) return npos;
            if (std::string_view(this->data()[slot - 1].first) == key) return slot - 1;
        }
    }

    template <class K>
    std::pair<iterator, bool> emplace_key(K&& key, T&& t) {
        const auto i = position(view(key));
        if (i != npos) return {Container::begin() + static_cast<std::ptrdiff_t>(i), false};
        make_room();
        Container::emplace_back(std::forward<K>(key), std::move(t));
        index_last();
        return {std::prev(Container::end()), true};
    }

    // The vector would copy every member (and all below it) when it grows,
    // since a pair with a const key cannot be moved without a chance of
    // throwing; moving the values over by hand keeps building linear.
    void make_room() {
        if (this->size() < this->capacity()) return;
        move_to(this->capacity() < 4 ? 4 : this->capacity() * 2);
    }

    void move_to(size_type capacity) {
        Container bigger;
        bigger.reserve(capacity);
        for (auto& member : static_cast<Container&>(*this)) bigger.emplace_back(std::move(member));
        static_cast<Container&>(*this).swap(bigger);
    }

    void place(std::size_t i) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = hash_of(std::string_view(this->data()[i].first)) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(i + 1);
    }

    // Keeps the table at most half full.
    void index_last() {
        const std::size_t n = this->size();
        if (n < kIndexFrom) return;
        if (slots_.empty() || n * 2 > slots_.size()) {
            rebuild_index();
        } else {
            place(n - 1);
        }
    }

    void rebuild_index() {
        const std::size_t n = this->size();
        slots_.clear();
        if (n < kIndexFrom) return;
        std::size_t capacity = 32;
        while (capacity < n * 4) capacity *= 2;
        slots_.assign(capacity, 0);
        for (std::size_t i = 0; i < n; ++i) {
            // A range with a repeated key keeps the first one findable.
            if (position(std::string_view(this->data()[i].first)) == npos) place(i);
        }
    }

    std::vector<std::uint32_t> slots_;
};

}  // namespace ostrevan
