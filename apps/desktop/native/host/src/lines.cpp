#include <condition_variable>
#include <exception>
#include <functional>
#include <istream>
#include <list>
#include <mutex>
#include <ostream>
#include <thread>

#include "host.h"
#include "ovra/bridge/args.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_bridge_host {

namespace {

using ovra_json::Value;

// The answer to a request whose thread could not be started.
constexpr std::string_view kNoThread = "no thread could be started for this request";

// A value read from the request written back as it came: members in their
// order, numbers as written.
void write_tree(ovra_json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(v.boolean()); return;
    case Value::Kind::Integer: w.number(v.integer()); return;
    case Value::Kind::Unsigned: w.number(v.unsigned_integer()); return;
    case Value::Kind::Float: w.raw(v.float_text()); return;
    case Value::Kind::String: w.string(v.string()); return;
    case Value::Kind::Array:
      w.raw("[");
      for (std::size_t i = 0; i < v.array().size(); ++i) {
        if (i != 0) w.raw(",");
        write_tree(w, v.array()[i]);
      }
      w.raw("]");
      return;
    case Value::Kind::Object:
      w.raw("{");
      for (std::size_t i = 0; i < v.object().size(); ++i) {
        if (i != 0) w.raw(",");
        w.string(std::string_view(v.object()[i].key));
        w.raw(":");
        write_tree(w, v.object()[i].value);
      }
      w.raw("}");
      return;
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
    write_tree(w, *id);
  }
  if (ok) {
    w.raw(id != nullptr ? ",\"ok\":" : "\"ok\":");
    w.raw(text);
  }
  w.raw("}");
  return text_of(w);
}

// The threads of the line form: at most kMaxLinesInFlight requests run at
// once, and each thread is joined soon after it has ended, so a long input
// holds neither more threads nor more stacks than that.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join_all(); }

  // Waits until fewer than the bound run; joins the threads that have ended.
  void wait_for_room() {
    std::list<std::thread> ended;
    {
      std::unique_lock lock(m_);
      changed_.wait(lock, [this] { return running_.size() < kMaxLinesInFlight; });
      ended.splice(ended.end(), ended_);
    }
    for (std::thread& t : ended) t.join();
  }

  // Runs `job` on a thread of its own; false when no thread could be
  // started (the job has not run then).
  bool start(std::function<void()> job) {
    std::lock_guard hold(m_);
    try {
      running_.emplace_back();
      const auto self = std::prev(running_.end());
      // The thread finds its own entry only after this hold ends.
      *self = std::thread([this, self, job = std::move(job)] {
        try {
          job();
        } catch (...) {
          // nothing left to answer with
        }
        std::lock_guard done(m_);
        ended_.splice(ended_.end(), running_, self);
        changed_.notify_all();
      });
    } catch (const std::exception&) {
      if (!running_.empty() && !running_.back().joinable()) running_.pop_back();
      return false;
    }
    return true;
  }

  void join_all() {
    std::list<std::thread> ended;
    {
      std::unique_lock lock(m_);
      changed_.wait(lock, [this] { return running_.empty(); });
      ended.splice(ended.end(), ended_);
    }
    for (std::thread& t : ended) t.join();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::list<std::thread> running_;  // the entry of each thread that has not ended
  std::list<std::thread> ended_;    // threads that have ended, to be joined
};

}  // namespace

std::string answer_line(ovra_bridge::Core& core, std::string_view line) {
  auto request = ovra_json::parse(line);
  if (!request || request->kind() != Value::Kind::Object) return envelope(false, "invalid request", nullptr);
  const Value* id = ovra_bridge::member(*request, "id");
  auto cmd = ovra_bridge::s(*request, "cmd");
  if (!cmd) return envelope(false, cmd.error(), id);
  std::string args = "null";
  if (const Value* a = ovra_bridge::member(*request, "args")) {
    ovra_json::Writer w;
    write_tree(w, *a);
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
  Workers workers;
  std::string line;
  // A request waits in the input, not on a thread, while the bound is reached.
  for (workers.wait_for_room(); std::getline(in, line); workers.wait_for_room()) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines ask nothing
    const bool started = workers.start([&core, &write, request = line] { write(answer_line(core, request)); });
    if (!started) {
      auto request = ovra_json::parse(line);
      const Value* id = request && request->kind() == Value::Kind::Object ? ovra_bridge::member(*request, "id") : nullptr;
      write(envelope(false, kNoThread, id));
    }
    line.clear();
  }
  workers.join_all();
}

}  // namespace ovra_bridge_host
