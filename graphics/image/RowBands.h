// Splitting the rows of an image operation into bands run in parallel on a task manager.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/Task.h"

#include <cstddef>
#include <vector>

namespace quelm
{
class TaskManager;
}

namespace RowBands
{

struct Band
{
	size_t start_row;
	size_t end_row; // one past the last row
};

// One band per thread that can work at once (the runners and the caller), never more than the
// rows: n = min(num_runner_threads + 1, num_rows) bands of ceil(num_rows / n) rows, the last one
// shorter; empty bands are left out. No rows give no bands.
std::vector<Band> split(size_t num_rows, size_t num_runner_threads);

// Runs the tasks as one group on the manager's runners and the calling thread and returns when
// all have finished. No tasks does nothing.
void runAsGroup(quelm::TaskManager& task_manager, const std::vector<RefCountedPtr<quelm::Task>>& tasks);

} // namespace RowBands
