#pragma once
// A reader of the JSON that the SMTP sink writes: a whole document into a tree of values.
// Strings come out as UTF-8 (\u escapes, surrogate pairs included, are decoded). Malformed
// text throws std::runtime_error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct SinkJson {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<SinkJson> items;                            // Array
    std::vector<std::pair<std::string, SinkJson>> members;  // Object, in document order

    // The member of that name, or null when there is none or this is not an object.
    const SinkJson* Find(std::string_view name) const;
};

SinkJson ParseSinkJson(std::string_view document);

}  // namespace testsupport
