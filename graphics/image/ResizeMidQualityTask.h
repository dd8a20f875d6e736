// One band of rows of a resizeMidQuality run.
#pragma once

#include "foundation/Task.h"
#include "graphics/image/ImageMap.h"

#include <cstddef>
#include <cstdint>

// Filters destination rows start_row .. end_row - 1 of dst_map from src_map. Both maps belong to
// the caller, which keeps them alive until the task has run; the source is only read, and each
// band writes only its own rows, so bands of one resize may run at once.
template <class V, class Traits> class ResizeMidQualityTask : public quelm::Task
{
public:
	void run(size_t thread_index) override;

	int32_t start_row = 0;
	int32_t end_row = 0;
	const ImageMap<V, Traits>* src_map = nullptr;
	ImageMap<V, Traits>* dst_map = nullptr;
};

extern template class ResizeMidQualityTask<unsigned char, UInt8ComponentValueTraits>;
extern template class ResizeMidQualityTask<unsigned short, UInt16ComponentValueTraits>;
extern template class ResizeMidQualityTask<half, HalfComponentValueTraits>;
extern template class ResizeMidQualityTask<float, FloatComponentValueTraits>;
