// The crash matrices' runner: numbered cases, each in a child process of its own, several at
// once. A case of a crash matrix waits mostly for the disk (every change that a journal makes is
// synced), so one after another they leave the machine idle while taking minutes on a loaded one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zm::test {

// What a case tells the runner: whether it was the last case of the matrix (the run it killed
// ended before the kill), and a small value of its own (0 to 63) for the caller to count.
struct ForkedCase {
  // True until the case says otherwise: a case that ends early (a failed ASSERT) ends the matrix.
  bool last = true;
  int value = 0;
};

// Runs run_case(number, slot, result) for number = 1, 2, ... until a case reports that it was
// the last one, each in a child forked from the calling thread, with as many children at a time
// as there are cores this process may run on. slot (0 up to that count) is never held by two
// cases at the same time: it names the folders a case may use. A case checks with gtest's
// EXPECT and ASSERT as usual; the child prints its failures, and each child with a failure, or
// that did not end normally, adds a failure to the calling test. The caller must not run other
// threads that a case waits for. Cases after the last one that were already running are waited
// for (their failures count) but not returned. Returns the values of cases 1 up to the last one,
// in order; a matrix that reaches most_cases without a last case fails.
std::vector<int> RunForkedCases(const std::function<void(int64_t number, int slot, ForkedCase& result)>& run_case,
                                int64_t most_cases);

}  // namespace zm::test
