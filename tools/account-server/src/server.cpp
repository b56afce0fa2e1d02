#include "ovra/account_server/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "blob_stream.h"
#include "faults.h"
#include "service.h"
#include "transport.h"
#include "util.h"

namespace ovra_account_server {

struct AccountServer::Impl {
  Options options;
  mutable std::mutex mu;  // one request at a time; also guards faults, clock and the request log
  std::unique_ptr<Service> service;
  std::unique_ptr<Transport> http;
  std::thread thread;
  std::uint16_t port = 0;
  std::vector<RequestRecord> log;
  Faults pending_faults;  // kept while stopped, handed to the service on start
  std::int64_t clock_offset = 0;

  std::unique_ptr<Transport> storage;
  std::thread storage_thread;
  std::uint16_t storage_port = 0;
  AccountServer::BodyTap tap;  // guarded by mu
  // Where part bodies are written before the request takes the lock, so
  // that the one-at-a-time section only renames them into place; set
  // before the listeners start.
  std::filesystem::path staging_dir;

  // Writes the body of a part upload (at least a MiB) to a new staging
  // file of its own and returns its path with the body's SHA-384, computed
  // beside the writing; nothing when the request is no part upload or the
  // file cannot be written (the service then writes and digests the part
  // itself). The caller removes the file if the service did not take it.
  std::optional<StagedPart> stage_part(const httplib::Request& req, const std::string& body, bool storage_listener) {
    constexpr std::size_t kStagedBytes = std::size_t{1} << 20;
    if (req.method != "PUT" || body.size() < kStagedBytes || staging_dir.empty()) return std::nullopt;
    if (!storage_listener && req.path.find("/parts/") == std::string::npos) return std::nullopt;
    const auto digest_body = [&body] { return ovra_crypto::hash::sha384(as_bytes(body)); };
    std::future<ovra_crypto::Digest> digest;
    try {
      digest = std::async(std::launch::async, digest_body);
    } catch (const std::system_error&) {
      digest = std::async(std::launch::deferred, digest_body);  // no thread: digested after the writing
    }
    std::error_code ec;
    std::filesystem::create_directories(staging_dir, ec);
    auto written = write_new_file(staging_dir, "", body);
    const auto sha384 = digest.get();
    if (!written) return std::nullopt;
    return StagedPart{std::move(*written), sha384};
  }
  static void drop_staged(const std::optional<StagedPart>& p) {
    std::error_code ec;
    if (p) std::filesystem::remove(p->path, ec);
  }

  // The fault switch's answer delay; the caller holds mu.
  std::chrono::milliseconds answer_delay() const { return service ? service->faults.answer_delay : pending_faults.answer_delay; }

  void observe(const httplib::Request& req, const std::string& body) {
    AccountServer::BodyTap t;
    {
      std::lock_guard<std::mutex> lock(mu);
      t = tap;
    }
    if (t) t(req.method, req.path, body);
  }

  // One request to either listener: the service answers it under the lock
  // and it is recorded; the fault switch may hold the answer back. A
  // request to the storage listener is refused when a token or a content
  // type comes with it.
  void handle(const httplib::Request& req, const std::string& body, httplib::Response& res, bool storage_listener) {
    observe(req, body);
    std::map<std::string, std::string> query;
    for (const auto& [k, v] : req.params) query.emplace(k, v);
    const bool credentials = storage_listener && (req.has_header("Authorization") || req.has_header("Content-Type"));
    const std::string range = range_header(req);
    const auto staged = credentials ? std::nullopt : stage_part(req, body, storage_listener);
    Service::Outcome out;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!service) {
        out = Service::Outcome::error(503, "stopping");
      } else {
        service->set_staged_part(staged);
        out = storage_listener
                  ? service->storage_request(req.method, req.path, query, credentials, body, range)
                  : service->dispatch(req.method, req.path, query, req.get_header_value("Authorization"), body, range);
        service->set_staged_part(std::nullopt);
      }
      // Method, path without its query, status: nothing else is recorded.
      log.push_back(RequestRecord{req.method, req.path, out.drop ? 0 : out.status});
      delay = answer_delay();
    }
    drop_staged(staged);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    answer(std::move(out), storage_listener ? storage_port : port, req, res);
  }

  // The request's one "Range" header; "" when it has none or several (a
  // request may carry one at most: several are ignored like a malformed one).
  static std::string range_header(const httplib::Request& req) {
    return req.get_header_value_count("Range") == 1 ? req.get_header_value("Range") : std::string();
  }

  static void answer(Service::Outcome out, std::uint16_t local_port, const httplib::Request& req,
                     httplib::Response& res) {
    if (out.drop) {
      drop_connection(local_port, req.remote_port);
      res.status = 500;
      return;
    }
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.set_header(name, value);
    if (out.stream) {
      stream_blob(std::move(*out.stream), res);
      return;
    }
    if (!out.content_type.empty() || !out.body.empty()) {
      res.set_content(out.body, out.content_type.empty() ? "application/json" : out.content_type);
    }
  }
};

AccountServer::AccountServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

AccountServer::~AccountServer() { stop(); }

std::expected<std::uint16_t, std::string> AccountServer::start(std::uint16_t port,
                                                               const std::filesystem::path& data_dir) {
  stop();
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("cannot create data directory: " + ec.message());
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>(impl_->options, data_dir / "account-server.sqlite3");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot open database: ") + e.what());
  }
  service->faults = impl_->pending_faults;
  impl_->staging_dir = data_dir / "blobs" / ".incoming";
  service->advance_clock(impl_->clock_offset);

  TransportLimits limits;
  limits.threads = impl_->options.threads;
  limits.max_body_bytes = impl_->options.max_body_bytes;
  limits.max_message_post_bytes = impl_->options.max_message_post_bytes;
  limits.request_deadline = std::chrono::seconds(std::max<std::int64_t>(impl_->options.request_deadline, 1));
  limits.body_grace = std::chrono::milliseconds(std::max<std::int64_t>(impl_->options.body_grace_ms, 0));
  limits.min_body_rate = impl_->options.min_body_rate;
  Impl* impl = impl_.get();
  auto http = std::make_unique<Transport>(
      limits, [impl](const httplib::Request& req, const std::string& body, httplib::Response& res) {
    impl->handle(req, body, res, false);
  });
  // Answers the library makes itself (unknown method, body too large, bad
  // request line) still carry a JSON error.
  http->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string text = res.status == 413 ? "request body too large" : "bad request";
    if (res.status == 404) text = "not found";
    res.set_content(error_text(text), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(error_text("internal error"), "application/json");
  });

  const int bound = http->bind_loopback(port);
  if (bound <= 0) return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port));
  auto storage = std::make_unique<Transport>(
      limits, [impl](const httplib::Request& req, const std::string& body, httplib::Response& res) {
    impl->handle(req, body, res, true);
  });
  const int storage_bound = storage->bind_loopback(0);
  if (storage_bound <= 0) return std::unexpected(std::string("cannot bind a storage port"));
  service->set_storage_base("http://127.0.0.1:" + std::to_string(storage_bound));

  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->service = std::move(service);
    impl_->port = static_cast<std::uint16_t>(bound);
    impl_->storage_port = static_cast<std::uint16_t>(storage_bound);
  }
  impl_->http = std::move(http);
  impl_->storage = std::move(storage);
  httplib::Server* srv = impl_->http.get();
  httplib::Server* store = impl_->storage.get();
  impl_->thread = std::thread([srv] { srv->listen_after_bind(); });
  impl_->storage_thread = std::thread([store] { store->listen_after_bind(); });
  // Until the accept loops run, stop() could not end them: wait for them.
  for (int i = 0; i < 5000 && !(srv->is_running() && store->is_running()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!srv->is_running() || !store->is_running()) {
    stop();
    return std::unexpected("the server did not start");
  }
  return impl_->port;
}

void AccountServer::stop() {
  if (impl_->http) {
    impl_->http->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->http.reset();
  }
  if (impl_->storage) {
    impl_->storage->stop();
    if (impl_->storage_thread.joinable()) impl_->storage_thread.join();
    impl_->storage.reset();
    impl_->storage_port = 0;
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->service) {
    impl_->pending_faults = impl_->service->faults;
    impl_->service.reset();
  }
}

std::uint16_t AccountServer::port() const noexcept { return impl_->port; }

std::uint16_t AccountServer::storage_port() const noexcept { return impl_->storage_port; }

void AccountServer::set_body_tap(BodyTap tap) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->tap = std::move(tap);
}

void AccountServer::set_faults(Faults faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pending_faults = faults;
  if (impl_->service) impl_->service->faults = std::move(faults);
}

void AccountServer::clear_faults() { set_faults(Faults{}); }

std::optional<std::string> AccountServer::inject_message(const InjectedMessage& m) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->service) return std::nullopt;
  return impl_->service->inject_message(m);
}

std::int64_t AccountServer::one_time_prekeys(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->service) return 0;
  return impl_->service->one_time_prekeys(account_id);
}

std::vector<RequestRecord> AccountServer::request_log() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void AccountServer::clear_request_log() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

void AccountServer::advance_clock(std::int64_t seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->clock_offset += seconds;
  if (impl_->service) impl_->service->advance_clock(seconds);
}

std::int64_t AccountServer::now() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->service) return impl_->service->now();
  return 0;
}

}  // namespace ovra_account_server
