// A dictionary of named values: the free-form properties of a parameter record. Nested
// dictionaries and lists are immutable once stored and shared between copies, so copying
// a record with a parsed XMP packet does not copy the tree.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/export.h"

namespace quarvel {

// The forward declarations let the variant name the nested dictionary and list before they are
// defined. Both are held through shared_ptr to const, so a stored subtree cannot be changed
// through the value.
class TQVDictionary;
struct TQVDictValue;
using TQVDictList = std::vector<TQVDictValue>;

struct TQVDictValue {
  // The active alternative is the value's kind, and monostate means no value. Equality compares
  // kinds first, so int64_t 1 and double 1.0 are unequal.
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const TQVDictionary>,
               std::shared_ptr<const TQVDictList>>
      Value;

  TQVDictValue() = default;
  TQVDictValue(bool v) : Value(v) {}
  TQVDictValue(int64_t v) : Value(v) {}
  TQVDictValue(double v) : Value(v) {}
  TQVDictValue(std::string v) : Value(std::move(v)) {}
  // Without this constructor a string literal would convert to bool, because a standard conversion
  // beats the user-defined one to std::string, and the value would hold true instead of the text.
  TQVDictValue(const char* v) : Value(std::string(v)) {}
  TQVDictValue(std::shared_ptr<const TQVDictionary> v) : Value(std::move(v)) {}
  TQVDictValue(std::shared_ptr<const TQVDictList> v) : Value(std::move(v)) {}

  // Each accessor returns null when the value holds another kind. A pointer it returns stays valid
  // only while this value keeps its content.
  const std::string* AsString() const { return std::get_if<std::string>(&Value); }
  const TQVDictionary* AsDictionary() const {
    auto p = std::get_if<std::shared_ptr<const TQVDictionary>>(&Value);
    return p ? p->get() : nullptr;
  }
  const TQVDictList* AsList() const {
    auto p = std::get_if<std::shared_ptr<const TQVDictList>>(&Value);
    return p ? p->get() : nullptr;
  }
  // Deep comparison of the values (shared parts compare by content).
  friend bool operator==(const TQVDictValue& a, const TQVDictValue& b);
};

class QUARVEL_EXPORT TQVDictionary {
 public:
  using TItems = std::map<std::string, TQVDictValue, std::less<>>;

  bool IsEmpty() const { return fItems.empty(); }
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  bool Contains(std::string_view key) const { return fItems.find(key) != fItems.end(); }
  const TQVDictValue* Get(std::string_view key) const {
    auto it = fItems.find(key);
    return it == fItems.end() ? nullptr : &it->second;
  }
  // An existing key has its value replaced instead of being kept.
  void Insert(std::string key, TQVDictValue value) { fItems.insert_or_assign(std::move(key), std::move(value)); }
  bool Remove(std::string_view key) {
    auto it = fItems.find(key);
    if (it == fItems.end()) return false;
    fItems.erase(it);
    return true;
  }
  void Clear() { fItems.clear(); }
  const TItems& Items() const { return fItems; }

  friend bool operator==(const TQVDictionary& a, const TQVDictionary& b) { return a.fItems == b.fItems; }

 private:
  TItems fItems;
};

// Two null shared pointers are equal through x == y, while one null and one non-null pointer are
// unequal. A shared tree compared with itself is equal without walking it.
inline bool operator==(const TQVDictValue& a, const TQVDictValue& b) {
  if (a.Value.index() != b.Value.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        // std::get cannot throw here, because the indices were found equal above.
        const X& y = std::get<X>(b.Value);
        if constexpr (std::is_same_v<X, std::shared_ptr<const TQVDictionary>> ||
                      std::is_same_v<X, std::shared_ptr<const TQVDictList>>)
          return x == y || (x && y && *x == *y);
        else
          return x == y;
      },
      a.Value);
}

}  // namespace quarvel
