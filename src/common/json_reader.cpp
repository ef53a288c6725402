#include "common/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmo {
namespace {

// Objects up to this many members are searched linearly for a repeated name;
// larger ones get a hash index, so that a hostile object with many members
// costs linear time, not quadratic.
constexpr std::size_t kLinearMemberSearch = 16;

// Builds the value bottom-up: each open array or object is a frame holding its
// items; a finished value is moved into its parent. nlohmann drives it through
// its SAX interface (the lexer and the iterative parser are nlohmann's).
// BasicJson is the program's Json (members in their order) or nlohmann's
// plain json (members sorted), which holds the command arguments.
template <typename BasicJson>
class StrictBuilder {
    using Json = BasicJson;

public:
    StrictBuilder(const JsonReadOptions& options, std::vector<RepeatedMember>* repeated)
        : options_(options), repeated_(repeated) {}

    // SAX interface ------------------------------------------------------
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    // "-0" arrives here as the integer zero and stays one: it is written
    // without fraction and exponent, and the writer gives it back as "0".
    bool number_integer(typename Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(typename Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(typename Json::number_float_t value, const typename Json::string_t&) { return add(Json(value)); }
    bool string(typename Json::string_t& value) { return add(Json(std::move(value))); }
    bool binary(typename Json::binary_t&) { return fail(JsonReadErrorKind::syntax, "binary values are not JSON"); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(typename Json::string_t& name) {
        Frame& frame = frames_[depth_ - 1];
        frame.replace_at = find_member(frame, name);
        if (frame.replace_at != kNone && options_.duplicate_members == JsonDuplicateMembers::refuse)
            return fail(JsonReadErrorKind::duplicate_member, "duplicate member \"" + name + "\"");
        if (repeated_ != nullptr) {
            if (frame.replace_at != kNone) note_repeated(frame, name);
            frame.value_repeats_begin = listed_.size();
        }
        frame.key = std::move(name);
        return true;
    }

    bool end_object() {
        Frame& frame = frames_[depth_ - 1];
        Json value(Json::value_t::object);
        auto& members = value.template get_ref<typename Json::object_t&>();
        if constexpr (std::is_same_v<Json, velmo::Json>) {
            // ordered_map is a vector of members; appending directly skips its
            // linear search for an existing key, which the frame already did.
            auto& storage = static_cast<std::vector<typename Json::object_t::value_type>&>(members);
            storage.reserve(frame.members.size());
            for (auto& [name, item] : frame.members) storage.emplace_back(std::move(name), std::move(item));
        } else {
            for (auto& [name, item] : frame.members) members.emplace(std::move(name), std::move(item));
        }
        frame.members.clear();
        frame.member_repeats.clear();
        frame.index.reset();
        --depth_;
        return add(std::move(value));
    }

    bool end_array() {
        Frame& frame = frames_[depth_ - 1];
        Json value(std::move(frame.items));
        frame.items = {};
        --depth_;
        return add(std::move(value));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        if (!error_) {
            std::string message = error.what();
            // Drop nlohmann's "[json.exception.parse_error.101] " tag.
            if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string::npos)
                message.erase(0, end + 2);
            JsonReadErrorKind kind = JsonReadErrorKind::syntax;
            if (error.id == 406)
                kind = JsonReadErrorKind::number_too_large;
            else if (message.find("invalid string:") != std::string::npos)
                kind = JsonReadErrorKind::invalid_string;
            error_ = JsonReadError{kind, std::move(message)};
        }
        return false;
    }

    // Results ------------------------------------------------------------
    std::expected<Json, JsonReadError> take(bool parsed) {
        if (repeated_ != nullptr) {
            for (std::size_t i = first_listed(0); i < listed_.size(); i = first_listed(i + 1))
                repeated_->push_back(std::move(listed_[i]));
        }
        if (error_) return std::unexpected(std::move(*error_));
        if (!parsed || !complete_) return std::unexpected(JsonReadError{JsonReadErrorKind::syntax, "incomplete JSON text"});
        return std::move(root_);
    }

    void fail_out_of_memory() { fail(JsonReadErrorKind::syntax, "out of memory while reading JSON"); }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // What the listing of repeats knows of one member of an object: the
    // repeats found inside its value are listed_[begin, end), and whether its
    // own name has been listed as repeated in this object.
    struct MemberRepeats {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool listed = false;
    };

    struct Frame {
        bool is_object = false;
        std::vector<std::pair<std::string, Json>> members;  // objects
        typename Json::array_t items;                        // arrays
        std::string key;                                     // name of the member being read
        std::size_t replace_at = kNone;                      // position of a repeated name (keep_last)
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
        // Only while repeats are listed: one per member, and where the
        // repeats inside the value being read begin in listed_.
        std::vector<MemberRepeats> member_repeats;
        std::size_t value_repeats_begin = 0;
    };

    std::size_t find_member(Frame& frame, const std::string& name) {
        if (frame.members.size() < kLinearMemberSearch) {
            for (std::size_t i = 0; i < frame.members.size(); ++i)
                if (frame.members[i].first == name) return i;
            return kNone;
        }
        if (!frame.index) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            frame.index->reserve(frame.members.size() * 2);
            for (std::size_t i = 0; i < frame.members.size(); ++i) frame.index->emplace(frame.members[i].first, i);
        }
        auto it = frame.index->find(name);
        return it == frame.index->end() ? kNone : it->second;
    }

    bool open(bool is_object) {
        if (depth_ >= options_.max_depth)
            return fail(JsonReadErrorKind::too_deep,
                        "arrays and objects nested more than " + std::to_string(options_.max_depth) + " levels deep");
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.is_object = is_object;
        frame.replace_at = kNone;
        return true;
    }

    bool add(Json&& value) {
        if (depth_ == 0) {
            root_ = std::move(value);
            complete_ = true;
            return true;
        }
        Frame& frame = frames_[depth_ - 1];
        if (!frame.is_object) {
            frame.items.push_back(std::move(value));
            return true;
        }
        if (frame.replace_at != kNone) {
            frame.members[frame.replace_at].second = std::move(value);
            if (repeated_ != nullptr) {
                MemberRepeats& repeats = frame.member_repeats[frame.replace_at];
                repeats.begin = frame.value_repeats_begin;
                repeats.end = listed_.size();
            }
            frame.replace_at = kNone;
            return true;
        }
        if (frame.index) frame.index->emplace(frame.key, frame.members.size());
        frame.members.emplace_back(std::move(frame.key), std::move(value));
        if (repeated_ != nullptr) frame.member_repeats.push_back({frame.value_repeats_begin, listed_.size(), false});
        return true;
    }

    // The pointer of the object being read: the member or item that each
    // enclosing frame is reading now.
    std::string open_object_pointer() const {
        std::string pointer;
        for (std::size_t i = 0; i + 1 < depth_; ++i) {
            const Frame& frame = frames_[i];
            pointer = frame.is_object ? json_pointer_of_member(pointer, frame.key)
                                      : pointer + "/" + std::to_string(frame.items.size());
        }
        return pointer;
    }

    // A name met again in the open object. Its earlier value is about to be
    // replaced, and with it every repeat found inside that value: those were
    // listed one after another while that value was read. The name itself is
    // listed once per object, where it was first met again.
    void note_repeated(Frame& frame, const std::string& name) {
        MemberRepeats& repeats = frame.member_repeats[frame.replace_at];
        drop_listed(repeats.begin, repeats.end);
        if (repeats.listed) return;
        repeats.listed = true;
        listed_.push_back(RepeatedMember{open_object_pointer(), name});
        listed_next_.push_back(listed_next_.size());
    }

    // The first entry of listed_ at or after i that was not dropped, or
    // listed_.size(). listed_next_[i] is i for an entry still listed, and
    // for a dropped one a later place to look from (shortened on the way,
    // so that a stretch of dropped entries is passed over in one step).
    std::size_t first_listed(std::size_t i) {
        std::size_t found = i;
        while (found < listed_next_.size() && listed_next_[found] != found) found = listed_next_[found];
        while (i < listed_next_.size() && listed_next_[i] != i) {
            const std::size_t next = listed_next_[i];
            listed_next_[i] = found;
            i = next;
        }
        return found;
    }

    // Drops the entries listed_[begin, end) that are still listed.
    void drop_listed(std::size_t begin, std::size_t end) {
        for (std::size_t i = first_listed(begin); i < end; i = first_listed(i + 1)) {
            listed_[i] = RepeatedMember{};
            listed_next_[i] = i + 1;
        }
    }

    bool fail(JsonReadErrorKind kind, std::string message) {
        if (!error_) error_ = JsonReadError{kind, std::move(message)};
        return false;
    }

    const JsonReadOptions& options_;
    std::vector<RepeatedMember>* repeated_;
    // The repeats in the order they were found, those inside replaced values
    // dropped; they go to repeated_ when the text has been read.
    std::vector<RepeatedMember> listed_;
    std::vector<std::size_t> listed_next_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    Json root_;
    bool complete_ = false;
    std::optional<JsonReadError> error_;
};

template <typename BasicJson>
std::expected<BasicJson, JsonReadError> read_strictly(std::string_view text, const JsonReadOptions& options,
                                                      std::vector<RepeatedMember>* repeated = nullptr) {
    // nlohmann skips a leading byte order mark; a JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(JsonReadError{JsonReadErrorKind::syntax, "byte order mark before the JSON text"});
    // nlohmann's lexer takes a NUL byte for the end of the input, which would
    // let anything after one pass unseen. No JSON text holds a raw NUL.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(JsonReadError{JsonReadErrorKind::syntax, "NUL byte in the JSON text"});
    if (repeated != nullptr) repeated->clear();
    StrictBuilder<BasicJson> builder(options, repeated);
    bool parsed = false;
    try {
        parsed = BasicJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::bad_alloc&) {
        builder.fail_out_of_memory();
    } catch (const std::exception& error) {
        // nlohmann reports through parse_error; this is only a safety net so
        // that nothing escapes the reader.
        return std::unexpected(JsonReadError{JsonReadErrorKind::syntax, error.what()});
    }
    return builder.take(parsed);
}

}  // namespace

std::expected<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
    return read_strictly<Json>(text, options);
}

std::expected<nlohmann::json, JsonReadError> read_call_arguments_json(std::string_view text,
                                                                      std::vector<RepeatedMember>* repeated) {
    JsonReadOptions options;
    options.duplicate_members = JsonDuplicateMembers::keep_last;
    options.max_depth = std::numeric_limits<std::size_t>::max();
    return read_strictly<nlohmann::json>(text, options, repeated);
}

std::string json_pointer_of_member(std::string_view parent, std::string_view name) {
    std::string pointer(parent);
    pointer += '/';
    for (const char c : name) {
        if (c == '~') pointer += "~0";
        else if (c == '/') pointer += "~1";
        else pointer += c;
    }
    return pointer;
}

RepeatedMemberLookup::RepeatedMemberLookup(const nlohmann::json& value, std::string_view pointer,
                                           std::span<const RepeatedMember> repeated) {
    for (const RepeatedMember& member : repeated) {
        const std::string_view object = member.object;
        if (!object.starts_with(pointer)) continue;
        const std::string_view inside = object.substr(pointer.size());
        if (!inside.empty() && inside.front() != '/') continue;
        try {
            const nlohmann::json::json_pointer within{std::string(inside)};
            if (value.contains(within)) found_.emplace_back(&value.at(within), member.name);
        } catch (const std::exception&) {
            // Not a pointer into this value: nothing of it was repeated.
        }
    }
}

const std::string* RepeatedMemberLookup::in(const nlohmann::json& object) const {
    for (const auto& [found, name] : found_) {
        if (found == &object) return &name;
    }
    return nullptr;
}

std::string collapse_json_white_space(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (is_space(c)) {
            std::size_t end = i + 1;
            // Runs of plain spaces, the usual padding, 32 at a time.
            constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
            while (end < n) {
                if (end + 32 <= n) {
                    std::uint64_t words[4];
                    std::memcpy(words, text.data() + end, 32);
                    if (((words[0] ^ kSpaces) | (words[1] ^ kSpaces) | (words[2] ^ kSpaces) | (words[3] ^ kSpaces)) == 0) {
                        end += 32;
                        continue;
                    }
                }
                if (!is_space(text[end])) break;
                ++end;
            }
            out += ' ';
            i = end;
        } else if (c == '"') {
            // A string is copied whole up to its closing quotation mark; an
            // escaped one does not close it. An unterminated string is copied
            // to the end and fails the read as it would have.
            std::size_t end = i + 1;
            while (end < n) {
                const std::size_t stop = text.find_first_of("\"\\", end);
                if (stop == std::string_view::npos) {
                    end = n;
                    break;
                }
                if (text[stop] == '"') {
                    end = stop + 1;
                    break;
                }
                end = stop + 2;  // the escaped character, whatever it is
            }
            end = std::min(end, n);
            out.append(text.data() + i, end - i);
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace velmo
