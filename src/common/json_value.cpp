/*
 * Implements json_equal: integers compare by value across the signed and unsigned kinds, and every
 * other value must have the same type and compares by content, recursing through arrays item by
 * item and objects member by member.
 */
#include "common/json_value.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmo {
namespace {

// Objects with at most this many members are compared by looking up each name in the other object;
// larger ones are sorted by name first.
constexpr std::size_t kLinearLookupLimit = 16;

// Called only when both values are integers. Example: signed 5 and unsigned 5 are equal, while
// signed -1 and unsigned 18446744073709551615 differ, because the sign test runs before the cast
// that would make them match.
bool integers_equal(const Json& a, const Json& b) {
    // Mixed kinds are equal only for a non-negative signed value; a negative
    // one never equals an unsigned one.
    if (a.is_number_unsigned() && b.is_number_unsigned())
        return a.get_ref<const Json::number_unsigned_t&>() == b.get_ref<const Json::number_unsigned_t&>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
        return a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto signed_value = s.get_ref<const Json::number_integer_t&>();
    return signed_value >= 0 &&
           static_cast<std::uint64_t>(signed_value) == u.get_ref<const Json::number_unsigned_t&>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
    // Integers are handled before the type test because the two integer kinds have different
    // type() values; an integer never equals a binary64, so 1 differs from 1.0.
    if (a.is_number_integer() || b.is_number_integer()) {
        return a.is_number_integer() && b.is_number_integer() && integers_equal(a, b);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::boolean:
            return a.get_ref<const Json::boolean_t&>() == b.get_ref<const Json::boolean_t&>();
        // Plain double comparison: 0.0 equals -0.0, and NaN equals nothing, not even itself.
        case Json::value_t::number_float:
            return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
        case Json::value_t::string:
            return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
        case Json::value_t::binary:
            return a.get_binary() == b.get_binary();
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!json_equal(x[i], y[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            if (x.size() != y.size()) return false;
            // With equal sizes, finding every name of x in y with an equal value leaves y no other
            // names; each find is a linear search, so this stays quadratic only up to the limit.
            if (x.size() <= kLinearLookupLimit) {
                for (const auto& [key, value] : x) {
                    auto it = y.find(key);
                    if (it == y.end() || !json_equal(value, it->second)) return false;
                }
                return true;
            }
            // Large objects: compare the members in key order, so that a
            // hostile object with many members costs n log n, not n squared.
            auto sorted = [](const Json::object_t& members) {
                std::vector<const Json::object_t::value_type*> out;
                out.reserve(members.size());
                for (const auto& member : members) out.push_back(&member);
                // Sorting both sides by name lines up the members of equal objects whatever order
                // they were read in.
                std::sort(out.begin(), out.end(), [](auto* l, auto* r) { return l->first < r->first; });
                return out;
            };
            const auto xs = sorted(x);
            const auto ys = sorted(y);
            // The size check above gives both lists the same length; a name mismatch at any
            // position means the sets of names differ.
            for (std::size_t i = 0; i < xs.size(); ++i)
                if (xs[i]->first != ys[i]->first || !json_equal(xs[i]->second, ys[i]->second)) return false;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace velmo
