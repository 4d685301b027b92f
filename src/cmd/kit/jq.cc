#include "cmd/kit/jq.h"

#include <dlfcn.h>
#include <jq.h>

#include <mutex>

#include "base/error.h"

namespace cmd {
namespace {

struct JqAPI {
  decltype(&jq_init) init;
  decltype(&jq_set_error_cb) set_error_cb;
  decltype(&jq_compile) compile;
  decltype(&jq_start) start;
  decltype(&jq_next) next;
  decltype(&jq_teardown) teardown;
  decltype(&jv_parse_sized) parse_sized;
  decltype(&jv_get_kind) get_kind;
  decltype(&jv_copy) copy;
  decltype(&jv_free) free;
  decltype(&jv_dump_string) dump_string;
  decltype(&jv_string_value) string_value;
  decltype(&jv_string_length_bytes) string_length;
  decltype(&jv_invalid_has_msg) invalid_has_msg;
  decltype(&jv_invalid_get_msg) invalid_get_msg;
  decltype(&jq_set_attr) set_attr;
  decltype(&jv_array) array;
  decltype(&jv_string) string;
  decltype(&jq_halted) halted;
  decltype(&jq_get_exit_code) exit_code;
  decltype(&jq_get_error_message) error_message;
  decltype(&jv_number_value) number_value;
};

const JqAPI& api() {
  static JqAPI api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libjq.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      error = "the jq library (libjq.so.1) is not installed; install the libjq1 package";
      return;
    }
    const auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (fn == nullptr && error.empty()) error = std::string("the jq library lacks ") + name;
    };
    sym(api.init, "jq_init");
    sym(api.set_error_cb, "jq_set_error_cb");
    sym(api.compile, "jq_compile");
    sym(api.start, "jq_start");
    sym(api.next, "jq_next");
    sym(api.teardown, "jq_teardown");
    sym(api.parse_sized, "jv_parse_sized");
    sym(api.get_kind, "jv_get_kind");
    sym(api.copy, "jv_copy");
    sym(api.free, "jv_free");
    sym(api.dump_string, "jv_dump_string");
    sym(api.string_value, "jv_string_value");
    sym(api.string_length, "jv_string_length_bytes");
    sym(api.invalid_has_msg, "jv_invalid_has_msg");
    sym(api.invalid_get_msg, "jv_invalid_get_msg");
    sym(api.set_attr, "jq_set_attr");
    sym(api.array, "jv_array");
    sym(api.string, "jv_string");
    sym(api.halted, "jq_halted");
    sym(api.exit_code, "jq_get_exit_code");
    sym(api.error_message, "jq_get_error_message");
    sym(api.number_value, "jv_number_value");
  });
  if (!error.empty()) throw orbelin::Error("--jq: " + error);
  return api;
}

// A value's text, consumed: a string as it is, anything else as compact JSON.
std::string text(const JqAPI& jq, jv value) {
  if (jq.get_kind(value) != JV_KIND_STRING) value = jq.dump_string(value, 0);
  // jv_string_length_bytes consumes its argument; jv_string_value does not.
  const int length = jq.string_length(jq.copy(value));
  std::string out(jq.string_value(value), static_cast<size_t>(length));
  jq.free(value);
  return out;
}

// Collects what jq reports while compiling.
void onError(void* data, jv message) {
  auto* messages = static_cast<std::string*>(data);
  if (!messages->empty()) *messages += "\n";
  *messages += text(api(), message);
}

// halt and halt_error as the jq program ends: plain halt is the end of the results; otherwise
// the message (a string as it is, anything else as JSON) and the status the program gave.
void halt(const JqAPI& jq, jq_state* state, std::string& out) {
  const jv code = jq.exit_code(state);
  if (jq.get_kind(code) == JV_KIND_INVALID) {
    jq.free(code);
    return;
  }
  JqHalted h{out, "", 5};
  if (jq.get_kind(code) == JV_KIND_NUMBER) h.status = static_cast<int>(jq.number_value(code));
  jq.free(code);
  const jv message = jq.error_message(state);
  if (jq.get_kind(message) == JV_KIND_INVALID) {
    jq.free(message);
  } else {
    const bool is_text = jq.get_kind(message) == JV_KIND_STRING;
    h.message = text(jq, message);
    if (!is_text) h.message += "\n";
  }
  throw h;
}

}  // namespace

JqProgram::JqProgram(const std::string& program) {
  const JqAPI& jq = api();
  jq_state* state = jq.init();
  if (state == nullptr) throw orbelin::Error("--jq: the jq library could not start");
  std::string messages;
  jq.set_error_cb(state, onError, &messages);
  // No module search path: include and import find nothing, as with the jq program when
  // nothing is installed (without one the library aborts the process).
  jq.set_attr(state, jq.string("JQ_LIBRARY_PATH"), jq.array());
  jq.set_attr(state, jq.string("JQ_ORIGIN"), jq.string("/nonexistent"));
  if (!jq.compile(state, program.c_str())) {
    jq.teardown(&state);
    while (!messages.empty() && messages.back() == '\n') messages.pop_back();
    throw orbelin::Error(messages.empty() ? "--jq: the program does not compile" : messages);
  }
  // Later reports (the debug and stderr built-ins) are not for standard error.
  jq.set_error_cb(
      state, [](void*, jv message) { api().free(message); }, nullptr);
  state_ = state;
}

JqProgram::~JqProgram() {
  auto* state = static_cast<jq_state*>(state_);
  if (state != nullptr) api().teardown(&state);
}

std::string JqProgram::Run(const std::string& document) const {
  const JqAPI& jq = api();
  auto* state = static_cast<jq_state*>(state_);
  jv input = jq.parse_sized(document.data(), static_cast<int>(document.size()));
  if (jq.get_kind(input) == JV_KIND_INVALID) {
    jq.free(input);
    throw orbelin::Error("--jq: the answer is not one JSON document");
  }
  jq.start(state, input, 0);  // takes the input
  std::string out;
  for (;;) {
    jv result = jq.next(state);
    if (jq.get_kind(result) != JV_KIND_INVALID) {
      out += text(jq, result) + "\n";
      continue;
    }
    if (!jq.invalid_has_msg(jq.copy(result))) {
      jq.free(result);
      if (jq.halted(state)) halt(jq, state, out);
      return out;  // the end of the results
    }
    throw orbelin::Error("jq: error: " + text(jq, jq.invalid_get_msg(result)));
  }
}

}  // namespace cmd
