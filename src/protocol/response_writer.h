#pragma once

#include <string>

#include "common/expected.h"
#include "protocol/response_channel.h"
#include "protocol/server_error.h"

namespace zenlow {

inline constexpr const char* kResponseExceedsFrameLimit = "helper response exceeds the protocol frame limit";

// The payload that goes out for one item: its encoding, or, when that is
// longer than kMaxFrameBytes, the LIMIT_EXCEEDED answer under the same id (an
// event's string "id", else ""). The replacement is not measured again.
std::string writer_payload(const WriterMessage& message);

// The writer thread's body and the only writer of `fd`: frames every item in
// the order received until every sending end is gone and the queue is
// drained. Ends with the write error when a frame cannot be written; the
// receiver goes with it, so every later send fails.
Expected<void, ServerError> run_response_writer(ResponseReceiver receiver, int fd);

}  // namespace zenlow
