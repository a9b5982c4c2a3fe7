#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "commit/recovery.h"
#include "protocol/response.h"
#include "shell/ops/shell_arms.h"

namespace zenlow {

inline constexpr const char* kScratchParentNotAbsolute = "the scratch parent must be an absolute path";

// {"recovered":[{"applied","exec_id","parked","unapplied_dir","workspace_root"}, ...]}
// in the order given.
nlohmann::json recover_result(const std::vector<RecoveredCommit>& recovered);

// The recover request: completes the interrupted commits under the named
// scratch parent (any absolute path; its state directories are made when
// missing), then sweeps its state directories. Names that runs, held
// changesets or commits of this process claim there are left alone; other
// helper processes are not seen. A cancel that arrives while journals are
// being completed stops before the next one and answers CANCELLED; the
// sweep then does not run.
Response run_recover_arm(ShellArmCall call);

}  // namespace zenlow
