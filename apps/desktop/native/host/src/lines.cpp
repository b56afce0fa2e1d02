#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>

#include "host.h"
#include "ovra/bridge/args.h"
#include "ovra/json/tree.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"
#include "workers.h"

namespace ovra_bridge_host {

namespace {

using ovra_json::Value;

// The answer to a request whose thread could not be started.
constexpr std::string_view kNoThread = "no thread could be started for this request";
// The answer to a line beyond the bounds of a request.
constexpr std::string_view kTooLarge = "request too large";

constexpr ovra_json::ParseOptions kLineParse{.max_elements = kMaxLineElements};

// What reading one line gave.
enum class Read : std::uint8_t { Line, TooLong, End };

// Reads the next line into `line` without its newline; a last line without
// one counts too. A line of more than `max` bytes is read to its end and
// dropped: `line` then holds only its first `max` bytes.
Read read_line(std::istream& in, std::string& line, std::size_t max) {
  using Traits = std::istream::traits_type;
  line.clear();
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  bool too_long = false;
  for (;;) {
    const Traits::int_type c = buf->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) {
      in.setstate(std::ios::eofbit);
      return !any ? Read::End : too_long ? Read::TooLong : Read::Line;
    }
    any = true;
    if (c == '\n') return too_long ? Read::TooLong : Read::Line;
    if (line.size() < max) {
      line.push_back(Traits::to_char_type(c));
    } else {
      too_long = true;
    }
  }
}

std::string text_of(const ovra_json::Writer& w) {
  const auto b = w.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// {"error": sentence} or {"ok": result}, with "id" between them in key order.
std::string envelope(bool ok, std::string_view text, const Value* id) {
  ovra_json::Writer w;
  w.raw("{");
  if (!ok) {
    w.raw("\"error\":");
    w.string(text);
  }
  if (id != nullptr) {
    w.raw(ok ? "\"id\":" : ",\"id\":");
    ovra_json::write_tree(w, *id);
  }
  if (ok) {
    w.raw(id != nullptr ? ",\"ok\":" : "\"ok\":");
    w.raw(text);
  }
  w.raw("}");
  return text_of(w);
}

}  // namespace

std::string answer_line(ovra_bridge::Core& core, std::string_view line) {
  if (line.size() > kMaxRequestBytes) return envelope(false, kTooLarge, nullptr);
  auto request = ovra_json::parse(line, kLineParse);
  if (!request && request.error().kind == ovra_json::Error::Kind::ElementLimit) {
    return envelope(false, kTooLarge, nullptr);
  }
  if (!request || request->kind() != Value::Kind::Object) return envelope(false, "invalid request", nullptr);
  const Value* id = ovra_bridge::member(*request, "id");
  auto cmd = ovra_bridge::required_text(*request, "cmd");
  if (!cmd) return envelope(false, cmd.error(), id);
  std::string args = "null";
  if (const Value* a = ovra_bridge::member(*request, "args")) {
    ovra_json::Writer w;
    ovra_json::write_tree(w, *a);
    args = text_of(w);
  }
  const ovra_bridge::Answer answer = core.call(*cmd, args);
  return envelope(answer.ok, answer.text, id);
}

void serve_lines(ovra_bridge::Core& core, std::istream& in, std::ostream& out) {
  // Only the writers, under out_mutex, may touch `out`: reading must not
  // flush it from this thread first, as a stream tied to it would.
  in.tie(nullptr);
  std::mutex out_mutex;
  const auto write = [&out, &out_mutex](const std::string& answer) {
    std::lock_guard hold(out_mutex);
    out << answer << '\n';
    out.flush();
  };
  Workers workers(kMaxLinesInFlight);
  std::string line;
  // A request waits in the input, not on a thread, while the bound is reached.
  for (workers.wait_for_room();; workers.wait_for_room()) {
    const Read read = read_line(in, line, kMaxRequestBytes);
    if (read == Read::End) break;
    if (read == Read::TooLong) {
      write(envelope(false, kTooLarge, nullptr));
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines ask nothing
    const bool started = workers.start([&core, &write, request = line] { write(answer_line(core, request)); });
    if (!started) {
      auto request = ovra_json::parse(line, kLineParse);
      const Value* id = request && request->kind() == Value::Kind::Object ? ovra_bridge::member(*request, "id") : nullptr;
      write(envelope(false, kNoThread, id));
    }
    line.clear();
  }
  workers.join_all();
}

}  // namespace ovra_bridge_host
