/*
 * Checks JSON text for repeated keys and deep nesting by following parser events. JsonShapeProblem
 * runs a ShapeCheck over the text; a handler that returns false ends the parse, so only the first
 * problem is reported.
 */
#include "fleet/JsonInput.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace kora::fleet {

namespace {

using Json = nlohmann::json;

// Follows the parser's events without keeping any value: one set of keys per open object.
class ShapeCheck : public nlohmann::json_sax<Json> {
public:
    explicit ShapeCheck(int maxDepth) : maxDepth_(maxDepth) {}

    const std::string& Problem() const { return problem_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }

    bool start_object(std::size_t) override {
        objects_.emplace_back();
        return Deeper();
    }
    bool key(string_t& name) override {
        // Only the innermost open object's keys are compared: {"a":{"a":1}} passes, {"a":1,"a":2}
        // does not.
        if (!objects_.back().insert(name).second) {
            problem_ = "the key \"" + name + "\" is given twice in one object";
            return false;
        }
        return true;
    }
    bool end_object() override {
        objects_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return Deeper(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
        return false;  // the parser that builds the tree names it
    }

private:
    bool Deeper() {
        // Arrays and objects share one count. With a maximum of 2, [[1]] passes and the third
        // bracket of [[[1]]] fails.
        if (++depth_ > maxDepth_) {
            problem_ = "it is nested deeper than " + std::to_string(maxDepth_) + " levels";
            return false;
        }
        return true;
    }

    const int maxDepth_;
    int depth_ = 0;
    std::vector<std::set<std::string>> objects_;
    std::string problem_;
};

}  // namespace

std::string JsonShapeProblem(std::string_view text, int maxDepth) {
    ShapeCheck check(maxDepth);
    // The returned flag is not used, as it is false for malformed text too. An empty result
    // therefore does not mean valid JSON, and the caller's own parse must still handle errors.
    Json::sax_parse(text.begin(), text.end(), &check);
    return check.Problem();
}

}  // namespace kora::fleet
