#include "graphics/image/BasisDecoder.h"

void BasisDecoder::initTranscoder()
{
	// Nothing to set up until texture transcoding is built.
}
