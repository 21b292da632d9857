// Python's operator rules over engine values: arithmetic, comparison, membership, attribute
// and item access, slicing. A failure is the message Python (or Jinja2) would give; the
// renderer adds the template and line.
#pragma once

#include <string>
#include <string_view>

#include "tarvik/jinja/ast.h"
#include "tarvik/jinja/budget.h"
#include "tarvik/jinja/value.h"

namespace tarvik::jinja {

using OpResult = Result<Value, std::string>;

// The error of using an undefined value: the message it carries.
inline Err<std::string> undefined_error(const Value& v) { return make_err(std::string(v.undefined_hint())); }

// A list built by the template: counted against the budget and bounded in nesting.
OpResult make_list(ValueList items, Budget& budget);

// -x and +x.
OpResult unary(bool negate, const Value& x);

// a op b for the arithmetic operators.
OpResult binary(BinOp op, const Value& a, const Value& b, Budget& budget);

// a op b for the comparison and membership operators.
Result<bool, std::string> compare(CmpOp op, const Value& a, const Value& b, Budget& budget);

// obj.name: a key of a dict, an attribute of a namespace or loop; undefined when missing.
OpResult getattr(const Value& obj, std::string_view name, Budget& budget);

// obj[key]: an element of a list, text or dict; undefined when missing.
OpResult getitem(const Value& obj, const Value& key, Budget& budget);

// obj[start:stop:step], each bound none or an integer.
OpResult slice(const Value& obj, const Value& start, const Value& stop, const Value& step, Budget& budget);

// Byte offsets of the characters of a text, plus its end.
std::vector<std::size_t> char_offsets(std::string_view s);

}  // namespace tarvik::jinja
