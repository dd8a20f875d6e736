/*
 * Cuts a row count into contiguous bands, and hands a caller's tasks to the task manager as one
 * group.
 */
#include "graphics/image/RowBands.h"

#include "foundation/TaskManager.h"

#include <algorithm>

namespace RowBands
{

std::vector<Band> split(size_t num_rows, size_t num_runner_threads)
{
	std::vector<Band> bands;
	if(num_rows == 0) return bands;
	const size_t num_bands = std::min(num_runner_threads + 1, num_rows);
	// Rounding up can leave fewer bands than planned: 5 rows with 3 runners plan 4 bands of 2 and
	// give 0-2, 2-4 and 4-5.
	const size_t rows_per_band = (num_rows + num_bands - 1) / num_bands;
	for(size_t start = 0; start < num_rows; start += rows_per_band)
		bands.push_back(Band{start, std::min(num_rows, start + rows_per_band)});
	return bands;
}

void runAsGroup(quelm::TaskManager& task_manager, const std::vector<RefCountedPtr<quelm::Task>>& tasks)
{
	if(tasks.empty()) return;
	RefCountedPtr<TaskGroup> group = new TaskGroup();
	group->tasks = tasks;
	task_manager.executeTaskGroup(group);
}

} // namespace RowBands
