#include "ovra/client/messaging/blobs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>


#include "ovra/client/client.h"
#include "ovra/client/messaging/block_queue.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/hash.h"
#include "ovra/wire/answers.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

namespace fs = std::filesystem;
using ovra_json::Value;

namespace {

bool is_true(const ovra_json::Lenient<bool>& f) { return f.value.value_or(false); }

// How the parts of one upload travel.
struct UploadPlan {
  std::string blob_id;
  std::optional<std::vector<std::string>> urls;  // storage addresses; none: through the server
  std::vector<std::uint64_t> received;           // parts already on the server
};

Result<UploadPlan> create_blob(Client& c, std::string_view purpose, std::uint64_t size,
                               std::optional<std::int64_t> expires_in) {
  const BlobCreateRequest body{expires_in, static_cast<std::int64_t>(kPartSize), std::string(purpose),
                               static_cast<std::int64_t>(size)};
  auto answer = c.api().post<answers::BlobCreated>("/blobs", to_body(body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::optional<std::string>& id = answer->blob_id.value;
  if (!id || !is_blob_id(*id)) return std::unexpected(ClientError::network("blob id"));
  UploadPlan plan{*id, std::nullopt, {}};
  if (is_true(answer->direct) && answer->upload_urls.texts) plan.urls = std::move(*answer->upload_urls.texts);
  return plan;
}

Result<UploadPlan> continue_blob(Client& c, std::string id) {
  if (!is_blob_id(id)) return std::unexpected(ClientError::invalid_input("blob id"));
  auto answer = c.api().get<answers::BlobStatus>("/blobs/" + api::escape(id));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Only integers within the signed 64-bit range count.
  return UploadPlan{std::move(id), std::nullopt, std::move(answer->parts_received.numbers)};
}

// Sends part n of an upload to its storage address or through the server.
Result<void> send_part(Api& api, const UploadPlan& plan, std::uint64_t n, std::span<const std::uint8_t> bytes) {
  // The list was checked to hold an address for every part.
  if (plan.urls) return api.put_url((*plan.urls)[static_cast<std::size_t>(n)], bytes);
  auto ok = api.put_bytes("/blobs/" + api::escape(plan.blob_id) + "/parts/" + std::to_string(n), bytes);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// The completion body of an upload from its part digests in part order.
BlobCompleteRequest completion(std::span<const ovra_crypto::Digest> digests, const UploadPlan& plan) {
  std::vector<std::uint8_t> all;
  all.reserve(digests.size() * ovra_crypto::kDigestBytes);
  std::vector<ListedPart> listed;
  for (std::size_t n = 0; n < digests.size(); ++n) {
    all.insert(all.end(), digests[n].begin(), digests[n].end());
    if (plan.urls) listed.push_back(ListedPart{n, ovra_crypto::hash::to_hex(digests[n])});
  }
  BlobCompleteRequest done;
  if (plan.urls) done.parts = std::move(listed);
  done.parts_digest = ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384(all));
  return done;
}

// Reads, digests and sends every part; returns the completion body.
Result<BlobCompleteRequest> send_parts(Client& c, const files::File& file, std::uint64_t size, const UploadPlan& plan,
                                  const TransferProgress& progress) {
  const std::uint64_t count = part_count(size);
  std::vector<std::uint8_t> part(static_cast<std::size_t>(std::min(size, kPartSize)));
  std::vector<ovra_crypto::Digest> digests;
  for (std::uint64_t n = 0; n < count; ++n) {
    const std::uint64_t offset = n * kPartSize;
    const std::span<std::uint8_t> bytes(part.data(), static_cast<std::size_t>(std::min(kPartSize, size - offset)));
    if (auto ok = file.read_exact_at(offset, bytes); !ok) return std::unexpected(std::move(ok.error()));
    digests.push_back(ovra_crypto::hash::sha384(bytes));
    if (std::find(plan.received.begin(), plan.received.end(), n) == plan.received.end()) {
      if (auto ok = send_part(c.api(), plan, n, bytes); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (progress) progress(std::min(offset + bytes.size(), size), size);
  }
  return completion(digests, plan);
}

// The SHA-384 of a part, computed on a thread of its own while the caller
// goes on (on the caller's thread when no thread can be started).
std::future<ovra_crypto::Digest> digest_aside(std::span<const std::uint8_t> bytes) {
  const auto work = [bytes] { return ovra_crypto::hash::sha384(bytes); };
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, work);
  }
}

// Parts in flight at once, each on a connection of its own.
constexpr std::size_t kUploadLanes = 5;

// The sending side of upload_produced: each lane takes the next part from
// the queue, digests it while sending it, and all stop at the first
// failure.
struct PartSender {
  PartSender(const UploadPlan& p, std::uint64_t count) : plan(p), digests(static_cast<std::size_t>(count)) {}
  const UploadPlan& plan;
  transfer::BlockQueue queue{kQueuedParts};
  std::vector<ovra_crypto::Digest> digests;  // by part; each written by one lane
  std::mutex m;
  std::optional<ClientError> failure;  // the first, guarded by m
  std::atomic<std::uint64_t> sent{0};

  void run(Api& api) {
    if (digests.size() > 1) prepare_block();
    for (;;) {
      auto part = queue.pop_numbered();
      if (!part) return;
      auto& [n, bytes] = *part;
      auto digest = digest_aside(bytes);
      auto ok = send_part(api, plan, n, bytes);
      digests[static_cast<std::size_t>(n)] = digest.get();
      if (!ok) {
        std::lock_guard lock(m);
        if (!failure) failure = std::move(ok.error());
        queue.cancel();
        return;
      }
      sent += bytes.size();
      queue.recycle(std::move(bytes));
    }
  }
  // Hands the producer a part's buffer made ready on this lane: fresh
  // memory is paid for page by page on first touch, better here, beside
  // the sealing, than on the sealing thread itself. (A blob of one part
  // may be far shorter than a part: its lane leaves the buffer to the
  // producer, which touches only what it fills.)
  void prepare_block() {
    std::vector<std::uint8_t> block(static_cast<std::size_t>(kPartSize));
    block.clear();
    queue.recycle(std::move(block));
  }
};

// The producing side of upload_produced: cuts what the producer writes
// into parts and queues them; reports the sender's progress as it goes.
class PartCutter final : public ovra_envelope::ByteSink {
 public:
  PartCutter(PartSender& to, std::uint64_t size, const TransferProgress& progress)
      : to_(to), cutter_(to.queue, static_cast<std::size_t>(kPartSize)), size_(size), progress_(progress) {}

  [[nodiscard]] ovra_envelope::IoResult write_all(std::span<const std::uint8_t> data) override {
    if (data.size() > size_ - written_) return std::unexpected(ovra_envelope::IoError{"more bytes than announced", EIO});
    written_ += data.size();
    if (!cutter_.take(data)) return std::unexpected(ovra_envelope::IoError{"upload stopped", EIO});
    report();
    return {};
  }
  [[nodiscard]] ovra_envelope::IoResult flush() override { return {}; }

  std::uint64_t written() const noexcept { return written_; }
  // Queues the last, shorter part. False when the sender stopped.
  bool finish() { return cutter_.flush(); }
  void report() {
    const std::uint64_t now_sent = to_.sent.load();
    if (progress_ && now_sent != reported_) progress_(now_sent, size_);
    reported_ = now_sent;
  }

 private:
  PartSender& to_;
  transfer::BlockCutter cutter_;
  std::uint64_t size_;
  const TransferProgress& progress_;
  std::uint64_t written_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace

bool is_server_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxServerId || id == "." || id == "..") return false;
  return std::none_of(id.begin(), id.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

bool is_blob_id(std::string_view id) noexcept { return is_server_id(id); }

namespace {

// How long an upload's "pending_uploads" entry lasts.
enum class Record : std::uint8_t {
  UntilComplete,  // removed once the completion call succeeded
  KeptForCaller,  // left for the caller to remove
};

Result<std::string> upload_recorded(Client& c, const fs::path& path, std::string_view purpose,
                                    std::optional<std::int64_t> expires_in, std::optional<std::string> earlier,
                                    const TransferProgress& progress, Record record) {
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  auto size = files::file_size(path);
  if (!size) return std::unexpected(std::move(size.error()));
  auto plan = earlier ? continue_blob(c, std::move(*earlier)) : create_blob(c, purpose, *size, expires_in);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Never an address past the end of the list: a short list ends the upload
  // before anything is recorded or sent.
  if (plan->urls && plan->urls->size() < part_count(*size)) return std::unexpected(ClientError::network("upload urls"));
  const std::string key = client::path_text(path);
  c.state().pending_uploads.insert_or_assign(key, plan->blob_id);
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  auto file = files::File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto done = send_parts(c, *file, *size, *plan, progress);
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto ok = c.api().post("/blobs/" + api::escape(plan->blob_id) + "/complete", to_body(*done)); !ok)
    return std::unexpected(std::move(ok.error()));
  if (record == Record::KeptForCaller) return std::move(plan->blob_id);
  c.state().pending_uploads.erase(key);
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  return std::move(plan->blob_id);
}

}  // namespace

Result<std::string> upload_file_with(Client& c, const fs::path& path, std::string_view purpose,
                                     std::optional<std::int64_t> expires_in, std::optional<std::string> earlier,
                                     const TransferProgress& progress) {
  return upload_recorded(c, path, purpose, expires_in, std::move(earlier), progress, Record::UntilComplete);
}

Result<std::string> upload_file_kept(Client& c, const fs::path& path, std::string_view purpose,
                                     const TransferProgress& progress) {
  return upload_recorded(c, path, purpose, std::nullopt, std::nullopt, progress, Record::KeptForCaller);
}

Result<std::string> upload_produced(Client& c, std::uint64_t size, std::string_view purpose,
                                    std::optional<std::int64_t> expires_in, const BlobProducer& produce,
                                    const TransferProgress& progress) {
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  auto plan = create_blob(c, purpose, size, expires_in);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->urls && plan->urls->size() < part_count(size)) return std::unexpected(ClientError::network("upload urls"));
  PartSender sender(*plan, part_count(size));
  PartCutter cutter(sender, size, progress);
  // The first lane uses the client's own connection; the others, when
  // they can be had, connections of their own.
  std::vector<Api> extra;
  for (std::size_t i = 1; i < std::min<std::uint64_t>(kUploadLanes, part_count(size)); ++i) {
    auto lane = c.api().another();
    if (!lane) break;
    extra.push_back(std::move(*lane));
  }
  std::vector<std::thread> lanes;
  lanes.reserve(1 + extra.size());
  lanes.emplace_back([&sender, &c] { sender.run(c.api()); });
  for (auto& api : extra) {
    try {
      lanes.emplace_back([&sender, &api] { sender.run(api); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer lanes
    }
  }
  auto produced = produce(cutter);
  const bool whole = produced && cutter.written() == size;
  if (whole && cutter.finish()) {
    sender.queue.finish();
  } else {
    sender.queue.cancel();
  }
  for (auto& t : lanes) t.join();
  if (sender.failure) return std::unexpected(std::move(*sender.failure));
  if (!produced) return std::unexpected(std::move(produced.error()));
  if (!whole) return std::unexpected(ClientError::from_errno(EIO));
  cutter.report();
  if (auto ok = c.api().post("/blobs/" + api::escape(plan->blob_id) + "/complete",
                             to_body(completion(sender.digests, *plan)));
      !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(plan->blob_id);
}

Result<std::string> upload_file(Client& c, const fs::path& path, std::string_view purpose,
                                std::optional<std::string> earlier, const TransferProgress& progress) {
  return upload_file_with(c, path, purpose, std::nullopt, std::move(earlier), progress);
}

namespace {

ClientError longer_than_announced() { return ClientError::network("download longer than announced"); }

// Appends each chunk to the file, counting from `written`. A chunk that
// would take the file past `limit` is not written: the download ends there
// with Network "download longer than announced", so an answer that never
// ends cannot fill the disk.
api::DownloadSink appending(const files::File& out, std::uint64_t& written, std::uint64_t limit,
                            std::optional<ClientError>& failure, const std::function<std::uint64_t()>& total,
                            const TransferProgress& progress) {
  api::DownloadSink sink;
  sink.chunk = [&out, &written, limit, &failure, total, progress](std::span<const std::uint8_t> bytes) {
    if (written > limit || bytes.size() > limit - written) {
      failure = longer_than_announced();
      return false;
    }
    if (auto ok = out.write_all(bytes); !ok) {
      failure = std::move(ok.error());
      return false;
    }
    written += bytes.size();
    if (progress) progress(written, total());
    return true;
  };
  return sink;
}

Result<std::uint64_t> download_direct(Client& c, const answers::AddressList& urls, std::uint64_t size, std::uint64_t limit,
                                      const fs::path& destination, const TransferProgress& progress) {
  auto out = files::File::create(destination);
  if (!out) return std::unexpected(std::move(out.error()));
  std::uint64_t written = 0;
  std::optional<ClientError> failure;
  const api::DownloadSink sink =
      appending(*out, written, limit, failure, [&written, size] { return std::max(size, written); }, progress);
  if (urls.bad) return std::unexpected(ClientError::network("url"));
  for (const auto& u : urls.addresses) {
    if (auto ok = c.api().download_url(u, sink); !ok)
      return std::unexpected(failure ? std::move(*failure) : std::move(ok.error()));
  }
  return written;
}

Result<std::uint64_t> download_through_server(Client& c, std::string_view blob_id, std::uint64_t limit,
                                              const fs::path& destination, const TransferProgress& progress) {
  std::error_code ec;
  const std::uintmax_t have = fs::file_size(destination, ec);
  const std::uint64_t n = ec ? 0 : static_cast<std::uint64_t>(have);
  auto out = files::File::open_append(destination);
  if (!out) return std::unexpected(std::move(out.error()));
  std::uint64_t written = n;
  std::uint64_t total = n;
  std::optional<ClientError> failure;
  api::DownloadSink sink = appending(*out, written, limit, failure, [&total] { return total; }, progress);
  sink.start = [&total, n](std::optional<std::uint64_t> length) { total = length.value_or(0) + n; };
  if (auto ok = c.api().download("/blobs/" + api::escape(blob_id) + "/content", n, sink); !ok)
    return std::unexpected(failure ? std::move(*failure) : std::move(ok.error()));
  return written;
}

}  // namespace

Result<std::uint64_t> download_blob(Client& c, std::string_view blob_id, const fs::path& destination,
                                    const TransferProgress& progress, std::optional<std::uint64_t> expected) {
  if (!is_blob_id(blob_id)) return std::unexpected(ClientError::invalid_input("blob id"));
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  auto where = c.api().get<answers::BlobUrls>("/blobs/" + api::escape(blob_id) + "/urls");
  if (!where) return std::unexpected(std::move(where.error()));
  // The blob's length as announced: "size" when it is a non-negative
  // integer, else 0.
  const std::uint64_t announced = where->size.value.value_or(0);
  const std::uint64_t limit = std::min(announced, expected.value_or(announced));
  if (is_true(where->direct)) return download_direct(c, where->urls, announced, limit, destination, progress);
  return download_through_server(c, blob_id, limit, destination, progress);
}

namespace {

constexpr std::size_t kDownloadBlock = 1'048'576;
constexpr std::size_t kQueuedBlocks = 4;

// The downloading side of stream_blob: gathers the answer's pieces into
// blocks of kDownloadBlock bytes and queues them; a consumer that stopped
// reading cancels the queue, which ends the transfer.
struct BlockFetcher {
  BlockFetcher(Client& client, const BlobLocation& w) : c(client), where(w) {}
  Client& c;
  const BlobLocation& where;
  transfer::BlockQueue queue{kQueuedBlocks};
  transfer::BlockCutter cutter{queue, kDownloadBlock};
  std::uint64_t received = 0;
  bool too_long = false;               // more bytes came than the blob's announced size
  std::optional<ClientError> failure;  // set before `failed`
  std::atomic<bool> failed{false};     // set before the queue finishes

  bool take(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > where.size - received) {
      too_long = true;
      return false;
    }
    received += bytes.size();
    return cutter.take(bytes);
  }
  void run() {
    api::DownloadSink sink;
    sink.chunk = [this](std::span<const std::uint8_t> bytes) { return take(bytes); };
    Result<void> ok;
    if (where.urls) {
      for (const auto& u : *where.urls)
        if (ok = c.api().download_url(u, sink); !ok) break;
    } else {
      ok = c.api().download("/blobs/" + api::escape(where.blob_id) + "/content", 0, sink);
    }
    if (ok && cutter.flush()) {
      queue.finish();
      return;
    }
    if (too_long) {
      failure = longer_than_announced();
    } else if (!ok) {
      failure = std::move(ok.error());
    }
    failed = true;
    queue.finish();
  }
};

// The consuming side: reads the queued blocks in order; the end of a
// failed download is an error, never a clean end of input.
class BlockSource final : public ovra_envelope::ByteSource {
 public:
  explicit BlockSource(BlockFetcher& from) : from_(from) {}
  [[nodiscard]] ovra_envelope::ReadResult read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    while (pos_ == cur_.size()) {
      auto next = from_.queue.pop();
      if (!next) {
        if (from_.failed) return std::unexpected(ovra_envelope::IoError{"download failed", EIO});
        return 0;
      }
      from_.queue.recycle(std::move(cur_));
      cur_ = std::move(*next);
      pos_ = 0;
    }
    const std::size_t n = std::min(out.size(), cur_.size() - pos_);
    std::copy_n(cur_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  BlockFetcher& from_;
  std::vector<std::uint8_t> cur_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<BlobLocation> locate_blob(Client& c, std::string_view blob_id) {
  if (!is_blob_id(blob_id)) return std::unexpected(ClientError::invalid_input("blob id"));
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  auto where = c.api().get<answers::BlobUrls>("/blobs/" + api::escape(blob_id) + "/urls");
  if (!where) return std::unexpected(std::move(where.error()));
  BlobLocation at{std::string(blob_id), std::nullopt, where->size.value.value_or(0)};
  if (!is_true(where->direct)) return at;
  if (where->urls.bad) return std::unexpected(ClientError::network("url"));
  at.urls = std::move(where->urls.addresses);
  return at;
}

Result<std::uint64_t> stream_blob(Client& c, const BlobLocation& where, const BlobConsumer& consume) {
  BlockFetcher fetcher{c, where};
  BlockSource src(fetcher);
  std::thread fetching;
  try {
    fetching = std::thread([&fetcher] { fetcher.run(); });
  } catch (const std::system_error& e) {
    // No thread to be had: the system's error, a passing one.
    return std::unexpected(ClientError(e.code()));
  }
  auto consumed = consume(src);
  // Whether the download had failed on its own before the consumer ended;
  // a consumer that stopped early then stops the download (one that
  // succeeded read to the end, so the download is over).
  const bool download_failed = fetcher.failed;
  fetcher.queue.cancel();
  fetching.join();
  if (!consumed) {
    if (download_failed && fetcher.failure) return std::unexpected(std::move(*fetcher.failure));
    return std::unexpected(std::move(consumed.error()));
  }
  return fetcher.received;
}

}  // namespace ovra_client
