/*
 * Holds the two ends of a command call: reading its arguments into typed values and handing back
 * its answer. The command_arg readers look a key up through member, check the JSON type without
 * converting between types, and return either the value or a failure that names the key and the
 * command. Responder passes the answer to its sink once, and failure_json gives a failed answer
 * its JSON form. Apart from the sink, which a mutex guards, nothing here keeps state between
 * calls.
 */
#include "core/dispatch.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/logging.hpp"
#include "platform/window.hpp"
#include "util/utf8.hpp"

namespace qarn {

// The sink is taken out under the lock and called after it is released. Of two threads answering
// at once, one gets the sink and the other gets false, and a sink that reaches back into this
// responder does not deadlock.
bool Responder::resolve(Answer answer) {
  Sink sink;
  {
    std::lock_guard lock(mutex_);
    sink = std::move(sink_);
    // A moved-from std::function has an unspecified value, so it is emptied by hand; the one-shot
    // rule rests on this line.
    sink_ = nullptr;
  }
  if (!sink) {
    log_error("qarn::dispatch", "resolver consumed");
    return false;
  }
  sink(std::move(answer));
  return true;
}

Json failure_json(const Failure& failure) {
  Json out = Json::object();
  out["error"] = failure.text;
  // There is no default case: a kind added to FailureKind needs its own case here, or its answer
  // goes out without "kind".
  switch (failure.kind) {
    case FailureKind::Other:
      // Returns at once, so an answer of this kind carries "error" alone, even when the failure
      // has subjects.
      return out;
    case FailureKind::NoAnswer:
      out["kind"] = "no-answer";
      break;
    case FailureKind::ShortcutRefused:
      out["kind"] = "shortcut-refused";
      break;
    case FailureKind::KeyRefused:
      out["kind"] = "key-refused";
      break;
    case FailureKind::SessionExpired:
      out["kind"] = "session-expired";
      break;
    case FailureKind::RateLimited:
      out["kind"] = "rate-limited";
      break;
    case FailureKind::NetworkDown:
      out["kind"] = "network-down";
      break;
    case FailureKind::ServiceDown:
      out["kind"] = "service-down";
      break;
    case FailureKind::Unexplained:
      out["kind"] = "unexplained";
      break;
    case FailureKind::AccessDenied:
      out["kind"] = "access-denied";
      break;
    case FailureKind::NotFound:
      out["kind"] = "not-found";
      break;
    case FailureKind::BadSignature:
      out["kind"] = "bad-signature";
      break;
    case FailureKind::MalformedManifest:
      out["kind"] = "malformed-manifest";
      break;
    case FailureKind::Tls:
      out["kind"] = "tls";
      break;
  }
  if (!failure.subjects.empty()) out["subjects"] = failure.subjects;
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", utf8::excerpt(name));
}

// ---- argument readers -----------------------------------------------------

namespace {

// The bare unexpected converts to a Result of whatever type, which lets readers with different
// value types share this helper.
std::unexpected<Failure> arg_error(const CommandCall& call, std::string_view key, std::string_view detail) {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, detail));
}

// What the JSON reader found, in the words of its mismatch messages.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // Keeps a whole float from looking like an integer: 3 becomes 3.0. The e spares exponents
      // such as 1e+30, the n spares nan and inf.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      return fmt::format("string {}", to_json_text(Json(utf8::excerpt(v.get_ref<const std::string&>()))));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string mismatch(const Json& v, std::string_view expected) {
  // A 5 where a boolean belongs gives "invalid type: integer `5`, expected a boolean".
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The member for key, or the argument error (missing key, bytes payload).
Result<const Json*> member(const CommandCall& call, std::string_view key, bool optional) {
  // Tested before optional is looked at, so a bytes payload fails even for a key that may be
  // absent.
  if (std::holds_alternative<RawBytes>(call.args)) {
    return arg_error(
        call, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key));
  }
  const Json& obj = std::get<Json>(call.args);
  if (obj.is_object()) {
    auto it = obj.find(key);
    // The pointer leads into call.args and is good only as long as those live. A key holding JSON
    // null is found too, and gives a non-null pointer.
    if (it != obj.end()) return &*it;
  }
  // Arguments that are not an object end up here as well, as if the key were absent. The nullptr
  // counts as success, so callers passing optional = true must test for it.
  if (optional) return nullptr;
  return arg_error(call, key, fmt::format("command {} missing required key {}", call.command, key));
}

template <class Int>
Result<Int> read_integer(const CommandCall& call, std::string_view key, std::string_view type_name) {
  const Json* v = QARN_TRY(member(call, key, false));
  // Unsigned comes first because is_number_integer is also true for unsigned values, and a large
  // one read as int64 would turn negative. The range is checked in 64 bits before narrowing:
  // 4294967295 fits u32 but is refused for i32.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(u);
    return arg_error(call, key, fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
  }
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) return static_cast<Int>(i);
    } else {
      // The sign test must precede the cast, which would turn -1 into a huge positive number.
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<Int>::max()) return static_cast<Int>(i);
    }
    return arg_error(call, key, fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
  }
  // Floats land here even when whole, so 3.0 is refused as an i32.
  return arg_error(call, key, mismatch(*v, type_name));
}

}  // namespace

Result<std::string> command_arg_string(const CommandCall& call, std::string_view key) {
  const Json* v = QARN_TRY(member(call, key, false));
  if (!v->is_string()) return arg_error(call, key, mismatch(*v, "a string"));
  return v->get<std::string>();
}

Result<bool> command_arg_bool(const CommandCall& call, std::string_view key) {
  const Json* v = QARN_TRY(member(call, key, false));
  if (!v->is_boolean()) return arg_error(call, key, mismatch(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::int32_t> command_arg_i32(const CommandCall& call, std::string_view key) {
  return read_integer<std::int32_t>(call, key, "i32");
}

Result<std::uint32_t> command_arg_u32(const CommandCall& call, std::string_view key) {
  return read_integer<std::uint32_t>(call, key, "u32");
}

Result<std::uint64_t> command_arg_u64(const CommandCall& call, std::string_view key) {
  // The type name only shapes the error text; the accepted range is that of uint64.
  return read_integer<std::uint64_t>(call, key, "usize");
}

Result<RectArg> command_arg_rect(const CommandCall& call) {
  RectArg r;
  // The first bad member ends the read, so this order decides which error is reported when several
  // are wrong. A zero width or height passes.
  r.x = QARN_TRY(command_arg_i32(call, "x"));
  r.y = QARN_TRY(command_arg_i32(call, "y"));
  r.width = QARN_TRY(command_arg_u32(call, "width"));
  r.height = QARN_TRY(command_arg_u32(call, "height"));
  return r;
}

Result<Json> command_arg_json(const CommandCall& call, std::string_view key) {
  const Json* v = QARN_TRY(member(call, key, false));
  // Copies the value, so it may outlive the call. An explicit null is a valid result here; only a
  // missing key fails.
  return *v;
}

Result<std::optional<std::string>> command_arg_opt_string(const CommandCall& call, std::string_view key) {
  const Json* v = QARN_TRY(member(call, key, true));
  // Absent and null both mean no value, while a value of the wrong type is still an error rather
  // than being dropped.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return arg_error(call, key, mismatch(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> command_arg_opt_bool(const CommandCall& call, std::string_view key) {
  const Json* v = QARN_TRY(member(call, key, true));
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return arg_error(call, key, mismatch(*v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<StringPairs> command_arg_string_pairs(const CommandCall& call, std::string_view key) {
  const Json* v = QARN_TRY(member(call, key, false));
  if (!v->is_array()) return arg_error(call, key, mismatch(*v, "a sequence"));
  StringPairs out;
  out.reserve(v->size());
  for (const Json& el : *v) {
    if (!el.is_array()) return arg_error(call, key, mismatch(el, "a tuple of size 2"));
    // Size and element types are checked before el[0] and el[1] are read. [["a","b"]] gives one
    // pair, [["a","b","c"]] fails with length 3, and an empty array gives an empty list. One bad
    // element fails the whole argument.
    if (el.size() != 2)
      return arg_error(call, key, fmt::format("invalid length {}, expected a tuple of size 2", el.size()));
    for (const Json& s : el)
      if (!s.is_string()) return arg_error(call, key, mismatch(s, "a string"));
    out.emplace_back(el[0].get<std::string>(), el[1].get<std::string>());
  }
  return out;
}

Result<std::shared_ptr<platform::Window>> command_arg_window(const CommandCall& call) {
  if (!call.window)
    return fail(fmt::format("command {} needs a calling window, but the page is in none", call.command));
  // The returned shared_ptr shares ownership, so the window object stays alive while the body
  // holds it.
  return call.window;
}

}  // namespace qarn
