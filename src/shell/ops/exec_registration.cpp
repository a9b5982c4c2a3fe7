/*
 * Couples an exec's acknowledgement registration with its event forwarder; the destructor closes
 * the forwarder before either member is released.
 */
#include "shell/ops/exec_registration.h"

#include <utility>

namespace zenlow {

ExecRegistration::ExecRegistration(AckRegistration acks, std::string request_id, EventSinkRef sink)
    : acks_(std::move(acks)),
      forwarder_(std::make_shared<ExecEventForwarder>(std::move(request_id), std::move(sink))) {}

ExecRegistration::~ExecRegistration() { forwarder_->close(); }

}  // namespace zenlow
