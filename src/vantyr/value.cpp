#include "vantyr/value.h"

#include "base/text_form.h"

namespace tidemill::vantyr {

namespace {

void AppendText(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "<nil>";
      return;
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      out += textform::FormatFloat(v.get<double>(), 'g');
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // keys come sorted
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendText(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::binary:
      out += "[]";
      return;
  }
}

}  // namespace

std::string ValueText(const Value& value) {
  std::string out;
  AppendText(out, value);
  return out;
}

const Value* Member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  return &*it;
}

std::string MemberText(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  return v == nullptr ? std::string("<nil>") : ValueText(*v);
}

}  // namespace tidemill::vantyr
