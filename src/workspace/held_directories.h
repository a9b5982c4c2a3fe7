#pragma once

namespace zenlow {

// Directories kept open past their listing, for the files to be opened
// beneath them later, share one budget across every request of the process:
// a quarter of its descriptor limit, at most 4096, so that concurrent
// requests holding directories cannot leave the process out of descriptors.
// True when one more may be held; each success is given back once.
bool take_held_directory();
void give_back_held_directory();

}  // namespace zenlow
