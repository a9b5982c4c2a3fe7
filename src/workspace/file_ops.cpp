#include "workspace/file_ops.h"

namespace zenlow {

// No file operation is built yet: each answers as an operation this worker
// does not know.
Response run_file_operation(const std::string& id, Request, int, const CancelFlag&) {
    return Response::failure(id, ErrorCode::Internal, kInvalidAsynchronousOperation);
}

}  // namespace zenlow
