// Answering a blob download from its part files: the bytes are read from
// disk as the connection takes them, after the server's lock is released,
// so a download holds one read buffer however large the blob is.
#pragma once

#include <httplib.h>

#include "service.h"

namespace ovra_account_server {

// Sets `res` to stream the blob. The announced length is the whole blob's;
// the HTTP layer narrows it to the requested range (the handler has already
// checked that a range is the one form "bytes=N-" with N inside the blob).
void stream_blob(BlobStream blob, httplib::Response& res);

}  // namespace ovra_account_server
