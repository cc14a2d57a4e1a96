// The app decodes whatever answers at the service's socket path: a reply of
// any shape must decode or fail with an error, never crash the app.
#include "app/core/wire.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellmark::app;
  const std::string_view bytes = quellmark::fuzz::text_of(data, size);
  const ClientResult<DaemonStatus> status = decodeStatus(bytes);
  if (!status) quellmark::fuzz::check(!status.error().text().empty(), "a status that fails says why");
  const ClientResult<Reply> reply = decodeReply(bytes);
  if (!reply) quellmark::fuzz::check(!reply.error().text().empty(), "a reply that fails says why");
  return 0;
}
