// Decoding of Basis Universal GPU textures.
#pragma once

class BasisDecoder
{
public:
	// One-time set-up of the transcoder tables; call once before any thread starts.
	static void initTranscoder();
};
