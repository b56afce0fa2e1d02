#include "ovra/client/messaging/blobs.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "ovra/client/client.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/server_records.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/hash.h"

namespace ovra_client {

namespace fs = std::filesystem;
using ovra_json::Value;

namespace {

const Value* member(const Value& v, std::string_view key) {
  if (v.kind() != Value::Kind::Object) return nullptr;
  for (const auto& m : v.object())
    if (std::string_view(m.key.data(), m.key.size()) == key) return &m.value;
  return nullptr;
}

bool is_true(const Value* v) { return v != nullptr && v->kind() == Value::Kind::Bool && v->boolean(); }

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
  auto answer = c.api().post("/blobs", to_tree(body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Value* id = member(*answer, "blob_id");
  if (id == nullptr || id->kind() != Value::Kind::String || !is_blob_id(id->string()))
    return std::unexpected(ClientError::network("blob id"));
  UploadPlan plan{std::string(id->string()), std::nullopt, {}};
  const Value* urls = member(*answer, "upload_urls");
  if (is_true(member(*answer, "direct")) && urls != nullptr && urls->kind() == Value::Kind::Array) {
    plan.urls.emplace();
    for (const auto& u : urls->array())
      if (u.kind() == Value::Kind::String) plan.urls->emplace_back(u.string());
  }
  return plan;
}

Result<UploadPlan> continue_blob(Client& c, std::string id) {
  if (!is_blob_id(id)) return std::unexpected(ClientError::invalid_input("blob id"));
  auto answer = c.api().get("/blobs/" + api::escape(id));
  if (!answer) return std::unexpected(std::move(answer.error()));
  UploadPlan plan{std::move(id), std::nullopt, {}};
  if (const Value* got = member(*answer, "parts_received"); got != nullptr && got->kind() == Value::Kind::Array) {
    // Only integers within the signed 64-bit range count.
    for (const auto& n : got->array())
      if (n.kind() == Value::Kind::Unsigned && n.unsigned_integer() <= static_cast<std::uint64_t>(INT64_MAX))
        plan.received.push_back(n.unsigned_integer());
  }
  return plan;
}

// Reads, digests and sends every part; returns the completion body.
Result<BlobCompleteRequest> send_parts(Client& c, const files::File& file, std::uint64_t size, const UploadPlan& plan,
                                  const TransferProgress& progress) {
  const std::uint64_t count = part_count(size);
  std::vector<std::uint8_t> part(static_cast<std::size_t>(std::min(size, kPartSize)));
  std::vector<std::uint8_t> digests;
  digests.reserve(static_cast<std::size_t>(count) * ovra_crypto::kDigestBytes);
  std::vector<ListedPart> listed;
  for (std::uint64_t n = 0; n < count; ++n) {
    const std::uint64_t offset = n * kPartSize;
    const std::span<std::uint8_t> bytes(part.data(), static_cast<std::size_t>(std::min(kPartSize, size - offset)));
    if (auto ok = file.read_exact_at(offset, bytes); !ok) return std::unexpected(std::move(ok.error()));
    const ovra_crypto::Digest d = ovra_crypto::hash::sha384(bytes);
    digests.insert(digests.end(), d.begin(), d.end());
    if (std::find(plan.received.begin(), plan.received.end(), n) == plan.received.end()) {
      if (plan.urls) {
        // The list was checked to hold an address for every part.
        if (auto ok = c.api().put_url((*plan.urls)[static_cast<std::size_t>(n)], bytes); !ok)
          return std::unexpected(std::move(ok.error()));
      } else {
        auto ok = c.api().put_bytes("/blobs/" + api::escape(plan.blob_id) + "/parts/" + std::to_string(n), bytes);
        if (!ok) return std::unexpected(std::move(ok.error()));
      }
    }
    if (plan.urls) listed.push_back(ListedPart{n, ovra_crypto::hash::to_hex(d)});
    if (progress) progress(std::min(offset + bytes.size(), size), size);
  }
  BlobCompleteRequest done;
  if (plan.urls) done.parts = std::move(listed);
  done.parts_digest = ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384(digests));
  return done;
}

}  // namespace

bool is_blob_id(std::string_view id) noexcept {
  return uuid::is_canonical_v4(id);
}

Result<std::string> upload_file_with(Client& c, const fs::path& path, std::string_view purpose,
                                     std::optional<std::int64_t> expires_in, std::optional<std::string> earlier,
                                     const TransferProgress& progress) {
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
  if (auto ok = c.api().post("/blobs/" + api::escape(plan->blob_id) + "/complete", to_tree(*done)); !ok)
    return std::unexpected(std::move(ok.error()));
  c.state().pending_uploads.erase(key);
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  return std::move(plan->blob_id);
}

Result<std::string> upload_file(Client& c, const fs::path& path, std::string_view purpose,
                                std::optional<std::string> earlier, const TransferProgress& progress) {
  return upload_file_with(c, path, purpose, std::nullopt, std::move(earlier), progress);
}

namespace {

// Appends each chunk to the file, counting from `written`.
api::DownloadSink appending(const files::File& out, std::uint64_t& written, std::optional<ClientError>& failure,
                            const std::function<std::uint64_t()>& total, const TransferProgress& progress) {
  api::DownloadSink sink;
  sink.chunk = [&out, &written, &failure, total, progress](std::span<const std::uint8_t> bytes) {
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

Result<std::uint64_t> download_direct(Client& c, const Value& urls, std::uint64_t size, const fs::path& destination,
                                      const TransferProgress& progress) {
  auto out = files::File::create(destination);
  if (!out) return std::unexpected(std::move(out.error()));
  std::uint64_t written = 0;
  std::optional<ClientError> failure;
  const api::DownloadSink sink =
      appending(*out, written, failure, [&written, size] { return std::max(size, written); }, progress);
  if (urls.kind() == Value::Kind::Array) {
    for (const auto& u : urls.array()) {
      if (u.kind() != Value::Kind::String) return std::unexpected(ClientError::network("url"));
      if (auto ok = c.api().download_url(u.string(), sink); !ok)
        return std::unexpected(failure ? std::move(*failure) : std::move(ok.error()));
    }
  }
  return written;
}

Result<std::uint64_t> download_through_server(Client& c, std::string_view blob_id, const fs::path& destination,
                                              const TransferProgress& progress) {
  std::error_code ec;
  const std::uintmax_t have = fs::file_size(destination, ec);
  const std::uint64_t n = ec ? 0 : static_cast<std::uint64_t>(have);
  auto out = files::File::open_append(destination);
  if (!out) return std::unexpected(std::move(out.error()));
  std::uint64_t written = n;
  std::uint64_t total = n;
  std::optional<ClientError> failure;
  api::DownloadSink sink = appending(*out, written, failure, [&total] { return total; }, progress);
  sink.start = [&total, n](std::optional<std::uint64_t> length) { total = length.value_or(0) + n; };
  if (auto ok = c.api().download("/blobs/" + api::escape(blob_id) + "/content", n, sink); !ok)
    return std::unexpected(failure ? std::move(*failure) : std::move(ok.error()));
  return written;
}

}  // namespace

Result<std::uint64_t> download_blob(Client& c, std::string_view blob_id, const fs::path& destination,
                                    const TransferProgress& progress) {
  if (!is_blob_id(blob_id)) return std::unexpected(ClientError::invalid_input("blob id"));
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  auto where = c.api().get("/blobs/" + api::escape(blob_id) + "/urls");
  if (!where) return std::unexpected(std::move(where.error()));
  if (is_true(member(*where, "direct"))) {
    const Value* size = member(*where, "size");
    const std::uint64_t announced = size != nullptr && size->kind() == Value::Kind::Unsigned ? size->unsigned_integer() : 0;
    const Value* urls = member(*where, "urls");
    return download_direct(c, urls != nullptr ? *urls : Value(), announced, destination, progress);
  }
  return download_through_server(c, blob_id, destination, progress);
}

}  // namespace ovra_client
