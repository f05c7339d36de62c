/*
 * Converts between protocol lines and JSON values. Incoming lines pass a depth check before they
 * are parsed into an action; results and pushes share one envelope and one writer, so both get the
 * same encoding and final line feed.
 */
#include "engine/bridge/protocol.h"

namespace veyra::bridge {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Nesting deeper than this is refused before parsing: the echo of "default-value" writes JSON
// recursively.
constexpr int kMaxDepth = 512;

}  // namespace

// Tracks strings so that brackets inside texts do not count, and skips the character after a
// backslash so that an escaped quote does not end one. 512 open levels pass; the 513th returns
// true at once.
bool TooDeep(std::string_view line) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<Action> DecodeAction(std::string_view line) {
  if (TooDeep(line)) return std::nullopt;
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Action a;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("id", a.id) || !text("method", a.method)) return std::nullopt;
  if (auto it = j.find("data"); it != j.end()) a.data = std::move(*it);
  if (auto it = j.find("default-value"); it != j.end()) a.defaultValue = std::move(*it);
  return a;
}

// Line feeds inside texts are written as escapes, so the one added at the end is the only one in
// the line.
std::string ResultLine(std::string_view id, std::string_view method, const Json& data) {
  Json j = Json::object();
  j["id"] = std::string(id);
  j["method"] = std::string(method);
  j["data"] = data;
  std::string line = Dump(j);
  line += '\n';
  return line;
}

// `payloadJSON` goes in as it stands, so it must already be valid JSON.
std::string MessageText(std::string_view type, std::string_view payloadJSON) {
  std::string message = "{\"type\":" + Dump(Json(std::string(type))) + ",\"data\":";
  message += payloadJSON;
  message += '}';
  return message;
}

// `data` is a JSON text inside JSON, so the receiver has to parse twice.
std::string MessageLine(std::string_view type, std::string_view payloadJSON) {
  return ResultLine("", "message", Json(MessageText(type, payloadJSON)));
}

}  // namespace veyra::bridge
